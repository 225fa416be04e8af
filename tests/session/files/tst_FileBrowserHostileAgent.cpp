// The file browser of a control session, opened from the viewer's "send file"
// button, against a scripted agent through the test server, on a real X desktop
// with real X input: the session ends while the send-file picker or a question
// or menu of the browser is open, listed names and folders of markup stay text at a bounded cost,
// the delete question takes Return as "否", a file that comes for a request that has ended is
// refused, a name that would surprise the operator is said or asked about, and a finished row shows
// its speed and channel.
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "session/files/DownloadRows.h"
#include "session/files/FileBrowserDialog.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/ToolbarSession.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/StallMeter.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTextDocument>
#include <QToolTip>
#include <QTreeWidget>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// An upper bound for every wait of these cases, not a delay: a QTRY or qWaitFor returns as soon as
// its condition holds, so only a failing check runs the full minute.
constexpr int kWaitMs = 60000;
// What a tool tip may cost the GUI thread: markup took 436 s (tables nested 16
// deep) and 58 s with 1.5 GB (an image) in a sanitizer build; text takes tens
// of milliseconds, plus what a loaded machine adds, which is no business of
// this bound.
constexpr qint64 kTipStallMs = 20000;
// The bound on how far the process's resident peak may rise while one tool tip is shown, in kB:
// 100 × 1024 kB is 100 MiB.
constexpr qint64 kTipRiseKb = 100 * 1024;
// The folder the scripted agent reports its listing for unless a case sets listPath_ otherwise;
// the delete case expects its request to name kFolder + "/.notes".
const QString kFolder = QStringLiteral("/home/op");

// One listing entry in the shape the agent's fs_list_resp carries: a file is given 5 bytes, a
// folder 0, and every entry the same mtime.
QJsonObject entry(const QString& name, bool folder = false) {
    return {{"name", name}, {"dir", folder}, {"size", folder ? 0 : 5}, {"mtime", 1700000000}};
}

// What a tool tip shows: its rich text read as a document.
QString shownTip(const QString& tip) {
    // Parsing the tip as HTML and reading it back as plain text lets a name that the browser
    // escaped compare equal to the raw name: "2024 报表 & 附件.xlsx" shown as "&amp;" reads back as
    // "&".
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}

}  // namespace

// Each case gets a fresh ToolbarSession on the one HubTestEnv, with the scripted host answering
// fs_list from listPath_ and entries_, which a case may change before calling openBrowser.
// Agent-side effects are checked by counting what the server received from the controller.
class TestFileBrowserHostileAgent : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pickerOpenAtBye_data();
    void pickerOpenAtBye();
    void sessionEndsUnderAnOpenQuestion_data();
    void sessionEndsUnderAnOpenQuestion();
    void deleteQuestionTakesReturnAsNo_data();
    void deleteQuestionTakesReturnAsNo();
    void outsideTextStaysText_data();
    void outsideTextStaysText();
    void fileForAnEndedRequestIsRefused_data();
    void fileForAnEndedRequestIsRefused();
    void surprisingNamesAreSaid_data();
    void surprisingNamesAreSaid();

private:
    // The session's viewer window, whose toolbar holds the send-file action that opens the
    // browser.
    RemoteSessionWindow* window() const { return s_->window(); }
    // The controller's hub; its window() and callId() going empty is how the cases see that a
    // session ended.
    SessionHub* hub() { return hubOf(&s_->controller()); }
    // The controller's device id: the "to" of every message the scripted agent sends and the
    // sender whose server-received messages sent() counts.
    QString self() { return signalingOf(&s_->controller())->deviceId(); }
    // The viewer's "send file" button, a file chosen: the browser that opens,
    // shown with the agent's listing.
    bool openBrowser();
    bool download(const QString& name);
    // Requests that the controller sent the agent, by type.
    int sent(const QString& type);
    // The agent sends `name` holding `data` through the relay; whether the
    // controller took the announcement.
    bool agentSends(const QString& name, const QByteArray& data);
    // Rests the pointer on `local` of `w` until a tool tip shows; its text.
    // `stallMs`: the GUI thread's longest stall from the pointer's arrival
    // until the tool tip showed (the xdotool runs before, which block it, not
    // counted).
    QString hover(QWidget* w, QPoint local, qint64* stallMs = nullptr);
    // Saves a numbered screenshot named after the current test function, data row and `what`.
    void shot(const QString& what);

    // Started once in initTestCase and shared by every case; only the session in s_ is made anew
    // per case.
    HubTestEnv env_;
    std::unique_ptr<ToolbarSession> s_;
    // A QPointer, so it turns null once the dialog is destroyed; the cases read isNull() as "the
    // browser is gone".
    QPointer<FileBrowserDialog> browser_;
    // The call id the agent's messages carry; the "session ended" case replaces it with the id of
    // the later call.
    QString callId_;
    // What the agent answers to any fs_list; openBrowser waits until the browser shows exactly
    // this path and one row per entry.
    QString listPath_;
    QJsonArray entries_;
    // Not reset by init, so transfer ids keep rising across the whole run: the first agentSends
    // uses 9001, the next 9002.
    int xfers_ = 0;
    // Runs across the whole run and is zero-padded to two digits, so the screenshots sort in the
    // order they were taken.
    int shots_ = 0;
};

