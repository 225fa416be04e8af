// The viewer's toolbar and display modes on a real X desktop (Xvfb with
// openbox), clicked with real X input: the order of the bar, the six entries
// of the display-mode menu with the geometry they give the window, the
// auto-hiding toolbar in full screen, the zoom steps with the canvas's scroll
// bars, and the first sizing of the window to a decoded picture. The viewer
// is made by a controller's hub whose call the test server's peer accepted.
#include "core/App.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "session/RemoteSessionWindow.h"
#include "session/viewer/FrameCanvas.h"
#include "tests/session/fixtures/ToolbarSession.h"
#include "tests/support/DesktopFixture.h"

#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = kToolbarWaitMs;

// The host's screen as its "monitors" notice tells it.
const QJsonObject kHostScreen{{"count", 1}, {"index", 0}, {"w", 1280}, {"h", 720}, {"dpi", 144}};

QStringList tooltips(QToolBar* bar) {
    QStringList out;
    for (QAction* a : bar->actions()) {
        if (a->isSeparator())
            out << "|";
        else if (bar->widgetForAction(a) && bar->widgetForAction(a)->inherits("QToolButton"))
            out << a->toolTip();
    }
    return out;
}

}  // namespace

class TestSessionToolbar : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void barInItsOrder();
    void displayModeEntries_data();
    void displayModeEntries();
    void fullScreenToolbarFollowsThePointer();
    void leavingFullScreenForNative();
    void zoomSteps();
    void zoomEndsAreSilent_data();
    void zoomEndsAreSilent();
    void firstPictureSizesTheWindowOnce_data();
    void firstPictureSizesTheWindowOnce();

private:
    RemoteSessionWindow* w() const { return s_->window(); }
    QString status() const { return w()->statusBar()->currentMessage(); }
    void shot(const QString& step);
    // The host's notice has arrived, and a 1920 × 1080 picture is shown.
    bool withPicture();
    // "vk+" or "vk-" of each key message the host got.
    QStringList hostKeys() const;
    // Full screen through the menu, settled where the window manager puts it.
    bool enterFullScreen();
    // Moves the pointer to height `y` of the canvas.
    bool pointerAtCanvasY(int y);

    HubTestEnv env_;
    std::unique_ptr<ToolbarSession> s_;
    int shot_ = 0;
};

