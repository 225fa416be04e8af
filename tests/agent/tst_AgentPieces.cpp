// The agent's pure pieces: the session time and the status banner's content,
// ticket ids from the server, and the autostart entry's Exec value and lines.
#include "agent/AutostartEntry.h"
#include "agent/SessionTime.h"
#include "agent/StatusBanner.h"
#include "agent/TicketReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace vexora;

// Each _data slot fills the rows that its namesake slot reads back with QFETCH by column name, so
// a column's name and type must match the QFETCH call exactly, or the slot fails at run time.
class TestAgentPieces : public QObject {
    Q_OBJECT
private slots:
    void sessionTime_data();
    void sessionTime();
    void bannerShowsSessionBeforeTicket_data();
    void bannerShowsSessionBeforeTicket();
    void ticketIds_data();
    void ticketIds();
    void currentTicketStatus_data();
    void currentTicketStatus();
    void execValueFollowsDesktopEntryRules_data();
    void execValueFollowsDesktopEntryRules();
    void entryHasTheTenLines();
};

void TestAgentPieces::sessionTime_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    // Minutes are never folded into hours. 3725 s gives 62 min 5 s, so "62:05", and 6000 s gives
    // "100:00", where the minutes grow past two digits. A negative span comes out as "00:00".
    QTest::newRow("0") << qint64(0) << "00:00";
    QTest::newRow("59") << qint64(59) << "00:59";
    QTest::newRow("60") << qint64(60) << "01:00";
    QTest::newRow("3725") << qint64(3725) << "62:05";
    QTest::newRow("6000") << qint64(6000) << "100:00";
    QTest::newRow("clock went back") << qint64(-5) << "00:00";
}

void TestAgentPieces::sessionTime() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    // Compares the formatted text with the expected string character for character, so padding and
    // separator must match exactly.
    QCOMPARE(sessionTimeText(seconds), text);
}

void TestAgentPieces::bannerShowsSessionBeforeTicket_data() {
    QTest::addColumn<bool>("controlled");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("buttonVisible");
    QTest::addColumn<QString>("background");
    // With no session and an empty status the banner hides and every text is empty. Since each
    // string contains the empty string, this row checks no colour.
    QTest::newRow("nothing") << false << "" << false << ""
                             << "" << false << "";
    QTest::newRow("waiting") << false << "waiting" << true << "求助已发出(死机黑屏)· 等待接入…"
                             << "取消" << true << "#EEF2FF";
    QTest::newRow("handling") << false << "handling" << true
                              << "求助处理中(死机黑屏)· 维护人员已接入"
                              << "取消" << false << "#EEF2FF";
    // A session wins over a ticket. The status is still "waiting", but the text, the button and
    // the background are the session's, and the time is the 3725 s passed below, shown as 62:05.
    QTest::newRow("session over a ticket")
        << true << "waiting" << true << "正在被 <b>张工</b> 远程控制中    62:05"
        << "断开" << true << "#FEF2F2";
}

void TestAgentPieces::bannerShowsSessionBeforeTicket() {
    QFETCH(bool, controlled);
    QFETCH(QString, status);
    QFETCH(bool, visible);
    QFETCH(QString, text);
    QFETCH(QString, button);
    QFETCH(bool, buttonVisible);
    QFETCH(QString, background);
    // The controller's name goes in with its markup, and the session row expects that markup back
    // unchanged. The fault type is only used in the ticket rows' text.
    const StatusBanner::View v = StatusBanner::view(controlled, QStringLiteral("<b>张工</b>"), 3725,
                                                    status, QStringLiteral("死机黑屏"));
    QCOMPARE(v.visible, visible);
    QCOMPARE(v.text, text);
    QCOMPARE(v.buttonText, button);
    QCOMPARE(v.buttonVisible, buttonVisible);
    // Checked with contains because the style sheet holds more than the background colour.
    QVERIFY(v.styleSheet.contains(background));
}

void TestAgentPieces::ticketIds_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("id");
    QTest::newRow("integer") << QByteArray("{\"id\": 42}") << qint64(42);
    // Only JSON numbers count as ids. A fraction is cut toward zero, so 42.9 gives 42, while a
    // string "42" or a missing key gives 0.
    QTest::newRow("fraction truncated") << QByteArray("{\"id\": 42.9}") << qint64(42);
    // The value is one more than 2^53, which a double cannot hold. The row passes only if the id
    // comes back exactly.
    QTest::newRow("large exact") << QByteArray("{\"id\": 9007199254740993}")
                                 << qint64(9007199254740993LL);
    QTest::newRow("1e300 counts as absent") << QByteArray("{\"id\": 1e300}") << qint64(0);
    QTest::newRow("-1e300 counts as absent") << QByteArray("{\"id\": -1e300}") << qint64(0);
    // 2^63 is one past the largest qint64, so like ±1e300 it is treated as absent and gives 0.
    QTest::newRow("2^63 counts as absent")
        << QByteArray("{\"id\": 9223372036854775808}") << qint64(0);
    QTest::newRow("string") << QByteArray("{\"id\": \"42\"}") << qint64(0);
    QTest::newRow("absent") << QByteArray("{}") << qint64(0);
}