// Starts the test server once; its error text becomes the failure message.
void TestFileBrowserHostileAgent::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

// open() returns an empty string on success and the reason otherwise.
void TestFileBrowserHostileAgent::init() {
    s_ = std::make_unique<ToolbarSession>(env_);
    const QString problem = s_->open();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    callId_ = s_->callId();
    listPath_ = kFolder;
    // The default listing: a hidden file `.notes`, which most cases act on, and a folder `docs`.
    entries_ = QJsonArray{entry(QStringLiteral(".notes")), entry(QStringLiteral("docs"), true)};
    // The agent lists whatever the case set, wherever it is asked to.
    connect(&s_->host()->signaling(), &Signaling::messageReceived, this,
            [this](const QString& type) {
                // Every message the host receives passes here, but only fs_list is answered;
                // members are read at reply time, so a case's own listPath_ and entries_ are what
                // the browser lists.
                if (type == QLatin1String("fs_list"))
                    s_->host()->send(QStringLiteral("fs_list_resp"),
                                     {{"to", self()}, {"path", listPath_}, {"entries", entries_}});
            });
}

// The screenshot comes first, while the case's last state is still on screen.
void TestFileBrowserHostileAgent::cleanup() {
    shot(QStringLiteral("end"));
    // Deletes any timer still parented to the test object, so a handler of a case that failed
    // early cannot fire into the next case.
    qDeleteAll(findChildren<QTimer*>());
    s_->close();
    s_.reset();
    // Runs pending deleteLater() calls now, so widgets of the closed session are gone before the
    // next init.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// With test "pickerOpenAtBye", row "agent ends the session" and shot number 3, the file is
// "browser-hostile-03-pickerOpenAtBye-agent_ends_the_session-picker"; each run of non-word
// characters becomes one "_".
void TestFileBrowserHostileAgent::shot(const QString& what) {
    QString name = QString::fromLatin1(QTest::currentTestFunction());
    if (const char* row = QTest::currentDataTag())
        name += QLatin1Char('-') + QString::fromUtf8(row).replace(QRegularExpression("\\W+"), "_");
    DesktopFixture::screenshot(QStringLiteral("browser-hostile-%1-%2-%3")
                                   .arg(++shots_, 2, 10, QLatin1Char('0'))
                                   .arg(name, what));
}

// Needs a readable file for the picker: report.txt is sent to the agent, so the browser's transfer
// table already holds that upload as row 0 before any download of a case.
bool TestFileBrowserHostileAgent::openBrowser() {
    const QString path = QDir::homePath() + QStringLiteral("/report.txt");
    if (!writeFileData(path, "hello"))
        return false;
    // Captured by reference: the handler must have run before this function returns, which the
    // wait below makes sure of.
    bool chosen = false;
    BrowserDriver::whenReady(this, [&chosen, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!BrowserDriver::onScreen(dialog))
            return false;
        // The handler returns true even when typing fails, so it is not retried; `chosen` stays
        // false and the wait below runs out.
        chosen = DesktopFixture::type(path) && DesktopFixture::key(QStringLiteral("Return"));
        return true;
    });
    // Both must hold: the file was chosen and the window gained a FileBrowserDialog child.
    if (!s_->click(window()->sessionToolbar().sendFileAction) ||
        !QTest::qWaitFor([&] { return chosen && window()->findChild<FileBrowserDialog*>(); },
                         kWaitMs))
        return false;
    // Exposed and activated before any X input is sent, since xdotool acts on whatever is on
    // screen and focused.
    browser_ = window()->findChild<FileBrowserDialog*>();
    return QTest::qWaitForWindowExposed(browser_) && DesktopFixture::activate(browser_) &&
           QTest::qWaitFor(
               [&] {
                   // Compares the row count with the entry count, so it holds only once the
                   // agent's listing, not an earlier one, is shown.
                   return browser_->remotePath() == listPath_ &&
                          browser_->remoteTree()->topLevelItemCount() == entries_.size();
               },
               kWaitMs);
}

