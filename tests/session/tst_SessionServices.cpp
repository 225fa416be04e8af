// The host services between processes through the test server, with the real
// X clipboard on two X servers (xclip) and hostile requests checked against
// the agent's disk afterwards: view-only controllers, relative paths, the top
// folders, links, a stranger, and a hostile agent's listing.
#include "core/Logger.h"
#include "core/Signaling.h"
#include "core/transfer/FileSender.h"
#include "session/ChatPanel.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/session/fixtures/SessionPeerProcess.h"
#include "tests/support/DesktopFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Single upper bound in milliseconds for every wait, polling check and QTRY timeout in these
// tests. The signalling-lost row of downloadsEndWithTheirSession allows three times this value,
// because a reconnection comes first.
constexpr int kWaitMs = 60000;
// The agent is started with this password, and caller() sends it with each call.
// hostileAgentListing sends an empty password instead, because its callee is a bare peer that
// accepts the call by hand.
const QString kPassword = QStringLiteral("Pw-8");

// Reads the whole file as UTF-8. A file that cannot be opened gives an empty string, so a missing
// file and an empty file look alike; the log checks in the clipboard test rely on non-empty
// meaning "written".
QString fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

// The slots run in declaration order against one shared HubTestEnv. Each test function, and each
// data row, starts its own agent process, and cleanup() tears that agent down afterwards.
class TestSessionServices : public QObject {
    Q_OBJECT
private slots:
    // Starts the shared server environment once. A failure here aborts every test, with the
    // environment's error text as the message.
    void initTestCase();
    // Runs after each test function and after each data row, including ones that failed partway.
    void cleanup();
    void clipboardFollowsBothWaysAndIsNotSentBack();
    void viewOnlyControllersOnlyView_data();
    void viewOnlyControllersOnlyView();
    void hostilePathsFromAFullPeer();
    void linksDoNotReachTheHomeFolder();
    void strangerIsRefused();
    void hostileAgentListing();
    void fileChannelIsServedLikeThePrimary();
    void downloadsEndWithTheirSession_data();
    void downloadsEndWithTheirSession();
    void requestOfAnEndedCallIsRefused_data();
    void requestOfAnEndedCallIsRefused();
    void windowRequestsOpenABrowserAndAnInvite();
    void sendFileButtonSendsTheChosenFile();

private:
    // An agent process (password kPassword) online; `display` empty: the test's.
    bool startAgent(const QString& display = {});
    // A bare client that calls the agent with `mode` and is accepted.
    std::unique_ptr<SignalPeer> caller(char prefix, const QString& mode, const QString& callId);
    // Valid only after startAgent(), because it dereferences agent_.
    QString home() const { return agent_->home(); }
    // The agent's disk under its home as "path:size" lines, links marked.
    QStringList disk() const;
    // Counts the agent's log lines that contain `part` (forwarded to the agent process wrapper).
    int logCount(const QString& part);

    // Shared by all tests. Ids come from nextId() with a one-letter prefix, so the devices of
    // different tests stay apart on the same server.
    HubTestEnv env_;
    // Replaced by each startAgent() call and reset in cleanup(), so no agent outlives its test.
    std::unique_ptr<SessionPeerProcess> agent_;
    // Numbers the per-test screenshots, so their names sort in run order.
    int shots_ = 0;
};

void TestSessionServices::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionServices::cleanup() {
    // Two-digit zero padding: the third screenshot of strangerIsRefused is named
    // "services-03-strangerIsRefused".
    DesktopFixture::screenshot(QStringLiteral("services-%1-%2")
                                   .arg(++shots_, 2, 10, QLatin1Char('0'))
                                   .arg(QString::fromLatin1(QTest::currentTestFunction())));
    // The process is terminated before the wrapper is destroyed, so the next test's agent never
    // meets a running one.
    if (agent_)
        agent_->terminate();
    agent_.reset();
    // Top-level file browsers left open by a test, including ones a failed check left behind, are
    // deleted so the next test's findChild and window checks cannot see them. Browsers parented to
    // a session window are not top-level and end with that window.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<FileBrowserDialog*>(w))
            delete w;
    }
}

bool TestSessionServices::startAgent(const QString& display) {
    agent_ = std::make_unique<SessionPeerProcess>();
    const QByteArray old = qgetenv("DISPLAY");
    if (!display.isEmpty())
        qputenv("DISPLAY", display.toUtf8());
    // Agents take the prefix 'B'; controllers and bare peers use other letters.
    const QString id = env_.nextId('B');
    // The id is registered with the test server before the agent process starts with it.
    ProgramWindows::seedDevice(env_.server(), id);
    agent_->start(id, {"--role", "agent", "--url", env_.server().signalUrl().toString(), "--api",
                       env_.server().apiUrl(), "--password", kPassword});
    qputenv("DISPLAY", old);
    // The result is true only when the agent reports online within kWaitMs; every caller wraps
    // this in QVERIFY.
    return agent_->waitOnline(env_.server(), kWaitMs);
}

std::unique_ptr<SignalPeer> TestSessionServices::caller(char prefix, const QString& mode,
                                                        const QString& callId) {
    // Each caller gets a fresh id with the given prefix, so two callers in one test are distinct
    // peers.
    std::unique_ptr<SignalPeer> p = env_.peer(env_.nextId(prefix));
    if (!p)
        return nullptr;
    p->send("call", {{"to", agent_->id()},
                     {"mode", mode},
                     {"password", kPassword},
                     {"from_name", "x"},
                     {"call_id", callId}});
    // The empty filter takes the first call_response. On a timeout the result is an empty object
    // whose "accepted" reads false, so a timeout is treated like a refusal and the function
    // returns null.
    if (!p->waitFor("call_response", {}, kWaitMs).value("accepted").toBool())
        return nullptr;
    return p;
}