void TestAgentPieces::ticketIds() {
    QFETCH(QByteArray, json);
    QFETCH(qint64, id);
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    QCOMPARE(TicketReply::created(o).id, id);
    // The same object is nested under "ticket" for current(). hasTicket must hold in every row,
    // even where the id is 0, so it depends on a ticket object being there, not on a valid id.
    const TicketReply::Current current =
        TicketReply::current(QJsonObject{{"ticket", QJsonObject(o)}});
    QCOMPARE(current.id, id);
    QVERIFY(current.hasTicket);
}

void TestAgentPieces::currentTicketStatus_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("hasTicket");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("createdStatus");
    QTest::newRow("waiting") << QByteArray(R"({"ticket": {"id": 1, "status": "waiting"}})") << true
                             << "waiting"
                             << "waiting";
    QTest::newRow("handling") << QByteArray(R"({"ticket": {"id": 1, "status": "handling"}})")
                              << true << "handling"
                              << "waiting";
    // current() passes through only "waiting" and "handling". A closed ticket still counts as
    // present but has an empty status.
    QTest::newRow("closed") << QByteArray(R"({"ticket": {"id": 1, "status": "closed"}})") << true
                            << ""
                            << "waiting";
    QTest::newRow("null ticket") << QByteArray(R"({"ticket": null})") << false << ""
                                 << "waiting";
    // An array body or a null ticket means no ticket. created() still reports "waiting", its
    // fallback whenever the reply carries no string "status" at the top level (see the
    // numeric-status row).
    QTest::newRow("array body") << QByteArray(R"([{"ticket": {}}])") << false << ""
                                << "waiting";
    QTest::newRow("status not a string")
        << QByteArray(R"({"status": 3, "ticket": {"status": 3}})") << true << ""
        << "waiting";
    // Here the top-level "status" is a string, so created() reports it. current() finds no
    // "ticket" key and reports none.
    QTest::newRow("created as handling") << QByteArray(R"({"status": "handling"})") << false << ""
                                         << "handling";
}

void TestAgentPieces::currentTicketStatus() {
    QFETCH(QByteArray, json);
    QFETCH(bool, hasTicket);
    QFETCH(QString, status);
    QFETCH(QString, createdStatus);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    // An array document is passed on as an array value. Calling doc.object() on it would give an
    // empty object and hide the non-object case.
    const QJsonValue v = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    QCOMPARE(TicketReply::current(v).hasTicket, hasTicket);
    QCOMPARE(TicketReply::current(v).status, status);
    QCOMPARE(TicketReply::created(v).status, createdStatus);
}

void TestAgentPieces::execValueFollowsDesktopEntryRules_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << "/opt/vexora/vexora-nb-agent"
                           << R"("/opt/vexora/vexora-nb-agent" --minimized)";
    QTest::newRow("space") << "/opt/a b/agent"
                           << R"("/opt/a b/agent" --minimized)";
    QTest::newRow("quote") << "/opt/a\"b"
                           << R"("/opt/a\\"b" --minimized)";
    QTest::newRow("dollar") << "/opt/$HOME/x"
                            << R"("/opt/\\$HOME/x" --minimized)";
    QTest::newRow("backtick") << "/opt/a`id`"
                              << R"("/opt/a\\`id\\`" --minimized)";
    QTest::newRow("backslash") << "/opt/a\\b"
                               << R"("/opt/a\\\\b" --minimized)";
    // % is doubled so that the launcher does not read "%f" as a field code.
    QTest::newRow("percent") << "/opt/%f"
                             << R"("/opt/%%f" --minimized)";
    // The input holds a real newline, tab and carriage return. In the value each one becomes a
    // backslash followed by n, t or r.
    QTest::newRow("newline tab cr") << "/opt/a\nb\tc\rd"
                                    << R"("/opt/a\nb\tc\rd" --minimized)";
}

void TestAgentPieces::execValueFollowsDesktopEntryRules() {
    QFETCH(QString, program);
    QFETCH(QString, exec);
    QCOMPARE(AutostartEntry::execValue(program), exec);
}

void TestAgentPieces::entryHasTheTenLines() {
    // The path has non-ASCII characters and a space, so the Exec line shows the same quoting as
    // execValue. The bytes are decoded as UTF-8 before comparing, and every line, the last one
    // included, must end in "\n".
    const QByteArray entry = AutostartEntry::content(QStringLiteral("/opt/代理 1/agent"));
    QCOMPARE(QString::fromUtf8(entry), QStringLiteral("[Desktop Entry]\n"
                                                      "Type=Application\n"
                                                      "Name=Vexora企业版被控端\n"
                                                      "Comment=企业运维远程被控端(开机待命)\n"
                                                      "Exec=\"/opt/代理 1/agent\" --minimized\n"
                                                      "Icon=vexora\n"
                                                      "Terminal=false\n"
                                                      "NoDisplay=true\n"
                                                      "X-GNOME-Autostart-enabled=true\n"
                                                      "X-GNOME-Autostart-Delay=5\n"));
}

// The runner creates no GUI application; none of these functions needs a display.
QTEST_GUILESS_MAIN(TestAgentPieces)
#include "tst_AgentPieces.moc"
