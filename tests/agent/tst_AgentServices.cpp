// The enrolled agent window in this process on a private X desktop with a real
// tray (trayer), driven by X input against the test server: the self-poll and
// its settings sync, help tickets and the status banner, the session banner,
// and the log upload.
#include "agent/AgentWindow.h"
#include "agent/HelpDialog.h"
#include "core/App.h"
#include "core/Logger.h"
#include "core/RestClient.h"
#include "session/AboutDialog.h"
#include "session/BannerWidget.h"
#include "session/SessionHub.h"
#include "tests/agent/AgentDesk.h"
#include "tests/session/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestServerFixture.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Default upper bound in milliseconds for the waits below; waitOnline allows 60 s, and the tray
// process gets its own literal 30 s start timeout.
constexpr int kWaitMs = 30000;
// Device token that initTestCase registers on the server for AgentDesk::kDeviceId and that
// storeEnrolment writes to settings. Tests check that it arrives in the x-device-token header and
// that it never appears in an uploaded log.
const QString kToken = QStringLiteral("dt-services-secret-0077");
// 3 670 016 bytes, which is 3.5 × 1 048 576. This is the most log text an upload is expected to
// carry: expectedTail cuts to it, and logUploadSendsTheTail requires the body to lie within 200
// bytes below it.
constexpr qint64 kTailBytes = 3670016;

// Reads the whole log file each time. Callers take its size before an action and look at mid(size)
// afterwards, so they see only the lines that action added.
QString logText() {
    return QString::fromUtf8(AgentDesk::readFile(logFilePath()));
}

// Keeps the server's recorded requests whose method and path match exactly, in the server's order.
// openWindow clears the record, so counts cover only what a case caused after its window opened.
QList<QJsonObject> requestsTo(TestServerFixture& server, const QString& method,
                              const QString& path) {
    QList<QJsonObject> out;
    for (const QJsonValue& v : server.requests()) {
        const QJsonObject r = v.toObject();
        if (r.value("method").toString() == method && r.value("path").toString() == path)
            out.append(r);
    }
    return out;
}

// Uploads the server has received. Tests compare the count before and after an action rather than
// relying on absolute sizes.
QJsonArray agentLogs(TestServerFixture& server) {
    return server.controlGet("/test/agent/logs").value("logs").toArray();
}

// Decodes the upload's base64 body; a missing field decodes to an empty array.
QByteArray logBody(const QJsonValue& upload) {
    return QByteArray::fromBase64(upload.toObject().value("body_base64").toString().toLatin1());
}

// Registers a canned reply for method and path on the server. It returns the server's ok flag, so
// a refused registration fails the caller's QVERIFY. cleanup clears these canned replies between
// cases.
bool canReply(TestServerFixture& server, const QString& method, const QString& path, int status,
              const QJsonValue& json) {
    return server
        .controlPost("/test/reply",
                     {{"method", method}, {"path", path}, {"status", status}, {"json", json}})
        .value("ok")
        .toBool();
}

// Steps run one after the other from a timer, also inside the event loop of a
// modal dialog that the test's own action opened. Each step is retried every
// 100 ms until it returns true; a step is never entered twice at once.
class Script : public QObject {
public:
    // The timer starts at once, but steps only run when an event loop turns. That happens in the
    // test's qWaitFor or inside a modal dialog's exec, so the Script must stay alive until that
    // wait ends.
    explicit Script(QList<std::function<bool()>> steps) : steps_(std::move(steps)) {
        // A step may click something that opens a modal dialog. That dialog's exec spins the event
        // loop and fires this timer again while the step is still inside its call; busy_ keeps
        // that nested tick from re-entering any step.
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (busy_ || done())
                return;
            busy_ = true;
            // A step that returns false stays current and is called again 100 ms later. For
            // example, a step waiting for modal<HelpDialog> returns false until the dialog is
            // shown.
            if (steps_.at(next_)())
                ++next_;
            busy_ = false;
            // Once the last step has succeeded the timer stops, so later event-loop turns cost
            // nothing.
            if (done())
                timer_.stop();
        });
        timer_.start(100);
    }
    // True once every step has returned true; an empty list is done from the start.
    bool done() const { return next_ >= steps_.size(); }
    // Index of the step that runs next, equal to the number of steps already passed.
    int step() const { return next_; }

private:
    QList<std::function<bool()>> steps_;
    QTimer timer_;
    // Only ever increases, by one per successful step.
    int next_ = 0;
    bool busy_ = false;
};

// The active modal widget cast to T, but only while it is visible. It is null when no modal is up,
// when the modal is another type, or before show and after close.
template <typename T>
T* modal() {
    auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
    return w && w->isVisible() ? w : nullptr;
}

// The message box that is up, answered with OK once its text was recorded.
std::function<bool()> answerBox(QString* text, Qt::TextFormat* format) {
    // Text and format are copied out before OK is pressed, because the box is gone afterwards. The
    // pointers must outlive the Script that runs this step.
    return [text, format] {
        auto* box = modal<QMessageBox>();
        if (!box)
            return false;
        *text = box->text();
        *format = box->textFormat();
        // The screenshot is named after the running test function, so each case's box gets its own
        // file.
        DesktopFixture::screenshot(QStringLiteral("box-") + QTest::currentTestFunction());
        // If the click fails, the step stays current and records the text again on the next tick.
        return AgentDesk::click(box->button(QMessageBox::Ok));
    };
}

}  // namespace

// Each slot opens its own window through openWindow, except aboutBeforeEnrolmentSendsNothing,
// which builds one itself. After every slot, cleanup closes that window and any tray, drops the
// Agent settings, and resets the server's canned replies and ticket state, so no case sees
// another's leftovers.
class TestAgentServices : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void selfPollSyncsSettings_data();
    void selfPollSyncsSettings();
    void serverShowsTheHiddenTrayAgain();
    void wantLogUploadsOncePerPoll();
    void helpFromTheTrayFollowsTheTicket();
    void ticketPollReplies_data();
    void ticketPollReplies();
    void cancelOkAndRefused();
    void refusedHelpShowsTheServersText();
    void sessionBannerTicksAndDisconnects();
    void logUploadSendsTheTail();
    void logAfterASessionHoldsNoSecret();
    void aboutBeforeEnrolmentSendsNothing();
    void offlineUploadLogsTheError();

