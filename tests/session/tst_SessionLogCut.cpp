// The session log when the process log is cut while the session runs: the
// slice that goes to the server holds the session's own lines, from a line
// start, whatever the cut took; a log file that the cut makes anew (after it
// was deleted) is private. The agent is the real main window of this
// process; the peer is a scripted client of the test server.
#include "agent/AgentWindow.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "session/SessionLog.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QRegularExpression kStampedLine(
    QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )"));
const QString kFiller(1000, QLatin1Char('f'));

// Writes lines of `tag` until the open log file holds at least `size` bytes.
void fillTo(qint64 size, const QString& tag) {
    for (int n = 0; Logger::instance().size() < size; ++n)
        Logger::instance().write(QStringLiteral("%1 %2 %3").arg(tag).arg(n).arg(kFiller));
}

// Writes lines of `tag` until the log has been cut once.
void fillUntilCut(const QString& tag) {
    for (int n = 0;; ++n) {
        const qint64 before = Logger::instance().size();
        Logger::instance().write(QStringLiteral("%1 %2 %3").arg(tag).arg(n).arg(kFiller));
        if (Logger::instance().size() < before)
            return;
    }
}

}  // namespace

class TestSessionLogCut : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sliceAcrossCut_data();
    void sliceAcrossCut();

private:
    HubTestEnv env_;
    ProgramWindow<AgentWindow> agent_;
    QString agentId_;
    std::unique_ptr<SignalPeer> peer_;
    int calls_ = 0;
};

void TestSessionLogCut::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
    agentId_ = env_.nextId('A');
    agent_ = env_.agent(agentId_);
    QVERIFY(agent_);
    peer_ = env_.peer(env_.nextId('P'));
    QVERIFY(peer_);
}

void TestSessionLogCut::sliceAcrossCut_data() {
    // how: "none" (no cut: the control), "start kept" (the cut keeps the
    // session's start), "start taken" (the cut takes it, and the log grows
    // past the old start again), "deleted" (the file deleted, then cut).
    QTest::addColumn<QString>("how");
    QTest::newRow("no cut") << QStringLiteral("none");
    QTest::newRow("cut keeps the session's start") << QStringLiteral("start kept");
    QTest::newRow("cut takes the session's start") << QStringLiteral("start taken");
    QTest::newRow("log deleted, then cut") << QStringLiteral("deleted");
}

void TestSessionLogCut::sliceAcrossCut() {
    QFETCH(QString, how);
    const QString before = QStringLiteral("before-the-session-%1").arg(calls_);
    if (how == "start kept")
        fillTo(Logger::kRotateThreshold - 64 * 1024, before);
    else
        fillTo(Logger::instance().size() + 64 * 1024, before);
    const qint64 startSize = Logger::instance().size();
    const qsizetype uploads = serverLogUploads(env_.server(), agentId_).size();
    const QString callId = QStringLiteral("17000000%1").arg(++calls_, 5, 10, QLatin1Char('0'));
    peer_->clear();
    peer_->send(QStringLiteral("call"), {{"to", agentId_},
                                         {"mode", "file"},
                                         {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                                         {"from_name", peer_->id()},
                                         {"call_id", callId}});
    QVERIFY(peer_->waitFor(QStringLiteral("call_response"), {}, kWaitMs).value("accepted").toBool());
    Logger::instance().write(QStringLiteral("marker inside the session"));
    if (how == "start kept") {
        fillUntilCut(QStringLiteral("inside"));
    } else if (how == "start taken") {
        fillUntilCut(QStringLiteral("inside"));
        fillTo(startSize + 512 * 1024, QStringLiteral("inside"));
    } else if (how == "deleted") {
        QVERIFY(QFile::remove(env_.logPath()));
        fillUntilCut(QStringLiteral("inside"));
        QCOMPARE(fileMode(env_.logPath()), 0600);
    }
    Logger::instance().write(QStringLiteral("marker at the end"));
    peer_->send(QStringLiteral("bye"), {{"to", agentId_}, {"call_id", callId}, {"reason", "x"}});
    QVERIFY(QTest::qWaitFor(
        [&] { return serverLogUploads(env_.server(), agentId_).size() > uploads; }, kWaitMs));

    const QString log = serverLogUploads(env_.server(), agentId_).last().value("log").toString();
    const qsizetype headerEnd = log.indexOf(QLatin1Char('\n'));
    QVERIFY(log.startsWith(QStringLiteral("### Vexora session log")) && headerEnd > 0);
    const QString slice = log.mid(headerEnd + 1);
    QVERIFY2(!slice.contains(before), qPrintable(slice.left(300)));
    QVERIFY(slice.contains(QStringLiteral("marker at the end")));
    QVERIFY(slice.endsWith(QStringLiteral("⌛ 会话结束: x\n")));
    if (how == "none" || how == "start kept")
        QVERIFY(slice.contains(QStringLiteral("marker inside the session")));
    else if (how == "start taken")  // all the session kept: a full slice
        QVERIFY2(slice.toUtf8().size() > SessionLog::kMaxSliceBytes - 4096,
                 qPrintable(QString::number(slice.toUtf8().size())));
    // Whole lines from the logger only, from the first.
    for (const QString& line : slice.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QVERIFY2(kStampedLine.match(line).hasMatch(), qPrintable(line.left(200)));
}

VEXORA_TEST_GUI_MAIN(TestSessionLogCut)
#include "tst_SessionLogCut.moc"
