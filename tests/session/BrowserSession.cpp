/*
 * Builds a file-mode session between an agent child process and an in-process controller window,
 * then drives the browser dialog that the call opens. start must run before the other methods: it
 * seeds ids, waits for both sides to come online, counts fs_list_resp messages into listings_ and
 * waits for the first listing. Most steps then snapshot listings_ before acting and wait for it to
 * rise. stop tears down in reverse order, and the free helpers hash files and write size-dependent
 * patterns for transfer checks.
 */
#include "tests/session/BrowserSession.h"

#include "core/Signaling.h"
#include "session/FileBrowserDialog.h"
#include "session/SessionHub.h"
#include "tests/session/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include <memory>

namespace vexora::test {
namespace {

const QString kPassword = QStringLiteral("Pw-7");

}  // namespace

// An unreadable file gives an empty array, which never equals a real digest.
QByteArray sha256Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

// Byte i of each 64 KiB block is (i*131 + size) & 0xff; e.g. size 1000 makes byte 0 equal 232 and
// byte 1 equal 1131 & 0xff = 107, and the block repeats.
bool writePatternFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(65536, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131 + size) & 0xff);
    // The last write is cut to the bytes left, so the file is exactly size bytes long; a size of 0
    // or less writes nothing.
    for (qint64 left = size; left > 0; left -= block.size()) {
        if (f.write(block.constData(), qMin<qint64>(left, block.size())) < 0)
            return false;
    }
    return true;
}

QString BrowserSession::start() {
    agent_ = std::make_unique<SessionPeerProcess>();
    // The agent id is seeded as a device before the process starts with it.
    const QString id = env_.nextId('B');
    ProgramWindows::seedDevice(env_.server(), id);
    agent_->start(id, {"--role", "agent", "--url", env_.server().signalUrl().toString(), "--api",
                       env_.server().apiUrl(), "--password", kPassword});
    if (!agent_->waitOnline(env_.server(), kBrowserWaitMs))
        return QStringLiteral("agent not online");
    ctl_ = env_.controller(env_.nextId('A'));
    if (!ctl_)
        return QStringLiteral("controller not online");
    // Reset before connecting, so listings_ counts only this session's responses; each
    // fs_list_resp that the controller's signalling receives adds one, other types add zero.
    listings_ = 0;
    connect(signalingOf(ctl_), &Signaling::messageReceived, this,
            [this](const QString& type) { listings_ += type == QLatin1String("fs_list_resp"); });
    // The spy exists before callDevice, so a sessionStarted emitted during the call is not missed.
    QSignalSpy started(hubOf(ctl_), &SessionHub::sessionStarted);
    hubOf(ctl_)->callDevice(agent_->id(), "file", kPassword, "op", {}, 0);
    if (!QTest::qWaitFor([&] { return !started.isEmpty(); }, kBrowserWaitMs))
        return QStringLiteral("no session");
    // The browser is looked up as a child of the controller window; the QPointer turns null once
    // the dialog is destroyed, which browserGone reports.
    browser_ = ctl_->findChild<FileBrowserDialog*>();
    // Each step runs only if the previous one passed; waitListing(0) waits for the first listing.
    if (!browser_ || !QTest::qWaitForWindowExposed(browser()) ||
        !DesktopFixture::activate(browser()) || !waitListing(0))
        return QStringLiteral("no browser with a listing");
    return {};
}