private:
    // With hideTray true the window is not expected to be shown, so openWindow skips the exposure
    // wait.
    AgentWindow* openWindow(bool hideTray = false);
    void closeWindow();
    bool startTray();
    void stopTray();
    // Runs `call` and waits until the REST replies it caused have been handled.
    bool settled(const std::function<void()>& call, int replies = 1);
    // Waits up to 60 s for the status label's online text, which the session tests need before the
    // controller peer calls.
    bool waitOnline();
    void storeEnrolment(bool hideTray);

    // One server for the whole run, started in initTestCase with the seeded device and its token.
    TestServerFixture server_;
    // Owned here, so closeWindow can end a session and let the server drop the connection before
    // the next case opens a window.
    std::unique_ptr<AgentWindow> window_;
    // The external tray process, started only by cases that click or show a tray icon.
    std::unique_ptr<QProcess> tray_;
    // Number of finished network replies seen so far. It is only ever increased, and settled
    // compares against a snapshot of it.
    int finished_ = 0;
};

void TestAgentServices::initTestCase() {
    // initApp runs before anything touches settings or the logger.
    initApp(0, {});
    // The logger writes to the file that logText and the upload checks read back.
    Logger::instance().open(logFilePath());
    QJsonObject seed = AgentDesk::seed();
    // Maps the device id to kToken in the server's seed, so requests carrying the stored
    // credentials are accepted.
    seed.insert("devices", QJsonObject{{AgentDesk::kDeviceId, kToken}});
    QVERIFY2(server_.start(seed), qPrintable(server_.error()));
    // Makes the app trust the server's CA for the api URL, so HTTPS requests to the test server
    // can succeed.
    server_.trustCa({{"api", server_.apiUrl()}});
}

void TestAgentServices::cleanup() {
    // The window goes first, so closeWindow can hang up an open session and wait for the server to
    // drop the device.
    closeWindow();
    stopTray();
    // Removing the Agent group leaves the next window unenrolled unless storeEnrolment writes it
    // again; aboutBeforeEnrolmentSendsNothing depends on that.
    settings().remove(QStringLiteral("Agent"));
    syncSettings();
    // Without this, a canned reply left by one case could answer the next case's request.
    server_.controlPost("/test/reply/clear");
    // No ticket of one case stays open into the next.
    server_.controlPost("/test/state",
                        {{"agent_self", QJsonObject()}, {"help_tickets", QJsonArray()}});
}

// Writes the starting values that the `before` row of selfPollSyncsSettings_data expects: name
// 前台-01, category cashier, café 一号店 and AgentDesk::kPassword. WsUrl points at the test server's
// signalling URL.
void TestAgentServices::storeEnrolment(bool hideTray) {
    QSettings& s = settings();
    s.setValue("Agent/DeviceId", AgentDesk::kDeviceId);
    s.setValue("Agent/DeviceToken", kToken);
    s.setValue("Agent/FixedPassword", AgentDesk::kPassword);
    s.setValue("Agent/CafeName", "一号店");
    s.setValue("Agent/DeviceName", "前台-01");
    s.setValue("Agent/Category", "cashier");
    s.setValue("Agent/WsUrl", server_.signalUrl().toString());
    s.setValue("Agent/HideTray", hideTray);
    // Written to disk before the window is built, so AgentWindow reads these values.
    syncSettings();
}

// An enrolled window after its start: its first two polls answered, both poll
// timers stopped so that each case decides when to ask.
AgentWindow* TestAgentServices::openWindow(bool hideTray) {
    storeEnrolment(hideTray);
    window_ = std::make_unique<AgentWindow>();
    AgentWindow* w = window_.get();
    // Queued, so the count rises on a later event-loop turn than the finished signal itself.
    // Anything connected directly to that signal has therefore run before settled sees the count.
    connect(
        w->restClient->nam, &QNetworkAccessManager::finished, this, [this] { ++finished_; },
        Qt::QueuedConnection);
    // start sends the two first polls, and both replies must finish; otherwise openWindow returns
    // null and the caller's QVERIFY fails.
    if (!settled([w] { w->start(); }, 2))
        return nullptr;
    // With both timers stopped, each case triggers pollSelf and pollTicket itself and knows
    // exactly how many replies to wait for. helpFromTheTrayFollowsTheTicket restarts the ticket
    // timer.
    w->selfPollTimer->stop();
    w->ticketPollTimer->stop();
    // A hidden-tray window is never exposed, so waiting for it would time out.
    if (!hideTray && !QTest::qWaitForWindowExposed(w, kWaitMs))
        return nullptr;
    // Cleared after start, so requestsTo counts only the case's own requests.
    server_.controlPost("/test/requests/clear");
    return w;
}

void TestAgentServices::closeWindow() {
    if (!window_)
        return;
    SessionHub* hub = window_->sessionHub;
    // An open session is hung up first, so the peer gets its bye before the window is destroyed.
    if (hub->inSession())
        hub->hangup(QStringLiteral("controlled_ended"));
    // Runs pending deleteLater calls while the window still exists, before reset destroys it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window_.reset();
    // The next case's window connects with the same device id, so the old connection must be gone
    // first; a timeout only warns.
    if (!QTest::qWaitFor([&] { return server_.wsClient(AgentDesk::kDeviceId).isEmpty(); }, kWaitMs))
        qWarning("the server still holds the closed connection");
}

bool TestAgentServices::startTray() {
    tray_ = std::make_unique<QProcess>();
    // A 160 × 32 pixel tray at the top right edge of the X desktop.
    tray_->start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                            "160", "--height", "32"});
    // Started is not enough: the wait goes on until AgentDesk::trayRunning reports the tray up, so
    // icons can embed.
    return tray_->waitForStarted(30000) &&
           QTest::qWaitFor([] { return AgentDesk::trayRunning(); }, kWaitMs);
}

