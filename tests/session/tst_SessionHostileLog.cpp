// What outside parties can make the agent write to its log: every text that a
// stranger, a session peer or the server sends lands on one line of bounded
// length, and a relayed notice is not taken for the server's. The agent is the
// real main window of this process; the parties are scripted clients of the
// test server.
#include "agent/AgentWindow.h"
#include "core/LogMask.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 120000;
// A message over the limit through TLS and the server under the sanitizers
// takes a while on a loaded machine; the suite's own time-out bounds the whole.
constexpr int kSettleMs = 900000;
// A marker sent while the agent was between connections is lost: sent again.
constexpr int kMarkAgainMs = 5000;
const QString kPassword = QStringLiteral("Pw-hostile");
const QString kSessionCall = QStringLiteral("1700000000900");
// A whole forged log line after a line break, as an attacker would write it.
const QString kForged =
    QStringLiteral("[2001-01-01 00:00:00.000] 📞 来电 FORGED(值班)mode=control authz=是 → 接受");
// A line as the logger writes it.
const QRegularExpression kStampedLine(
    QStringLiteral(R"(^\[(\d{4})-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )"));

QString padded(const QString& head, qsizetype size) {
    return head + QString(size - head.size(), QLatin1Char('x'));
}

QByteArray logSince(qint64 offset) {
    return Logger::instance().readFrom(offset, qint64(1) << 31);
}

}  // namespace

class TestSessionHostileLog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void outsideTextIsOneBoundedLine_data();
    void outsideTextIsOneBoundedLine();
    void relayedErrorIsNotTheServers();
    void strangersCannotPushTheHistoryOut_data();
    void strangersCannotPushTheHistoryOut();

private:
    // Sends a marker after whatever `sender` (nullptr: the server) sent before
    // and waits until the agent has logged it: the agent has handled all of it.
    bool settled(SignalPeer* sender);
    // Empty while the agent's file session with peer_ goes on; else how it ended.
    QString sessionGone() const;

    HubTestEnv env_;
    ProgramWindow<AgentWindow> agent_;
    QString agentId_;
    std::unique_ptr<SignalPeer> peer_;  // the controller of a file session
    QString ended_;                     // how and when that session ended
    int marks_ = 0;
};

void TestSessionHostileLog::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
    agentId_ = env_.nextId('A');
    agent_ = env_.agent(agentId_);
    QVERIFY(agent_);
    hubOf(agent_)->setAccessPolicy(true, kPassword);
    peer_ = env_.peer(env_.nextId('P'));
    QVERIFY(peer_);
    peer_->send("call", {{"to", agentId_},
                         {"mode", "file"},
                         {"password", kPassword},
                         {"from_name", "值班"},
                         {"call_id", kSessionCall}});
    QVERIFY(peer_->waitFor("call_response", {}, kWaitMs).value("accepted").toBool());
    // The rows that the peer sends need the session; one that ends says so.
    connect(hubOf(agent_), &SessionHub::sessionEnded, this, [this](const QString& reason) {
        ended_ = QStringLiteral("the session with %1 ended (%2) during %3(%4)")
                     .arg(peer_->id(), reason, QString::fromLatin1(QTest::currentTestFunction()),
                          QString::fromLatin1(QTest::currentDataTag()));
    });
    QCOMPARE(sessionGone(), QString());
}

QString TestSessionHostileLog::sessionGone() const {
    if (hubOf(agent_)->isSessionPeer(peer_->id()))
        return {};
    return ended_.isEmpty() ? QStringLiteral("no session with ") + peer_->id() : ended_;
}

void TestSessionHostileLog::cleanupTestCase() {
    if (agent_)
        HubTestEnv::finish(hubOf(agent_));
    agent_.reset();
}

void TestSessionHostileLog::init() {
    // The server keeps what it relays; the big messages of a row go with it.
    env_.server().controlPost("/test/ws/clear");
}

bool TestSessionHostileLog::settled(SignalPeer* sender) {
    // What `sender` sent is with the server, which passes it on in order: a
    // marker of the server's own comes after it, and is logged whatever budget
    // a stranger's lines have left.
    if (sender && !serverFlushed(env_.server(), sender->signaling(), kWaitMs))
        return false;
    const QString mark = QStringLiteral("mark-%1").arg(++marks_);
    const QJsonObject message{{"type", "test_mark"}, {"text", mark}};
    const QByteArray needle = QStringLiteral(R"("text":"%1")").arg(mark).toUtf8();
    const qint64 from = qMax<qint64>(0, Logger::instance().size() - 4096);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kSettleMs) {
        if (!pushFromServer(env_.server(), agentId_, message)) {
            // The server drops the agent that refused an oversized message; it comes back.
            QTest::qWait(kMarkAgainMs);
            continue;
        }
        if (QTest::qWaitFor([&] { return logSince(from).contains(needle); }, kMarkAgainMs))
            return true;
    }
    return false;
}

