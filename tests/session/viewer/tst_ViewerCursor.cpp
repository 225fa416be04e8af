// The host's pointer on the viewer, read back from the X server with XFixes:
// over the canvas the local pointer takes the host's shape (blank while it is
// unknown or hidden); while another controller holds the control token it is
// the ordinary pointer and the canvas draws an arrow at the host's pointer,
// clamped to the picture; with the token back the stored shape returns and
// the arrow goes. Reference images come from probe windows that carry Qt's
// own cursors on the same X server.
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "session/viewer/FrameCanvas.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/session/fixtures/PointerImage.h"
#include "tests/support/DesktopFixture.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
const QString kCall = QStringLiteral("1700000000041");
const QColor kPicture(0x20, 0x60, 0x80);
// No window covers this corner of the 1600 x 1000 desktop.
const QPoint kParking(1590, 990);
// The probes' own cursor is unset: the ordinary local pointer.
constexpr int kOrdinary = -1;

QString num(int v) {
    return QString::number(v);
}

bool pointerTo(const QPoint& global) {
    // xdotool's --sync waits for a motion that never comes when the pointer is there already.
    if (QCursor::pos() == global)
        return true;
    return DesktopFixture::xdotool({"mousemove", "--sync", num(global.x()), num(global.y())});
}

// The screen's pixels (as the X server holds them) under `w`.
QImage grabUnder(const QWidget* w) {
    const QPoint g = w->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, g.x(), g.y(), w->width(), w->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// The box of pixels that differ clearly between two grabs; null when none.
QRect changed(const QImage& a, const QImage& b) {
    QRect box;
    if (a.size() != b.size())
        return box;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            const int d = std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                          std::abs(qBlue(p) - qBlue(q));
            if (d > 60)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// True when every pixel of `area` in `img` is `colour`.
bool uniform(const QImage& img, const QRect& area, const QColor& colour) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (img.pixel(x, y) != colour.rgb())
                return false;
    return true;
}

}  // namespace

class TestViewerCursor : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void probesAreDistinct();
    void shapeOverTheCanvas_data();
    void shapeOverTheCanvas();
    void unknownShapeIsBlank();
    void anotherHolderGetsTheArrow();
    void hostSignalsReachTheCanvas();

private:
    // Qt's look of `shape` (kOrdinary: no cursor set) on this X server.
    bool probe(int shape, QList<PointerImage::Reading>* looks);
    // Waits until the pointer over the canvas looks like `shape`.
    bool canvasPointerIs(int shape);
    bool looksLike(const PointerImage::Reading& r, int shape) const;
    bool arrowTipNear(const QWidget* canvas, const QPointF& tip, const QImage& without, QRect* box);

    HubTestEnv env_;
    PointerImage pointer_;
    // Every look of each shape: an animated cursor shows its frames in turn.
    std::map<int, QList<PointerImage::Reading>> probes_;
    std::unique_ptr<SignalPeer> self_;
    std::unique_ptr<RemoteSessionWindow> w_;
};

void TestViewerCursor::initTestCase() {
    QVERIFY2(pointer_.ok(), "no XFixes 2 on the test display");
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
    for (const int shape : {kOrdinary, int(Qt::ArrowCursor), int(Qt::IBeamCursor),
                            int(Qt::BusyCursor), int(Qt::WaitCursor), int(Qt::BlankCursor)})
        QVERIFY2(probe(shape, &probes_[shape]), qPrintable(QStringLiteral("probe %1").arg(shape)));
}

bool TestViewerCursor::probe(int shape, QList<PointerImage::Reading>* looks) {
    QWidget w;
    w.setWindowTitle(QStringLiteral("probe %1").arg(shape));
    w.setGeometry(1300, 760, 200, 150);
    if (shape != kOrdinary)
        w.setCursor(Qt::CursorShape(shape));
    w.show();
    if (!QTest::qWaitForWindowExposed(&w) || !pointerTo(kParking))
        return false;
    // The pointer over the bare desktop, then over the probe. The probe's
    // cursor was set before it was mapped, so the server shows it as soon as
    // the pointer is there; a cursor of its own has a new serial.
    const PointerImage::Reading parked = pointer_.read();
    if (!pointerTo(w.mapToGlobal(w.rect().center())))
        return false;
    PointerImage::Reading seen;
    if (!QTest::qWaitFor(
            [&] {
                seen = pointer_.read();
                return shape == kOrdinary || seen.serial != parked.serial;
            },
            kWaitMs))
        return false;
    // Collect looks until no new one has come for a second (a whole cycle of
    // an animation has been seen by then).
    looks->append(seen);
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 1000) {
        QTest::qWait(20);
        const PointerImage::Reading r = pointer_.read();
        if (std::none_of(looks->cbegin(), looks->cend(),
                         [&](const PointerImage::Reading& l) { return l.sameLook(r); })) {
            looks->append(r);
            quiet.restart();
        }
    }
    return true;
}

