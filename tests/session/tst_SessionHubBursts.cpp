// What one party can make the agent's hub carry at once: a view-only
// controller's flood of candidates, a burst of calls and byes, and a second
// call under a call id the session already uses. The agent is the real main
// window of this process; the parties are scripted clients of the test server.
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubRecorder.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kPassword = QStringLiteral("Pw-burst");
const QString kSessionCall = QStringLiteral("1700000003000");

// Datagrams that arrive at `socket` within `ms`.
int drain(QUdpSocket& socket, int ms) {
    int count = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        socket.waitForReadyRead(10);
        while (socket.hasPendingDatagrams()) {
            socket.receiveDatagram(64);
            ++count;
        }
    }
    return count;
}

QJsonObject candidate(const QString& ip, quint16 port) {
    return QJsonObject{{QStringLiteral("ip"), ip},
                       {QStringLiteral("port"), int(port)},
                       {QStringLiteral("type"), QStringLiteral("host")}};
}

}  // namespace

class TestSessionHubBursts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void candidateFloodIsBounded_data();
    void candidateFloodIsBounded();
    void callBurstHoldsBoundedMemory();
    void callIdInUseIsRefused_data();
    void callIdInUseIsRefused();

private:
    // `caller` calls the agent; the answer's reason, "" when accepted.
    QString call(SignalPeer& caller, const QString& callId, const QString& mode);

    HubTestEnv env_;
    ProgramWindow<AgentWindow> agent_;
    QString agentId_;
    SessionHub* hub_ = nullptr;
};

void TestSessionHubBursts::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionHubBursts::init() {
    agentId_ = env_.nextId('A');
    agent_ = env_.agent(agentId_);
    QVERIFY(agent_);
    hub_ = hubOf(agent_);
    hub_->setAccessPolicy(true, kPassword);
}

void TestSessionHubBursts::cleanup() {
    HubTestEnv::finish(hub_);
    agent_.reset();
}

QString TestSessionHubBursts::call(SignalPeer& caller, const QString& callId, const QString& mode) {
    caller.send("call", {{"to", agentId_},
                         {"mode", mode},
                         {"password", kPassword},
                         {"from_name", "burst"},
                         {"call_id", callId}});
    const QJsonObject reply = caller.waitFor("call_response", [&](const QJsonObject& m) {
        return m.value("call_id").toString() == callId;
    });
    if (reply.isEmpty())
        return QStringLiteral("<no answer>");
    return reply.value("accepted").toBool() ? QString() : reply.value("reason").toString();
}

void TestSessionHubBursts::candidateFloodIsBounded_data() {
    QTest::addColumn<int>("flooded");
    QTest::newRow("40000 candidates") << 40000;
    QTest::newRow("honest peer") << 0;
}

void TestSessionHubBursts::candidateFloodIsBounded() {
    QFETCH(int, flooded);
    // Every flooded candidate is a loopback address at this socket's port, so
    // each probe to any of them is counted here.
    QUdpSocket sink, honest;
    QVERIFY(sink.bind(QHostAddress::AnyIPv4, 0));
    QVERIFY(honest.bind(QHostAddress::LocalHost, 0));
    sink.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
    auto viewer = env_.peer(env_.nextId('V'));
    QVERIFY(viewer);
    QCOMPARE(call(*viewer, kSessionCall, QStringLiteral("view")), QString());
    QVERIFY(hub_->window());
    QJsonArray list{candidate(QStringLiteral("127.0.0.1"), honest.localPort())};
    for (int i = 0; i < flooded; ++i)
        list.append(candidate(
            QStringLiteral("127.%1.%2.%3").arg(1 + i / 65536).arg((i / 256) % 256).arg(i % 256),
            sink.localPort()));
    viewer->send("signal", {{"to", agentId_},
                            {"call_id", kSessionCall},
                            {"kind", "ice"},
                            {"payload", QJsonObject{{"candidates", list}, {"feat", "fec1"}}}});
    if (flooded > 0) {
        QVERIFY(QTest::qWaitFor([&] { return sink.hasPendingDatagrams(); }, kWaitMs * 5));
        QElapsedTimer clock;
        clock.start();
        const int probes = drain(sink, 3000);
        const double perSecond = probes * 1000.0 / double(clock.elapsed());
        qInfo("%d candidates: %.0f probes/s from the agent", flooded, perSecond);
        QVERIFY2(perSecond < 1000, qPrintable(QString::number(perSecond)));
    }
    // The viewer's own candidate, listed first, is probed (the positive control).
    QVERIFY(QTest::qWaitFor([&] { return honest.hasPendingDatagrams(); }, kWaitMs * 5));
}