void TestSessionHostileLog::outsideTextIsOneBoundedLine_data() {
    // field: where the text goes; text: what it is; ownLine: a part of the
    // agent's own line about it (empty: it writes none with the text);
    // byLength: that line gives the text's length instead of the text.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ownLine");
    QTest::addColumn<bool>("byLength");
    const QString lf = QStringLiteral("x\n") + kForged;
    const QString cr = QStringLiteral("x\r") + kForged;
    const QList<QPair<const char*, QString>> texts{
        {"line feed", lf},
        {"carriage return", cr},
        {"1 MB", padded(lf, qsizetype(1) << 20)},
        {"over the message limit", padded(lf, Signaling::kMaxIncomingMessage + 1)},
    };
    struct Field {
        const char* name;
        const char* ownLine;
        bool byLength;
    };
    const QList<Field> fields{
        {"push_msg from a stranger", "的 push_msg (", true},
        {"push_msg from the peer", "💬 ", false},
        {"from_name", "📞 来电 ", false},
        {"relayed error", "", false},
        {"server's error", "⚠ 服务器: E — ", false},
        {"exec_req", "的运行请求: ", false},
        {"fs_list", "⚠ fs_list: 拒绝相对路径 ", false},
        {"fs_get", "⚠ fs_get: 拒绝相对路径 ", false},
        {"fs_mkdir", "⚠ 远端 mkdir 拒绝相对路径: ", false},
        {"fs_delete", "⚠ 远端 delete 拒绝相对路径: ", false},
        {"fs_rename", "⚠ 远端 rename 拒绝相对路径: ", false},
        {"message type", "← x\\", false},
    };
    for (const Field& f : fields) {
        for (const auto& t : texts)
            QTest::addRow("%s, %s", f.name, t.first)
                << f.name << t.second << QString::fromUtf8(f.ownLine) << f.byLength;
    }
}

void TestSessionHostileLog::outsideTextIsOneBoundedLine() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, ownLine);
    QFETCH(bool, byLength);
    const qint64 start = Logger::instance().size();
    std::unique_ptr<SignalPeer> stranger = env_.peer(env_.nextId('X'));
    QVERIFY(stranger);
    // A message over the limit is dropped unread, whoever sent it. Sent by the
    // session's controller, it would hold that controller's own link for as
    // long as the sending takes, on a loaded machine longer than the agent
    // waits for a controller it hears nothing from.
    SignalPeer* sender =
        text.size() > Signaling::kMaxIncomingMessage ? stranger.get() : peer_.get();
    // Relative paths: refused and logged, nothing on the disk changes.
    if (field == "push_msg from a stranger") {
        sender = stranger.get();
        sender->send("push_msg", {{"to", agentId_}, {"text", text}});
    } else if (field == "push_msg from the peer") {
        sender->send("push_msg", {{"to", agentId_}, {"text", text}});
    } else if (field == "from_name") {
        sender = stranger.get();
        sender->send("call", {{"to", agentId_},
                              {"mode", "file"},
                              {"password", kPassword},
                              {"from_name", text},
                              {"call_id", "1700000000901"}});
    } else if (field == "relayed error") {
        sender = stranger.get();
        sender->send("error",
                     {{"to", agentId_}, {"err", QJsonObject{{"code", "E"}, {"message", text}}}});
    } else if (field == "server's error") {
        sender = nullptr;
        QVERIFY(pushFromServer(
            env_.server(), agentId_,
            {{"type", "error"}, {"err", QJsonObject{{"code", "E"}, {"message", text}}}}));
    } else if (field == "exec_req") {
        sender->send("exec_req", {{"to", agentId_}, {"call_id", kSessionCall}, {"cmd", text}});
    } else if (field == "fs_list") {
        sender->send("fs_list", {{"to", agentId_}, {"path", text}});
    } else if (field == "fs_get") {
        sender->send("fs_get", {{"to", agentId_}, {"src_path", text}});
    } else if (field == "fs_mkdir") {
        sender->send("fs_mkdir", {{"to", agentId_}, {"path", text}});
    } else if (field == "fs_delete") {
        sender->send("fs_delete", {{"to", agentId_}, {"paths", QJsonArray{text}}});
    } else if (field == "fs_rename") {
        sender->send("fs_rename", {{"to", agentId_}, {"old_path", text}, {"new_path", "y"}});
    } else if (field == "message type") {
        sender = stranger.get();
        sender->send(text, {{"to", agentId_}});
    }
    QVERIFY(settled(sender));
    const QByteArray written = logSince(start);
    // What the peer sent was the session's: its line is looked for only while
    // the session lasts.
    if (sender == peer_.get())
        QVERIFY2(sessionGone().isEmpty(), qPrintable(sessionGone()));

    // Bounded: a few lines of a few hundred characters, whatever came in.
    QVERIFY2(written.size() < 16 * 1024, qPrintable(QString::number(written.size())));
    QVERIFY(!written.contains('\r'));
    // Every line is one the logger stamped: nothing forged.
    const QList<QByteArray> lines = written.split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch m = kStampedLine.match(QString::fromUtf8(line));
        QVERIFY2(m.hasMatch() && m.captured(1) != QLatin1String("2001"),
                 line.left(200).constData());
    }
    if (text.size() > Signaling::kMaxIncomingMessage) {
        QCOMPARE(QString::fromUtf8(written).count(QStringLiteral("丢弃过大的信令消息")), 1);
        return;
    }
    if (ownLine.isEmpty())
        return;
    // The agent's line about it carries the text escaped, or cut with its
    // full length said, or only its length.
    const QString needle = byLength ? QStringLiteral("(%1 字)").arg(text.size())
                           : text.size() > kClippedLogMaxChars
                               ? QStringLiteral("…(共 %1 字)").arg(text.size())
                               : QStringLiteral("FORGED(值班)mode=control authz=是 → 接受");
    bool found = false;
    for (const QByteArray& line : lines) {
        const QString l = QString::fromUtf8(line);
        found = found || (l.contains(ownLine) && l.contains(needle));
    }
    QVERIFY2(found, written.left(4000).constData());
}