void TestAgentServices::stopTray() {
    if (!tray_)
        return;
    // terminate first, kill only if it has not ended within 10 s. The second wait reaps the killed
    // process.
    tray_->terminate();
    if (!tray_->waitForFinished(10000))
        tray_->kill();
    tray_->waitForFinished(10000);
    tray_.reset();
    // Waits until the tray no longer owns its selection, so a later case starts from a desktop
    // without a tray.
    if (!QTest::qWaitFor([] { return !AgentDesk::trayRunning(); }, kWaitMs))
        qWarning("the tray still owns its selection");
}

// The snapshot is taken before `call` runs, so replies that finish during the call still count.
// Example: pollSelf with want_log set finishes the self reply and the upload, so callers pass 2.
bool TestAgentServices::settled(const std::function<void()>& call, int replies) {
    const int before = finished_;
    call();
    // False after kWaitMs; true as soon as `replies` more replies have finished since the
    // snapshot.
    return QTest::qWaitFor([&] { return finished_ >= before + replies; }, kWaitMs);
}

bool TestAgentServices::waitOnline() {
    return QTest::qWaitFor(
        [&] { return window_->statusLabel->text() == QStringLiteral("● 在线待命"); }, 60000);
}

void TestAgentServices::selfPollSyncsSettings_data() {
    // One row per shape of agent/self reply; `after` is what settings and the widgets should hold
    // afterwards.
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("reply");
    QTest::addColumn<QStringList>("after");  // name, category, café, password
    QTest::addColumn<QString>("logLine");
    // Equal to what storeEnrolment writes. A row whose `after` equals this list expects the
    // settings file not to be touched.
    const QStringList before{"前台-01", "cashier", "一号店", AgentDesk::kPassword};
    QTest::newRow("four changed") << 200
                                  << QJsonValue(QJsonObject{{"name", "前台-02"},
                                                            {"category", "server"},
                                                            {"cafe_name", "二号店"},
                                                            {"fixed_password", "New-Pw-9"}})
                                  << QStringList{"前台-02", "server", "二号店", "New-Pw-9"} << "";
    QTest::newRow("equal values") << 200
                                  << QJsonValue(
                                         QJsonObject{{"name", "前台-01"},
                                                     {"category", "cashier"},
                                                     {"cafe_name", "一号店"},
                                                     {"fixed_password", AgentDesk::kPassword},
                                                     {"hide_tray", false}})
                                  << before << "";
    QTest::newRow("category only")
        << 200 << QJsonValue(QJsonObject{{"category", "server"}})
        << QStringList{"前台-01", "server", "一号店", AgentDesk::kPassword} << "";
    // An empty password string leaves the stored password in place.
    QTest::newRow("empty password kept")
        << 200 << QJsonValue(QJsonObject{{"fixed_password", ""}}) << before << "";
    // A password that is not a string is ignored.
    QTest::newRow("numeric password ignored")
        << 200 << QJsonValue(QJsonObject{{"fixed_password", 12}}) << before << "";
    // A body that is not an object changes nothing.
    QTest::newRow("array body") << 200 << QJsonValue(QJsonArray{QJsonObject{{"name", "x"}}})
                                << before << "";
    // A 401 changes nothing and writes the failure line to the log.
    QTest::newRow("401") << 401 << QJsonValue(QJsonObject{{"name", "x"}}) << before
                         << "⚠ agent/self 失败: 登录已过期，请重新登录";
    // Markup in the name is stored as it is and later shown as plain text.
    QTest::newRow("markup name") << 200 << QJsonValue(QJsonObject{{"name", "<b>前台</b>"}})
                                 << QStringList{"<b>前台</b>", "cashier", "一号店",
                                                AgentDesk::kPassword}
                                 << "";
}