void TestSessionToolbar::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionToolbar::init() {
    settings().setValue(QStringLiteral("Session/DisplayMode"), 0);
    s_ = std::make_unique<ToolbarSession>(env_);
    const QString problem = s_->open();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestSessionToolbar::cleanup() {
    shot(QStringLiteral("end"));
    s_->close();
    s_.reset();
}

void TestSessionToolbar::shot(const QString& step) {
    // Named by case and row, e.g. "toolbar-11-displayModeEntries-window_native-chosen".
    QString name = QString::fromLatin1(QTest::currentTestFunction());
    if (const char* row = QTest::currentDataTag())
        name += QLatin1Char('-') + QString::fromUtf8(row).replace(QRegularExpression("\\W+"), "_");
    DesktopFixture::screenshot(
        QStringLiteral("toolbar-%1-%2-%3").arg(++shot_, 2, 10, QLatin1Char('0')).arg(name, step));
}

bool TestSessionToolbar::withPicture() {
    s_->hostSignal(QStringLiteral("monitors"), kHostScreen);
    if (!QTest::qWaitFor([&] { return w()->remoteMonitors().width == 1280; }, kWaitMs))
        return false;
    QImage picture(1920, 1080, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    w()->canvas()->setFrame(picture);
    return QTest::qWaitFor([&] { return w()->canvas()->imageRect().isValid(); }, kWaitMs);
}

QStringList TestSessionToolbar::hostKeys() const {
    QStringList out;
    for (const QJsonObject& m : s_->hostInputs()) {
        if (m.value("kind").toString() == QLatin1String("key"))
            out << QStringLiteral("%1%2")
                       .arg(m.value("vk").toInt())
                       .arg(m.value("down").toBool() ? "+" : "-");
    }
    return out;
}

bool TestSessionToolbar::enterFullScreen() {
    if (!s_->chooseFromMenu(w()->sessionToolbar().displayModeAction,
                            QStringLiteral("全屏（保持比例）")))
        return false;
    const QRect screen = w()->screen()->geometry();
    return QTest::qWaitFor(
        [&] {
            return w()->frameGeometry() == screen && w()->toolbar()->isHidden() &&
                   w()->canvas()->mapToGlobal(QPoint(0, 0)) == screen.topLeft();
        },
        kWaitMs);
}

bool TestSessionToolbar::pointerAtCanvasY(int y) {
    return ToolbarSession::pointerTo(w()->canvas()->mapToGlobal(QPoint(200, y)));
}

void TestSessionToolbar::barInItsOrder() {
    QToolBar* bar = w()->toolbar();
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->iconSize(), QSize(20, 20));
    QVERIFY(!bar->isMovable());
    // Hidden: the control action until token mode, the monitor action below two monitors.
    QCOMPARE(tooltips(bar),
             (QStringList{"断开", "全屏 / 显示模式", "放大", "缩小", "接管键鼠（Ctrl+Shift 释放）",
                          "独占控制令牌：点击请求/释放控制权", "|", "截图 / 录制", "|", "静音", "|",
                          "画质：高清 / 流畅 / 均衡 / 极致", "|", "传输文件", "发送消息",
                          "邀请同事协助", "Win 键", "切换显示器"}));
    const SessionToolbar& t = w()->sessionToolbar();
    QVERIFY(!t.controlAction->isVisible());
    QVERIFY(!t.monitorAction->isVisible());
    // Until the first tick the statistics are dashes. The session's window has
    // run through event loops while it was being opened, so it may have ticked
    // already; a window of its own has not, before its loop turns.
    {
        RemoteSessionWindow fresh(nullptr, QStringLiteral("1"), QStringLiteral("D12345678"));
        QCOMPARE(fresh.statsLabel()->text(), QStringLiteral("—×— · — FPS · — KB/s · —ms"));
    }
    // The statistics sit at the right end of the bar.
    QVERIFY(w()->statsLabel()->geometry().right() > bar->width() - 40);
    // The once-a-second tick writes them.
    QVERIFY(QTest::qWaitFor(
        [&] { return w()->statsLabel()->text() == w()->statsTick().statsText(); }, kWaitMs));
    shot(QStringLiteral("bar"));
}

void TestSessionToolbar::displayModeEntries_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("fullScreen");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QSize>("canvas");  // empty: the window keeps its size
    QTest::newRow("full screen, keep aspect") << "全屏（保持比例）" << true << 0 << QSize();
    QTest::newRow("full screen, stretched") << "全屏拉伸（填满屏幕）" << true << 1 << QSize();
    QTest::newRow("window, fit") << "窗口 · 适应窗口" << false << 0 << QSize();
    QTest::newRow("window, stretched") << "窗口 · 拉伸填满" << false << 1 << QSize();
    QTest::newRow("window, native") << "窗口 · 1:1 原生" << false << 2 << QSize(1280, 720);
    // 1280 × 720 at 144 dpi is 853 × 480 logical pixels.
    QTest::newRow("window, host scale") << "窗口 · 按被控端缩放" << false << 3 << QSize(853, 480);
}

void TestSessionToolbar::displayModeEntries() {
    QFETCH(QString, entry);
    QFETCH(bool, fullScreen);
    QFETCH(int, mode);
    QFETCH(QSize, canvas);
    QVERIFY(withPicture());
    const QSize before = w()->size();
    QStringList checked;
    QStringList entries;
    QVERIFY(s_->chooseFromMenu(w()->sessionToolbar().displayModeAction, entry, &checked, &entries));
    QCOMPARE(entries, (QStringList{"全屏（保持比例）", "全屏拉伸（填满屏幕）", "窗口 · 适应窗口",
                                   "窗口 · 拉伸填满", "窗口 · 1:1 原生", "窗口 · 按被控端缩放"}));
    QCOMPARE(checked, QStringList{"窗口 · 适应窗口"});
    QCOMPARE(w()->displayMode(), mode);
    QCOMPARE(w()->fullScreenMode(), fullScreen);
    QCOMPARE(settings().value(QStringLiteral("Session/DisplayMode")).toInt(), mode);
    const QRect screen = w()->screen()->geometry();
    if (fullScreen) {
        QVERIFY(QTest::qWaitFor([&] { return w()->frameGeometry() == screen; }, kWaitMs));
        QVERIFY(w()->toolbar()->isHidden());
        QVERIFY(w()->takeOver());
        QCOMPARE(QWidget::keyboardGrabber(), w()->canvas());
        QCOMPARE(status(),
                 QStringLiteral("已进入全屏 — 鼠标移到顶部取回工具栏，Ctrl+Shift 释放接管"));
        QCOMPARE(w()->sessionToolbar().displayModeAction->text(), QStringLiteral("⧉"));
        // Stretched fills the canvas; kept in aspect, 16:9 on 16:10 leaves bands.
        QVERIFY(QTest::qWaitFor([&] { return w()->canvas()->width() == screen.width(); }, kWaitMs));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return mode == 1 ? w()->canvas()->imageRect() == w()->canvas()->rect()
                                 : w()->canvas()->imageRect().top() > 0;
            },
            kWaitMs));
    } else {
        QCOMPARE(w()->sessionToolbar().displayModeAction->text(), QStringLiteral("⛶"));
        QVERIFY(!w()->takeOver());
        QVERIFY(w()->toolbar()->isVisible());
        if (canvas.isEmpty()) {
            QCOMPARE(w()->size(), before);
        } else {
            QVERIFY2(QTest::qWaitFor([&] { return w()->canvas()->size() == canvas; }, kWaitMs),
                     qPrintable(QStringLiteral("%1x%2")
                                    .arg(w()->canvas()->width())
                                    .arg(w()->canvas()->height())));
            // Native on a canvas of its own size: drawn one to one.
            QVERIFY(QTest::qWaitFor(
                [&] { return w()->canvas()->imageRect() == QRect(QPoint(0, 0), canvas); },
                kWaitMs));
        }
        if (mode == 1)
            QVERIFY(QTest::qWaitFor(
                [&] { return w()->canvas()->imageRect() == w()->canvas()->rect(); }, kWaitMs));
    }
    shot(QStringLiteral("chosen"));
}