// Selects `name` in the remote list and clicks the download button of the remote pane.
bool TestFileBrowserHostileAgent::download(const QString& name) {
    return BrowserDriver::clickRemote(browser_, name) &&
           BrowserDriver::clickButton(browser_->remoteTree()->parentWidget(), "↓ 下载");
}

// Flushing first lets whatever the controller queued reach the server before it is counted; -1 on
// a failed flush makes any comparison with 0 fail instead of passing.
int TestFileBrowserHostileAgent::sent(const QString& type) {
    if (!serverFlushed(env_.server(), *signalingOf(&s_->controller())))
        return -1;
    return int(serverReceived(env_.server(), self(), type).size());
}

// Follows the relay transfer in order: announce, wait for the controller's ack of this id, one
// chunk, done.
bool TestFileBrowserHostileAgent::agentSends(const QString& name, const QByteArray& data) {
    // Each call's id is unique, so the waitFor below matches only this transfer's ack.
    const qint64 id = 9000 + ++xfers_;
    s_->host()->send(QStringLiteral("file_xfer_start"), {{"to", self()},
                                                         {"call_id", callId_},
                                                         {"xfer_id", id},
                                                         {"name", name},
                                                         {"size", data.size()},
                                                         {"chunk", 1024},
                                                         {"p2p", false}});
    // The ack is matched by xfer_id; an ack with no true "ok", as an empty object would have,
    // counts as refused and nothing more is sent.
    const QJsonObject ack = s_->host()->waitFor(
        QStringLiteral("file_xfer_ack"),
        [id](const QJsonObject& m) { return m.value("xfer_id").toInteger() == id; }, kWaitMs);
    if (!ack.value("ok").toBool())
        return false;
    // All data goes as one chunk at offset 0: the case's texts are a few bytes, under the
    // 1024-byte chunk announced.
    s_->host()->send(QStringLiteral("file_xfer_chunk"),
                     {{"to", self()},
                      {"call_id", callId_},
                      {"xfer_id", id},
                      {"offset", 0},
                      {"data_b64", QString::fromLatin1(data.toBase64())}});
    // "sent" repeats the announced size, so a controller that compares the two finds them equal.
    s_->host()->send(QStringLiteral("file_xfer_done"), {{"to", self()},
                                                        {"call_id", callId_},
                                                        {"xfer_id", id},
                                                        {"ok", true},
                                                        {"sent", data.size()}});
    return true;
}

// Returns an empty string whenever a step fails; callers check it with isEmpty() or by comparing
// what it shows.
QString TestFileBrowserHostileAgent::hover(QWidget* w, QPoint local, qint64* stallMs) {
    // Not the tool tip of the place before.
    QToolTip::hideText();
    // Waits for the old tip to be gone, so the wait below cannot be satisfied by it.
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, kWaitMs))
        return {};
    if (!DesktopFixture::moveTo(w, local))
        return {};
    // A small move on the spot: the tool tip follows a pointer that came to rest.
    DesktopFixture::xdotool({"mousemove_relative", "--sync", "2", "0"});
    // Made after the xdotool calls, so their blocking of the GUI thread is not counted in the
    // stall.
    StallMeter stalls;
    if (!QTest::qWaitFor([&] { return QToolTip::isVisible() && !QToolTip::text().isEmpty(); },
                         kWaitMs))
        return {};
    // The worst stall seen from the meter's start until the tip showed.
    if (stallMs)
        *stallMs = stalls.worstMs();
    return QToolTip::text();
}

void TestFileBrowserHostileAgent::pickerOpenAtBye_data() {
    // True: the agent sends "bye" while the picker is still open; false: a file is typed into it.
    QTest::addColumn<bool>("bye");
    QTest::newRow("agent ends the session") << true;
    // Positive control: the file chosen in the picker goes.
    QTest::newRow("no bye, a file chosen") << false;
}