void TestAgentServices::selfPollSyncsSettings() {
    QFETCH(int, status);
    QFETCH(QJsonValue, reply);
    QFETCH(QStringList, after);
    QFETCH(QString, logLine);
    AgentWindow* w = openWindow();
    QVERIFY(w);
    const QString ini = settings().fileName();
    // Sets the file to 0644, so a write that makes it private can be seen as 0600 and an untouched
    // file keeps 0644.
    QVERIFY(QFile::setPermissions(
        ini, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QByteArray iniBefore = AgentDesk::readFile(ini);
    const QDateTime mtimeBefore = QFileInfo(ini).lastModified();
    // Decides the branch below by comparing `after` with the starting four values.
    const bool changed = after != QStringList{"前台-01", "cashier", "一号店", AgentDesk::kPassword};
    QVERIFY(canReply(server_, "GET", "/api/v1/agent/self", status, reply));
    const qsizetype logBefore = logText().size();

    // One reply: the canned agent/self answer.
    QVERIFY(settled([w] { w->pollSelf(); }));
    DesktopFixture::screenshot(QStringLiteral("self-%1").arg(QTest::currentDataTag()));
    // Exactly one self request, so the sync does not ask twice.
    QCOMPARE(requestsTo(server_, "GET", "/api/v1/agent/self").size(), 1);
    const QStringList now{settings().value("Agent/DeviceName").toString(),
                          settings().value("Agent/Category").toString(),
                          settings().value("Agent/CafeName").toString(),
                          settings().value("Agent/FixedPassword").toString()};
    QCOMPARE(now, after);
    if (changed) {
        QCOMPARE(fileMode(ini), 0600);
        // A fresh QSettings reads the file itself, proving the new values reached the disk and not
        // only memory.
        QSettings onDisk(ini, QSettings::IniFormat);
        QCOMPARE(onDisk.value("Agent/FixedPassword").toString(), after.at(3));
        QCOMPARE(onDisk.value("Agent/DeviceName").toString(), after.at(0));
    } else {
        // Untouched: not rewritten, not even made private.
        QCOMPARE(AgentDesk::readFile(ini), iniBefore);
        QCOMPARE(QFileInfo(ini).lastModified(), mtimeBefore);
        QCOMPARE(fileMode(ini), 0644);
    }
    // Only "server" maps to the first label; every other category, cashier included, shows the
    // second.
    const QString category = after.at(1) == QLatin1String("server") ? QStringLiteral("服务器")
                                                                    : QStringLiteral("办公电脑");
    QCOMPARE(w->infoLabel->text(),
             QStringLiteral("企业:%1    设备:%2(%3)").arg(after.at(2), after.at(0), category));
    // Plain text, so the markup name row shows its tags literally.
    QCOMPARE(w->infoLabel->textFormat(), Qt::PlainText);
    QCOMPARE(w->passwordEdit->text(), after.at(3));
    // No row sends hide_tray true, so the flag stays false in every case.
    QVERIFY(!w->hideTray);
    // Only lines written since the poll. When a row expects no line, they must hold no agent/self
    // failure.
    const QString added = logText().mid(logBefore);
    if (!logLine.isEmpty())
        QVERIFY(added.contains(logLine));
    else
        QVERIFY2(!added.contains(QStringLiteral("⚠ agent/self 失败")), qPrintable(added));
}

void TestAgentServices::serverShowsTheHiddenTrayAgain() {
    QVERIFY(startTray());
    // hide_tray true for this device makes the startup poll answer with a hidden tray.
    const QJsonObject hidden{{AgentDesk::kDeviceId, QJsonObject{{"hide_tray", true}}}};
    server_.controlPost("/test/state", {{"agent_self", hidden}});
    AgentWindow* w = openWindow(true);
    QVERIFY(w);
    QVERIFY(w->hideTray);
    // Emptied before the next poll, so its reply has no hide_tray key at all.
    server_.controlPost("/test/state", {{"agent_self", QJsonObject()}});
    QVERIFY(!w->isVisible());
    // The tray icon may not even exist while hidden, hence the null check.
    QVERIFY(!w->trayIcon || !w->trayIcon->isVisible());

    // A reply without "hide_tray" counts as false.
    QVERIFY(settled([w] { w->pollSelf(); }));
    QVERIFY(!w->hideTray);
    QVERIFY(w->trayIcon && w->trayIcon->isVisible());
    QCOMPARE(settings().value("Agent/HideTray").toBool(), false);
    QVERIFY(logText().contains(QStringLiteral("服务器允许显示托盘")));
    // The icon is embedded in the running tray.
    QWidget* icon = nullptr;
    // Waits for the top-level widget that Qt's X11 tray code makes for the icon to become visible.
    // Seeing it means the icon really embedded in trayer.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QWidget* t : QApplication::topLevelWidgets()) {
                if (t->inherits("QSystemTrayIconSys") && t->isVisible())
                    icon = t;
            }
            return icon != nullptr;
        },
        kWaitMs));
    DesktopFixture::screenshot("selfpoll-tray-shown");

    // Hidden again: the next poll must hide the icon, store the flag and log it.
    server_.controlPost("/test/state", {{"agent_self", hidden}});
    QVERIFY(settled([w] { w->pollSelf(); }));
    QVERIFY(w->hideTray);
    QVERIFY(!w->trayIcon->isVisible());
    QCOMPARE(settings().value("Agent/HideTray").toBool(), true);
    QVERIFY(logText().contains(QStringLiteral("服务器要求隐藏托盘")));
}

void TestAgentServices::wantLogUploadsOncePerPoll() {
    AgentWindow* w = openWindow();
    QVERIFY(w);
    // want_log stays set on the server, so every self reply asks for a log.
    server_.controlPost(
        "/test/state",
        {{"agent_self", QJsonObject{{AgentDesk::kDeviceId, QJsonObject{{"want_log", true}}}}}});
    const int before = agentLogs(server_).size();
    // Two replies per poll: the self reply and the upload it triggers.
    QVERIFY(settled([w] { w->pollSelf(); }, 2));
    QVERIFY(settled([w] { w->pollSelf(); }, 2));
    // One upload per poll, two in all.
    QCOMPARE(agentLogs(server_).size(), before + 2);
    // Counted over the whole log file: exactly two request-triggered upload lines, so neither poll
    // uploads twice.
    QCOMPARE(logText().count(QStringLiteral("📤 上传日志(服务器请求,")), 2);
    QCOMPARE(agentLogs(server_).last().toObject().value("device_id").toString(),
             QString(AgentDesk::kDeviceId));
}