void TestViewerCursor::init() {
    self_ = env_.peer(env_.nextId('V'));
    QVERIFY(self_);
    w_ = std::make_unique<RemoteSessionWindow>(&self_->signaling(), kCall, env_.nextId('H'));
    w_->setEndReason(QString());
    w_->resize(1100, 700);
    // 4:3 in a wide canvas: bands left and right of the picture.
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(kPicture);
    w_->canvas()->setFrame(picture);
    w_->show();
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
    QVERIFY(DesktopFixture::activate(w_.get()));
    QVERIFY(QTest::qWaitFor([&] { return w_->canvas()->imageRect().isValid(); }, kWaitMs));
    const QRect r = w_->canvas()->imageRect();
    QVERIFY(r.left() > 20);
    QVERIFY(pointerTo(w_->canvas()->mapToGlobal(r.center() + QPoint(0, r.height() / 4))));
}

void TestViewerCursor::cleanup() {
    DesktopFixture::screenshot(
        QStringLiteral("viewer-cursor-%1").arg(QTest::currentTestFunction()));
    w_.reset();
    self_.reset();
}

bool TestViewerCursor::canvasPointerIs(int shape) {
    return QTest::qWaitFor([&] { return looksLike(pointer_.read(), shape); }, kWaitMs);
}

// The ordinary pointer is the window's own: Qt's arrow, or what the desktop
// shows around a window without a cursor.
bool TestViewerCursor::looksLike(const PointerImage::Reading& r, int shape) const {
    if (shape == kOrdinary && looksLike(r, int(Qt::ArrowCursor)))
        return true;
    const QList<PointerImage::Reading>& looks = probes_.at(shape);
    return std::any_of(looks.cbegin(), looks.cend(),
                       [&](const PointerImage::Reading& l) { return l.sameLook(r); });
}

// Every shape checked below looks different on this server, or the checks
// could not tell them apart.
void TestViewerCursor::probesAreDistinct() {
    const QList<PointerImage::Reading>& blank = probes_.at(int(Qt::BlankCursor));
    QCOMPARE(blank.size(), 1);
    QVERIFY(blank.first().blank());
    for (auto a = probes_.begin(); a != probes_.end(); ++a) {
        for (auto b = std::next(a); b != probes_.end(); ++b) {
            // The ordinary pointer is the arrow.
            if (a->first == kOrdinary && b->first == int(Qt::ArrowCursor))
                continue;
            for (const PointerImage::Reading& look : b->second)
                QVERIFY2(!looksLike(look, a->first),
                         qPrintable(QStringLiteral("shapes %1 and %2 look alike (cursor theme?)")
                                        .arg(a->first)
                                        .arg(b->first)));
        }
    }
}

void TestViewerCursor::shapeOverTheCanvas_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<int>("shape");
    QTest::newRow("text i-beam") << 32513 << false << int(Qt::IBeamCursor);
    QTest::newRow("arrow with hourglass") << 32650 << false << int(Qt::BusyCursor);
    QTest::newRow("wait") << 32514 << false << int(Qt::WaitCursor);
    QTest::newRow("unlisted 32647") << 32647 << false << int(Qt::ArrowCursor);
    QTest::newRow("above the table") << 40000 << false << int(Qt::ArrowCursor);
    QTest::newRow("notice without id") << -1 << false << int(Qt::ArrowCursor);
    QTest::newRow("hidden i-beam") << 32513 << true << int(Qt::BlankCursor);
    QTest::newRow("hidden without id") << -1 << true << int(Qt::BlankCursor);
}