QStringList TestSessionServices::disk() const {
    QStringList out;
    // Hidden and system entries are included, so a dot-file or special file created by a hostile
    // request would still show up in the snapshot.
    QDirIterator it(home(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        // The agent's own log files and its .config, .cache and .local trees change on their own,
        // so they are left out; otherwise two snapshots would differ with no request involved.
        if (fi.fileName().endsWith(".log") || fi.absoluteFilePath().contains("/.config") ||
            fi.absoluteFilePath().contains("/.cache") || fi.absoluteFilePath().contains("/.local"))
            continue;
        // The home prefix is cut off but the leading slash is kept. Directories are recorded with
        // size -1 and links as "link"; QDirIterator does not descend through links here. Example:
        // a one-byte home/sub/f becomes "/sub/f:1".
        out << fi.absoluteFilePath().mid(home().size()) + ":" +
                   (fi.isSymLink() ? "link" : QString::number(fi.isDir() ? -1 : fi.size()));
    }
    // Sorting makes two snapshots comparable whatever order the iterator returns entries in.
    out.sort();
    return out;
}

int TestSessionServices::logCount(const QString& part) {
    return agent_->logCount(part);
}

// The controller lives on this process's display d1 and the agent on a second X server d2. Text
// must cross each way exactly once, and its content must never reach either log.
void TestSessionServices::clipboardFollowsBothWaysAndIsNotSentBack() {
    const QString d1 = qEnvironmentVariable("DISPLAY");
    XvfbFixture second;
    QVERIFY2(second.start(), qPrintable(second.error()));
    const QString d2 = second.display();
    // The agent is started on d2, so each side has a real, separate X clipboard.
    QVERIFY(startAgent(d2));
    qputenv("DISPLAY", d1.toUtf8());  // this process's tools stay on its own desktop
    auto ctl = env_.controller(env_.nextId('A'));
    QVERIFY(ctl);
    QSignalSpy started(hubOf(ctl), &SessionHub::sessionStarted);
    // A "file"-mode call is enough for the clipboard to be relayed.
    hubOf(ctl)->callDevice(agent_->id(), "file", kPassword, "op", {}, 0);
    QVERIFY(QTest::qWaitFor([&] { return !started.isEmpty(); }, kWaitMs));
    // Waits for the agent's own "started" event, not just the controller's signal, so both ends
    // are in the session before any clipboard is set.
    QVERIFY(agent_->waitEvent("started").size() > 0);

    // The timestamp makes the text unique, so a clipboard left over from an earlier run cannot
    // satisfy the wait. The non-ASCII characters check that UTF-8 survives the trip.
    const QString toAgent =
        QStringLiteral("剪贴板-ctl-%1").arg(QDateTime::currentMSecsSinceEpoch());
    DesktopFixture::xclip(d1, {"-i"}, toAgent.toUtf8());
    // Polls xclip output on the agent's display until it matches.
    QVERIFY(QTest::qWaitFor([&] { return DesktopFixture::xclip(d2, {"-o"}) == toAgent; }, kWaitMs));
    const QString toCtl = QStringLiteral("clip-agent-%1").arg(QDateTime::currentMSecsSinceEpoch());
    DesktopFixture::xclip(d2, {"-i"}, toCtl.toUtf8());
    QVERIFY(QTest::qWaitFor([&] { return DesktopFixture::xclip(d1, {"-o"}) == toCtl; }, kWaitMs));
    // The hub keeps the last text it received from the agent.
    QCOMPARE(hubOf(ctl)->lastClipboardText(), toCtl);
    // A text that arrived is not pushed back (the other side's change notice
    // follows within moments; give it that time).
    QTest::qWait(2000);
    const QString ctlId = signalingOf(ctl)->deviceId();
    // The server records what each device sent. Exactly one clipboard_text from each side proves
    // nothing was echoed: had the agent pushed toAgent back after setting it, fromAgent would hold
    // two messages.
    const QList<QJsonObject> fromCtl = serverReceived(env_.server(), ctlId, "clipboard_text");
    const QList<QJsonObject> fromAgent =
        serverReceived(env_.server(), agent_->id(), "clipboard_text");
    QCOMPARE(fromCtl.size(), 1);
    QCOMPARE(fromCtl.first().value("text").toString(), toAgent);
    QCOMPARE(fromAgent.size(), 1);
    QCOMPARE(fromAgent.first().value("text").toString(), toCtl);
    // Logged by length only, on both sides.
    QVERIFY(agent_->logged(QStringLiteral("📋 推送剪贴板 (%1 字)").arg(toCtl.size())));
    // Both processes are ended before their log files are read, so the files hold their last
    // lines.
    ctl.reset();
    agent_->terminate();
    // env_.logPath() is the controller side's log and agent_->logPath() the agent's. Neither may
    // contain either clipboard text.
    for (const QString& log : {env_.logPath(), agent_->logPath()}) {
        const QString text = fileText(log);
        QVERIFY2(!text.isEmpty(), qPrintable(log));
        QVERIFY2(!text.contains(toAgent) && !text.contains(toCtl), qPrintable(log));
    }
    // The controller's log records its push by length too, with the length of the text it sent.
    QVERIFY(fileText(env_.logPath())
                .contains(QStringLiteral("📋 推送剪贴板 (%1 字)").arg(toAgent.size())));
}

void TestSessionServices::viewOnlyControllersOnlyView_data() {
    QTest::addColumn<bool>("extra");
    // The view-only caller is the only session peer.
    QTest::newRow("view-only primary") << false;
    // A full "control" caller is accepted first, so the view-only caller joins as an extra
    // controller.
    QTest::newRow("view-only extra") << true;
}

// A view-only controller sends every changing request and a clipboard text. The test then checks
// that the disk is unchanged and that each refusal was logged by request type.
void TestSessionServices::viewOnlyControllersOnlyView() {
    QFETCH(bool, extra);
    QVERIFY(startAgent());
    // Targets for the rename, delete and get requests below; both must still be there at the end.
    QVERIFY(writeFileData(home() + "/keep", "k"));
    QVERIFY(writeFileData(home() + "/dl.bin", "data"));
    std::unique_ptr<SignalPeer> primary;
    if (extra) {
        primary = caller('P', "control", "1700000000100");
        QVERIFY(primary);
    }
    std::unique_ptr<SignalPeer> v = caller('V', "view", "1700000000101");
    QVERIFY(v);
    // Taken after setup and after the calls are accepted, so only the viewer's requests can make
    // the disk differ.
    const QStringList before = disk();
    const QString clip = QStringLiteral("vo-clip-%1").arg(QDateTime::currentMSecsSinceEpoch());
    // If served, this command would create "ran" under home, and the disk comparison would catch
    // it.
    v->send("exec_req",
            {{"to", agent_->id()}, {"call_id", "e1"}, {"cmd", "touch " + home() + "/ran"}});
    v->send("fs_get",
            {{"to", agent_->id()}, {"src_path", home() + "/dl.bin"}, {"dest_dir", "/tmp"}});
    v->send("fs_mkdir", {{"to", agent_->id()}, {"path", home() + "/vm"}});
    v->send(
        "fs_rename",
        {{"to", agent_->id()}, {"old_path", home() + "/keep"}, {"new_path", home() + "/moved"}});
    v->send("fs_delete",
            {{"to", agent_->id()}, {"paths", QJsonArray{home() + "/keep", home() + "/dl.bin"}}});
    v->send("clipboard_text", {{"to", agent_->id()}, {"text", clip}});
    // exec_resp is the only refusal the agent answers directly. Accepted and launched are both
    // false, and the request's call_id comes back unchanged.
    const QJsonObject resp = v->waitFor("exec_resp", {}, kWaitMs);
    QCOMPARE(resp.value("accepted"), QJsonValue(false));
    QCOMPARE(resp.value("launched"), QJsonValue(false));
    QCOMPARE(resp.value("call_id").toString(), QStringLiteral("e1"));

    // An upload through the browser, by X input: refused, its row failed.
    QVERIFY(writeFileData(QDir::homePath() + "/vo-up.bin", QByteArray(70000, 'u')));
    // The browser uses the viewer's own signalling, so its upload goes out as the view-only peer.
    auto* browser = new FileBrowserDialog(0, &v->signaling(), agent_->id(), "1700000000101");
    browser->setAttribute(Qt::WA_DeleteOnClose);
    browser->show();
    QVERIFY(QTest::qWaitForWindowExposed(browser));
    QVERIFY(DesktopFixture::activate(browser));
    // Opening the browser sends an fs_list. The view-only peer gets a reply that has an "entries"
    // key holding an empty array, not a missing reply.
    const QJsonObject listing = v->waitFor("fs_list_resp", {}, kWaitMs);
    QVERIFY(listing.contains("entries") && listing.value("entries").toArray().isEmpty());
    QVERIFY(BrowserDriver::clickLocal(browser, QDir::homePath() + "/vo-up.bin"));
    QVERIFY(BrowserDriver::clickButton(browser, "↑ 发送"));
    // The browser adds one transfer row, and its column 4 must end in the failed state.
    QTRY_COMPARE_WITH_TIMEOUT(browser->transferTree()->topLevelItemCount(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(browser->transferTree()->topLevelItem(0)->text(4),
                              QStringLiteral("✗ 失败"), kWaitMs);
    // The agent's refusal reaches the peer as a file_xfer_ack with ok false.
    QVERIFY(v->waitFor("file_xfer_ack", {}, kWaitMs).value("ok") == QJsonValue(false));
    DesktopFixture::screenshot(QStringLiteral("services-view-only-upload-%1").arg(extra));
    browser->close();

    // Served in order: by the second listing, everything before it was handled.
    v->clear();
    v->send("fs_list", {{"to", agent_->id()}, {"path", home()}});
    QVERIFY(v->waitFor("fs_list_resp", {}, kWaitMs).value("entries").toArray().isEmpty());
    QCOMPARE(disk(), before);
    // file_xfer_start comes from the browser upload and fs_list from the listings. Every request
    // type must have its own refusal line for this viewer's id.
    for (const char* type :
         {"exec_req", "fs_get", "fs_mkdir", "fs_rename", "fs_delete", "file_xfer_start", "fs_list"})
        QVERIFY2(logCount(QStringLiteral("🚫 仅查看的控制端 %1 不能使用 %2").arg(v->id(), type)) > 0,
                 type);
    // The clipboard refusal is logged under its own message, separate from the request types.
    QVERIFY(logCount(QStringLiteral("🚫 仅查看的控制端 %1 的剪贴板").arg(v->id())) > 0);
    // The agent runs on this process's display here (startAgent() with no argument), so the local
    // clipboard shows the viewer's text was never set.
    QVERIFY(DesktopFixture::xclip(qEnvironmentVariable("DISPLAY"), {"-o"}) != clip);
    QVERIFY(v->receivedOf("file_xfer_start").isEmpty());
    // The agent shares this machine, so a served fs_get into /tmp would have left the file there.
    QVERIFY(!QFileInfo::exists("/tmp/dl.bin"));
}

// A full "file" peer sends relative paths, root spellings, home itself, home's parent and a link.
// Only the link may be removed, and the current directory must stay untouched.
void TestSessionServices::hostilePathsFromAFullPeer() {
    QVERIFY(startAgent());
    QVERIFY(QDir().mkpath(home() + "/sub"));
    QVERIFY(QDir().mkpath(home() + "/target/inner"));
    QVERIFY(writeFileData(home() + "/sub/f", "f"));
    QVERIFY(writeFileData(home() + "/keep", "k"));
    QVERIFY(writeFileData(home() + "/target/a", "a"));
    QVERIFY(writeFileData(home() + "/target/inner/b", "b"));
    // "link" points at "target". Deleting the link must remove only the link: the expected
    // snapshot keeps "/target/a" and "/target/inner/b" but has no "/link".
    QVERIFY(QFile::link(home() + "/target", home() + "/link"));
    // The name carries the agent id, so it is unique per run. It lives in the current directory,
    // where a relative "victim" or "../victim" path could resolve, and it must survive.
    const QString victim = QStringLiteral("rel-victim-%1").arg(agent_->id());
    QVERIFY(writeFileData(QDir::current().filePath(victim), "v"));
    std::unique_ptr<SignalPeer> f = caller('F', "file", "1700000000200");
    QVERIFY(f);
    const QString to = agent_->id();
    f->send("fs_mkdir", {{"to", to}, {"path", "tmp/x"}});
    f->send("fs_mkdir", {{"to", to}, {"path", "../x"}});
    f->send("fs_delete",
            {{"to", to},
             {"paths",
              QJsonArray{victim, "../" + victim, "/", "//", home(), home() + "/",
                         home() + "/sub/..", QFileInfo(home()).absolutePath(), home() + "/link"}}});
    for (const QString& old : {QStringLiteral("/"), QStringLiteral("//"), home(),
                               home() + "/sub/..", QStringLiteral("tmp/x")})
        f->send("fs_rename", {{"to", to}, {"old_path", old}, {"new_path", "/tmp/renamed-" + to}});
    // A relative new path: "/keep" must stay where it is, as the expected snapshot shows.
    f->send("fs_rename", {{"to", to}, {"old_path", home() + "/keep"}, {"new_path", "keep2"}});
    f->send("fs_get", {{"to", to}, {"src_path", "../x"}, {"dest_dir", "/tmp"}});
    f->send("fs_list", {{"to", to}, {"path", "tmp/x"}});
    // A relative listing is answered with the path echoed back and no entries.
    const QJsonObject rel = f->waitFor("fs_list_resp", {}, kWaitMs);
    QCOMPARE(rel.value("path").toString(), QStringLiteral("tmp/x"));
    QVERIFY(rel.value("entries").toArray().isEmpty());
    // The relative listing's reply is dropped so the next wait takes the new one. That reply also
    // marks the point by which all earlier requests were handled.
    f->clear();
    f->send("fs_list", {{"to", to}, {"path", ""}});
    // An empty path is answered with exactly two entries, a count this test pins.
    QCOMPARE(f->waitFor("fs_list_resp", {}, kWaitMs).value("entries").toArray().size(), 2);

    QVERIFY(QFileInfo(QDir::current().filePath(victim)).isFile());
    QVERIFY(!QFileInfo::exists(QDir::current().filePath("tmp/x")));
    QVERIFY(!QFileInfo::exists("/tmp/renamed-" + to));
    // The only change from setup is that "/link" is gone. "/keep" was not renamed, and the
    // target's contents survived the link delete.
    QCOMPARE(disk(), (QStringList{"/keep:1", "/sub/f:1", "/sub:-1", "/target/a:1",
                                  "/target/inner/b:1", "/target/inner:-1", "/target:-1"}));
    QVERIFY(logCount("⚠ 远端 delete 拒绝删除顶层目录") >= 6);
    QVERIFY(logCount("⚠ 远端 rename 拒绝移动顶层目录") >= 4);
    // Exactly one performed delete is logged, the link's.
    QVERIFY(logCount("🗑 远端 delete: " + home() + "/link") == 1);
    QVERIFY(f->receivedOf("file_xfer_start").isEmpty());
    // The victim is outside home, so the test removes it itself.
    QFile::remove(QDir::current().filePath(victim));
}

// Links inside home lead above home and to "/". Paths that go through them back to home itself
// must be refused as top folders, and nothing may change.
void TestSessionServices::linksDoNotReachTheHomeFolder() {
    QVERIFY(startAgent());
    // The last component of home, so "sub/up/<name>" resolves back to home.
    const QString name = QFileInfo(home()).fileName();
    QVERIFY(QDir().mkpath(home() + "/sub"));
    QVERIFY(writeFileData(home() + "/keep", "k"));
    // Links that the peer could have made itself: to the folder above home and
    // to "/". Only paths that reach home itself are sent: the folder above it
    // is the machine's shared temporary folder.
    QVERIFY(QFile::link(QFileInfo(home()).absolutePath(), home() + "/sub/up"));
    QVERIFY(QFile::link("/", home() + "/sub/root"));
    const QStringList before = disk();
    std::unique_ptr<SignalPeer> f = caller('F', "file", "1700000000250");
    QVERIFY(f);
    const QString to = agent_->id();
    // Example: with home at /tmp/h1, viaUp is /tmp/h1/sub/up/h1, which resolves to /tmp/h1, home
    // itself.
    const QString viaUp = home() + "/sub/up/" + name;
    f->send("fs_delete", {{"to", to},
                          {"paths", QJsonArray{viaUp, viaUp + "/", home() + "/sub/up/./" + name,
                                               home() + "/sub/root" + home()}}});
    f->send("fs_rename", {{"to", to}, {"old_path", viaUp}, {"new_path", "/tmp/renamed-" + to}});
    // The shorter substring matches both refusal lines and performed lines. Counts of exactly 4
    // and 1, equal to the refusal counts checked next, therefore mean nothing was actually deleted
    // or renamed.
    QVERIFY(agent_->waitFor(
        [&] { return logCount("远端 delete") == 4 && logCount("远端 rename") == 1; }));
    QCOMPARE(logCount("⚠ 远端 delete 拒绝删除顶层目录"), 4);
    QCOMPARE(logCount("⚠ 远端 rename 拒绝移动顶层目录"), 1);
    QCOMPARE(disk(), before);
    QVERIFY(!QFileInfo::exists("/tmp/renamed-" + to));
}

// While a session with f runs, a peer s that never called is ignored: no mkdir, no exec, and its
// upload is refused with an answer.
void TestSessionServices::strangerIsRefused() {
    QVERIFY(startAgent());
    std::unique_ptr<SignalPeer> f = caller('F', "file", "1700000000300");
    QVERIFY(f);
    std::unique_ptr<SignalPeer> s = env_.peer(env_.nextId('S'));
    QVERIFY(s);
    const QStringList before = disk();
    s->send("fs_mkdir", {{"to", agent_->id()}, {"path", home() + "/s"}});
    s->send("exec_req", {{"to", agent_->id()}, {"cmd", "touch " + home() + "/s-ran"}});
    s->send("file_xfer_start", {{"to", agent_->id()},
                                {"xfer_id", 9},
                                {"name", "s.bin"},
                                {"size", 3},
                                {"dest_dir", home()},
                                {"p2p", false}});
    // Of the stranger's three requests, only the upload gets a reply: a file_xfer_ack with ok
    // false.
    QCOMPARE(s->waitFor("file_xfer_ack", {}, kWaitMs).value("ok"), QJsonValue(false));
    QVERIFY(agent_->waitFor([&] {
        return agent_->logged(QStringLiteral("🚫 忽略非会话对端 %1 的 fs_mkdir").arg(s->id())) &&
               agent_->logged(QStringLiteral("🚫 忽略非会话对端 %1 的 exec_req").arg(s->id()));
    }));
    // The ignored exec gets no response at all, unlike the view-only case.
    QVERIFY(s->receivedOf("exec_resp").isEmpty());
    QCOMPARE(disk(), before);
}

// Here the test is the controller, and h is a bare peer acting as a hostile agent. The listing h
// sends is shown as it came but cannot steer downloads, and a listing from stranger s is ignored.
void TestSessionServices::hostileAgentListing() {
    auto ctl = env_.controller(env_.nextId('A'));
    QVERIFY(ctl);
    std::unique_ptr<SignalPeer> h = env_.peer(env_.nextId('H'));
    std::unique_ptr<SignalPeer> s = env_.peer(env_.nextId('S'));
    QVERIFY(h && s);
    const QString me = signalingOf(ctl)->deviceId();
    // The empty password is never checked, because h answers the call by hand below.
    hubOf(ctl)->callDevice(h->id(), "file", "", "op", {}, 0);
    const QString callId = h->waitFor("call", {}, kWaitMs).value("call_id").toString();
    h->send("call_response", {{"to", me}, {"call_id", callId}, {"accepted", true}});
    // Once the call is accepted, the controller asks h for a listing. That is the sign its file
    // browser opened.
    QVERIFY(h->waitFor("fs_list", {}, kWaitMs).contains("path"));
    FileBrowserDialog* browser = nullptr;
    QVERIFY(
        QTest::qWaitFor([&] { return (browser = ctl->findChild<FileBrowserDialog*>()); }, kWaitMs));
    QVERIFY(QTest::qWaitForWindowExposed(browser));
    QVERIFY(DesktopFixture::activate(browser));
    // Entries with a path-like name, a huge mtime, a negative size and a negative mtime.
    const QJsonArray entries{
        QJsonObject{{"name", "../x"}, {"dir", false}, {"size", 3}, {"mtime", 1e300}},
        QJsonObject{{"name", "ok"}, {"dir", true}, {"size", -1}, {"mtime", -5}},
        QJsonObject{{"name", "x"}, {"dir", false}, {"size", 3}, {"mtime", 0}}};
    h->send("fs_list_resp", {{"to", me}, {"path", "/srv"}, {"entries", entries}});
    // The names are shown exactly as h sent them, including "../x".
    QTRY_COMPARE_WITH_TIMEOUT(BrowserDriver::remoteNames(browser), (QStringList{"../x", "ok", "x"}),
                              kWaitMs);
    // The first row, the entry with mtime 1e300, shows an empty column 3.
    QCOMPARE(browser->remoteTree()->topLevelItem(0)->text(3), QString());
    // A listing from anyone else is not shown.
    s->send(
        "fs_list_resp",
        {{"to", me}, {"path", "/evil"}, {"entries", QJsonArray{QJsonObject{{"name", "evil"}}}}});
    // A later message from h, plus the one-second wait, gives the stranger's earlier listing time
    // to arrive before the checks.
    h->send("push_msg", {{"to", me}, {"text", "flush"}});
    QTest::qWait(1000);
    // Both the path and the names are still h's listing: s's "/evil" listing changed nothing.
    QCOMPARE(browser->remotePath(), QStringLiteral("/srv"));
    QCOMPARE(BrowserDriver::remoteNames(browser), (QStringList{"../x", "ok", "x"}));

    // A listed name that is no plain file name is not asked for at all.
    QVERIFY(BrowserDriver::clickRemote(browser, "../x"));
    QVERIFY(BrowserDriver::clickButton(browser, "↓ 下载"));
    QTRY_COMPARE_WITH_TIMEOUT(browser->transferTree()->topLevelItemCount(), 1, kWaitMs);
    QCOMPARE(browser->transferTree()->topLevelItem(0)->text(4), QStringLiteral("✗ 已拒绝"));
    // The agent answers the honest request with a hostile name and folder: the
    // file lands under its base name in the folder this side chose.
    QVERIFY(BrowserDriver::clickRemote(browser, "x"));
    QVERIFY(BrowserDriver::clickButton(browser, "↓ 下载"));
    // The honest request asks for the listed folder joined with the plain name.
    const QJsonObject get = h->waitFor("fs_get", {}, kWaitMs);
    QCOMPARE(get.value("src_path").toString(), QStringLiteral("/srv/x"));
    QCOMPARE(h->receivedOf("fs_get").size(), 1);
    // A folder outside this process's home. It must never be created.
    const QString evilDir = QDir::homePath() + "/../evil-" + me;
    // Transfer 5 answers the request but names "../x" with a hostile dest_dir. The chunk carries
    // "abc" (3 bytes), and done reports all 3 sent.
    h->send("file_xfer_start", {{"to", me},
                                {"call_id", callId},
                                {"xfer_id", 5},
                                {"name", "../x"},
                                {"size", 3},
                                {"dest_dir", evilDir},
                                {"p2p", false}});
    h->send("file_xfer_chunk", {{"to", me},
                                {"call_id", callId},
                                {"xfer_id", 5},
                                {"offset", 0},
                                {"data_b64", QString::fromLatin1(QByteArray("abc").toBase64())}});
    h->send("file_xfer_done",
            {{"to", me}, {"call_id", callId}, {"xfer_id", 5}, {"ok", true}, {"sent", 3}});
    // The file lands under its base name "x" in this process's home, not at "../x" and not in
    // evilDir.
    QTRY_COMPARE_WITH_TIMEOUT(fileText(QDir::homePath() + "/x"), QStringLiteral("abc"), kWaitMs);
    QVERIFY(!QFileInfo::exists(QDir::homePath() + "/../x"));
    QVERIFY(!QFileInfo::exists(evilDir));
    // A second, unrequested file is refused with an answer.
    h->send("file_xfer_start", {{"to", me},
                                {"call_id", callId},
                                {"xfer_id", 6},
                                {"name", "y"},
                                {"size", 3},
                                {"dest_dir", ""},
                                {"p2p", false}});
    // The filter takes only the ack for transfer 6, so an ack for transfer 5 cannot be mistaken
    // for it.
    const QJsonObject ack = h->waitFor(
        "file_xfer_ack", [](const QJsonObject& a) { return a.value("xfer_id").toInteger() == 6; },
        kWaitMs);
    QCOMPARE(ack.value("ok"), QJsonValue(false));
    HubTestEnv::finish(hubOf(ctl));
}

// A separate "file" call from another peer, made while a "view" call runs, is logged as an extra
// file channel. That channel's exec and listing are then served.
void TestSessionServices::fileChannelIsServedLikeThePrimary() {
    QVERIFY(startAgent());
    std::unique_ptr<SignalPeer> p = caller('P', "view", "1700000000400");
    QVERIFY(p);
    std::unique_ptr<SignalPeer> f = caller('F', "file", "1700000000401");
    QVERIFY(f);
    QVERIFY(agent_->waitFor([&] { return agent_->logged("另开文件传输通道 call=1700000000401"); }));
    // The path is wrapped in single quotes inside the shell command.
    f->send("exec_req",
            {{"to", agent_->id()}, {"call_id", "x1"}, {"cmd", "touch '" + home() + "/by-file'"}});
    const QJsonObject resp = f->waitFor("exec_resp", {}, kWaitMs);
    QCOMPARE(resp.value("accepted"), QJsonValue(true));
    QCOMPARE(resp.value("launched"), QJsonValue(true));
    QCOMPARE(resp.value("call_id").toString(), QStringLiteral("x1"));
    // The file appears only if the command really ran on the agent's machine.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(home() + "/by-file"), kWaitMs);
    f->send("fs_list", {{"to", agent_->id()}, {"path", home()}});
    QVERIFY(!f->waitFor("fs_list_resp", {}, kWaitMs).value("entries").toArray().isEmpty());
}

void TestSessionServices::requestOfAnEndedCallIsRefused_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>(
        "named");  // the call the request names: "previous", "running", "none"
    // Each changing request type, sent with the ended call's id, must be refused.
    for (const char* type : {"fs_delete", "fs_rename", "fs_mkdir", "fs_get", "file_xfer_start"})
        QTest::newRow(qPrintable(QStringLiteral("%1 of the previous call").arg(type)))
            << type << "previous";
    // Controls: the running call's own request, and one that names no call (served as
    // before, from a session peer).
    QTest::newRow("fs_delete of the running call") << "fs_delete"
                                                   << "running";
    QTest::newRow("fs_get of the running call") << "fs_get"
                                                << "running";
    QTest::newRow("file_xfer_start of the running call") << "file_xfer_start"
                                                         << "running";
    QTest::newRow("fs_delete naming no call") << "fs_delete"
                                              << "none";
}

// One controller c ends a file-only call and starts another. Requests naming the ended call are
// refused and logged; requests naming the running call, or no call, are served.
void TestSessionServices::requestOfAnEndedCallIsRefused() {
    QFETCH(QString, type);
    QFETCH(QString, named);
    QVERIFY(startAgent());
    QVERIFY(writeFileData(home() + "/keep.txt", "kept"));
    QVERIFY(writeFileData(home() + "/old.txt", "old"));
    const QString first = QStringLiteral("1700000000600");
    const QString second = QStringLiteral("1700000000601");
    // The same controller's file-only session, ended, and its next one running.
    std::unique_ptr<SignalPeer> c = caller('C', "file", first);
    QVERIFY(c);
    const QString to = agent_->id();
    c->send("bye", {{"to", to}, {"call_id", first}, {"reason", "controller_closed"}});
    // The session-end line must appear before the second call, so the agent does not take it as an
    // overlapping call.
    QVERIFY(agent_->waitFor([&] { return agent_->logged("会话结束"); }, kWaitMs));
    c->clear();
    c->send("call", {{"to", to},
                     {"mode", "file"},
                     {"password", kPassword},
                     {"from_name", "x"},
                     {"call_id", second}});
    QVERIFY(c->waitFor("call_response", {}, kWaitMs).value("accepted").toBool());
    const QStringList before = disk();

    // "call_id" is left out entirely for the "none" rows.
    QJsonObject request{{"to", to}};
    if (named != QLatin1String("none"))
        request.insert("call_id", named == QLatin1String("previous") ? first : second);
    if (type == QLatin1String("fs_delete")) {
        request.insert("paths", QJsonArray{home() + "/keep.txt"});
    } else if (type == QLatin1String("fs_rename")) {
        request.insert("old_path", home() + "/keep.txt");
        request.insert("new_path", home() + "/moved.txt");
    } else if (type == QLatin1String("fs_mkdir")) {
        request.insert("path", home() + "/made");
    } else if (type == QLatin1String("fs_get")) {
        request.insert("src_path", home() + "/keep.txt");
        request.insert("dest_dir", "/x");
    } else {
        request.insert("xfer_id", 71);
        request.insert("name", "old.txt");
        request.insert("size", 3);
        request.insert("chunk", 1024);
        request.insert("p2p", false);
        request.insert("dest_dir", home());
    }
    c->send(type, request);
    // "running" and "none" rows must be served; only "previous" rows must be refused.
    const bool acts = named != QLatin1String("previous");
    if (type == QLatin1String("fs_get")) {
        // A refused fs_get sends nothing back, so only a short 3 s wait is spent on it.
        const QJsonObject start = c->waitFor("file_xfer_start", {}, acts ? kWaitMs : 3000);
        QCOMPARE(!start.isEmpty(), acts);
    } else if (type == QLatin1String("file_xfer_start")) {
        const QJsonObject ack = c->waitFor("file_xfer_ack", {}, kWaitMs);
        QCOMPARE(ack.value("ok").toBool(), acts);
    } else if (acts) {
        // Served delete, rename and mkdir requests must show up as a changed disk snapshot.
        QTRY_VERIFY_WITH_TIMEOUT(disk() != before, kWaitMs);
    }
    if (acts) {
        // A served request must leave no refusal line of this kind anywhere in the log.
        QCOMPARE(logCount(QStringLiteral("不是当前会话")), 0);
        return;
    }
    // Refused and logged, and refused only: the session goes on and the disk stays.
    QVERIFY(agent_->waitFor(
        [&] {
            return agent_->logged(
                QStringLiteral("🚫 忽略 %1 的 %2: 呼叫 %3 不是当前会话").arg(c->id(), type, first));
        },
        kWaitMs));
    // Makes sure the server has relayed c's request. The extra 500 ms then gives the agent time to
    // act, if it wrongly would, before the disk is compared.
    QVERIFY(serverFlushed(env_.server(), c->signaling()));
    QTest::qWait(500);
    QCOMPARE(disk(), before);
    // The agent's reported state still names the second call, so the refusal did not end the
    // session.
    QCOMPARE(agent_->state().value("call").toString(), second);
    // The running call is still served.
    c->send("fs_list", {{"to", to}, {"call_id", second}, {"path", home()}});
    QVERIFY(!c->waitFor("fs_list_resp", {}, kWaitMs).value("entries").toArray().isEmpty());
}

void TestSessionServices::downloadsEndWithTheirSession_data() {
    QTest::addColumn<QString>("end");  // "bye", "channel bye" or "signalling lost"
    QTest::addColumn<QString>("why");  // the reason in the agent's line
    // A bye ends the only, file-only session.
    QTest::newRow("file-only session ends") << "bye"
                                            << "会话结束";
    // A primary file session P exists, so F is an extra channel. Its bye ends only that channel,
    // which gives a different reason in the stop line.
    QTest::newRow("extra file channel ends") << "channel bye"
                                             << "控制端已离开";
    // Not an end: the download goes on after the reconnection (then ends by a bye).
    QTest::newRow("signalling lost while trying the direct path") << "signalling lost"
                                                                  << "会话结束";
}

void TestSessionServices::downloadsEndWithTheirSession() {
    QFETCH(QString, end);
    QFETCH(QString, why);
    QVERIFY(startAgent());
    // Large enough to outlast every check here at loopback speed; sparse on disk.
    const qint64 size = qint64(128) << 20;
    {
        QFile big(home() + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(size));
    }
    std::unique_ptr<SignalPeer> primary;
    if (end == QLatin1String("channel bye")) {
        primary = caller('P', "file", "1700000000500");
        QVERIFY(primary);
    }
    const QString callId = QStringLiteral("1700000000501");
    std::unique_ptr<SignalPeer> f = caller('F', "file", callId);
    QVERIFY(f);
    const QString to = agent_->id();
    f->send(
        "fs_get",
        {{"to", to}, {"call_id", callId}, {"src_path", home() + "/big.bin"}, {"dest_dir", "/x"}});
    // The agent answered the get with a transfer start.
    QVERIFY(!f->waitFor("file_xfer_start", {}, kWaitMs).isEmpty());
    if (end == QLatin1String("signalling lost")) {
        // The test server drops the agent's signalling connection.
        env_.server().controlPost(QStringLiteral("/test/ws/drop"),
                                  {{"device_id", to}, {"mode", "abort"}});
        // Relayed once the agent is back: the drop ended nothing.
        QVERIFY(!f->waitFor("file_xfer_chunk", {}, 3 * kWaitMs).isEmpty());
        // No line about lost signalling may appear, because the drop must not be handled as an
        // end.
        QCOMPARE(logCount(QStringLiteral("信令断开")), 0);
        f->send("bye", {{"to", to}, {"call_id", callId}, {"reason", "controller_closed"}});
    } else {
        // Relayed by then: the direct path is never answered here.
        QVERIFY(!f->waitFor("file_xfer_chunk", {}, kWaitMs).isEmpty());
        f->send("bye", {{"to", to}, {"call_id", callId}, {"reason", "controller_closed"}});
    }
    // Waits until the agent logs its sent-so-far line, which comes once it stops.
    QVERIFY(agent_->waitFor([&] { return agent_->logged("📤 已发送 "); }, kWaitMs));
    // Exactly one stop line for this receiver and file, with the reason expected for the row.
    QCOMPARE(logCount(QStringLiteral("⏹ %1，停止向 %2 发送 big.bin").arg(why, f->id())), 1);
    QRegularExpressionMatch m;
    // Keeps the last sent line. Its first number below the total shows the send stopped early; the
    // second must equal the file size.
    for (const QJsonObject& e : agent_->eventsNamed("log")) {
        const QRegularExpressionMatch r =
            QRegularExpression(QStringLiteral("📤 已发送 (\\d+)/(\\d+)"))
                .match(e.value("line").toString());
        if (r.hasMatch())
            m = r;
    }
    QVERIFY(m.captured(1).toLongLong() < size);
    QCOMPARE(m.captured(2).toLongLong(), size);
    // The receiver hears that the file is incomplete.
    const QJsonObject done = f->waitFor("file_xfer_done", {}, kWaitMs);
    QCOMPARE(done.value("ok"), QJsonValue(false));
    QVERIFY(done.value("sent").toInteger() < size);
}

// The session window's invite and send-file requests reach the hub. The browser opened for
// send-file sits over the window, and closing it leaves the session running.
void TestSessionServices::windowRequestsOpenABrowserAndAnInvite() {
    QVERIFY(startAgent());
    auto ctl = env_.controller(env_.nextId('A'));
    QVERIFY(ctl);
    SessionHub* hub = hubOf(ctl);
    QSignalSpy started(hub, &SessionHub::sessionStarted);
    hub->callDevice(agent_->id(), "control", kPassword, "op", {}, 0);
    QVERIFY(QTest::qWaitFor([&] { return !started.isEmpty(); }, kWaitMs));
    RemoteSessionWindow* w = hub->window();
    QVERIFY(w);
    QSignalSpy invites(hub, &SessionHub::inviteRequested);
    // One request gives one inviteRequested, whose first argument is the agent's id.
    emit w->requestInvite();
    QCOMPARE(invites.size(), 1);
    QCOMPARE(invites.first().first().toString(), agent_->id());
    // The file path need not exist. The test checks only the browser that the request opens.
    emit w->requestSendFile(QStringLiteral("/tmp/chosen.bin"));
    auto* browser = w->findChild<FileBrowserDialog*>();
    QVERIFY(browser);
    QVERIFY(QTest::qWaitForWindowExposed(browser));
    QCOMPARE(browser->windowTitle(), QStringLiteral("文件传输 — 已连接 ") + agent_->id());
    // The browser is deleted when closed, which the QPointer below depends on.
    QVERIFY(browser->testAttribute(Qt::WA_DeleteOnClose));
    DesktopFixture::screenshot(QStringLiteral("services-browser-over-window"));
    // This browser is not the session: closing it ends nothing.
    QPointer<FileBrowserDialog> guard(browser);
    browser->close();
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), kWaitMs);
    // Gives any teardown set off by the close time to run before the session is checked.
    QTest::qWait(300);
    QVERIFY(hub->inSession() && hub->window() == w);
    HubTestEnv::finish(hub);
}