// From the tray menu with the window hidden: the dialog, the request, the
// banner through the ticket's life as the server moves it on.
void TestAgentServices::helpFromTheTrayFollowsTheTicket() {
    QVERIFY(startTray());
    AgentWindow* w = openWindow();
    QVERIFY(w);
    // Restarted so the server's status changes reach the window through its own polling.
    w->ticketPollTimer->start();
    // Hidden, so help can only be asked from the tray menu.
    w->hide();
    QVERIFY(w->trayIcon && w->trayIcon->isVisible());
    QWidget* icon = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QWidget* t : QApplication::topLevelWidgets()) {
                if (t->inherits("QSystemTrayIconSys") && t->isVisible())
                    icon = t;
            }
            return icon != nullptr;
        },
        kWaitMs));

    HelpDialog* dialog = nullptr;
    bool standsAlone = false;
    // Picks fault button 2 and focuses the editor. It then pastes text with leading and trailing
    // spaces through the clipboard with a real ctrl+v, and presses OK. Each step waits for the
    // previous one's effect before acting.
    Script script(
        {[&] {
             dialog = modal<HelpDialog>();
             if (!dialog)
                 return false;
             // Recorded while the dialog is up, since it may be gone by the time the wait below
             // ends.
             standsAlone = dialog->parentWidget() == nullptr;
             DesktopFixture::screenshot("help-1-dialog");
             return AgentDesk::click(dialog->group->button(2));
         },
         [&] { return dialog->group->checkedId() == 2 && AgentDesk::click(dialog->editor); },
         [&] { return dialog->editor->hasFocus() && AgentDesk::setClipboard("  无法开机 "); },
         [&] { return AgentDesk::clipboard() == QStringLiteral("  无法开机 "); },
         [&] { return DesktopFixture::key(QStringLiteral("ctrl+v")); },
         [&] {
             if (dialog->editor->toPlainText() != QStringLiteral("  无法开机 "))
                 return false;
             DesktopFixture::screenshot("help-2-filled");
             return AgentDesk::click(dialog->buttons->button(QDialogButtonBox::Ok));
         }});
    // A right click at 8,8 inside the embedded icon window opens the tray menu.
    QVERIFY(DesktopFixture::xdotool(
        {"mousemove", "--window", QString::number(icon->winId()), "8", "8", "click", "3"}));
    QMenu* menu = w->trayIcon->contextMenu();
    QVERIFY(QTest::qWaitFor([&] { return menu->isVisible(); }, kWaitMs));
    // The second action of the menu must be the help entry.
    QAction* help = menu->actions().at(1);
    QCOMPARE(help->text(), QStringLiteral("一键求助"));
    // Global centre of that action; --sync makes xdotool wait until the pointer is there before
    // clicking.
    const QPoint at = menu->mapToGlobal(menu->actionGeometry(help).center());
    QVERIFY(DesktopFixture::xdotool(
        {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"}));
    // The Script finishing is not enough: the id arrives only once the server's reply to the POST
    // has been handled.
    QVERIFY(QTest::qWaitFor([&] { return script.done() && w->ticketId > 0; }, kWaitMs));
    QVERIFY(standsAlone);

    const QList<QJsonObject> posts = requestsTo(server_, "POST", "/api/v1/agent/help-tickets");
    QCOMPARE(posts.size(), 1);
    // The description arrives trimmed, and button 2 maps to the fault text 死机黑屏.
    QCOMPARE(QJsonDocument::fromJson(posts.first().value("body").toString().toUtf8()).object(),
             (QJsonObject{{"fault_type", "死机黑屏"}, {"description", "无法开机"}}));
    // Header names are compared in lower case, as the server records them.
    const QJsonObject headers = posts.first().value("headers").toObject();
    QCOMPARE(headers.value("x-device-id").toString(), QString(AgentDesk::kDeviceId));
    QCOMPARE(headers.value("x-device-token").toString(), kToken);
    QCOMPARE(w->ticketStatus, QStringLiteral("waiting"));
    QCOMPARE(w->ticketFault, QStringLiteral("死机黑屏"));
    QCOMPARE(w->bannerLabel->text(), QStringLiteral("求助已发出(死机黑屏)· 等待接入…"));
    QCOMPARE(w->bannerButton->text(), QStringLiteral("取消"));
    // isVisibleTo the frame, because the window itself is hidden and isVisible would be false.
    QVERIFY(w->bannerButton->isVisibleTo(w->bannerFrame));
    QVERIFY(!w->bannerFrame->isHidden());
    const qint64 id = w->ticketId;
    QVERIFY(logText().contains(QStringLiteral("🆘 已发出求助 #%1 死机黑屏").arg(id)));
    // Shown only for the screenshot of the waiting banner.
    w->showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(w, kWaitMs));
    DesktopFixture::screenshot("help-3-waiting");

    // Taken by an operator: the 15-s poll brings it.
    QVERIFY(
        server_
            .controlPost(QStringLiteral("/test/help-tickets/%1").arg(id), {{"status", "handling"}})
            .value("ok")
            .toBool());
    // Reaches the window only through its restarted ticket poll, hence the long retrying compare.
    QTRY_COMPARE_WITH_TIMEOUT(w->ticketStatus, QStringLiteral("handling"), kWaitMs);
    QCOMPARE(w->bannerLabel->text(), QStringLiteral("求助处理中(死机黑屏)· 维护人员已接入"));
    // No cancel button once the ticket is being handled.
    QVERIFY(!w->bannerButton->isVisibleTo(w->bannerFrame));
    QVERIFY(logText().contains(QStringLiteral("🆘 求助 #%1 已被接入处理").arg(id)));
    DesktopFixture::screenshot("help-4-handling");

    // Asking again while one is open: the information box only.
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    Script again({answerBox(&text, &format)});
    // Cleared so that the empty check below proves the second ask posts nothing.
    server_.controlPost("/test/requests/clear");
    // Deferred, so the box's modal loop runs inside qWaitFor where the Script can answer it.
    // Calling showHelpDialog directly would block here before the wait starts.
    QTimer::singleShot(0, w, [w] { w->showHelpDialog(); });
    QVERIFY(QTest::qWaitFor([&] { return again.done(); }, kWaitMs));
    QCOMPARE(text, QStringLiteral("已有求助在处理中,请稍候运维接入。"));
    QVERIFY(requestsTo(server_, "POST", "/api/v1/agent/help-tickets").isEmpty());

    // Closed: the banner goes.
    server_.controlPost(QStringLiteral("/test/help-tickets/%1").arg(id), {{"status", "closed"}});
    // Closed on the server: the next poll hides the banner and clears id and status.
    QTRY_VERIFY_WITH_TIMEOUT(w->bannerFrame->isHidden(), kWaitMs);
    QCOMPARE(w->ticketId, 0);
    QCOMPARE(w->ticketStatus, QString());
}

void TestAgentServices::ticketPollReplies_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("reply");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("ticketStatus");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("banner");  // empty: hidden
    QTest::addColumn<QString>("logLine");
    const QString waiting = QStringLiteral("求助已发出(死机黑屏)· 等待接入…");
    // Builds {"ticket": {id, status, fault_type}} as the current-ticket endpoint answers.
    auto ticket = [](const QJsonValue& id, const char* status, const char* fault) {
        return QJsonValue(QJsonObject{
            {"ticket", QJsonObject{{"id", id}, {"status", status}, {"fault_type", fault}}}});
    };
    // Same status: id and fault taken, the banner not redrawn.
    QTest::newRow("same status") << 200 << ticket(8, "waiting", "外设不灵") << qint64(8)
                                 << "waiting"
                                 << "外设不灵" << waiting << "";
    QTest::newRow("handling") << 200 << ticket(8, "handling", "外设不灵") << qint64(8) << "handling"
                              << "外设不灵"
                              << "求助处理中(外设不灵)· 维护人员已接入"
                              << "🆘 求助 #8 已被接入处理";
    // 1e300 does not fit an integer id, so the id reads as 0 while status and fault are still
    // taken. The log line then names #0.
    QTest::newRow("id 1e300 counts as absent")
        << 200 << ticket(1e300, "handling", "死机黑屏") << qint64(0) << "handling"
        << "死机黑屏"
        << "求助处理中(死机黑屏)· 维护人员已接入"
        << "🆘 求助 #0 已被接入处理";
    QTest::newRow("markup fault") << 200 << ticket(9, "handling", "<i>蓝屏</i>") << qint64(9)
                                  << "handling"
                                  << "<i>蓝屏</i>"
                                  << "求助处理中(<i>蓝屏</i>)· 维护人员已接入"
                                  << "";
    // A closed ticket clears id and status and hides the banner; the fault keeps 死机黑屏.
    QTest::newRow("closed") << 200 << ticket(7, "closed", "死机黑屏") << qint64(0) << ""
                            << "死机黑屏"
                            << ""
                            << "";
    // A null ticket acts like closed: id and status cleared, the earlier fault kept.
    QTest::newRow("null") << 200 << QJsonValue(QJsonObject{{"ticket", QJsonValue::Null}})
                          << qint64(0) << ""
                          << "死机黑屏"
                          << ""
                          << "";
    // A failing reply changes nothing: still 7, waiting, the same banner.
    QTest::newRow("refused") << 500 << QJsonValue(QJsonObject{{"error", "x"}}) << qint64(7)
                             << "waiting"
                             << "死机黑屏" << waiting << "";
}

