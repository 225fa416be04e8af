// The session window on a real X desktop (Xvfb with openbox): what it shows
// when made, the byes of its close, the order in which it lets go, and the
// link's reports reaching it as queued calls.
#include "core/App.h"
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QStatusBar>
#include <QUdpSocket>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;

// "to/call_id/reason" of each bye the server got from `from`.
QStringList byesFrom(TestServerFixture& server, const QString& from) {
    QStringList out;
    for (const QJsonObject& b : serverReceived(server, from, QStringLiteral("bye")))
        out << QStringLiteral("%1/%2/%3")
                   .arg(b.value("to").toString(), b.value("call_id").toString(),
                        b.value("reason").toString());
    return out;
}

// Sends a marker through `sig` and waits until the server has it, so that
// everything sent before it has arrived too.
bool flushed(TestServerFixture& server, Signaling& sig, const QString& mark) {
    sig.send(QStringLiteral("push_msg"), {{"to", "nobody"}, {"text", mark}});
    return QTest::qWaitFor(
        [&] {
            for (const QJsonObject& m : serverReceived(server, sig.deviceId(), "push_msg")) {
                if (m.value("text").toString() == mark)
                    return true;
            }
            return false;
        },
        kWaitMs);
}

}  // namespace

class TestRemoteSessionWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void shownViewer();
    void storedSettings_data();
    void storedSettings();
    void closeSaysBye_data();
    void closeSaysBye();
    void deletedWithItsParentReleasesTheLink();
    void linkReportsArriveQueued();
    void reportsQueuedForADeletedWindowAreDropped();

private:
    HubTestEnv env_;
    int serial_ = 0;
};

void TestRemoteSessionWindow::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestRemoteSessionWindow::shownViewer() {
    QWidget main;
    main.setWindowTitle(QStringLiteral("main"));
    main.show();
    auto* w = new RemoteSessionWindow(nullptr, QStringLiteral("1700000000001"),
                                      QStringLiteral("D12345678"), &main);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    // Until the link reports its first line.
    QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("等待远端画面..."));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    DesktopFixture::screenshot(QStringLiteral("window-viewer-shown"));
    QVERIFY(w->isWindow());
    QCOMPARE(w->windowTitle(), QStringLiteral("远程会话 — D12345678"));
    QCOMPARE(w->size(), QSize(1280, 720));
    QCOMPARE(w->focusPolicy(), Qt::StrongFocus);
    QCOMPARE(w->role(), WindowRole::Viewer);
    QCOMPARE(w->endReason(), QStringLiteral("user_close"));
    QVERIFY(w->styleSheet().startsWith(QStringLiteral("QMainWindow { background: #1E293B; }")));
    // The window manager framed it as a window of its own.
    QVERIFY(DesktopFixture::xdotool({"getwindowname", QString::number(w->winId())}));
}

void TestRemoteSessionWindow::storedSettings_data() {
    QTest::addColumn<QVariant>("displayMode");
    QTest::addColumn<QVariant>("quality");
    QTest::addColumn<int>("expectedMode");
    QTest::addColumn<int>("expectedQuality");
    QTest::newRow("none stored") << QVariant() << QVariant() << 0 << 3;
    QTest::newRow("in range") << QVariant(2) << QVariant(1) << 2 << 1;
    QTest::newRow("mode 4, quality 0") << QVariant(4) << QVariant(0) << 0 << 3;
    QTest::newRow("mode -1, quality 5") << QVariant(-1) << QVariant(5) << 0 << 3;
    QTest::newRow("not numbers") << QVariant("x") << QVariant("y") << 0 << 3;
}

void TestRemoteSessionWindow::storedSettings() {
    QFETCH(QVariant, displayMode);
    QFETCH(QVariant, quality);
    QFETCH(int, expectedMode);
    QFETCH(int, expectedQuality);
    settings().remove(QStringLiteral("Session"));
    if (displayMode.isValid())
        settings().setValue(QStringLiteral("Session/DisplayMode"), displayMode);
    if (quality.isValid())
        settings().setValue(QStringLiteral("Session/Quality"), quality);
    RemoteSessionWindow w(nullptr, QStringLiteral("1"), QStringLiteral("D12345678"));
    QCOMPARE(w.displayMode(), expectedMode);
    QCOMPARE(w.quality(), expectedQuality);
    settings().remove(QStringLiteral("Session"));
}