void TestSessionHostileLog::relayedErrorIsNotTheServers() {
    std::unique_ptr<SignalPeer> stranger = env_.peer(env_.nextId('X'));
    QVERIFY(stranger);
    const qint64 start = Logger::instance().size();
    stranger->send(
        "error",
        {{"to", agentId_}, {"err", QJsonObject{{"code", "AUTHZ_REQUIRED"}, {"message", "伪造"}}}});
    QVERIFY(settled(stranger.get()));
    QString log = QString::fromUtf8(logSince(start));
    QVERIFY2(!log.contains(QStringLiteral("⚠ 服务器")), qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("忽略对端转发的通知 type=error from=%1").arg(stranger->id())),
             1);

    QVERIFY(
        pushFromServer(env_.server(), agentId_,
                       {{"type", "error"},
                        {"err", QJsonObject{{"code", "AUTHZ_REQUIRED"}, {"message", "真的"}}}}));
    QVERIFY(settled(nullptr));
    log = QString::fromUtf8(logSince(start));
    QCOMPARE(log.count(QStringLiteral("⚠ 服务器: AUTHZ_REQUIRED — 真的")), 1);
}

void TestSessionHostileLog::strangersCannotPushTheHistoryOut_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("message");
    QTest::newRow("push_msg") << "push_msg" << QJsonObject{{"text", "hi"}};
    QTest::newRow("fs_list") << "fs_list" << QJsonObject{{"path", "/"}};
    QTest::newRow("ice") << "signal" << QJsonObject{{"kind", "ice"}, {"payload", QJsonObject{}}};
    QTest::newRow("a type of its own") << "x" << QJsonObject{};
    QTest::newRow("relayed error") << "error" << QJsonObject{{"err", QJsonObject{{"code", "E"}}}};
    QTest::newRow("call, wrong password")
        << "call" << QJsonObject{{"mode", "file"}, {"password", "wrong"}, {"call_id", "1"}};
}

void TestSessionHostileLog::strangersCannotPushTheHistoryOut() {
    QFETCH(QString, type);
    QFETCH(QJsonObject, message);
    // Thousands of small messages a second would push every earlier line out
    // through the log's size cut; a few hundred show whether each one writes.
    constexpr int kFlood = 600;
    constexpr int kMaxWritten = 100;
    std::unique_ptr<SignalPeer> stranger = env_.peer(env_.nextId('X'));
    QVERIFY(stranger);
    const qint64 start = Logger::instance().size();
    message.insert("to", agentId_);
    for (int i = 0; i < kFlood; ++i)
        stranger->send(type, message);
    QVERIFY(settled(stranger.get()));
    const QString flood = QString::fromUtf8(logSince(start));
    const qsizetype written = flood.count(stranger->id());
    QVERIFY2(written < kMaxWritten,
             qPrintable(QStringLiteral("%1 lines name the stranger").arg(written)));
    // What was left out is told, with its count.
    static const QRegularExpression note(QStringLiteral("已略去 (\\d+) 行日志"));
    qint64 dropped = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            QRegularExpressionMatchIterator it =
                note.globalMatch(QString::fromUtf8(logSince(start)));
            dropped = 0;
            while (it.hasNext())
                dropped += it.next().captured(1).toLongLong();
            return dropped >= kFlood - kMaxWritten;
        },
        SessionHub::kStrangerNoteMs + kWaitMs));

    // The session's peer is heard whatever strangers sent just before.
    QVERIFY2(sessionGone().isEmpty(), qPrintable(sessionGone()));
    const qint64 peerStart = Logger::instance().size();
    constexpr int kPeerLines = 40;
    for (int i = 0; i < kPeerLines; ++i)
        peer_->send("push_msg", {{"to", agentId_}, {"text", QStringLiteral("ok-%1").arg(i)}});
    QVERIFY(settled(peer_.get()));
    const QString peerLog = QString::fromUtf8(logSince(peerStart));
    for (int i = 0; i < kPeerLines; ++i)
        QVERIFY2(peerLog.contains(QStringLiteral("💬 %1: ok-%2").arg(peer_->id()).arg(i)),
                 qPrintable(peerLog.right(2000)));
}

VEXORA_TEST_GUI_MAIN(TestSessionHostileLog)
#include "tst_SessionHostileLog.moc"
