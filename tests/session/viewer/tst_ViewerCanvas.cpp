// The viewer's canvas on a real X desktop (Xvfb with openbox), driven by real
// X input: pointer positions become fractions of the drawn picture, buttons,
// wheel and keys become input messages (seen at the test server: the link has
// no peer, so everything goes over signalling), and keys or buttons held when
// the focus goes or the window closes are released.
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/viewer/FrameCanvas.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"

#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
const QString kCall = QStringLiteral("1700000000077");

QString num(int v) {
    return QString::number(v);
}

// "kind:detail" of each input message, e.g. "key:16+", "mouse_btn:left-",
// "wheel:0,120".
QString brief(const QJsonObject& m) {
    const QString kind = m.value("kind").toString();
    const QString sign = m.value("down").toBool() ? "+" : "-";
    if (kind == QLatin1String("key"))
        return QStringLiteral("key:%1%2%3")
            .arg(m.value("vk").toInt())
            .arg(sign, m.value("ext").toBool() ? "e" : "");
    if (kind == QLatin1String("mouse_btn"))
        return QStringLiteral("mouse_btn:%1%2").arg(m.value("btn").toString(), sign);
    if (kind == QLatin1String("wheel"))
        return QStringLiteral("wheel:%1,%2").arg(m.value("dx").toInt()).arg(m.value("dy").toInt());
    return kind;
}

// Notes when the canvas has seen the B key go up.
class KeyWatch : public QObject {
public:
    bool bReleased = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(e)->key() == Qt::Key_B)
            bReleased = true;
        return false;
    }
};

}  // namespace

class TestViewerCanvas : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pointerIsAFractionOfThePicture_data();
    void pointerIsAFractionOfThePicture();
    void letterboxSendsNothing();
    void viewAreaIsTheDrawnPicture();
    void buttonsAndWheel_data();
    void buttonsAndWheel();
    void keys_data();
    void keys();
    void focusLossReleasesAHeldKey();
    void closeReleasesAHeldButtonBeforeTheBye();
    void hostRoleSendsNothing();
    void deletedWhileFocusedLeavesTheDyingWindowAlone();

private:
    // Input messages the server got from the viewer since the test began,
    // in brief; waits until there are at least `count`.
    QStringList inputs(int count);
    QList<QJsonObject> moves();
    // Global position of a pixel of the canvas.
    bool pointerTo(const QPoint& canvasPixel);

    HubTestEnv env_;
    std::unique_ptr<SignalPeer> self_;
    std::unique_ptr<RemoteSessionWindow> w_;
};

void TestViewerCanvas::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestViewerCanvas::init() {
    self_ = env_.peer(env_.nextId('V'));
    QVERIFY(self_);
    w_ = std::make_unique<RemoteSessionWindow>(&self_->signaling(), kCall, env_.nextId('H'));
    w_->setEndReason(QStringLiteral("controller_closed"));
    QImage picture(1920, 1080, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    w_->canvas()->setFrame(picture);
    w_->show();
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
    QVERIFY(DesktopFixture::activate(w_.get()));
    w_->canvas()->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return w_->canvas()->hasFocus(); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return w_->canvas()->imageRect().isValid(); }, kWaitMs));
}

void TestViewerCanvas::cleanup() {
    DesktopFixture::screenshot(
        QStringLiteral("viewer-canvas-%1").arg(QTest::currentTestFunction()));
    w_.reset();
    self_.reset();
}

QStringList TestViewerCanvas::inputs(int count) {
    QStringList out;
    // The caller compares what came; a shortfall shows there.
    (void)QTest::qWaitFor(
        [&] {
            out.clear();
            for (const QJsonObject& m : serverPayloads(env_.server(), self_->id(), "input")) {
                if (m.value("kind").toString() != QLatin1String("mouse_move"))
                    out << brief(m);
            }
            return out.size() >= count;
        },
        kWaitMs);
    return out;
}

QList<QJsonObject> TestViewerCanvas::moves() {
    QList<QJsonObject> out;
    for (const QJsonObject& m : serverPayloads(env_.server(), self_->id(), "input")) {
        if (m.value("kind").toString() == QLatin1String("mouse_move"))
            out << m;
    }
    return out;
}

bool TestViewerCanvas::pointerTo(const QPoint& canvasPixel) {
    // Placed where the X server has the window: on a loaded machine Qt's idea
    // of its position can still lag behind the window manager's placement.
    return DesktopFixture::moveTo(w_->canvas(), canvasPixel);
}

void TestViewerCanvas::pointerIsAFractionOfThePicture_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("centre") << "centre";
    QTest::newRow("top left corner") << "topleft";
    QTest::newRow("last column and row") << "bottomright";
}

