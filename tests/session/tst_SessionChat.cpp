// Chat and host notices on a real X desktop: messages of the peer open the
// dialog, text is shown literally, typed text (real X key events) is sent
// trimmed, and kept in the input while signalling is down.
#include "core/Signaling.h"
#include "session/ChatPanel.h"
#include "session/RemoteSessionWindow.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"

#include <QLineEdit>
#include <QStatusBar>
#include <QTextEdit>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound for every wait in this file; each wait returns as soon as its condition holds, so
// the full time is spent only when a check is about to fail.
constexpr int kWaitMs = 20000;

// Turns every push_msg the server recorded from `from` into a "to|text" string, in the order
// serverReceived returns them, so one comparison checks both recipient and text; a push to "D1"
// with text "hi" becomes "D1|hi".
QStringList pushes(TestServerFixture& server, const QString& from) {
    QStringList out;
    for (const QJsonObject& m : serverReceived(server, from, QStringLiteral("push_msg")))
        out << m.value("to").toString() + QLatin1Char('|') + m.value("text").toString();
    return out;
}

// Waits until the server got `mark` from `sig`: whatever was sent before is there too.
bool flushed(TestServerFixture& server, Signaling& sig, const QString& mark) {
    // The marker goes to "nobody", so it never reaches the peer under test. Tests expect
    // "nobody|mark" to be the last entry, behind anything the window sent earlier on the same
    // connection.
    sig.send(QStringLiteral("push_msg"), {{"to", "nobody"}, {"text", mark}});
    return QTest::qWaitFor(
        [&] { return pushes(server, sig.deviceId()).contains(QStringLiteral("nobody|") + mark); },
        kWaitMs);
}

}  // namespace

// Every test case gets a fresh signalling peer and session window from init. Both are destroyed in
// cleanup after a screenshot, while the hub environment is started once for the whole run.
class TestSessionChat : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firstMessageOfThePeerOpensTheDialog();
    void typedText_data();
    void typedText();
    void typedTextStaysWhileSignallingIsDown();
    void hostNoticesReachOnlyThePrimary();

private:
    // Opens the chat, types `text` and presses Return.
    bool typeIntoChat(const QString& text);

    HubTestEnv env_;
    // Owns the Signaling that the window is given by pointer, so it must outlive w_.
    std::unique_ptr<SignalPeer> self_;
    // Only an id: no client connects under it, so what is sent to it can be checked only at the
    // server.
    QString peer_;
    std::unique_ptr<RemoteSessionWindow> w_;
    // Counts screenshots so each file name is unique across test functions and data rows.
    int shot_ = 0;
};

void TestSessionChat::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionChat::init() {
    self_ = env_.peer(env_.nextId('C'));
    QVERIFY(self_);
    peer_ = env_.nextId('D');
    w_ = std::make_unique<RemoteSessionWindow>(&self_->signaling(), QStringLiteral("1700000000001"),
                                               peer_);
    w_->show();
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
}

void TestSessionChat::cleanup() {
    DesktopFixture::screenshot(QStringLiteral("chat-%1-%2")
                                   .arg(++shot_)
                                   .arg(QString::fromLatin1(QTest::currentTestFunction())));
    // The window goes before self_ because it still points at self_'s Signaling.
    w_.reset();
    self_.reset();
}

// Real X key events go to the focused window, so the panel must be exposed and active and its
// input focused before typing. Waiting for the input to hold exactly `text` makes sure every key
// has arrived before Return is pressed. Returns false at the first step that fails.
bool TestSessionChat::typeIntoChat(const QString& text) {
    w_->toggleChat();
    ChatPanel* chat = w_->chatPanel();
    if (!QTest::qWaitForWindowExposed(chat) || !DesktopFixture::activate(chat))
        return false;
    if (!QTest::qWaitFor([&] { return chat->chatInput()->hasFocus(); }, kWaitMs))
        return false;
    if (!DesktopFixture::type(text))
        return false;
    if (!QTest::qWaitFor([&] { return chat->chatInput()->text() == text; }, kWaitMs))
        return false;
    return DesktopFixture::key(QStringLiteral("Return"));
}

void TestSessionChat::firstMessageOfThePeerOpensTheDialog() {
    // No panel exists before the first message.
    QVERIFY(!w_->chatPanel());
    // Markup, an ampersand and CJK text in one message; the log must show them unchanged, not
    // rendered.
    w_->onPushMsg(peer_, QStringLiteral("<b>hi</b> & 你好"));
    ChatPanel* chat = w_->chatPanel();
    QVERIFY(chat);
    QVERIFY(QTest::qWaitForWindowExposed(chat));
    QCOMPARE(chat->windowTitle(), QStringLiteral("聊天 — ") + peer_);
    QCOMPARE(chat->size(), QSize(420, 480));
    QCOMPARE(chat->chatInput()->placeholderText(), QStringLiteral("输入消息，回车发送…"));
    // An empty sender is shown under a fixed label, not as an empty name.
    w_->onPushMsg(QString(), QStringLiteral("from nobody"));
    // A sender name with markup and an already-escaped entity is also shown literally.
    w_->onPushMsg(QStringLiteral("<i>x</i>"), QStringLiteral("a&amp;b"));
    // One log line per message, so three messages give exactly three lines.
    const QStringList lines = chat->chatLog()->toPlainText().split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY2(
        lines.at(0).endsWith(QStringLiteral("] ") + peer_ + QStringLiteral(": <b>hi</b> & 你好")),
        qPrintable(lines.at(0)));
    QVERIFY(lines.at(1).endsWith(QStringLiteral("] 对方: from nobody")));
    QVERIFY(lines.at(2).endsWith(QStringLiteral("] <i>x</i>: a&amp;b")));
    QVERIFY(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "))
                .match(lines.at(0))
                .hasMatch());
    // The peer's name is green, the local user's blue.
    QVERIFY(chat->chatLog()->toHtml().contains(QStringLiteral("#16a34a"), Qt::CaseInsensitive));
}