void TestFileBrowserHostileAgent::pickerOpenAtBye() {
    QFETCH(bool, bye);
    const QString path = QDir::homePath() + QStringLiteral("/picked.txt");
    QVERIFY(writeFileData(path, "picked\n"));
    // A QPointer, so the picker's closing is seen as it turning null.
    QPointer<QFileDialog> picker;
    bool acted = false;
    BrowserDriver::whenReady(
        this,
        [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!BrowserDriver::onScreen(dialog))
                return false;
            picker = dialog;
            shot(QStringLiteral("picker"));
            if (bye)
                s_->host()->send(
                    QStringLiteral("bye"),
                    {{"to", self()}, {"call_id", callId_}, {"reason", "agent_closed"}});
            else
                (void)(DesktopFixture::type(path) && DesktopFixture::key(QStringLiteral("Return")));
            acted = true;
            return true;
        },
        kWaitMs);
    // The click opens the modal picker, which the handler above finds and acts on.
    QVERIFY(s_->click(window()->sessionToolbar().sendFileAction));
    QTRY_VERIFY_WITH_TIMEOUT(acted, kWaitMs);
    if (!bye) {
        QTRY_VERIFY_WITH_TIMEOUT(picker.isNull(), kWaitMs);
        // The announcement carries the base name only, not the full local path.
        const QJsonObject start = s_->host()->waitFor(QStringLiteral("file_xfer_start"));
        QCOMPARE(start.value("name").toString(), QStringLiteral("picked.txt"));
        QCOMPARE(start.value("call_id").toString(), callId_);
        QVERIFY(window()->findChild<FileBrowserDialog*>());
        return;
    }
    // The controller lives on: the window and the picker go, the signalling stays.
    QTRY_VERIFY_WITH_TIMEOUT(!hub()->window(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(picker.isNull(), kWaitMs);
    // No modal left means the picker did not outlive its session.
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
    QVERIFY(hub()->callId().isEmpty());
    QVERIFY(signalingOf(&s_->controller())->isConnected());
    shot(QStringLiteral("ended"));
    // Nothing was sent for the ended session.
    QTest::qWait(500);
    QCOMPARE(sent(QStringLiteral("file_xfer_start")), 0);
    QCOMPARE(sent(QStringLiteral("fs_list")), 0);
    // Checks top-level widgets too, so a browser that was not parented to the ended window would
    // also be found.
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<FileBrowserDialog*>(w));
}

void TestFileBrowserHostileAgent::sessionEndsUnderAnOpenQuestion_data() {
    // A "local " prefix means the local pane; the rest, or the whole opener, is the button or menu
    // entry's text, and "… menu" only opens the row's menu.
    QTest::addColumn<QString>("opener");  // what opens it: a button, or a row's menu entry
    QTest::addColumn<QString>("open");    // what is open when the agent ends the session
    QTest::addColumn<bool>("bye");
    QTest::newRow("download question") << "↓ 下载"
                                       << "question" << true;
    QTest::newRow("remote menu") << "remote menu"
                                 << "menu" << true;
    QTest::newRow("delete question") << "🗑 删除"
                                     << "question" << true;
    QTest::newRow("new folder question") << "📁 新建文件夹"
                                         << "input" << true;
    QTest::newRow("rename question") << "✎ 重命名"
                                     << "input" << true;
    QTest::newRow("local menu") << "local menu"
                                << "menu" << true;
    QTest::newRow("local delete question") << "local 🗑 删除"
                                           << "question" << true;
    // Positive control: answered, and the session goes on.
    QTest::newRow("download question, no bye") << "↓ 下载"
                                               << "question" << false;
}

