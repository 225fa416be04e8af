// The browser of a file-only session when that session ends, on a real X
// desktop with real X input, against an agent in a process of its own through
// the test server: the agent says bye while a question or menu of the browser
// is open, or the operator connects to the agent again. The browser stays open
// and says that its session ended; its questions close unanswered, nothing it
// asks reaches the agent (neither in the ended session nor in the next one),
// and the first request dropped is logged once.
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/BrowserSuite.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = kBrowserWaitMs;
const QString kVictim = QStringLiteral("victim.txt");
const QByteArray kVictimData = "the agent's own\n";
const QStringList kRequests{"fs_delete", "fs_rename", "fs_mkdir", "fs_get", "file_xfer_start"};

QByteArray fileData(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

class TestFileBrowserSessionEnd : public BrowserSuite {
    Q_OBJECT
private slots:
    void init();
    void questionOpenAtTheEnd_data();
    void questionOpenAtTheEnd();
    void oldBrowserActsNotInTheNextSession_data();
    void oldBrowserActsNotInTheNextSession();

private:
    QString self() { return signalingOf(&s_.ctl())->deviceId(); }
    // The controller's requests of `type` that the server has, all sent before included.
    int sent(const QString& type);
    int sentRequests();
    // The remote pane of `browser` lists the agent's home folder.
    bool showRemoteHome(FileBrowserDialog* browser);
    // Right-clicks `kVictim` in `browser` and chooses `entry`, whose yes/no
    // question is answered "是".
    bool deleteFrom(FileBrowserDialog* browser);
    // The agent hangs up; true once the browser has heard of it.
    bool agentEnds(FileBrowserDialog* browser);
    // What shows that `browser`'s session ended: its title and its line.
    static bool saysEnded(FileBrowserDialog* browser);

    QString victim_;
};

void TestFileBrowserSessionEnd::init() {
    startCase();
    victim_ = s_.remoteHome() + QLatin1Char('/') + kVictim;
    QVERIFY(writeFileData(victim_, kVictimData));
    // The download question: a file of that name is in the operator's home.
    QVERIFY(writeFileData(QDir::homePath() + QLatin1Char('/') + kVictim, "the operator's own\n"));
    QVERIFY(showRemoteHome(s_.browser()));
}

int TestFileBrowserSessionEnd::sent(const QString& type) {
    if (!serverFlushed(env_.server(), *signalingOf(&s_.ctl())))
        return -1;
    return int(serverReceived(env_.server(), self(), type).size());
}

int TestFileBrowserSessionEnd::sentRequests() {
    int n = 0;
    for (const QString& type : kRequests)
        n += sent(type);
    return n;
}

bool TestFileBrowserSessionEnd::showRemoteHome(FileBrowserDialog* browser) {
    if (browser->remotePath() == s_.remoteHome())
        return true;
    const int n = s_.listings();
    return DesktopFixture::activate(browser) && BrowserDriver::clickRemote(browser, s_.remoteHome(), 1, 2) && s_.waitListing(n) &&
           QTest::qWaitFor([&] { return browser->remotePath() == s_.remoteHome(); }, kWaitMs) &&
           QTest::qWaitFor([&] { return BrowserDriver::remoteNames(browser).contains(kVictim); },
                           kWaitMs);
}

bool TestFileBrowserSessionEnd::deleteFrom(FileBrowserDialog* browser) {
    BrowserDriver::whenReady(
        this, [] { return BrowserDriver::chooseMenuEntry(QStringLiteral("🗑 删除")); },
        kWaitMs);
    auto answered = std::make_shared<bool>(false);
    BrowserDriver::whenReady(
        this,
        [answered] {
            QString text;
            return *answered = BrowserDriver::answerQuestion(true, &text);
        },
        kWaitMs);
    return DesktopFixture::activate(browser) && BrowserDriver::clickRemote(browser, kVictim, 3) &&
           QTest::qWaitFor([&] { return *answered && !QApplication::activeModalWidget(); },
                           kWaitMs);
}

bool TestFileBrowserSessionEnd::agentEnds(FileBrowserDialog* browser) {
    s_.agent().command({{"cmd", "hangup"}, {"reason", "agent_closed"}});
    return QTest::qWaitFor([&] { return !browser || browser->sessionEnded(); }, kWaitMs);
}

bool TestFileBrowserSessionEnd::saysEnded(FileBrowserDialog* browser) {
    auto* line = browser->findChild<QLabel*>(QStringLiteral("sessionEndedLine"));
    return browser->windowTitle().contains(QStringLiteral("会话已结束")) && line &&
           line->isVisible() && line->text().contains(QStringLiteral("会话已结束"));
}

void TestFileBrowserSessionEnd::questionOpenAtTheEnd_data() {
    QTest::addColumn<QString>("opener");  // a menu entry, "↓ 下载" or "menu"
    QTest::addColumn<QString>("open");    // what is open at the end
    QTest::addColumn<bool>("bye");
    QTest::newRow("delete question") << "🗑 删除"
                                     << "question" << true;
    QTest::newRow("rename question") << "✎ 重命名"
                                     << "input" << true;
    QTest::newRow("new folder question") << "📁 新建文件夹"
                                         << "input" << true;
    QTest::newRow("download's replace question") << "↓ 下载"
                                                 << "question" << true;
    QTest::newRow("remote menu") << "menu"
                                 << "menu" << true;
    // Positive controls: answered within the session, the request acts.
    QTest::newRow("delete question, no bye") << "🗑 删除"
                                             << "question" << false;
    QTest::newRow("new folder question, no bye") << "📁 新建文件夹"
                                                 << "input" << false;
    QTest::newRow("download's replace question, no bye") << "↓ 下载"
                                                         << "question" << false;
}

void TestFileBrowserSessionEnd::questionOpenAtTheEnd() {
    QFETCH(QString, opener);
    QFETCH(QString, open);
    QFETCH(bool, bye);
    QPointer<FileBrowserDialog> browser = s_.browser();
    QSignalSpy log(hubOf(&s_.ctl()), &SessionHub::logLine);
    if (opener != QStringLiteral("↓ 下载") && opener != QStringLiteral("menu"))
        BrowserDriver::whenReady(
            this, [opener] { return BrowserDriver::chooseMenuEntry(opener); }, kWaitMs);
    bool acted = false;
    BrowserDriver::whenReady(
        this,
        [&] {
            if (!BrowserDriver::openOf(open))
                return false;
            s_.shot(QStringLiteral("open"));
            if (bye) {
                s_.agent().command({{"cmd", "hangup"}, {"reason", "agent_closed"}});
            } else if (open == QStringLiteral("input")) {
                BrowserDriver::answerInput(QStringLiteral("made"));
            } else {
                QString text;
                BrowserDriver::answerQuestion(true, &text);
            }
            acted = true;
            return true;
        },
        kWaitMs);
    if (opener == QStringLiteral("↓ 下载")) {
        QVERIFY(BrowserDriver::clickRemote(browser, kVictim));
        QVERIFY(BrowserDriver::clickButton(browser->remoteTree()->parentWidget(), "↓ 下载"));
    } else {
        QVERIFY(BrowserDriver::clickRemote(browser, kVictim, 3));
    }
    QTRY_VERIFY_WITH_TIMEOUT(acted, kWaitMs);
    if (!bye) {
        if (opener == QStringLiteral("🗑 删除"))
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(victim_), kWaitMs);
        else if (opener == QStringLiteral("📁 新建文件夹"))
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(s_.remoteHome() + QStringLiteral("/made")).isDir(),
                                     kWaitMs);
        else
            QTRY_COMPARE_WITH_TIMEOUT(fileData(QDir::homePath() + QLatin1Char('/') + kVictim),
                                      kVictimData, kWaitMs);
        QVERIFY(!browser->sessionEnded());
        return;
    }
    // The browser stays and says that its session ended; what was open closed.
    QTRY_VERIFY_WITH_TIMEOUT(browser && browser->sessionEnded(), kWaitMs);
    QVERIFY(hubOf(&s_.ctl())->callId().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!BrowserDriver::openModal(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(saysEnded(browser), kWaitMs);
    s_.shot(QStringLiteral("ended"));
    QTest::qWait(500);
    QCOMPARE(sentRequests(), 0);
    QCOMPARE(fileData(victim_), kVictimData);
    QVERIFY(!QFileInfo::exists(s_.remoteHome() + QStringLiteral("/made")));

    // Asked again after the end: nothing goes, and the log says so once.
    const int listings = sent(QStringLiteral("fs_list"));
    QVERIFY(deleteFrom(browser));
    QVERIFY(BrowserDriver::clickButton(browser->remoteTree()->parentWidget(), "⟳ 刷新"));
    QTest::qWait(500);
    QCOMPARE(sentRequests(), 0);
    QCOMPARE(sent(QStringLiteral("fs_list")), listings);
    QCOMPARE(fileData(victim_), kVictimData);
    int dropped = 0;
    for (const QList<QVariant>& line : log)
        dropped += line.at(0).toString().contains(QStringLiteral("请求未发送"));
    QCOMPARE(dropped, 1);
    QVERIFY(!s_.agent().logged(QStringLiteral("远端 delete")));
}

void TestFileBrowserSessionEnd::oldBrowserActsNotInTheNextSession_data() {
    QTest::addColumn<bool>("agentBye");  // else replaced by the operator's new call
    QTest::newRow("the agent ended the first") << true;
    QTest::newRow("the new call replaced the first") << false;
}

void TestFileBrowserSessionEnd::oldBrowserActsNotInTheNextSession() {
    QFETCH(bool, agentBye);
    QPointer<FileBrowserDialog> first = s_.browser();
    SessionHub* hub = hubOf(&s_.ctl());
    const QString firstCall = hub->callId();
    if (agentBye)
        QVERIFY(agentEnds(first));
    QSignalSpy started(hub, &SessionHub::sessionStarted);
    hub->callDevice(s_.agent().id(), QStringLiteral("file"), BrowserSession::password(),
                    QStringLiteral("op"), {}, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!started.isEmpty(), kWaitMs);
    QVERIFY(hub->callId() != firstCall);
    QPointer<FileBrowserDialog> second;
    for (FileBrowserDialog* b : s_.ctl().findChildren<FileBrowserDialog*>()) {
        if (b != first)
            second = b;
    }
    QVERIFY(second);
    QVERIFY(first);
    QTRY_VERIFY_WITH_TIMEOUT(first->sessionEnded() && saysEnded(first), kWaitMs);
    QVERIFY(!second->sessionEnded());
    QVERIFY(QTest::qWaitForWindowExposed(second));

    // The first browser's delete goes nowhere while the second session runs.
    const int before = sent(QStringLiteral("fs_delete"));
    QVERIFY(deleteFrom(first));
    s_.shot(QStringLiteral("old-browser"));
    QTest::qWait(1000);
    QCOMPARE(sent(QStringLiteral("fs_delete")), before);
    QCOMPARE(fileData(victim_), kVictimData);

    // Control: the same from the second browser acts.
    QVERIFY(showRemoteHome(second));
    QVERIFY(deleteFrom(second));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(victim_), kWaitMs);
    const QList<QJsonObject> deletes =
        serverReceived(env_.server(), self(), QStringLiteral("fs_delete"));
    QCOMPARE(deletes.size(), before + 1);
    QCOMPARE(deletes.last().value("call_id").toString(), hub->callId());
}

VEXORA_TEST_DESKTOP_MAIN(TestFileBrowserSessionEnd)
#include "tst_FileBrowserSessionEnd.moc"