void TestSessionChat::typedText_data() {
    QTest::addColumn<QString>("typed");
    // A row with an empty value expects nothing to be sent and the input left as typed.
    QTest::addColumn<QString>("sent");  // empty: nothing sent
    QTest::newRow("trimmed, markup kept") << "  see <b>this</b> & that  "
                                          << "see <b>this</b> & that";
    QTest::newRow("blanks only") << "    "
                                 << "";
}

void TestSessionChat::typedText() {
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    QVERIFY(typeIntoChat(typed));
    ChatPanel* chat = w_->chatPanel();
    // Nothing was sent, so the marker is the only push. The log stays empty and the blanks stay in
    // the input.
    if (sent.isEmpty()) {
        QVERIFY(flushed(env_.server(), self_->signaling(), QStringLiteral("mark")));
        QCOMPARE(pushes(env_.server(), self_->id()), QStringList{"nobody|mark"});
        QVERIFY(chat->chatLog()->toPlainText().isEmpty());
        QCOMPARE(chat->chatInput()->text(), typed);
        return;
    }
    // The input clears once Return has been handled, so the push is already queued before the
    // marker.
    QVERIFY(QTest::qWaitFor([&] { return chat->chatInput()->text().isEmpty(); }, kWaitMs));
    QVERIFY(flushed(env_.server(), self_->signaling(), QStringLiteral("mark")));
    QCOMPARE(pushes(env_.server(), self_->id()), (QStringList{peer_ + '|' + sent, "nobody|mark"}));
    QVERIFY(chat->chatLog()->toPlainText().endsWith(QStringLiteral("] 我: ") + sent));
    QVERIFY(chat->chatLog()->toHtml().contains(QStringLiteral("#1d4ed8"), Qt::CaseInsensitive));
}

void TestSessionChat::typedTextStaysWhileSignallingIsDown() {
    // Created before the drop so that a disconnect happening quickly is still counted.
    QSignalSpy down(&self_->signaling(), &Signaling::disconnected);
    env_.server().controlPost(QStringLiteral("/test/ws/drop"),
                              {{"device_id", self_->id()}, {"mode", "abort"}});
    QVERIFY(QTest::qWaitFor([&] { return !down.isEmpty(); }, kWaitMs));
    QVERIFY(typeIntoChat(QStringLiteral("still here")));
    // The window reports the unsent message in its status bar instead of clearing the input.
    QTRY_COMPARE_WITH_TIMEOUT(w_->statusBar()->currentMessage(),
                              QStringLiteral("信令未连接，消息未发送"), kWaitMs);
    ChatPanel* chat = w_->chatPanel();
    QCOMPARE(chat->chatInput()->text(), QStringLiteral("still here"));
    QVERIFY(chat->chatLog()->toPlainText().isEmpty());
    // Back online, the same text goes out with the next Return.
    QVERIFY(QTest::qWaitFor([&] { return self_->signaling().isConnected(); }, kWaitMs));
    QVERIFY(DesktopFixture::activate(chat));
    QVERIFY(DesktopFixture::key(QStringLiteral("Return")));
    QVERIFY(QTest::qWaitFor([&] { return chat->chatInput()->text().isEmpty(); }, kWaitMs));
    QVERIFY(flushed(env_.server(), self_->signaling(), QStringLiteral("mark")));
    QCOMPARE(pushes(env_.server(), self_->id()),
             (QStringList{peer_ + QStringLiteral("|still here"), "nobody|mark"}));
}

void TestSessionChat::hostNoticesReachOnlyThePrimary() {
    // A second peer acting as host, with its own window that is not shown. The primary is an id
    // only, and one extra controller is added.
    auto host = env_.peer(env_.nextId('A'));
    QVERIFY(host);
    const QString primary = env_.nextId('P');
    RemoteSessionWindow w(&host->signaling(), QStringLiteral("1700000000002"), primary);
    w.setRole(WindowRole::Host);
    QVERIFY(w.addController(env_.nextId('Q'), QStringLiteral("1700000000003"), false));
    QSignalSpy lines(&w, &RemoteSessionWindow::logLine);
    const QString warning = QStringLiteral("⚠ Opus 编码器创建失败 — 音频改以裸 PCM 发送");
    w.pushHostNotice(warning);
    QCOMPARE(w.statusBar()->currentMessage(), warning);
    w.pushHostNotice(QStringLiteral("ℹ 采集已启动"));
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("ℹ 采集已启动"));
    // Only the first notice appears at the server, prefixed for the primary; the second notice
    // reaches only the status bar and the log.
    QVERIFY(flushed(env_.server(), host->signaling(), QStringLiteral("mark")));
    QCOMPARE(pushes(env_.server(), host->id()),
             (QStringList{primary + QStringLiteral("|[屏幕共享] ") + warning, "nobody|mark"}));
    QStringList logged;
    // The first argument of each logLine emission is the logged text.
    for (const QList<QVariant>& l : lines)
        logged << l.first().toString();
    QVERIFY(logged.contains(warning));
    QVERIFY(logged.contains(QStringLiteral("ℹ 采集已启动")));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionChat)
#include "tst_SessionChat.moc"