void TestSessionHubBursts::callBurstHoldsBoundedMemory() {
    constexpr int kPairs = 50;
    constexpr qint64 kMaxRiseKb = 400 * 1024;
    auto caller = env_.peer(env_.nextId('B'));
    QVERIFY(caller);
    HubRecorder rec(hub_);
    // One pair first: whatever a first session sets up once is not counted.
    QCOMPARE(call(*caller, QStringLiteral("1700000003100"), QStringLiteral("control")), QString());
    caller->send("bye", {{"to", agentId_}, {"call_id", "1700000003100"}});
    QVERIFY(QTest::qWaitFor([&] { return !hub_->inSession(); }, kWaitMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    caller->clear();
    rec.clear();
    QVERIFY(ResidentMemory::resetPeak());
    const qint64 before = ResidentMemory::peakKb();
    for (int i = 0; i < kPairs; ++i) {
        const QString id = QString::number(1700000003200LL + i);
        caller->send("call", {{"to", agentId_},
                              {"mode", "control"},
                              {"password", kPassword},
                              {"from_name", "burst"},
                              {"call_id", id}});
        caller->send("bye", {{"to", agentId_}, {"call_id", id}});
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            return rec.ended.size() == kPairs &&
                   caller->receivedOf("call_response").size() == kPairs;
        },
        kWaitMs * 5));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const qint64 rise = ResidentMemory::peakKb() - before;
    qInfo("%d call/bye pairs: peak resident size rose by %lld MB", kPairs, rise / 1024);
    // Every call was taken and every bye ended its session (the positive control).
    for (const QJsonObject& r : caller->receivedOf("call_response"))
        QVERIFY(r.value("accepted").toBool());
    QCOMPARE(rec.started.size(), kPairs);
    QVERIFY(!hub_->inSession());
    QVERIFY2(rise < kMaxRiseKb, qPrintable(QString::number(rise)));
}

void TestSessionHubBursts::callIdInUseIsRefused_data() {
    // A second party calls while P hosts under kSessionCall (and E is an extra
    // controller under its own call id): the call id and mode it uses, and
    // what it is told.
    QTest::addColumn<QString>("callId");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("control under the primary's call id")
        << kSessionCall << QStringLiteral("control") << QStringLiteral("call_id_in_use");
    QTest::newRow("view under the primary's call id")
        << kSessionCall << QStringLiteral("view") << QStringLiteral("call_id_in_use");
    QTest::newRow("file channel under the primary's call id")
        << kSessionCall << QStringLiteral("file") << QStringLiteral("call_id_in_use");
    QTest::newRow("control under the extra's call id")
        << QStringLiteral("1700000003001") << QStringLiteral("control")
        << QStringLiteral("call_id_in_use");
    QTest::newRow("control under its own call id")
        << QStringLiteral("1700000003002") << QStringLiteral("control") << QString();
}

void TestSessionHubBursts::callIdInUseIsRefused() {
    QFETCH(QString, callId);
    QFETCH(QString, mode);
    QFETCH(QString, reason);
    auto p = env_.peer(env_.nextId('P'));
    auto e = env_.peer(env_.nextId('E'));
    auto q = env_.peer(env_.nextId('Q'));
    QVERIFY(p && e && q);
    QCOMPARE(call(*p, kSessionCall, QStringLiteral("control")), QString());
    QCOMPARE(call(*e, QStringLiteral("1700000003001"), QStringLiteral("control")), QString());
    HubRecorder rec(hub_);
    QCOMPARE(call(*q, callId, mode), reason);
    const bool joined = reason.isEmpty();
    QCOMPARE(hub_->window()->controllerCount(), joined ? 2 : 1);  // the extras
    QCOMPARE(hub_->fileChannelCount(), 0);

    // Each bye removes its own sender: the extras first, then the primary ends it.
    e->send("bye", {{"to", agentId_}, {"call_id", "1700000003001"}});
    QVERIFY(rec.waitLogged(QStringLiteral("⌛ bye(多控) from=%1").arg(e->id())));
    if (joined) {
        q->send("bye", {{"to", agentId_}, {"call_id", callId}});
        QVERIFY(rec.waitLogged(QStringLiteral("⌛ bye(多控) from=%1").arg(q->id())));
    }
    QVERIFY(hub_->window());
    QCOMPARE(hub_->window()->controllerCount(), 0);
    QCOMPARE(hub_->peerId(), p->id());
    p->send("bye", {{"to", agentId_}, {"call_id", kSessionCall}});
    QVERIFY(QTest::qWaitFor([&] { return !hub_->inSession(); }, kWaitMs));
    QCOMPARE(rec.ended, QStringList{QStringLiteral("bye")});
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionHubBursts)
#include "tst_SessionHubBursts.moc"