void TestRemoteSessionWindow::closeSaysBye_data() {
    QTest::addColumn<bool>("withSig");
    QTest::addColumn<QString>("endReason");
    QTest::addColumn<bool>("skipBye");
    QTest::addColumn<QStringList>("byes");

    const QStringList extras{"Q/cQ/controlled_ended", "R/cR/controlled_ended"};
    QTest::newRow("extras in order, then the primary")
        << true << "controlled_ended" << false << extras + QStringList{"P/cP/controlled_ended"};
    QTest::newRow("skipBye: extras only") << true << "controlled_ended" << true << extras;
    QTest::newRow("no end reason: none") << true << "" << false << QStringList{};
    QTest::newRow("no signalling: none") << false << "controlled_ended" << false << QStringList{};
}

void TestRemoteSessionWindow::closeSaysBye() {
    QFETCH(bool, withSig);
    QFETCH(QString, endReason);
    QFETCH(bool, skipBye);
    QFETCH(QStringList, byes);
    auto self = env_.peer(env_.nextId('A'));
    QVERIFY(self);
    const QString p = env_.nextId('P'), q = env_.nextId('Q'), r = env_.nextId('R');
    RemoteSessionWindow w(withSig ? &self->signaling() : nullptr, QStringLiteral("cP"), p);
    w.setRole(WindowRole::Host);
    QVERIFY(w.addController(q, QStringLiteral("cQ"), true));
    QVERIFY(w.addController(r, QStringLiteral("cR"), false));
    w.setEndReason(endReason);
    w.setSkipBye(skipBye);
    QSignalSpy closed(&w, &RemoteSessionWindow::sessionClosed);
    w.close();
    QCOMPARE(closed.size(), 1);
    QCOMPARE(w.controllerCount(), 0);
    QVERIFY(w.skipBye());
    QVERIFY(w.endReason().isEmpty());
    w.close();  // a second close sends nothing and signals nothing
    QCOMPARE(closed.size(), 1);
    QVERIFY(flushed(env_.server(), self->signaling(), QStringLiteral("end")));
    QStringList expected;
    for (QString b : byes)
        expected << b.replace(0, 1, b.at(0) == 'P' ? p : b.at(0) == 'Q' ? q : r);
    QCOMPARE(byesFrom(env_.server(), self->id()), expected);
}

void TestRemoteSessionWindow::deletedWithItsParentReleasesTheLink() {
    auto* main = new QWidget;
    auto* w =
        new RemoteSessionWindow(nullptr, QStringLiteral("1"), QStringLiteral("D12345678"), main);
    QSignalSpy closed(w, &RemoteSessionWindow::sessionClosed);
    QVERIFY(QTest::qWaitFor([&] { return w->p2pState() != P2PState::Idle; }, kWaitMs));
    QSignalSpy destroyed(w, &QObject::destroyed);
    delete main;
    QCOMPARE(destroyed.size(), 1);
    QCOMPARE(closed.size(), 0);
}

void TestRemoteSessionWindow::linkReportsArriveQueued() {
    auto self = env_.peer(env_.nextId('C'));
    QVERIFY(self);
    const QString peer = env_.nextId('D');
    RemoteSessionWindow w(&self->signaling(), QStringLiteral("1700000000002"), peer);
    QSignalSpy lines(&w, &RemoteSessionWindow::logLine);
    // Recorded as shown: a line leaves the status bar again after a few seconds,
    // which on a slow machine can pass before the checks below are done.
    QSignalSpy shown(w.statusBar(), &QStatusBar::messageChanged);
    const auto bound = [](const QSignalSpy& spy) {
        for (const QList<QVariant>& l : spy) {
            if (l.first().toString().startsWith(QStringLiteral("[P2P] UDP bound on port")))
                return true;
        }
        return false;
    };
    // Log lines: in the status bar and as the window's own log line.
    QVERIFY(QTest::qWaitFor([&] { return bound(lines); }, kWaitMs));
    QVERIFY(bound(shown));
    // Candidates: a "signal" to the peer with the session's call id.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QList<QJsonObject> s = serverReceived(env_.server(), self->id(), "signal");
            return !s.isEmpty() && s.first().value("kind").toString() == QLatin1String("ice") &&
                   s.first().value("to").toString() == peer &&
                   s.first().value("call_id").toString() == QLatin1String("1700000000002") &&
                   s.first().value("payload").toObject().contains("candidates");
        },
        kWaitMs));
}

void TestRemoteSessionWindow::reportsQueuedForADeletedWindowAreDropped() {
    // The link posts its first reports while starting; the window goes before
    // the event loop delivers them. ASan would report a call into the freed window.
    for (int i = 0; i < 20; ++i) {
        auto* w = new RemoteSessionWindow(nullptr, QString::number(i), QStringLiteral("D12345678"));
        delete w;
    }
    QCoreApplication::processEvents();
    QTest::qWait(50);
}

VEXORA_TEST_DESKTOP_MAIN(TestRemoteSessionWindow)
#include "tst_RemoteSessionWindow.moc"
