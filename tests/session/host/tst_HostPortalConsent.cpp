// The agent's host start on a Wayland desktop waits for the desktop portal:
// for its replies, and in its request for the person's consent to share the
// screen. That wait runs on a thread of its own, and the agent's GUI answers
// meanwhile. A session that ends inside that wait (the agent's hang-up, the
// controller's bye) must delete nothing that the wait still reports to, and
// start nothing for the ended session. The person deciding and a busy portal
// are played by the fake portal on a private session bus: the real portal
// backend of the test desktop asks nobody and answers at once.
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/FakePortalFixture.h"
#include "tests/support/StallMeter.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 30000;
// How long the person takes to decide.
constexpr int kConsentMs = 3000;
// How long a busy portal holds a call, and the longest the GUI may go without
// its event loop turning meanwhile: only a GUI thread that waits for the
// portal misses it.
constexpr int kPortalHoldsMs = 4000;
constexpr int kGuiSilenceBoundMs = 1000;

bool portalGot(FakePortalFixture& portal, const QString& method) {
    for (const QJsonValue& c : portal.calls()) {
        if (c.toObject().value("method").toString() == method)
            return true;
    }
    return false;
}

}  // namespace

class TestHostPortalConsent : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void sessionEndsWhileConsentIsAsked_data();
    void sessionEndsWhileConsentIsAsked();
    void windowOutlivesItsSignaling_data();
    void windowOutlivesItsSignaling();
    void guiAnswersWhileThePortalWaits_data();
    void guiAnswersWhileThePortalWaits();

private:
    HubTestEnv env_;
    FakePortalFixture portal_;
    QByteArray wayland_;
};