void TestSessionToolbar::fullScreenToolbarFollowsThePointer() {
    QVERIFY(withPicture());
    QVERIFY(enterFullScreen());
    QToolBar* bar = w()->toolbar();
    // (pointer y on the canvas, toolbar shown afterwards)
    const QList<QPair<int, bool>> walk{{30, false}, {7, false},  {6, true},    {30, true},
                                       {60, true},  {61, false}, {300, false}, {2, true}};
    int step = 0;
    for (const auto& [y, shown] : walk) {
        QVERIFY(pointerAtCanvasY(y));
        QVERIFY2(QTest::qWaitFor([&] { return bar->isVisible() == shown; }, kWaitMs),
                 qPrintable(QStringLiteral("y=%1").arg(y)));
        // The canvas reacts to every move: a wrong state would show by now.
        QTest::qWait(100);
        QCOMPARE(bar->isVisible(), shown);
        shot(QStringLiteral("y%1-step%2").arg(y).arg(++step));
    }
}

// From full screen with take-over on, the native window entry leaves full
// screen, lets the keyboard go (and the keys held down on the host), shows the
// toolbar and fits the window.
void TestSessionToolbar::leavingFullScreenForNative() {
    QVERIFY(withPicture());
    QVERIFY(enterFullScreen());
    QVERIFY(w()->takeOver());
    // Shift held down through the change: the host must not keep it pressed.
    QVERIFY(DesktopFixture::xdotool({"keydown", "shift"}));
    QVERIFY(QTest::qWaitFor([&] { return hostKeys().contains("16+"); }, kWaitMs));
    // The toolbar comes back at the top of the screen.
    QVERIFY(pointerAtCanvasY(3));
    QVERIFY(QTest::qWaitFor([&] { return w()->toolbar()->isVisible(); }, kWaitMs));
    QStringList checked;
    QVERIFY(s_->chooseFromMenu(w()->sessionToolbar().displayModeAction,
                               QStringLiteral("窗口 · 1:1 原生"), &checked));
    QCOMPARE(checked, QStringList{"全屏（保持比例）"});
    QVERIFY(QTest::qWaitFor([&] { return !w()->isFullScreen(); }, kWaitMs));
    QVERIFY(!w()->takeOver());
    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
    QVERIFY(w()->toolbar()->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return w()->canvas()->size() == QSize(1280, 720); }, kWaitMs));
    QCOMPARE(settings().value(QStringLiteral("Session/DisplayMode")).toInt(), 2);
    // Released when the take-over ended, while the key was still down here.
    QVERIFY(QTest::qWaitFor([&] { return hostKeys() == QStringList{"16+", "16-"}; }, kWaitMs));
    QVERIFY(DesktopFixture::xdotool({"keyup", "shift"}));
    shot(QStringLiteral("native"));
}

void TestSessionToolbar::zoomSteps() {
    QVERIFY(withPicture());
    const SessionToolbar& t = w()->sessionToolbar();
    const QRect fitted = w()->canvas()->imageRect();
    QVERIFY(s_->click(t.zoomInAction));
    QVERIFY(QTest::qWaitFor([&] { return w()->zoomPercent() == 125; }, kWaitMs));
    QCOMPARE(status(), QStringLiteral("缩放 125%（拖动滚动条平移画面）"));
    QScrollBar* h = w()->canvas()->hScroll();
    QVERIFY(QTest::qWaitFor([&] { return h->isVisible(); }, kWaitMs));
    QCOMPARE(h->value(), h->maximum() / 2);
    QCOMPARE(w()->canvas()->imageRect().width(), int(fitted.width() * 1.25));
    shot(QStringLiteral("125"));
    // A click on the bar's right end pans the picture to the left.
    const int left = w()->canvas()->imageRect().left();
    QVERIFY(ToolbarSession::clickAt(h->mapToGlobal(QPoint(h->width() - 4, h->height() / 2))));
    QVERIFY(QTest::qWaitFor([&] { return w()->canvas()->imageRect().left() < left; }, kWaitMs));
    QCOMPARE(w()->canvas()->imageRect().left(), -h->value());
    shot(QStringLiteral("panned"));
    QVERIFY(s_->click(t.zoomOutAction));
    QVERIFY(QTest::qWaitFor([&] { return w()->zoomPercent() == 100; }, kWaitMs));
    QCOMPARE(status(), QStringLiteral("缩放 100%（原始）"));
    QVERIFY(QTest::qWaitFor([&] { return !h->isVisible(); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return w()->canvas()->imageRect() == fitted; }, kWaitMs));
}

