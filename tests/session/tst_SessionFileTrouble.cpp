// Uploads from the real controller window to the real agent window, each in its
// own network namespace, while the controller's network misbehaves: its
// signalling blocked for 45 s or its address changed while the direct path
// carries the file, and a file relayed through the server whose path stops. The
// controller's transfer row and the agent's log must agree: "✓ 完成" only for a
// file that the agent kept whole, and a stopped path failed on both sides
// within a bounded time.
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "session/files/TransferRow.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/SessionPeerProcess.h"
#include "tests/support/FileContent.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// `size` pseudo-random bytes; `sparse`: a hole of that size, for a transfer
// that is stopped long before its end.
bool writeContent(const QString& path, qint64 size, bool sparse = false) {
    if (!sparse)
        return writeRandomFile(path, size);
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.resize(size);
}

// The controller's upload row: its status and the status's tooltip.
QJsonObject uploadRow(SessionPeerProcess& ctl) {
    const int from = ctl.eventCount();
    ctl.command(peerCommand("transfers"));
    const QJsonArray rows =
        ctl.waitEvent(QStringLiteral("transfers"), {}, from).value(QLatin1String("rows")).toArray();
    return rows.isEmpty() ? QJsonObject() : rows.last().toObject();
}

// The row's percentage while it sends (-1 otherwise).
int rowPercent(const QJsonObject& row) {
    QString status = row.value(QLatin1String("status")).toString();
    if (!status.endsWith(QLatin1Char('%')))
        return -1;
    status.chop(1);
    bool ok = false;
    const int n = status.toInt(&ok);
    return ok ? n : -1;
}

bool rowEnded(const QJsonObject& row) {
    const QString status = row.value(QLatin1String("status")).toString();
    return status == TransferRow::complete() || status == TransferRow::failed();
}

}  // namespace

class TestSessionFileTrouble : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { VEXORA_SET_UP_OR_SKIP(f_); }
    void cleanupTestCase() { f_.tearDown(); }
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() { f_.afterCase(); }
    void uploadAcrossControllerTrouble_data();
    void uploadAcrossControllerTrouble();
    void stoppedRelayPathEndsBothSides_data();
    void stoppedRelayPathEndsBothSides();

private:
    // Drops every signalling segment that namespace `ns` sends or receives;
    // false: lets them through again.
    bool blockSignalling(const QString& ns, bool blocked);
    // The agent and the controller in a session; the upload of a file of
    // `size` started. The source's path, or empty on failure.
    QString startUpload(std::unique_ptr<SessionPeerProcess>& agent,
                        std::unique_ptr<SessionPeerProcess>& ctl, qint64 size, bool sparse = false);
    // Until the agent has logged a line with `part` or its receipt ended.
    bool agentSaid(SessionPeerProcess& agent, const QString& part, int ms);

    PeersFixture f_;
    QTemporaryDir work_;
    int serial_ = 0;
};

bool TestSessionFileTrouble::blockSignalling(const QString& ns, bool blocked) {
    return f_.net().blockTcpPort(ns, f_.server().wsPort(), blocked);
}

QString TestSessionFileTrouble::startUpload(std::unique_ptr<SessionPeerProcess>& agent,
                                            std::unique_ptr<SessionPeerProcess>& ctl, qint64 size,
                                            bool sparse) {
    agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    ctl = f_.startPeer("ctl", "a");
    if (!agent || !ctl || !f_.connectPeers(*ctl, *agent))
        return {};
    const QString source = work_.filePath(QStringLiteral("up-%1.bin").arg(++serial_));
    if (!writeContent(source, size, sparse))
        return {};
    const int from = ctl->eventCount();
    ctl->command(peerCommand("send_file", {{"path", source}}));
    const QJsonObject done = ctl->waitEvent(
        QStringLiteral("done"),
        [](const QJsonObject& e) { return e.value("cmd").toString() == "send_file"; }, from);
    return done.value("ok").toBool() ? source : QString();
}

bool TestSessionFileTrouble::agentSaid(SessionPeerProcess& agent, const QString& part, int ms) {
    return agent.waitFor([&] { return agent.logged(part); }, ms);
}

void TestSessionFileTrouble::uploadAcrossControllerTrouble_data() {
    QTest::addColumn<QString>("trouble");
    QTest::newRow("control, nothing happens") << QString();
    QTest::newRow("the controller's signalling blocked for 45 s") << QStringLiteral("block");
    QTest::newRow("the controller's address changes") << QStringLiteral("move");
}