void TestViewerCanvas::pointerIsAFractionOfThePicture() {
    QFETCH(QString, where);
    const QRect r = w_->canvas()->imageRect();
    QPoint p = r.center();
    if (where == QLatin1String("topleft"))
        p = r.topLeft();
    else if (where == QLatin1String("bottomright"))
        p = QPoint(r.left() + r.width() - 1, r.top() + r.height() - 1);
    const double x = double(p.x() - r.left()) / r.width();
    const double y = double(p.y() - r.top()) / r.height();
    // Start one pixel off, so the move to `p` is a real motion.
    QVERIFY(pointerTo(p == r.center() ? r.topLeft() : r.center()));
    QVERIFY(pointerTo(p));
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QList<QJsonObject> m = moves();
            return !m.isEmpty() && m.last().value("x").toDouble() == x &&
                   m.last().value("y").toDouble() == y;
        },
        kWaitMs));
    const QJsonObject last = moves().last();
    QCOMPARE(last.value("to").toString(), w_->peerId());
    QCOMPARE(last.value("call_id").toString(), kCall);
    QVERIFY(last.value("x").toDouble() < 1.0);
    QVERIFY(last.value("y").toDouble() < 1.0);
}

void TestViewerCanvas::letterboxSendsNothing() {
    const QRect r = w_->canvas()->imageRect();
    // The 16:9 picture leaves bands beside or above it.
    QVERIFY(r.left() > 2 || r.top() > 2);
    const QPoint band =
        r.left() > 2 ? QPoint(r.left() - 2, r.center().y()) : QPoint(r.center().x(), r.top() - 2);
    QVERIFY(pointerTo(band));
    QVERIFY(pointerTo(r.center()));
    QVERIFY(QTest::qWaitFor([&] { return !moves().isEmpty(); }, kWaitMs));
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    const QList<QJsonObject> m = moves();
    QCOMPARE(m.size(), 1);
    QCOMPARE(m.first().value("x").toDouble(), double(r.center().x() - r.left()) / r.width());
}

// Fitted at zoom 100 the report is the drawn picture in device pixels
// (one device pixel per pixel on this display).
void TestViewerCanvas::viewAreaIsTheDrawnPicture() {
    QCOMPARE(w_->canvas()->devicePixelRatioF(), 1.0);
    QCOMPARE(w_->canvas()->viewArea(), w_->canvas()->imageRect().size());
    w_->resize(900, 700);
    QVERIFY(QTest::qWaitFor([&] { return w_->canvas()->width() == 900; }, kWaitMs));
    QVERIFY(QTest::qWaitFor(
        [&] { return w_->canvas()->imageRect().width() == w_->canvas()->width(); }, kWaitMs));
    QCOMPARE(w_->canvas()->viewArea(), w_->canvas()->imageRect().size());
}

void TestViewerCanvas::buttonsAndWheel_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("left") << 1 << QStringList{"mouse_btn:left+", "mouse_btn:left-"};
    QTest::newRow("middle") << 2 << QStringList{"mouse_btn:middle+", "mouse_btn:middle-"};
    QTest::newRow("right") << 3 << QStringList{"mouse_btn:right+", "mouse_btn:right-"};
    QTest::newRow("back") << 8 << QStringList{"mouse_btn:x1+", "mouse_btn:x1-"};
    QTest::newRow("forward") << 9 << QStringList{"mouse_btn:x2+", "mouse_btn:x2-"};
    QTest::newRow("wheel up") << 4 << QStringList{"wheel:0,120"};
    QTest::newRow("wheel down") << 5 << QStringList{"wheel:0,-120"};
    QTest::newRow("wheel left") << 6 << QStringList{"wheel:120,0"};
}

void TestViewerCanvas::buttonsAndWheel() {
    QFETCH(int, button);
    QFETCH(QStringList, sent);
    QVERIFY(pointerTo(w_->canvas()->imageRect().center()));
    QVERIFY(DesktopFixture::xdotool({"click", num(button)}));
    QCOMPARE(inputs(int(sent.size())), sent);
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QCOMPARE(inputs(0), sent);
}