void TestViewerCursor::shapeOverTheCanvas() {
    QFETCH(int, id);
    QFETCH(bool, hidden);
    QFETCH(int, shape);
    // From a different look, so each row sees a change happen.
    const int first = shape == int(Qt::IBeamCursor) ? 32650 : 32513;
    w_->onCursorShape(first, false);
    QVERIFY(canvasPointerIs(first == 32650 ? int(Qt::BusyCursor) : int(Qt::IBeamCursor)));
    w_->onCursorShape(id, hidden);
    QVERIFY2(canvasPointerIs(shape), qPrintable(pointer_.read().name));
    DesktopFixture::screenshot(
        QStringLiteral("viewer-cursor-shape-%1").arg(QString::fromLatin1(QTest::currentDataTag())));
}

// The caps go out at the start of a session: until the host names a shape,
// no local pointer over the canvas.
void TestViewerCursor::unknownShapeIsBlank() {
    QVERIFY(!w_->canvas()->testAttribute(Qt::WA_SetCursor));
    QVERIFY(canvasPointerIs(kOrdinary));
    w_->sendSessionCaps();
    QVERIFY(canvasPointerIs(int(Qt::BlankCursor)));
    QVERIFY(!w_->remoteCursor().shapeKnown());
}

bool TestViewerCursor::arrowTipNear(const QWidget* canvas, const QPointF& tip,
                                    const QImage& without, QRect* box) {
    return QTest::qWaitFor(
        [&] {
            *box = changed(grabUnder(canvas), without);
            return box->isValid() && std::abs(box->left() - tip.x()) <= 1.0 &&
                   std::abs(box->top() - tip.y()) <= 1.0;
        },
        kWaitMs);
}

void TestViewerCursor::anotherHolderGetsTheArrow() {
    const QRect r = w_->canvas()->imageRect();
    w_->onCursorShape(32513, false);
    QVERIFY(canvasPointerIs(int(Qt::IBeamCursor)));
    w_->onCursorPos(QJsonObject{{"xn", 0.25}, {"yn", 0.5}});
    w_->canvas()->repaint();
    const QImage plain = grabUnder(w_->canvas());
    // Outside token mode the host's pointer is the local one: no arrow.
    QVERIFY(uniform(plain, r, kPicture));
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-1-own-shape"));

    w_->onControlState(QJsonObject{{"holder", env_.nextId('C')}});
    QVERIFY(w_->tokenMode() && !w_->ownsControl());
    QVERIFY(canvasPointerIs(kOrdinary));
    QRect box;
    const QPointF quarter(r.left() + 0.25 * r.width(), r.top() + 0.5 * r.height());
    QVERIFY2(arrowTipNear(w_->canvas(), quarter, plain, &box),
             qPrintable(QStringLiteral("arrow box %1,%2").arg(box.left()).arg(box.top())));
    // White with a black outline, about 13 x 20 pixels.
    QVERIFY2(box.width() >= 11 && box.width() <= 16 && box.height() >= 18 && box.height() <= 23,
             qPrintable(QStringLiteral("%1 x %2").arg(box.width()).arg(box.height())));
    const QImage shown = grabUnder(w_->canvas());
    QCOMPARE(QColor(shown.pixel(int(quarter.x()) + 3, int(quarter.y()) + 8)), QColor(Qt::white));
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-2-another-holds"));

    // Past the right edge: kept as sent, drawn on the edge.
    w_->onCursorPos(QJsonObject{{"xn", 1.4}, {"yn", 0.5}});
    QCOMPARE(w_->remoteCursor().x(), 1.4);
    QVERIFY(arrowTipNear(w_->canvas(), QPointF(r.left() + r.width(), quarter.y()), plain, &box));
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-3-clamped-right"));
    // Not a number: the left edge.
    w_->onCursorPos(QJsonObject{{"xn", "0.9"}, {"yn", 0.2}});
    QVERIFY(arrowTipNear(w_->canvas(), QPointF(r.left(), r.top() + 0.2 * r.height()), plain, &box));
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-4-not-a-number"));

    // A shape that comes meanwhile is kept but not shown.
    w_->onCursorShape(32650, false);
    QVERIFY(!w_->canvas()->testAttribute(Qt::WA_SetCursor));
    QVERIFY(looksLike(pointer_.read(), kOrdinary));

    // The token comes back: the stored shape, and no arrow.
    w_->onControlState(QJsonObject{{"holder", self_->id()}});
    QVERIFY(w_->ownsControl());
    QVERIFY(canvasPointerIs(int(Qt::BusyCursor)));
    QVERIFY(
        QTest::qWaitFor([&] { return changed(grabUnder(w_->canvas()), plain).isNull(); }, kWaitMs));
    w_->onCursorPos(QJsonObject{{"xn", 0.6}, {"yn", 0.6}});
    w_->canvas()->repaint();
    QVERIFY(changed(grabUnder(w_->canvas()), plain).isNull());
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-5-token-back"));
}