void TestSessionToolbar::zoomEndsAreSilent_data() {
    QTest::addColumn<bool>("in");
    QTest::addColumn<int>("end");
    QTest::newRow("400 in") << true << 400;
    QTest::newRow("50 out") << false << 50;
}

void TestSessionToolbar::zoomEndsAreSilent() {
    QFETCH(bool, in);
    QFETCH(int, end);
    QVERIFY(withPicture());
    const SessionToolbar& t = w()->sessionToolbar();
    QAction* a = in ? t.zoomInAction : t.zoomOutAction;
    while (w()->zoomPercent() != end) {
        const int before = w()->zoomPercent();
        QVERIFY(s_->click(a));
        QVERIFY(QTest::qWaitFor([&] { return w()->zoomPercent() != before; }, kWaitMs));
    }
    QCOMPARE(status(), QStringLiteral("缩放 %1%（拖动滚动条平移画面）").arg(end));
    // (The link's own lines may come and go in the status bar meanwhile.)
    QSignalSpy messages(w()->statusBar(), &QStatusBar::messageChanged);
    QSignalSpy clicked(a, &QAction::triggered);
    QVERIFY(s_->click(a));
    QVERIFY(s_->click(a));
    QVERIFY(QTest::qWaitFor([&] { return clicked.size() == 2; }, kWaitMs));
    QCOMPARE(w()->zoomPercent(), end);
    for (const QList<QVariant>& m : messages)
        QVERIFY2(!m.first().toString().startsWith(QStringLiteral("缩放")),
                 qPrintable(m.first().toString()));
}

void TestSessionToolbar::firstPictureSizesTheWindowOnce_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("window");
    // Below the minimum; and larger than 90 % of the 1600 × 1000 screen.
    QTest::newRow("320x200") << QSize(320, 200) << QSize(640, 400);
    QTest::newRow("2560x1600") << QSize(2560, 1600) << QSize();
}

void TestSessionToolbar::firstPictureSizesTheWindowOnce() {
    QFETCH(QSize, picture);
    QFETCH(QSize, window);
    auto encoder = H264Encoder::create(picture.width(), picture.height(), 30, 4000);
    QVERIFY(encoder);
    std::vector<std::uint8_t> px(size_t(picture.width()) * picture.height() * 4, 0x80);
    std::uint64_t seq = 0;
    auto feed = [&] {
        EncodedFrame out;
        QVERIFY(encoder->encode(px.data(), picture.width() * 4, out) && !out.data.empty());
        embedFrameSeq(out.data, ++seq);
        const QByteArray f =
            MediaFrame::video(out.data.data(), out.data.size(), picture.width(), picture.height());
        w()->handleMediaFrame(reinterpret_cast<const std::uint8_t*>(f.constData()), int(f.size()),
                              false);
    };
    feed();
    QVERIFY(QTest::qWaitFor([&] { return w()->canvas()->frameSize() == picture; }, kWaitMs));
    const QRect avail = w()->screen()->availableGeometry();
    if (window.isEmpty()) {
        // Limited by 90 % of the available height, the picture's aspect kept in the canvas.
        QVERIFY(
            QTest::qWaitFor([&] { return w()->height() == int(avail.height() * 0.9); }, kWaitMs));
        const double aspect = double(picture.width()) / picture.height();
        QCOMPARE(w()->width(),
                 int(aspect * (w()->height() - (w()->height() - w()->canvas()->height()))));
    } else {
        QVERIFY(QTest::qWaitFor([&] { return w()->size() == window; }, kWaitMs));
    }
    shot(QStringLiteral("fitted"));
    // Later pictures leave a size the operator chose.
    w()->resize(900, 700);
    QVERIFY(QTest::qWaitFor([&] { return w()->size() == QSize(900, 700); }, kWaitMs));
    feed();
    feed();
    QTest::qWait(300);
    QCOMPARE(w()->size(), QSize(900, 700));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionToolbar)
#include "tst_SessionToolbar.moc"