void TestAgentServices::ticketPollReplies() {
    QFETCH(int, status);
    QFETCH(QJsonValue, reply);
    QFETCH(qint64, id);
    QFETCH(QString, ticketStatus);
    QFETCH(QString, fault);
    QFETCH(QString, banner);
    QFETCH(QString, logLine);
    AgentWindow* w = openWindow();
    QVERIFY(w);
    // A waiting ticket is set by hand, so every row starts from the same state.
    w->ticketId = 7;
    w->ticketStatus = QStringLiteral("waiting");
    w->ticketFault = QStringLiteral("死机黑屏");
    // Draws the waiting banner now, so rows that expect it unchanged can compare its text.
    w->updateBanner();
    QVERIFY(canReply(server_, "GET", "/api/v1/agent/help-tickets/current", status, reply));
    QVERIFY(settled([w] { w->pollTicket(); }));
    DesktopFixture::screenshot(QStringLiteral("ticket-%1").arg(QTest::currentDataTag()));
    QCOMPARE(w->ticketId, id);
    QCOMPARE(w->ticketStatus, ticketStatus);
    QCOMPARE(w->ticketFault, fault);
    // An empty banner column means the frame must be hidden.
    QCOMPARE(w->bannerFrame->isHidden(), banner.isEmpty());
    if (!banner.isEmpty())
        QCOMPARE(w->bannerLabel->text(), banner);
    // Plain text in every row, so the markup fault stays literal.
    QCOMPARE(w->bannerLabel->textFormat(), Qt::PlainText);
    if (!logLine.isEmpty())
        QVERIFY(logText().contains(logLine));
}

void TestAgentServices::cancelOkAndRefused() {
    AgentWindow* w = openWindow();
    QVERIFY(w);
    bool created = false;
    // Creates a ticket through the REST client directly, without the dialog, then polls so the
    // window learns its id and status. It is false if the POST failed or either reply timed out.
    const auto create = [&] {
        created = false;
        const bool posted = settled([&] {
            w->restClient->postJson("/api/v1/agent/help-tickets",
                                    {{"fault_type", "其他"}, {"description", ""}}, w,
                                    [&](const RestReply& r) { created = r.ok; });
        });
        return posted && created && settled([w] { w->pollTicket(); });
    };
    QVERIFY(create());
    QCOMPARE(w->ticketStatus, QStringLiteral("waiting"));
    const qint64 first = w->ticketId;
    QVERIFY(first > 0);
    // Cancel while waiting: the banner hides, the id clears, and exactly one cancel request names
    // the ticket.
    QVERIFY(AgentDesk::click(w->bannerButton));
    QTRY_VERIFY_WITH_TIMEOUT(w->bannerFrame->isHidden(), kWaitMs);
    QCOMPARE(w->ticketId, 0);
    QVERIFY(logText().contains(QStringLiteral("已取消求助 #%1").arg(first)));
    QCOMPARE(requestsTo(server_, "POST",
                        QStringLiteral("/api/v1/agent/help-tickets/%1/cancel").arg(first))
                 .size(),
             1);

    // Taken on the server before the agent heard of it: the cancel is refused.
    QVERIFY(create());
    const qint64 second = w->ticketId;
    // The server marks the ticket handling without the window polling, so the window still
    // believes it is waiting.
    server_.controlPost(QStringLiteral("/test/help-tickets/%1").arg(second),
                        {{"status", "handling"}});
    QVERIFY(settled([w] { QVERIFY(AgentDesk::click(w->bannerButton)); }));
    DesktopFixture::screenshot("cancel-refused");
    // The server's refusal is logged, and the window keeps the ticket, its status and its cancel
    // button.
    QVERIFY(logText().contains(QStringLiteral("⚠ 取消求助失败: 求助已被接入,无法取消")));
    QCOMPARE(w->ticketId, second);
    QCOMPARE(w->ticketStatus, QStringLiteral("waiting"));
    QVERIFY(!w->bannerFrame->isHidden());
    QVERIFY(w->bannerButton->isVisible());
    QCOMPARE(w->bannerButton->text(), QStringLiteral("取消"));
}