void TestHostPortalConsent::initTestCase() {
    // The bus first: Qt keeps the first session-bus connection of the process.
    QVERIFY2(portal_.startBus(), qPrintable(portal_.error()));
    QVERIFY2(portal_.startPortal({"--late", QStringLiteral("Start:%1").arg(kConsentMs)}),
             qPrintable(portal_.error()));
    // A Wayland session without a compositor that offers screen copies: the
    // capture goes through the portal.
    wayland_ = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", "vexora-no-compositor");
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestHostPortalConsent::cleanupTestCase() {
    qputenv("WAYLAND_DISPLAY", wayland_);
    portal_.stop();
}

void TestHostPortalConsent::sessionEndsWhileConsentIsAsked_data() {
    QTest::addColumn<QString>("end");  // "hang-up", "bye" or "" (the control)
    // The person at the agent ends the session (its window, its tray) while
    // the portal asks them: the end comes inside the wait.
    QTest::newRow("the agent's own hang-up") << "hang-up";
    // The controller's bye comes while the portal asks: the GUI thread does
    // not wait for the portal, so the bye ends the session inside the wait.
    QTest::newRow("the controller's bye") << "bye";
    // Positive control: the session outlasts the question and its start goes on.
    QTest::newRow("no end") << "";
}

void TestHostPortalConsent::sessionEndsWhileConsentIsAsked() {
    QFETCH(QString, end);
    ProgramWindow<AgentWindow> agent = env_.agent(env_.nextId('H'));
    QVERIFY(agent);
    SessionHub* hub = hubOf(agent);
    std::unique_ptr<SignalPeer> ctl = env_.peer(env_.nextId('C'));
    QVERIFY(ctl);
    QStringList lines;
    QObject scope;
    connect(hub, &SessionHub::logLine, &scope, [&lines](const QString& l) { lines << l; });
    const QString to = signalingOf(agent)->deviceId();
    const QString callId = QStringLiteral("1700000000700");
    // The agent's start runs inside the loop of whatever waits here; the end
    // comes from a timer while the portal's question is open, and this case
    // goes on only once that question's loop has returned.
    QPointer<RemoteSessionWindow> asked;
    bool windowAsked = false;
    bool ended = false;
    QTimer driver;
    connect(&driver, &QTimer::timeout, this, [&] {
        if (!portalGot(portal_, QStringLiteral("Start")))
            return;
        driver.stop();
        asked = hub->window();
        windowAsked = asked && asked->starting();
        if (end == QLatin1String("hang-up"))
            hub->hangup(QStringLiteral("controlled_ended"));
        else if (end == QLatin1String("bye"))
            ctl->send(QStringLiteral("bye"),
                      {{"to", to}, {"call_id", callId}, {"reason", "controller_closed"}});
        ended = true;
    });
    driver.start(50);
    ctl->send(QStringLiteral("call"), {{"to", to},
                                       {"mode", "control"},
                                       {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                                       {"from_name", "op"},
                                       {"call_id", callId}});
    QTRY_VERIFY_WITH_TIMEOUT(ended, kWaitMs);
    QVERIFY(windowAsked);
    // The person's answer came and the wait returned into what is left.
    QTRY_VERIFY_WITH_TIMEOUT(!lines.filter(QStringLiteral("Start code=0")).isEmpty(),
                             kWaitMs + kConsentMs);
    const qsizetype answered = lines.indexOf(lines.filter(QStringLiteral("Start code=0")).first());
    const QStringList endLines = lines.filter(QStringLiteral("⌛ 会话结束"));
    const QStringList stopped = lines.filter(QStringLiteral("会话已结束，不再开始采集"));
    if (end.isEmpty()) {
        // The start went on past the question (the fake portal's stream has no
        // PipeWire behind it, so the capture stops there) and the session runs.
        QTest::qWait(500);
        QVERIFY(asked);
        QCOMPARE(hub->callId(), callId);
        QVERIFY(stopped.isEmpty());
        QCOMPARE(lines.filter(QStringLiteral("ScreenCapture 初始化失败")).size(), 1);
        HubTestEnv::finish(hub);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(hub->callId().isEmpty(), kWaitMs);
    QCOMPARE(endLines.size(), 1);
    const qsizetype over = lines.indexOf(endLines.first());
    // Ended inside the wait: nothing more starts for it once the wait returns.
    QVERIFY2(over < answered, qPrintable(lines.join('\n')));
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(lines.filter(QStringLiteral("ScreenCapture 初始化失败")).size(), 0);
    QCOMPARE(lines.filter(QStringLiteral("📺 推送")).size(), 0);
    // The ended session's window goes once its start has returned.
    QTRY_VERIFY_WITH_TIMEOUT(asked.isNull(), kWaitMs);
    QVERIFY(!hub->window());
    QVERIFY(signalingOf(agent)->isConnected());
}

void TestHostPortalConsent::windowOutlivesItsSignaling_data() {
    QTest::addColumn<bool>("started");  // the start returned before the program closed
    // The agent program closes while the portal asks: its session window
    // stays until the start returns, after the hub and its signalling client
    // have gone, and its link and timers still report to it meanwhile.
    QTest::newRow("program closed while consent is asked") << false;
    // Control: the person answered first; the window goes with the hub.
    QTest::newRow("control: program closed after the start") << true;
}

void TestHostPortalConsent::windowOutlivesItsSignaling() {
    QFETCH(bool, started);
    QVERIFY2(portal_.startPortal({"--late", QStringLiteral("Start:%1").arg(kConsentMs)}),
             qPrintable(portal_.error()));
    ProgramWindow<AgentWindow> agent = env_.agent(env_.nextId('H'));
    QVERIFY(agent);
    SessionHub* hub = hubOf(agent);
    std::unique_ptr<SignalPeer> ctl = env_.peer(env_.nextId('C'));
    QVERIFY(ctl);
    ctl->send(QStringLiteral("call"), {{"to", signalingOf(agent)->deviceId()},
                                       {"mode", "control"},
                                       {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                                       {"from_name", "op"},
                                       {"call_id", QStringLiteral("1700000000900")}});
    QTRY_VERIFY_WITH_TIMEOUT(portalGot(portal_, QStringLiteral("Start")), kWaitMs);
    QPointer<RemoteSessionWindow> window = hub->window();
    QVERIFY(window && window->starting());
    if (started)
        QTRY_VERIFY_WITH_TIMEOUT(!window->starting(), kWaitMs + kConsentMs);
    QStringList lines;
    QObject scope;
    connect(window, &RemoteSessionWindow::logLine, &scope,
            [&lines](const QString& l) { lines << l; });
    // The program closes: the hub hangs up, then goes with its client.
    agent.reset();
    if (started) {
        QVERIFY(window.isNull());
        return;
    }
    QVERIFY(window && window->starting());
    // The controller's request for the candidates again, handed to the link
    // just before the hub went: the link answers on its own thread, and its
    // answer reaches the window after the client has gone, as a late post does
    // on a loaded machine.
    window->forwardSignal(QStringLiteral("ice"), {{"resend", true}});
    QTRY_VERIFY_WITH_TIMEOUT(!lines.filter(QStringLiteral("对端请求重发候选")).isEmpty(), kWaitMs);
    // The window's timers and the link run on until the person answers; then
    // the window goes by itself.
    QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), kWaitMs + kConsentMs);
    QVERIFY(lines.filter(QStringLiteral("不再开始采集")).size() == 1);
}

void TestHostPortalConsent::guiAnswersWhileThePortalWaits_data() {
    QTest::addColumn<QStringList>("portal");  // the fake portal's options
    QTest::addColumn<QString>("method");      // the call whose answer is held
    QTest::addColumn<bool>("holdGui");        // the control holds the GUI itself
    const QString slowCreate = QStringLiteral("CreateSession:%1").arg(kPortalHoldsMs);
    const QString slowStart = QStringLiteral("Start:%1").arg(kPortalHoldsMs);
    // Without a PipeWire remote the start ends right after the handshake.
    const QStringList noRemote{"--call-error", "OpenPipeWireRemote"};
    // A busy portal holds its calls' returns: a GUI thread that waits for
    // them freezes.
    QTest::newRow("CreateSession held")
        << (QStringList{"--slow", slowCreate} + noRemote) << "CreateSession" << false;
    QTest::newRow("Start held") << (QStringList{"--slow", slowStart} + noRemote) << "Start"
                                << false;
    // The person takes their time to decide.
    QTest::newRow("consent late") << (QStringList{"--late", slowStart} + noRemote) << "Start"
                                  << false;
    // The remote's stream never says its format (the fake's remote is not
    // PipeWire): the capture gives up after its own wait.
    QTest::newRow("stream silent") << QStringList{} << "Start" << false;
    // Control: the same wait with the GUI thread held on purpose for as long
    // as the portal holds the call; the meter must see it.
    QTest::newRow("control: GUI held")
        << (QStringList{"--slow", slowCreate} + noRemote) << "CreateSession" << true;
}

void TestHostPortalConsent::guiAnswersWhileThePortalWaits() {
    QFETCH(QStringList, portal);
    QFETCH(QString, method);
    QFETCH(bool, holdGui);
    QVERIFY2(portal_.startPortal(portal), qPrintable(portal_.error()));
    ProgramWindow<AgentWindow> agent = env_.agent(env_.nextId('H'));
    QVERIFY(agent);
    SessionHub* hub = hubOf(agent);
    std::unique_ptr<SignalPeer> ctl = env_.peer(env_.nextId('C'));
    QVERIFY(ctl);
    QStringList lines;
    QObject scope;
    connect(hub, &SessionHub::logLine, &scope, [&lines](const QString& l) { lines << l; });
    QTimer holder;
    if (holdGui) {
        // Holds the GUI thread once the portal has the held call, as a GUI
        // thread that waits for the portal would.
        connect(&holder, &QTimer::timeout, this, [&] {
            if (!portalGot(portal_, method))
                return;
            holder.stop();
            QThread::msleep(kPortalHoldsMs);
        });
        holder.start(20);
    }
    QElapsedTimer sinceCall;
    StallMeter meter;
    sinceCall.start();
    ctl->send(QStringLiteral("call"), {{"to", signalingOf(agent)->deviceId()},
                                       {"mode", "control"},
                                       {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                                       {"from_name", "op"},
                                       {"call_id", QStringLiteral("1700000000800")}});
    // The fake portal's stream has no PipeWire behind it: the start ends there.
    QTRY_VERIFY_WITH_TIMEOUT(!lines.filter(QStringLiteral("ScreenCapture 初始化失败")).isEmpty(),
                             kWaitMs + kPortalHoldsMs);
    const qint64 startMs = sinceCall.elapsed();
    const qint64 worstMs = meter.worstMs();
    qInfo("start ended after %lld ms; longest GUI silence %lld ms", startMs, worstMs);
    QVERIFY(portalGot(portal_, method));
    QVERIFY2(!lines.filter(method + QStringLiteral(" code=0")).isEmpty(),
             qPrintable(lines.join('\n')));
    // The portal did hold the start back, so the silence was measured across it.
    QVERIFY2(startMs >= kPortalHoldsMs, qPrintable(QString::number(startMs)));
    if (holdGui)
        QVERIFY2(worstMs >= kPortalHoldsMs - 100, qPrintable(QString::number(worstMs)));
    else
        QVERIFY2(worstMs < kGuiSilenceBoundMs, qPrintable(QString::number(worstMs)));
    HubTestEnv::finish(hub);
}

VEXORA_TEST_GUI_MAIN(TestHostPortalConsent)
#include "tst_HostPortalConsent.moc"