// The operator's own file mine.txt must keep its 19 bytes whatever is open when the session ends.
void TestFileBrowserHostileAgent::sessionEndsUnderAnOpenQuestion() {
    QFETCH(QString, opener);
    QFETCH(QString, open);
    QFETCH(bool, bye);
    const QString mine = QDir::homePath() + QStringLiteral("/mine.txt");
    QVERIFY(writeFileData(mine, "the operator's own\n"));
    QVERIFY(openBrowser());
    const bool local = opener.startsWith(QStringLiteral("local"));
    // "local 🗑 删除" gives "🗑 删除"; an opener without the prefix is taken whole, since section from 0
    // to the end is the string itself.
    const QString entryText = opener.section(QLatin1Char(' '), local ? 1 : 0);
    // Menus and questions may run their own loops: driven from timers.
    if (opener != QStringLiteral("↓ 下载") && !opener.endsWith(QStringLiteral("menu")))
        BrowserDriver::whenReady(
            this, [entryText] { return BrowserDriver::chooseMenuEntry(entryText); }, kWaitMs);
    bool ended = false;
    QString seen;
    BrowserDriver::whenReady(
        this,
        [&, open] {
            // Null until the kind named by `open` is showing; returning false lets the handler be
            // tried again later.
            QWidget* w = BrowserDriver::openOf(open);
            if (!w)
                return false;
            seen = QString::fromLatin1(w->metaObject()->className());
            shot(QStringLiteral("open"));
            if (bye) {
                s_->host()->send(
                    QStringLiteral("bye"),
                    {{"to", self()}, {"call_id", callId_}, {"reason", "agent_closed"}});
            } else {
                // Answered with "否" in the positive control, so nothing may be requested.
                QString text;
                BrowserDriver::answerQuestion(false, &text);
            }
            ended = true;
            return true;
        },
        kWaitMs);
    // The local rows act on the operator's mine.txt, the remote rows on the agent's `.notes`.
    if (local)
        QVERIFY(BrowserDriver::clickLocal(browser_, mine, 3));
    else if (opener == QStringLiteral("↓ 下载"))
        QVERIFY(download(QStringLiteral(".notes")));
    else
        QVERIFY(BrowserDriver::clickRemote(browser_, QStringLiteral(".notes"), 3));
    QTRY_VERIFY_WITH_TIMEOUT(ended, kWaitMs);
    // Logs which widget class was open, for reading a failed run.
    qInfo("%s open when the agent %s", qPrintable(seen), bye ? "ended the session" : "stayed");
    if (bye) {
        // The session ends, its window and the browser go, the controller stays.
        QTRY_VERIFY_WITH_TIMEOUT(!hub()->window(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(browser_.isNull(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            !QApplication::activeModalWidget() && !QApplication::activePopupWidget(), kWaitMs);
        QVERIFY(hub()->callId().isEmpty());
        QVERIFY(signalingOf(&s_->controller())->isConnected());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
        QTest::qWait(500);
        QVERIFY(hub()->window());
        QVERIFY(!browser_.isNull());
        // The download question was answered "否", so no fs_get may have gone.
        QCOMPARE(sent(QStringLiteral("fs_get")), 0);
    }
    // Checked for every row: neither a bye nor a "否" may let a delete, new folder or rename reach
    // the agent.
    QCOMPARE(sent(QStringLiteral("fs_delete")), 0);
    QCOMPARE(sent(QStringLiteral("fs_mkdir")), 0);
    QCOMPARE(sent(QStringLiteral("fs_rename")), 0);
    // "the operator's own\n" is 19 bytes, so any write or truncation of mine.txt changes this.
    QCOMPARE(QFile(mine).size(), qint64(19));
}

void TestFileBrowserHostileAgent::deleteQuestionTakesReturnAsNo_data() {
    QTest::addColumn<bool>("clickYes");
    QTest::addColumn<int>("deletes");
    // Return on the activated box must act as "否": no fs_delete at all.
    QTest::newRow("Return") << false << 0;
    QTest::newRow("是 clicked") << true << 1;
}

void TestFileBrowserHostileAgent::deleteQuestionTakesReturnAsNo() {
    QFETCH(bool, clickYes);
    QFETCH(int, deletes);
    QVERIFY(openBrowser());
    BrowserDriver::whenReady(
        this, [] { return BrowserDriver::chooseMenuEntry(QStringLiteral("🗑 删除")); },
        kWaitMs);
    bool answered = false;
    BrowserDriver::whenReady(
        this,
        [&] {
            // Only a message box counts; until one is modal the handler returns false and is tried
            // again.
            auto* box = qobject_cast<QMessageBox*>(BrowserDriver::openModal());
            if (!box)
                return false;
            shot(QStringLiteral("asked"));
            QString text;
            // Yes is clicked through the question helper; No is given by Return alone, so the
            // box's default button is what is tested.
            answered = clickYes ? BrowserDriver::answerQuestion(true, &text)
                                : DesktopFixture::activate(box) &&
                                      DesktopFixture::key(QStringLiteral("Return"));
            return true;
        },
        kWaitMs);
    QVERIFY(BrowserDriver::clickRemote(browser_, QStringLiteral(".notes"), 3));
    // Waits for the answer and for the box to close, so the count below follows the delete
    // decision.
    QTRY_VERIFY_WITH_TIMEOUT(answered && !QApplication::activeModalWidget(), kWaitMs);
    QCOMPARE(sent(QStringLiteral("fs_delete")), deletes);
    if (deletes) {
        // The request names the full remote path of the one chosen entry.
        const QJsonObject del = s_->host()->waitFor(QStringLiteral("fs_delete"));
        QCOMPARE(del.value("paths").toArray(), QJsonArray{kFolder + QStringLiteral("/.notes")});
    }
}

void TestFileBrowserHostileAgent::outsideTextStaysText_data() {
    QTest::addColumn<QString>("name");
    QString tables;
    // Each pass wraps the string in one more table; "<table><tr><td>" is 15 characters, so after
    // 16 passes the 16 openings fill the first 240.
    for (int i = 0; i < 16; ++i)
        tables = QStringLiteral("<table><tr><td>") + tables + QStringLiteral("</td></tr></table>");
    // Inserting at 16 × 15 = 240 puts "x" in the innermost cell, giving the layout content at the
    // deepest level.
    tables.insert(16 * 15, QLatin1Char('x'));
    QTest::newRow("tables 16 deep") << tables;
    QTest::newRow("image 20000 square") << QStringLiteral("<img width=20000 height=20000>");
    QTest::newRow("bold red") << QStringLiteral("<b><font color=red>红</font></b> 报表.xlsx");
    // Positive control: an ordinary name, shown as it is.
    QTest::newRow("plain name") << QStringLiteral("2024 报表 & 附件.xlsx");
}

void TestFileBrowserHostileAgent::outsideTextStaysText() {
    QFETCH(QString, name);
    // The folder carries markup too, so the row's source-folder tip is checked as text as well.
    listPath_ = QStringLiteral("/home/<i>op</i>");
    entries_ = QJsonArray{entry(QStringLiteral("a plain name.txt")), entry(name)};
    QVERIFY(openBrowser());
    QTreeWidget* tree = browser_->remoteTree();
    // A first tool tip, so that what showing one costs at all is not counted.
    const QRect first = tree->visualItemRect(tree->topLevelItem(0));
    // Fails the case if even an ordinary name shows no tip.
    QVERIFY(!hover(tree->viewport(), QPoint(first.left() + 30, first.center().y())).isEmpty());
    QTreeWidgetItem* item = tree->topLevelItem(1);
    // The item keeps the raw name as data, whatever its displayed text.
    QCOMPARE(item->data(0, Qt::UserRole).toString(), name);
    // The rise is measured from here, so the warm-up tip above is not counted.
    ResidentMemory memory;
    memory.mark();
    const QRect r = tree->visualItemRect(item);
    qint64 stall = -1;
    const QString tip = hover(tree->viewport(), QPoint(r.left() + 30, r.center().y()), &stall);
    shot(QStringLiteral("remote"));
    qInfo("remote name tool tip: longest stall %lld ms, peak rose %lld kB", stall, memory.riseKb());
    // The tip must read back as the exact name: markup shown as its own characters, not rendered.
    QCOMPARE(shownTip(tip), name);
    QVERIFY2(stall < kTipStallMs, qPrintable(QString::number(stall)));
    QVERIFY2(memory.riseKb() < kTipRiseKb, qPrintable(QString::number(memory.riseKb())));

    // The download's row: its name and source folder are a hover away, as text.
    QVERIFY(download(name));
    QTreeWidget* table = browser_->transferTree();
    // Two rows: row 0 is openBrowser's report.txt upload, row 1 this download.
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 2, kWaitMs);
    QTreeWidgetItem* row = table->topLevelItem(1);
    // Column 0 must show the whole name and column 1 the source folder, both as text.
    for (const auto& [column, whole] : {std::pair{0, name}, std::pair{1, listPath_}}) {
        memory.mark();
        // The centre of the cell in row 1, where the download's row is.
        const QRect cell = table->visualRect(table->model()->index(1, column));
        const QString shown = hover(table->viewport(), cell.center(), &stall);
        qInfo("column %d tool tip: longest stall %lld ms, peak rose %lld kB", column, stall,
              memory.riseKb());
        QCOMPARE(shownTip(shown), whole);
        // The item's own tool tip must read back the same, not only the one on screen.
        QCOMPARE(shownTip(row->toolTip(column)), whole);
        QVERIFY2(stall < kTipStallMs, qPrintable(QString::number(stall)));
        QVERIFY(memory.riseKb() < kTipRiseKb);
    }
    shot(QStringLiteral("row"));
}

void TestFileBrowserHostileAgent::fileForAnEndedRequestIsRefused_data() {
    QTest::addColumn<QString>("end");
    QTest::newRow("row failed unanswered") << "row failed";
    QTest::newRow("file made since the request") << "file made";
    QTest::newRow("browser closed") << "browser closed";
    QTest::newRow("session ended") << "session ended";
    // Positive control: the file comes in time, nothing of that name is there.
    QTest::newRow("answered in time") << "";
}

void TestFileBrowserHostileAgent::fileForAnEndedRequestIsRefused() {
    QFETCH(QString, end);
    const QString notes = QDir::homePath() + QStringLiteral("/notes.txt");
    QFile::remove(notes);
    entries_ = QJsonArray{entry(QStringLiteral("notes.txt"))};
    QVERIFY(openBrowser());
    // A 1000 ms answer wait makes the unanswered row fail within the test; 60000 ms keeps every
    // other row waiting while the case ends it another way.
    browser_->downloadRows()->setAnswerWait(end == QStringLiteral("row failed") ? 1000 : 60000);
    QVERIFY(download(QStringLiteral("notes.txt")));
    // The agent sees the request but never answers it; the file comes later through agentSends.
    QVERIFY(!s_->host()->waitFor(QStringLiteral("fs_get")).isEmpty());
    QTreeWidget* table = browser_->transferTree();
    // Row 0 is openBrowser's upload, so this download is row 1.
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 2, kWaitMs);
    QTreeWidgetItem* row = table->topLevelItem(1);
    if (end == QStringLiteral("row failed")) {
        QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✗ 失败"), kWaitMs);
    } else if (end == QStringLiteral("browser closed")) {
        browser_->close();
        QTRY_VERIFY_WITH_TIMEOUT(browser_.isNull(), kWaitMs);
    } else if (end == QStringLiteral("session ended")) {
        s_->host()->send(QStringLiteral("bye"),
                         {{"to", self()}, {"call_id", callId_}, {"reason", "agent_closed"}});
        QTRY_VERIFY_WITH_TIMEOUT(!hub()->window(), kWaitMs);
        // A later session with the same agent.
        s_->host()->clear();
        // The new call gets a new call id, which the late file then carries through callId_.
        hub()->callDevice(s_->host()->id(), QStringLiteral("control"), QStringLiteral("pw"),
                          QStringLiteral("operator"), QString(), 0);
        callId_ = s_->host()->waitFor(QStringLiteral("call")).value("call_id").toString();
        QVERIFY(!callId_.isEmpty());
        s_->host()->send(QStringLiteral("call_response"),
                         {{"to", self()}, {"call_id", callId_}, {"accepted", true}});
        QTRY_VERIFY_WITH_TIMEOUT(hub()->window() && hub()->callId() == callId_, kWaitMs);
    }
    const QByteArray own = "the operator's own notes\n";
    // Written after the request ended, or while it still waits in "file made", so taking the late
    // file would overwrite it; the positive control leaves no file.
    if (!end.isEmpty())
        QVERIFY(writeFileData(notes, own));
    shot(QStringLiteral("before"));
    const QByteArray late = "late agent text\n";
    // The announcement names only the file and the current call, not the request it would answer.
    const bool taken = agentSends(QStringLiteral("notes.txt"), late);
    shot(QStringLiteral("after"));
    if (end.isEmpty()) {
        QVERIFY(taken);
        QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✓ 完成"), kWaitMs);
        // The whole late text is on disk: compared by SHA-256 with the bytes sent.
        QTRY_COMPARE_WITH_TIMEOUT(
            sha256Of(notes), QCryptographicHash::hash(late, QCryptographicHash::Sha256), kWaitMs);
        // The finished row: a scaled speed and the channel that carried the file.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9.]+ (B|KiB|MiB|GiB)/s$"))
                     .match(row->text(5))
                     .hasMatch(),
                 qPrintable(row->text(5)));
        // agentSends announces p2p false, so the row must name the relay channel.
        QCOMPARE(row->text(7), QStringLiteral("服务器中转"));
        return;
    }
    QVERIFY2(!taken, "a file for a request that had ended was taken");
    // Flushed so any message the controller answered with has reached the server before the file
    // is checked.
    QVERIFY(serverFlushed(env_.server(), *signalingOf(&s_->controller())));
    QCOMPARE(sha256Of(notes), QCryptographicHash::hash(own, QCryptographicHash::Sha256));
    if (end == QStringLiteral("file made")) {
        // The row says why.
        QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✗ 失败"), kWaitMs);
        // The tool tip of the failed row names the local file of the same name as the reason.
        QVERIFY2(row->toolTip(4).contains(QStringLiteral("本机已有同名文件")),
                 qPrintable(row->toolTip(4)));
    }
}

