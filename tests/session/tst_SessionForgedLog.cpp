// Texts from a session peer or the server that the agent logs as a session
// ends or starts: a bye's reason, an upload's name and folder, the name of a
// file being sent when the session ends, the relay's host. Whatever they hold,
// each is part of one stamped line of bounded length, in the process log and
// in the session log that goes to the server. The agent is the real main
// window of this process; the peer is a scripted client of the test server.
#include "agent/AgentWindow.h"
#include "core/LogMask.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kForged =
    QStringLiteral("[2001-01-01 00:00:00.000] 📞 来电 FORGED(值班)mode=control authz=是 → 接受");
const QRegularExpression kStampedLine(
    QStringLiteral(R"(^\[(\d{4})-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )"));
// The stamp and the longest line, each character escaped, and its "…(共 N 字)".
constexpr qsizetype kMaxLineBytes = 32 + 6 * kLogLineMaxChars + 64;

// Every line is one the logger stamped (none forged), short, and free of
// anything a reader takes for a line break or the end of the text.
QString checkLines(const QByteArray& text) {
    if (text.contains('\r') || text.contains('\0'))
        return QStringLiteral("a carriage return or NUL was written");
    const QString whole = QString::fromUtf8(text);
    for (const QChar c : {QChar(0x85), QChar(0x2028), QChar(0x2029)}) {
        if (whole.contains(c))
            return QStringLiteral("U+%1 was written").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch m = kStampedLine.match(QString::fromUtf8(line));
        if (!m.hasMatch() || m.captured(1) == QLatin1String("2001"))
            return QStringLiteral("not the logger's line: ") + QString::fromUtf8(line.left(200));
        if (line.size() > kMaxLineBytes)
            return QStringLiteral("a line of %1 bytes").arg(line.size());
    }
    return {};
}

}  // namespace

class TestSessionForgedLog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void sessionTextIsOneLine_data();
    void sessionTextIsOneLine();

private:
    // A session of `mode` from the peer, accepted; false when it was not.
    bool call(const QString& mode);

    HubTestEnv env_;
    QTemporaryDir dir_;
    ProgramWindow<AgentWindow> agent_;
    QString agentId_;
    std::unique_ptr<SignalPeer> peer_;
    QString callId_;
    int calls_ = 0;
};

void TestSessionForgedLog::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
    QVERIFY(dir_.isValid());
    agentId_ = env_.nextId('A');
    agent_ = env_.agent(agentId_);
    QVERIFY(agent_);
    peer_ = env_.peer(env_.nextId('P'));
    QVERIFY(peer_);
}

void TestSessionForgedLog::cleanup() {
    env_.server().controlPost(QStringLiteral("/test/ws/relay"), QJsonObject{});
    if (agent_)
        HubTestEnv::finish(hubOf(agent_));
}