void TestAgentServices::refusedHelpShowsTheServersText() {
    AgentWindow* w = openWindow();
    QVERIFY(w);
    // A 503 whose error text holds markup.
    QVERIFY(canReply(server_, "POST", "/api/v1/agent/help-tickets", 503,
                     QJsonObject{{"error", "<b>维护中</b>"}}));
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // OK is pressed without choosing a fault, so the default fault is posted with an empty
    // description. The next step answers the box that reports the failure.
    Script script({[&] {
                       auto* dialog = modal<HelpDialog>();
                       return dialog &&
                              AgentDesk::click(dialog->buttons->button(QDialogButtonBox::Ok));
                   },
                   answerBox(&text, &format)});
    QPushButton* help = nullptr;
    // The help button is found by its label among the window's buttons.
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("🆘  一键求助"))
            help = b;
    }
    QVERIFY(help);
    QVERIFY(AgentDesk::click(help));
    QVERIFY(QTest::qWaitFor([&] { return script.done(); }, kWaitMs));
    // The server's error text appears with its tags, and the box shows it as plain text.
    QCOMPARE(text, QStringLiteral("求助发送失败:<b>维护中</b>"));
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(w->ticketId, 0);
    QCOMPARE(w->ticketStatus, QString());
    QVERIFY(w->bannerFrame->isHidden());
    // value(0) gives an empty object when no POST was recorded, so the compare then fails instead
    // of crashing.
    const QJsonObject body =
        QJsonDocument::fromJson(requestsTo(server_, "POST", "/api/v1/agent/help-tickets")
                                    .value(0)
                                    .value("body")
                                    .toString()
                                    .toUtf8())
            .object();
    QCOMPARE(body, (QJsonObject{{"fault_type", "无法上网"}, {"description", ""}}));
}

void TestAgentServices::sessionBannerTicksAndDisconnects() {
    AgentWindow* w = openWindow();
    QVERIFY(w);
    QVERIFY(waitOnline());
    // A ticket held while the session runs.
    w->ticketId = 31;
    w->ticketStatus = QStringLiteral("waiting");
    w->ticketFault = QStringLiteral("软件异常");
    const QString self = QString::fromLatin1(AgentDesk::kDeviceId);
    SignalPeer ctl(QStringLiteral("C00000021"));
    QVERIFY(ctl.connectTo(server_));
    // Call with the right password and a controller name holding markup.
    ctl.send("call", AgentDesk::call(self, AgentDesk::kPassword, "1700000000201",
                                     QStringLiteral("<b>运维</b>")));
    QCOMPARE(ctl.waitFor("call_response").value("accepted").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);

    // Banner text with the name literal and an elapsed time within the first ten seconds, 00:00 to
    // 00:09.
    const QRegularExpression shown(QStringLiteral("^正在被 <b>运维</b> 远程控制中    00:0\\d$"));
    QVERIFY2(shown.match(w->bannerLabel->text()).hasMatch(), qPrintable(w->bannerLabel->text()));
    QCOMPARE(w->bannerLabel->textFormat(), Qt::PlainText);
    QCOMPARE(w->bannerButton->text(), QStringLiteral("断开"));
    const QString first = w->bannerLabel->text();
    // The text changing proves the timer ticks.
    QTRY_VERIFY_WITH_TIMEOUT(w->bannerLabel->text() != first, kWaitMs);
    QVERIFY(shown.match(w->bannerLabel->text()).hasMatch());
    DesktopFixture::screenshot("session-1-banner");

    // Only the poll at the session's end can ask for the ticket now.
    w->ticketPollTimer->stop();
    server_.controlPost("/test/requests/clear");
    QVERIFY(AgentDesk::click(w->bannerButton));
    const QJsonObject bye = ctl.waitFor("bye");
    // Pressing disconnect sends bye with reason controlled_ended for this call id.
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controlled_ended"));
    QCOMPARE(bye.value("call_id").toString(), QStringLiteral("1700000000201"));
    QTRY_VERIFY_WITH_TIMEOUT(!w->controlled, kWaitMs);
    // After the session ends, the ticket is polled once more.
    QTRY_VERIFY_WITH_TIMEOUT(
        !requestsTo(server_, "GET", "/api/v1/agent/help-tickets/current").isEmpty(), kWaitMs);
    DesktopFixture::screenshot("session-2-ended");
}

namespace {

// What the upload should carry: the log as it stood before the upload line,
// its last bytes from a line start.
QByteArray expectedTail(const QByteArray& log, const QByteArray& uploadLine) {
    // Last occurrence, since the log may hold earlier upload lines.
    const qsizetype at = log.lastIndexOf(uploadLine);
    // Everything before the line that holds the upload marker. If no newline precedes it,
    // lastIndexOf gives -1 and the cut is empty.
    QByteArray before = log.left(log.lastIndexOf('\n', at) + 1);
    if (before.size() <= kTailBytes)
        return before;
    // Keeps the last kTailBytes, then drops the partial first line. Example: if the first newline
    // is at offset 40, the result is 3670016 − 41 bytes. With no newline at all, mid(0) keeps
    // everything.
    before = before.right(kTailBytes);
    return before.mid(before.indexOf('\n') + 1);
}

}  // namespace

void TestAgentServices::logUploadSendsTheTail() {
    AgentWindow* w = openWindow();
    QVERIFY(w);
    {
        // 5 MiB of lines of varied length, some not ASCII, appended as the logger does.
        QFile log(logFilePath());
        QVERIFY(log.open(QIODevice::Append));
        QByteArray chunk;
        // log.size() includes the bytes already in the file, so the loop stops once file plus
        // pending chunk reach 5 MiB.
        for (int i = 0; log.size() + chunk.size() < 5 * 1024 * 1024; ++i) {
            chunk += "[2026-01-01 00:00:00.000] 行 " + QByteArray::number(i) + ' ' +
                     QByteArray(i % 97, 'x') + '\n';
            // Writes in chunks of about 64 KiB, so memory stays small.
            if (chunk.size() > 65536) {
                QVERIFY(log.write(chunk) == chunk.size());
                chunk.clear();
            }
        }
        QVERIFY(log.write(chunk) == chunk.size());
    }
    const int before = agentLogs(server_).size();
    bool started = false;
    QString status;
    QVERIFY(settled([&] {
        started = w->uploadLogToServer();
        // Read synchronously after the upload starts, before its reply, so it holds the
        // in-progress message.
        status = w->statusBar()->currentMessage();
    }));
    QVERIFY(started);
    QCOMPARE(status, QStringLiteral("正在上传日志…"));
    QCOMPARE(agentLogs(server_).size(), before + 1);
    const QJsonObject upload = agentLogs(server_).last().toObject();
    QCOMPARE(upload.value("content_type").toString(), QStringLiteral("text/plain; charset=utf-8"));
    const QByteArray body = logBody(upload);
    const QByteArray log = AgentDesk::readFile(logFilePath());
    // The body must equal the log as it stood before the manual upload line, cut to its tail.
    const QByteArray expected = expectedTail(log, QByteArray("📤 上传日志(手动,"));
    QVERIFY(expected.size() <= kTailBytes && expected.size() > kTailBytes - 200);
    QCOMPARE(body.size(), expected.size());
    QVERIFY(body == expected);
    // The upload line reports the exact byte count that was sent.
    QVERIFY(log.contains(QStringLiteral("📤 上传日志(手动,%1 字节)").arg(body.size()).toUtf8()));
    QVERIFY(log.contains("✓ 日志已上传"));
}