// "📁" in the session toolbar, clicked and answered with real X input: the
// chosen file goes to the agent at once, in a row of the browser it opens.
void TestSessionServices::sendFileButtonSendsTheChosenFile() {
    // The agent shows a screen of its own: a host capturing the viewer's
    // screen would stream the viewer's changes back to it without end.
    const QString desk = qEnvironmentVariable("DISPLAY");
    // A separate Xvfb server for the agent's screen.
    XvfbFixture hostScreen;
    QVERIFY2(hostScreen.start(), qPrintable(hostScreen.error()));
    qputenv("DISPLAY", desk.toUtf8());  // this process's tools stay on its own desktop
    QVERIFY(startAgent(hostScreen.display()));
    auto ctl = env_.controller(env_.nextId('A'));
    QVERIFY(ctl);
    SessionHub* hub = hubOf(ctl);
    QSignalSpy started(hub, &SessionHub::sessionStarted);
    hub->callDevice(agent_->id(), "control", kPassword, "op", {}, 0);
    QVERIFY(QTest::qWaitFor([&] { return !started.isEmpty(); }, kWaitMs));
    RemoteSessionWindow* w = hub->window();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w, kWaitMs));
    QVERIFY(DesktopFixture::activate(w));
    DesktopFixture::screenshot(QStringLiteral("services-send-file-window"));
    // Removed with its contents when the test ends. The space in the file name checks that names
    // with spaces survive typing and transfer.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report 1.bin"));
    // 3 * 1048576 + 17 = 3145745 bytes, shown below as "3.00 MiB".
    QVERIFY(writePatternFile(path, 3 * 1048576 + 17));

    bool answered = false;
    QTimer picker;
    picker.setInterval(100);
    connect(&picker, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped first, so the path is typed only once. It is typed, then Return is pressed, by
        // real X input; `answered` records that both succeeded.
        picker.stop();
        DesktopFixture::screenshot(QStringLiteral("services-send-file-picker"));
        answered = DesktopFixture::type(path) && DesktopFixture::key(QStringLiteral("Return"));
    });
    picker.start();
    QWidget* button = w->sessionToolbar().button(w->sessionToolbar().sendFileAction);
    QVERIFY(button);
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), kWaitMs);
    // The agent's first chat line opens the chat window over the toolbar; the
    // operator puts it away before reaching for the button.
    ChatPanel* chat = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* c = qobject_cast<ChatPanel*>(top); c && c->isVisible())
                    chat = c;
            }
            return chat != nullptr;
        },
        10000);
    if (chat)
        chat->hide();
    QVERIFY(DesktopFixture::activate(w));
    DesktopFixture::screenshot(QStringLiteral("services-send-file-button"));
    QVERIFY(DesktopFixture::clickAt(button, button->rect().center()));
    // The dialog was answered and has closed; until then no send could start.
    QTRY_VERIFY_WITH_TIMEOUT(answered && !QApplication::activeModalWidget(), kWaitMs);
    QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("已发起文件传输：report 1.bin"));

    auto* browser = w->findChild<FileBrowserDialog*>();
    QVERIFY(browser && QTest::qWaitForWindowExposed(browser));
    QTreeWidget* rows = browser->transferTree();
    QTRY_COMPARE_WITH_TIMEOUT(rows->topLevelItemCount(), 1, kWaitMs);
    QTreeWidgetItem* row = rows->topLevelItem(0);
    QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✓ 完成"), kWaitMs);
    QCOMPARE(row->text(0), QStringLiteral("report 1.bin"));
    // Column 1 shows the local source folder, column 2 a placeholder for the remote default
    // folder, and column 3 the formatted size.
    QCOMPARE(row->text(1), dir.path());
    QCOMPARE(row->text(2), QStringLiteral("(远端默认)"));
    QCOMPARE(row->text(3), QStringLiteral("3.00 MiB"));
    // The row is laid out with a non-empty rectangle, not only present in the model.
    QVERIFY(!rows->visualItemRect(row).isEmpty());
    DesktopFixture::screenshot(QStringLiteral("services-send-file-row"));
    // Into the agent's default receive folder, whole.
    QStringList arrived;
    // The lambda is called inside the macro, so the search and hash run again on each poll.
    // Exactly one copy anywhere under home must match the source's SHA-256.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            arrived.clear();
            QDirIterator it(home(), {QStringLiteral("report 1.bin")}, QDir::Files,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                arrived << it.next();
            return arrived.size() == 1 && sha256Of(arrived.first()) == sha256Of(path);
        }(),
        kWaitMs);
    // Only a copy in the "vexora-received" folder counts as the default receive folder.
    QVERIFY2(arrived.first().endsWith("/vexora-received/report 1.bin"),
             qPrintable(arrived.first()));
    HubTestEnv::finish(hub);
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionServices)
#include "tst_SessionServices.moc"