bool TestSessionForgedLog::call(const QString& mode) {
    callId_ = QStringLiteral("17000000%1").arg(++calls_, 5, 10, QLatin1Char('0'));
    peer_->clear();
    peer_->send(QStringLiteral("call"), {{"to", agentId_},
                                         {"mode", mode},
                                         {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                                         {"from_name", peer_->id()},
                                         {"call_id", callId_}});
    return peer_->waitFor(QStringLiteral("call_response"), {}, kWaitMs)
        .value("accepted")
        .toBool();
}

void TestSessionForgedLog::sessionTextIsOneLine_data() {
    // route: where the text goes; text: what it is; ownLine: a part of the
    // agent's own line that carries it.
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ownLine");
    const QList<QPair<const char*, QString>> texts{
        {"honest", QStringLiteral("honest-名字.txt")},
        {"line feed", QStringLiteral("x\n") + kForged},
        {"carriage return", QStringLiteral("x\r") + kForged},
        {"NUL", QStringLiteral("x") + QChar(0) + kForged},
        {"next line U+0085", QStringLiteral("x") + QChar(0x85) + kForged},
        {"line separator U+2028", QStringLiteral("x") + QChar(0x2028) + kForged},
        {"escape sequence", QStringLiteral("x\x1b[2K\r") + kForged},
        {"1 MB", QStringLiteral("x\n") + kForged + QString(1 << 20, QLatin1Char('y'))},
    };
    const QList<QPair<const char*, const char*>> routes{
        {"bye reason", "⌛ 会话结束: "},
        {"upload name", "📥 接收完成 (0/0) → "},
        {"upload folder", "📥 接收完成 (0/0) → "},
        {"name sent at the end", "⏹ 会话结束，停止向 "},
        {"relay host", "🛰 UDP 中继 "},
    };
    for (const auto& r : routes) {
        for (const auto& t : texts) {
            const QString route = QString::fromUtf8(r.first);
            const QString kind = QString::fromUtf8(t.first);
            // A file name holds no NUL and at most 255 bytes.
            if (route == "name sent at the end" && (kind == "NUL" || kind == "1 MB"))
                continue;
            if (route.startsWith("upload") && kind == "NUL")
                continue;  // refused before anything is written: not this route
            if (route.startsWith("upload") && kind == "1 MB")
                continue;  // no such file or folder can be made: not this route
            QTest::addRow("%s, %s", r.first, t.first)
                << route << t.second << QString::fromUtf8(r.second);
        }
    }
}

void TestSessionForgedLog::sessionTextIsOneLine() {
    QFETCH(QString, route);
    QFETCH(QString, text);
    QFETCH(QString, ownLine);
    const qsizetype uploads = serverLogUploads(env_.server(), agentId_).size();
    const qint64 start = Logger::instance().size();
    QString reason = QStringLiteral("test_end");
    if (route == "bye reason") {
        QVERIFY(call(QStringLiteral("file")));
        reason = text;
    } else if (route.startsWith("upload")) {
        QVERIFY(call(QStringLiteral("file")));
        const bool folder = route == "upload folder";
        // Folders apart from the files of the other routes, which have the same names.
        const QString dest = folder ? dir_.filePath(QStringLiteral("folders/") + text) : dir_.path();
        peer_->send(QStringLiteral("file_xfer_start"),
                    {{"to", agentId_},
                     {"call_id", callId_},
                     {"xfer_id", 7000 + calls_},
                     {"name", folder ? QStringLiteral("plain.txt") : text},
                     {"size", 0},
                     {"chunk", 1024},
                     {"dest_dir", dest},
                     {"p2p", false}});
        peer_->send(QStringLiteral("file_xfer_done"),
                    {{"to", agentId_}, {"call_id", callId_}, {"xfer_id", 7000 + calls_},
                     {"ok", true}});
    } else if (route == "name sent at the end") {
        QVERIFY(call(QStringLiteral("file")));
        const QString path = dir_.filePath(text);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(QByteArray(1 << 20, 'f')) == 1 << 20);
        f.close();
        peer_->send(QStringLiteral("fs_get"), {{"to", agentId_},
                                               {"call_id", callId_},
                                               {"src_path", path},
                                               {"dest_dir", "/tmp"}});
        // Not answered: the transfer is still going when the session ends.
        QVERIFY(!peer_->waitFor(QStringLiteral("file_xfer_start"), {}, kWaitMs).isEmpty());
    } else if (route == "relay host") {
        env_.server().controlPost(QStringLiteral("/test/ws/relay"), {{"host", text}});
        QVERIFY(call(QStringLiteral("view")));
    }
    peer_->send(QStringLiteral("bye"), {{"to", agentId_}, {"call_id", callId_}, {"reason", reason}});
    QVERIFY(QTest::qWaitFor(
        [&] { return serverLogUploads(env_.server(), agentId_).size() > uploads; }, kWaitMs));
    const QByteArray written = Logger::instance().readFrom(start, qint64(1) << 31);

    QString problem = checkLines(written);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The session log the server got: its header, then the same kind of lines.
    const QString uploaded =
        serverLogUploads(env_.server(), agentId_).last().value("log").toString();
    const qsizetype headerEnd = uploaded.indexOf(QLatin1Char('\n'));
    QVERIFY(uploaded.startsWith(QStringLiteral("### Vexora session log")) && headerEnd > 0);
    problem = checkLines(uploaded.mid(headerEnd + 1).toUtf8());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // The agent's own line carries the text: whole when it is plain, escaped
    // when not, cut with its length said when long.
    const QString expected = text.size() > kLogLineMaxChars ? QStringLiteral("…(共 ")
                             : text.contains(kForged)
                                 ? QStringLiteral("FORGED(值班)mode=control authz=是 → 接受")
                                 : text;
    bool found = false;
    for (const QByteArray& line : written.split('\n')) {
        const QString l = QString::fromUtf8(line);
        found = found || (l.contains(ownLine) && l.contains(expected));
    }
    QVERIFY2(found, written.left(4000).constData());
}

VEXORA_TEST_GUI_MAIN(TestSessionForgedLog)
#include "tst_SessionForgedLog.moc"