void BrowserSession::stop() {
    shot(QStringLiteral("end"));
    // Answers still waiting for a menu or question of a failed case go with it.
    qDeleteAll(findChildren<QTimer*>());
    // The hub hangs up before the window is released, and posted deferred deletes are flushed last
    // so released objects are gone before the next case.
    if (ctl_)
        HubTestEnv::finish(hubOf(ctl_));
    ctl_.reset();
    if (agent_)
        agent_->terminate();
    agent_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The zero-padded counter keeps the files in order, e.g. the third shot in testUpload named end
// becomes browser-03-testUpload-end.
void BrowserSession::shot(const QString& what) {
    DesktopFixture::screenshot(QStringLiteral("browser-%1-%2-%3")
                                   .arg(++shots_, 2, 10, QLatin1Char('0'))
                                   .arg(QString::fromLatin1(QTest::currentTestFunction()), what));
}

// True once listings_ exceeds count; callers pass the value read before their action, so any later
// response satisfies it.
bool BrowserSession::waitListing(int count) {
    return QTest::qWaitFor([&] { return listings_ > count; }, kBrowserWaitMs);
}

QStringList BrowserSession::sentListPaths() {
    QStringList out;
    for (const QJsonObject& m :
         serverReceived(env_.server(), signalingOf(ctl_)->deviceId(), QStringLiteral("fs_list")))
        out << m.value("path").toString();
    return out;
}

bool BrowserSession::openRemoteFolder(const QString& sub) {
    // Away from home, a double-click on the home row, whose text is the full home path, first
    // returns there.
    if (browser()->remotePath() != remoteHome()) {
        const int n = listings_;
        if (!BrowserDriver::clickRemote(browser(), remoteHome(), 1, 2) || !waitListing(n))
            return false;
    }
    // The snapshot is taken after reaching home, so the wait is for the listing of sub.
    const int n = listings_;
    return BrowserDriver::clickRemote(browser(), sub, 1, 2) && waitListing(n) &&
           browser()->remotePath() == remoteHome() + "/" + sub;
}

bool BrowserSession::showLocal(const QString& folder) {
    // Success means the edit's text becomes exactly folder, so a trailing slash or other spelling
    // of the path would not match.
    return BrowserDriver::typeInto(browser()->localPathEdit(), folder) &&
           QTest::qWaitFor([&] { return browser()->localPathEdit()->text() == folder; },
                           kBrowserWaitMs);
}

QString BrowserSession::upload(const QString& local) {
    const QString folder = QFileInfo(local).absolutePath();
    // The folder is typed only when the field shows another path.
    if (browser()->localPathEdit()->text() != folder && !showLocal(folder))
        return "local folder not shown";
    if (!BrowserDriver::clickLocal(browser(), local))
        return "no row";
    // The row count before sending is the index at which the new transfer row is expected.
    const int rows = browser()->transferTree()->topLevelItemCount();
    // The send button is looked up among the children of the local view's parent, by its exact
    // label.
    if (!BrowserDriver::clickButton(browser()->localView()->parentWidget(), "↑ 发送"))
        return "no button";
    QTreeWidgetItem* row = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            // Waits for the row at index rows and for one of the two final statuses in column 4;
            // on timeout whatever status the row holds is returned as is.
            if (browser()->transferTree()->topLevelItemCount() <= rows)
                return false;
            row = browser()->transferTree()->topLevelItem(rows);
            return row->text(4) == "✓ 完成" || row->text(4) == "✗ 失败";
        },
        kBrowserWaitMs);
    // row stays null only when no transfer row was added.
    return row ? row->text(4) : QString("no row added");
}

QStringList BrowserSession::menuOf(const QString& name) {
    // Shared so the poller, which can outlive this call when the click fails, still writes to
    // valid storage.
    auto entries = std::make_shared<QStringList>();
    // The poller is armed before the right-click because the menu runs its own loop; it reads the
    // entries and closes the menu from the timer.
    BrowserDriver::whenReady(this, [entries] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return false;
        for (QAction* a : menu->actions()) {
            // Separators are skipped; the menu is closed without triggering any entry.
            if (!a->isSeparator())
                *entries << a->text();
        }
        menu->close();
        return true;
    });
    if (!BrowserDriver::clickRemote(browser(), name, 3) ||
        !QTest::qWaitFor([&] { return !entries->isEmpty(); }, kBrowserWaitMs))
        return {};
    QTest::qWait(100);  // the menu's loop returns before the next click
    return *entries;
}

}  // namespace vexora::test