void TestFileBrowserHostileAgent::surprisingNamesAreSaid_data() {
    QTest::addColumn<QString>("name");
    // A name ending in "/" is made as a folder, any other non-empty name as a file holding
    // "mine\n".
    QTest::addColumn<QString>("local");  // made in the home folder first: "name/" a folder
    QTest::addColumn<QString>("said");   // in the question, or "refused: ..." in the row
    // Refused outright: a local folder of the download's name.
    QTest::newRow("a folder of that name") << "docs.bak"
                                           << "docs.bak/"
                                           << "refused: 同名的文件夹";
    QTest::newRow("a blank") << " "
                             << ""
                             << "空白";
    QTest::newRow("a blank at the end") << "a "
                                        << ""
                                        << "空白";
    QTest::newRow("a no-break space") << "\u00A0"
                                      << ""
                                      << "空白";
    // Two spellings that render alike: "e" plus a combining acute accent against the precomposed
    // é.
    QTest::newRow("decomposed twin of a file there")
        << QStringLiteral("cafe\u0301.txt") << QStringLiteral("caf\u00E9.txt") << "看起来相同";
    QTest::newRow("composed twin of a file there")
        << QStringLiteral("caf\u00E9.txt") << QStringLiteral("cafe\u0301.txt") << "看起来相同";
    // Positive control: an ordinary name goes without a word.
    QTest::newRow("plain name") << "plain.txt"
                                << ""
                                << "";
}