void TestAgentServices::logAfterASessionHoldsNoSecret() {
    AgentWindow* w = openWindow();
    QVERIFY(w);
    QVERIFY(waitOnline());
    const QString self = QString::fromLatin1(AgentDesk::kDeviceId);
    SignalPeer ctl(QStringLiteral("C00000022"));
    QVERIFY(ctl.connectTo(server_));
    // A wrong password is refused first, so its secret reaches the agent and could reach the log.
    ctl.send("call", AgentDesk::call(self, "wrong-secret-55", "1700000000211"));
    QCOMPARE(ctl.waitFor("call_response").value("reason").toString(),
             QStringLiteral("wrong_password"));
    ctl.send("call", AgentDesk::call(self, AgentDesk::kPassword, "1700000000212"));
    // Filtered by call id, so the earlier refusal's response is not taken for this answer.
    const QJsonObject answer = ctl.waitFor("call_response", [](const QJsonObject& m) {
        return m.value("call_id").toString() == QLatin1String("1700000000212");
    });
    QCOMPARE(answer.value("accepted").toBool(), true);
    // The relay token handed out for the session also must not appear in the uploaded log.
    const QString relayToken = answer.value("relay").toObject().value("token").toString();
    QVERIFY(!relayToken.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);
    ctl.send("bye", {{"to", self}, {"call_id", "1700000000212"}, {"reason", "controller_closed"}});
    QTRY_VERIFY_WITH_TIMEOUT(!w->controlled, kWaitMs);

    const int before = agentLogs(server_).size();
    QVERIFY(settled([w] { QVERIFY(w->uploadLogToServer()); }));
    QCOMPARE(agentLogs(server_).size(), before + 1);
    const QByteArray body = logBody(agentLogs(server_).last());
    // The call id is in the body, so the session's lines were uploaded.
    QVERIFY(body.contains("1700000000212"));
    // The correct password, the device token, the wrong password and the relay token must all be
    // absent from the uploaded bytes.
    for (const QString& secret :
         {QString(AgentDesk::kPassword), kToken, QStringLiteral("wrong-secret-55"), relayToken})
        QVERIFY2(!body.contains(secret.toUtf8()), qPrintable(secret));
}

void TestAgentServices::aboutBeforeEnrolmentSendsNothing() {
    // No storeEnrolment here: cleanup removed the Agent group, so this window starts unenrolled.
    window_ = std::make_unique<AgentWindow>();
    AgentWindow* w = window_.get();
    w->start();
    QVERIFY(QTest::qWaitForWindowExposed(w, kWaitMs));
    const int before = agentLogs(server_).size();
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // Presses the upload button in the About dialog, answers the box that follows, then closes the
    // About dialog if it is still open. The last step returns true either way, so the Script
    // always finishes.
    Script script({[&] {
                       auto* about = modal<AboutDialog>();
                       if (!about)
                           return false;
                       DesktopFixture::screenshot("about-1-dialog");
                       QPushButton* upload = nullptr;
                       for (QPushButton* b : about->findChildren<QPushButton*>()) {
                           if (b->text() == QStringLiteral("上传日志"))
                               upload = b;
                       }
                       return upload && AgentDesk::click(upload);
                   },
                   answerBox(&text, &format),
                   [&] {
                       auto* about = modal<AboutDialog>();
                       if (!about)
                           return true;
                       about->reject();
                       return true;
                   }});
    QPushButton* aboutButton = nullptr;
    for (QPushButton* b : w->statusBar()->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("关于"))
            aboutButton = b;
    }
    QVERIFY(aboutButton);
    // The About button is found by its label in the status bar.
    QVERIFY(AgentDesk::click(aboutButton));
    QVERIFY(QTest::qWaitFor([&] { return script.done(); }, kWaitMs));
    QCOMPARE(text, QStringLiteral("还没加入企业,无法上传日志"));
    // Gives a late upload time to show up before the count is compared.
    QTest::qWait(500);
    QCOMPARE(agentLogs(server_).size(), before);
    // No manual upload line was written.
    QVERIFY(!logText().contains(QStringLiteral("📤 上传日志(手动,0")));
}

void TestAgentServices::offlineUploadLogsTheError() {
    AgentWindow* w = openWindow();
    QVERIFY(w);
    // Points the client at loopback port 1, so the upload fails with a network error instead of
    // reaching the server.
    w->restClient->baseUrl = QStringLiteral("https://127.0.0.1:1");
    // The failed reply still finishes, so settled returns once it is handled.
    QVERIFY(settled([w] { w->uploadLog(QStringLiteral("手动")); }));
    const QString log = logText();
    const qsizetype at = log.lastIndexOf(QStringLiteral("⚠ 日志上传失败: 网络错误："));
    QVERIFY2(at >= 0, qPrintable(log.right(400)));
    // More than 20 characters follow the marker on its line, so the logged error carries its
    // detail.
    QVERIFY(log.indexOf(QLatin1Char('\n'), at) > at + 20);
}

// Entry point that runs this class on the private X desktop.
VEXORA_TEST_DESKTOP_MAIN(TestAgentServices)
#include "tst_AgentServices.moc"