// The same through a real session: the hub opens the viewer for an accepted
// call and routes the host's "signal" messages (kinds "cursor",
// "control_state" and "cursor_pos") to it through the test server.
void TestViewerCursor::hostSignalsReachTheCanvas() {
    w_.reset();
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    hubOf(ctl)->callDevice(dev->id(), QStringLiteral("control"), QStringLiteral("pw"),
                           QStringLiteral("operator"), QString(), 0);
    const QString callId = dev->waitFor(QStringLiteral("call")).value("call_id").toString();
    QVERIFY(!callId.isEmpty());
    const QString me = signalingOf(ctl)->deviceId();
    dev->send(QStringLiteral("call_response"),
              {{"to", me}, {"call_id", callId}, {"accepted", true}});
    QVERIFY(QTest::qWaitFor([&] { return hubOf(ctl)->window() != nullptr; }, kWaitMs));
    RemoteSessionWindow* w = hubOf(ctl)->window();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QVERIFY(!dev->waitFor(QStringLiteral("signal"),
                          [](const QJsonObject& m) {
                              return m.value("kind").toString() == QLatin1String("cursor_local");
                          })
                 .isEmpty());
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(kPicture);
    w->canvas()->setFrame(picture);
    QVERIFY(QTest::qWaitFor([&] { return w->canvas()->imageRect().isValid(); }, kWaitMs));
    const QRect r = w->canvas()->imageRect();
    QVERIFY(pointerTo(w->canvas()->mapToGlobal(r.center() + QPoint(r.width() / 4, 0))));
    // The caps went out: no local pointer until the host names a shape.
    QVERIFY(canvasPointerIs(int(Qt::BlankCursor)));

    const auto signal = [&](const char* kind, const QJsonObject& payload) {
        dev->send(QStringLiteral("signal"),
                  {{"to", me}, {"call_id", callId}, {"kind", kind}, {"payload", payload}});
    };
    signal("cursor", {{"id", 32513}});
    QVERIFY(canvasPointerIs(int(Qt::IBeamCursor)));
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-6-signalled-ibeam"));
    signal("cursor", {{"id", 32513}, {"hidden", true}});
    QVERIFY(canvasPointerIs(int(Qt::BlankCursor)));
    signal("cursor", {});  // no id: the arrow
    QVERIFY(canvasPointerIs(int(Qt::ArrowCursor)));
    signal("cursor", {{"id", 32650}});
    QVERIFY(canvasPointerIs(int(Qt::BusyCursor)));

    w->canvas()->repaint();
    const QImage plain = grabUnder(w->canvas());
    signal("control_state", {{"holder", env_.nextId('C')}});
    QVERIFY(canvasPointerIs(kOrdinary));
    signal("cursor_pos", {{"xn", 0.5}, {"yn", 0.25}, {"id", 32650}});
    QRect box;
    QVERIFY(arrowTipNear(w->canvas(),
                         QPointF(r.left() + 0.5 * r.width(), r.top() + 0.25 * r.height()), plain,
                         &box));
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-7-signalled-arrow"));
    signal("control_state", {{"holder", me}});
    QVERIFY(canvasPointerIs(int(Qt::BusyCursor)));
    QVERIFY(
        QTest::qWaitFor([&] { return changed(grabUnder(w->canvas()), plain).isNull(); }, kWaitMs));
    DesktopFixture::screenshot(QStringLiteral("viewer-cursor-8-signalled-token-back"));
    HubTestEnv::finish(hubOf(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestViewerCursor)
#include "tst_ViewerCursor.moc"