void TestViewerCanvas::keys_data() {
    // xdotool commands, run in order: a person's order of presses and releases.
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("sent");
    const QStringList shiftA{"keydown shift", "keydown a", "keyup a", "keyup shift"};
    QTest::newRow("a") << QStringList{"key a"} << QStringList{"key:65+", "key:65-"};
    QTest::newRow("Shift+a") << shiftA << QStringList{"key:16+", "key:65+", "key:65-", "key:16-"};
    // A shifted symbol goes as its key under the Shift that went before it.
    QTest::newRow("Shift+1 is exclam: Shift and the key 1 go")
        << QStringList{"keydown shift", "keydown 1", "keyup 1", "keyup shift"}
        << QStringList{"key:16+", "key:49+", "key:49-", "key:16-"};
    QTest::newRow("Shift let go before the key of at")
        << QStringList{"keydown shift", "keydown 2", "keyup shift", "keyup 2"}
        << QStringList{"key:16+", "key:50+", "key:16-", "key:50-"};
    QTest::newRow("Shift+Tab") << QStringList{"keydown shift", "key Tab", "keyup shift"}
                               << QStringList{"key:16+", "key:9+", "key:9-", "key:16-"};
    QTest::newRow("Tab stays with the remote desktop")
        << QStringList{"key Tab"} << QStringList{"key:9+", "key:9-"};
    QTest::newRow("Return") << QStringList{"key Return"} << QStringList{"key:13+", "key:13-"};
    QTest::newRow("F5") << QStringList{"key F5"} << QStringList{"key:116+", "key:116-"};
    QTest::newRow("Control+semicolon")
        << QStringList{"keydown ctrl", "keydown semicolon", "keyup semicolon", "keyup ctrl"}
        << QStringList{"key:17+", "key:186+", "key:186-", "key:17-"};
}

void TestViewerCanvas::keys() {
    QFETCH(QStringList, actions);
    QFETCH(QStringList, sent);
    for (const QString& a : actions)
        QVERIFY(DesktopFixture::xdotool(a.split(' ')));
    QCOMPARE(inputs(int(sent.size())), sent);
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QCOMPARE(inputs(0), sent);
}

void TestViewerCanvas::focusLossReleasesAHeldKey() {
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.resize(200, 100);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QVERIFY(DesktopFixture::activate(w_.get()));
    QVERIFY(QTest::qWaitFor([&] { return w_->canvas()->hasFocus(); }, kWaitMs));
    QVERIFY(DesktopFixture::xdotool({"keydown", "shift"}));
    QCOMPARE(inputs(1), QStringList{"key:16+"});
    QVERIFY(DesktopFixture::activate(&other));
    QCOMPARE(inputs(2), (QStringList{"key:16+", "key:16-"}));
    QVERIFY(DesktopFixture::xdotool({"keyup", "shift"}));
    QVERIFY(w_->viewerInput().heldKeys().isEmpty());
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QCOMPARE(inputs(0), (QStringList{"key:16+", "key:16-"}));
}

void TestViewerCanvas::closeReleasesAHeldButtonBeforeTheBye() {
    QVERIFY(pointerTo(w_->canvas()->imageRect().center()));
    QVERIFY(DesktopFixture::xdotool({"mousedown", "1"}));
    QCOMPARE(inputs(1), QStringList{"mouse_btn:left+"});
    w_->close();
    QVERIFY(DesktopFixture::xdotool({"mouseup", "1"}));
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QStringList order;
    for (const QJsonValue& v : env_.server().wsMessages()) {
        const QJsonObject e = v.toObject();
        const QJsonObject m = e.value("message").toObject();
        if (e.value("from").toString() != self_->id())
            continue;
        const QString type = m.value("type").toString();
        if (type == QLatin1String("bye"))
            order << "bye";
        else if (type == QLatin1String("input") && m.value("kind") != QLatin1String("mouse_move"))
            order << brief(m);
    }
    QCOMPARE(order, (QStringList{"mouse_btn:left+", "mouse_btn:left-", "bye"}));
}

void TestViewerCanvas::hostRoleSendsNothing() {
    KeyWatch watch;
    w_->canvas()->installEventFilter(&watch);
    w_->setRole(WindowRole::Host);
    QVERIFY(pointerTo(w_->canvas()->imageRect().center()));
    QVERIFY(DesktopFixture::xdotool({"click", "1"}));
    QVERIFY(DesktopFixture::xdotool({"click", "4"}));
    QVERIFY(DesktopFixture::key("a"));
    QVERIFY(DesktopFixture::key("b"));
    // X events come in order: once the canvas has seen "b" go up, it has
    // handled the others.
    QVERIFY(QTest::qWaitFor([&] { return watch.bReleased; }, kWaitMs));
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QVERIFY(serverPayloads(env_.server(), self_->id(), "input").isEmpty());
}

// Hiding a window that is being destroyed moves the focus out of its canvas;
// the canvas's release of held keys must not reach the half-destroyed window.
void TestViewerCanvas::deletedWhileFocusedLeavesTheDyingWindowAlone() {
    QVERIFY(DesktopFixture::xdotool({"keydown", "shift"}));
    QCOMPARE(inputs(1), QStringList{"key:16+"});
    QVERIFY(w_->canvas()->hasFocus());
    QSignalSpy destroyed(w_.get(), &QObject::destroyed);
    w_.reset();
    QCOMPARE(destroyed.size(), 1);
    QVERIFY(DesktopFixture::xdotool({"keyup", "shift"}));
}

VEXORA_TEST_DESKTOP_MAIN(TestViewerCanvas)
#include "tst_ViewerCanvas.moc"