// The file goes over the direct path while the controller's signalling, which
// carries the start and the end of the transfer, is cut off. The agent keeps
// the whole file, and the controller's row says "✓ 完成" only once the agent
// has said that it saved the file, which it hears once signalling is back.
void TestSessionFileTrouble::uploadAcrossControllerTrouble() {
    QFETCH(QString, trouble);
    const qint64 size = 128 * kMiB;
    // A link of 200 Mbit/s: the trouble comes in the middle of the transfer,
    // however fast this machine moves it.
    QVERIFY(f_.net().shapeDirect(200000, 256 * 1024));
    const auto unshape = qScopeGuard([&] { f_.net().shapeDirect(0, 0); });
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    const QString source = startUpload(agent, ctl, size);
    QVERIFY(!source.isEmpty());
    // Into the agent's default receive folder.
    const QString target = agent->home() + QStringLiteral("/Downloads/vexora-received/") +
                           QFileInfo(source).fileName();
    QVERIFY2(agentSaid(*agent, QStringLiteral("📥 接收 "), kPeerWaitMs), "no receipt at the agent");
    // In the middle of the transfer.
    QVERIFY(ctl->waitFor([&] { return rowPercent(uploadRow(*ctl)) >= 5; }, kPeerWaitMs));
    bool moved = false, blocked = false;
    const auto restore = qScopeGuard([&] {
        if (moved)
            f_.net().moveA(false);
        if (blocked)
            blockSignalling(f_.net().a(), false);
    });
    QElapsedTimer clock;
    clock.start();
    const QString atTrouble = uploadRow(*ctl).value("status").toString();
    if (trouble == QLatin1String("move")) {
        QVERIFY2(f_.net().moveA(true), qPrintable(f_.net().error()));
        moved = true;
    } else if (trouble == QLatin1String("block")) {
        QVERIFY2(blockSignalling(f_.net().a(), true), qPrintable(f_.net().error()));
        blocked = true;
        QTest::qWait(45000);
        QVERIFY(blockSignalling(f_.net().a(), false));
        blocked = false;
    }
    const int boundMs = FileSender::kConfirmMs + 4 * FileReceiver::kSilenceMs;
    const bool agentEnded = agentSaid(*agent, QStringLiteral("📥 接收完成"), boundMs) ||
                            agent->logged(QStringLiteral("📥 接收中断"));
    QVERIFY(agentEnded);
    QJsonObject row;
    QVERIFY(ctl->waitFor([&] { return rowEnded(row = uploadRow(*ctl)); }, boundMs));
    const bool sent = row.value("status").toString() == TransferRow::complete();
    const bool kept = agent->logged(QStringLiteral("📥 接收完成"));
    qInfo(
        "the row said \"%s\" when the trouble began; then \"%s\" (%s), agent %s, %lld ms "
        "after it",
        qPrintable(atTrouble), qPrintable(row.value("status").toString()),
        qPrintable(row.value("tip").toString()), kept ? "kept the file" : "did not keep it",
        clock.elapsed());
    if (kept)
        QCOMPARE(sha256(target), sha256(source));
    else
        QVERIFY(!QFileInfo::exists(target));
    // "✓ 完成" only on the agent's word; the one way the two may differ is an
    // agent that kept the file while its word never reached the controller,
    // whose row then says that it was not confirmed.
    if (sent)
        QVERIFY(kept);
    if (kept && !sent)
        QCOMPARE(row.value("tip").toString(), QStringLiteral("对方未确认已保存文件"));
    // Signalling comes back well within the controller's wait for the word, and
    // the repeated done fetches it: every row ends with the file sent and kept.
    QVERIFY2(sent && kept, qPrintable(row.value("tip").toString()));
    QFile::remove(source);
}

void TestSessionFileTrouble::stoppedRelayPathEndsBothSides_data() {
    QTest::addColumn<bool>("stop");
    QTest::newRow("control, the relay keeps carrying") << false;
    QTest::newRow("the agent's signalling blocked") << true;
}

// The direct link blocked: the file is relayed through the server ("服务器中转"),
// whose way to the agent then stops carrying. Both sides end the transfer as
// failed within a bounded time; neither stays at its last figure.
void TestSessionFileTrouble::stoppedRelayPathEndsBothSides() {
    QFETCH(bool, stop);
    QVERIFY(f_.net().blockDirect(true));
    // Far more than the relay moves before it stops; sparse on disk.
    const qint64 size = stop ? 4096 * kMiB : 64 * kMiB;
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    const QString source = startUpload(agent, ctl, size, stop);
    QVERIFY(!source.isEmpty());
    QVERIFY2(agentSaid(*agent, QStringLiteral("📥 接收 "), kPeerWaitMs), "no receipt at the agent");
    const QString b = f_.net().b();
    bool blocked = false;
    const auto restore = qScopeGuard([&] {
        if (blocked)
            blockSignalling(b, false);
    });
    // Some data on its way first.
    QVERIFY(ctl->waitFor(
        [&] {
            return uploadRow(*ctl).value("status").toString() != "0%" &&
                   rowPercent(uploadRow(*ctl)) >= 0;
        },
        kPeerWaitMs));
    QElapsedTimer clock;
    clock.start();
    if (stop)
        QVERIFY(blocked = blockSignalling(b, true));
    const int boundMs = 4 * (FileSender::kRelaySilenceMs + FileSender::kHeldUpMaxMs);
    QVERIFY(agentSaid(*agent, stop ? QStringLiteral("📥 接收中断") : QStringLiteral("📥 接收完成"),
                      boundMs));
    const qint64 agentMs = clock.elapsed();
    QJsonObject row;
    QVERIFY(ctl->waitFor([&] { return rowEnded(row = uploadRow(*ctl)); }, boundMs));
    qInfo(
        "controller's row \"%s\" after %lld ms (channel \"%s\"), the agent's receipt ended "
        "after %lld ms",
        qPrintable(row.value("status").toString()), clock.elapsed(),
        qPrintable(row.value("channel").toString()), agentMs);
    QCOMPARE(row.value("channel").toString(), QStringLiteral("服务器中转"));
    QCOMPARE(row.value("status").toString(),
             stop ? TransferRow::failed() : TransferRow::complete());
    QFile::remove(source);
}

VEXORA_TEST_MAIN(TestSessionFileTrouble)
#include "tst_SessionFileTrouble.moc"