// A question is answered "否" and recorded, so each row can check that it was or was not asked and
// what it said.
void TestFileBrowserHostileAgent::surprisingNamesAreSaid() {
    QFETCH(QString, name);
    QFETCH(QString, local);
    QFETCH(QString, said);
    const QString home = QDir::homePath();
    // Nothing of either name left by an earlier row.
    for (const QString& made : {name, QString(local).remove(QLatin1Char('/'))}) {
        const QString path = home + QLatin1Char('/') + made;
        // Skips an empty name, for which the path would be the home folder itself, and the blank
        // names " " and no-break space, which trimmed() leaves empty.
        if (made.trimmed().isEmpty())
            continue;
        if (QFileInfo(path).isDir())
            QVERIFY(QDir(path).removeRecursively());
        else
            QFile::remove(path);
    }
    // Makes the local twin or folder that the case's name is to collide with.
    if (local.endsWith(QLatin1Char('/')))
        QVERIFY(QDir(home).mkdir(local.chopped(1)));
    else if (!local.isEmpty())
        QVERIFY(writeFileData(home + QLatin1Char('/') + local, "mine\n"));
    entries_ = QJsonArray{entry(name)};
    QVERIFY(openBrowser());
    auto question = std::make_shared<QString>();
    // Answers "否" to any question and keeps its text for the checks below.
    BrowserDriver::whenReady(
        this,
        [this, question] {
            if (!qobject_cast<QMessageBox*>(BrowserDriver::openModal()))
                return false;
            shot(QStringLiteral("asked"));
            return BrowserDriver::answerQuestion(false, question.get());
        },
        kWaitMs);
    QVERIFY(download(name));
    QTreeWidget* table = browser_->transferTree();
    // "refused: " is 9 characters, so mid(9) is the reason the row's tip must contain.
    if (said.startsWith(QStringLiteral("refused: "))) {
        // Said at once in the row, nothing asked, nothing requested.
        QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 2, kWaitMs);
        // Gives a question time to show, so "nothing asked" is not read too early.
        QTest::qWait(500);
        QVERIFY2(question->isEmpty(), qPrintable(*question));
        QCOMPARE(table->topLevelItem(1)->text(4), QStringLiteral("✗ 已拒绝"));
        QVERIFY2(table->topLevelItem(1)->toolTip(4).contains(said.mid(9)),
                 qPrintable(table->topLevelItem(1)->toolTip(4)));
        QCOMPARE(sent(QStringLiteral("fs_get")), 0);
    } else if (!said.isEmpty()) {
        // Asked first; "否" requests nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!question->isEmpty() || sent(QStringLiteral("fs_get")) > 0,
                                 kWaitMs);
        QVERIFY2(question->contains(said), qPrintable(*question));
        // The "否" closed the question before the fs_get count is taken.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
        QCOMPARE(sent(QStringLiteral("fs_get")), 0);
    } else {
        // A plain name is requested exactly once and without any question.
        QTRY_COMPARE_WITH_TIMEOUT(sent(QStringLiteral("fs_get")), 1, kWaitMs);
        QVERIFY2(question->isEmpty(), qPrintable(*question));
    }
    shot(QStringLiteral("said"));
}

VEXORA_TEST_DESKTOP_MAIN(TestFileBrowserHostileAgent)
#include "tst_FileBrowserHostileAgent.moc"
