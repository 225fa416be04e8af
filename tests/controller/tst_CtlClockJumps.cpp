// The controller window while its wall clock is set forward or back during the
// run, as NTP stepping a clock that ran wrong or an operator setting the date
// does. libfaketime is preloaded into this process (see CMakeLists.txt) with
// its monotonic clocks left alone; the test server and the agent process are
// started without it and keep the true time. On a real X desktop with a file
// session to an agent process:
// - idle logout counts the time that really passed: a day ahead logs nobody
//   out and an upload running across the jump lands whole; an hour back does
//   not hold the logout off;
// - a logout that cuts an upload says which;
// - an approval request reaching an approver whose clock is a day off either
//   way is shown and closes when the server's deadline passes;
// - the agent's banner counts the session's real time.
#include "agent/AgentWindow.h"
#include "controller/ApprovalDialog.h"
#include "controller/CtlWindow.h"
#include "core/App.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/session/fixtures/ProgramWindows.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = kBrowserWaitMs;
constexpr qint64 kDayMs = 24LL * 3600 * 1000;
// Idle logout set to its shortest, one minute, checked every 30 s.
constexpr qint64 kIdleMs = 60000;
// A logout later than a minute and two checks after the last input is late.
constexpr int kIdleLateMs = 150000;
// A request that the server lets wait this long.
constexpr int kAuthzLifeS = 10;

// The wall clock of this process, moved by rewriting the file that libfaketime
// reads (FAKETIME_TIMESTAMP_FILE); the monotonic clock is the reference.
class WallClock {
public:
    static QString file() { return qEnvironmentVariable("FAKETIME_TIMESTAMP_FILE"); }
    // Wall minus monotonic, in ms.
    static qint64 skew() {
        QElapsedTimer t;
        t.start();
        return QDateTime::currentMSecsSinceEpoch() - t.msecsSinceReference();
    }
    // The wall clock set `offsetMs` away from the true time ("+1d", "-1h", "+0"
    // as libfaketime writes them); true once this process sees it.
    static bool shift(const QString& fakeTime, qint64 offsetMs) {
        QSaveFile f(file());
        if (!f.open(QIODevice::WriteOnly) || f.write(fakeTime.toLatin1() + '\n') < 0 || !f.commit())
            return false;
        return QTest::qWaitFor([&] { return std::abs(skew() - base_ - offsetMs) < 5000; }, 10000);
    }
    static void noteBase() { base_ = skew(); }

    // What LD_PRELOAD held when this process started.
    static inline QByteArray preloaded;

private:
    static inline qint64 base_ = 0;
};

}  // namespace

class TestCtlClockJumps : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void idleLogoutGoesByRealTime_data();
    void idleLogoutGoesByRealTime();
    void logoutSaysWhichTransferItCut_data();
    void logoutSaysWhichTransferItCut();
    void approvalFollowsTheServersDeadline_data();
    void approvalFollowsTheServersDeadline();
    void agentBannerCountsRealTime_data();
    void agentBannerCountsRealTime();

private:
    bool needsFileSession() const {
        return QTest::currentTestFunction() != QByteArrayLiteral("agentBannerCountsRealTime");
    }
    CtlWindow* ctl() { return &s_.ctl(); }
    QString loginText() { return CtlTestEnv::label(ctl(), "loginMsgLabel")->text(); }
    // A 64 MiB upload started into the agent's folder "in" through the relay (the
    // direct path refused), and seen moving; its row.
    QTreeWidgetItem* startUpload(const QString& name);
    QString localFile(const QString& name) const { return QDir::homePath() + "/up/" + name; }

    HubTestEnv env_;
    BrowserSession s_{env_};
};

void TestCtlClockJumps::initTestCase() {
    // Only this process runs on the moved clock: what it starts keeps the true time.
    QVERIFY2(!WallClock::file().isEmpty() && WallClock::preloaded.contains("faketime"),
             "libfaketime is not preloaded");
    WallClock::noteBase();
    QVERIFY2(WallClock::shift(QStringLiteral("+1d"), kDayMs),
             "the preloaded libfaketime does not move the wall clock");
    QVERIFY(WallClock::shift(QStringLiteral("+0"), 0));
    // Waits with a deadline keep working under the preload: Qt's network threads
    // are waited for that way when their owners go, and one given up on is
    // left behind (a leak at exit whenever the machine is slow to end it).
    std::unique_ptr<QThread> busy(QThread::create([] { QThread::msleep(300); }));
    busy->start();
    const bool waited = busy->wait(QDeadlineTimer(30000));
    busy->wait();
    QVERIFY2(waited, "a wait with a deadline returned before the thread ended");
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestCtlClockJumps::init() {
    QVERIFY(WallClock::shift(QStringLiteral("+0"), 0));
    settings().remove(QStringLiteral("Ctl"));
    syncSettings();
    if (!needsFileSession())
        return;
    const QString problem = s_.start();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestCtlClockJumps::cleanup() {
    qDeleteAll(findChildren<QTimer*>());
    if (needsFileSession())
        s_.stop();
    QVERIFY(WallClock::shift(QStringLiteral("+0"), 0));
}

QTreeWidgetItem* TestCtlClockJumps::startUpload(const QString& name) {
    env_.server().controlPost("/test/ws/drop-signal", {{"kinds", QJsonArray{"ice-file"}}});
    const QString src = localFile(name);
    if (!QDir().mkpath(s_.remoteHome() + "/in") || !s_.openRemoteFolder("in") ||
        !QDir().mkpath(QFileInfo(src).path()) || !writePatternFile(src, 64 * 1048576) ||
        !s_.showLocal(QFileInfo(src).path()) || !BrowserDriver::clickLocal(s_.browser(), src) ||
        !BrowserDriver::clickButton(s_.browser()->localView()->parentWidget(), "↑ 发送"))
        return nullptr;
    QTreeWidget* table = s_.browser()->transferTree();
    if (!QTest::qWaitFor([&] { return table->topLevelItemCount() > 0; }, kWaitMs))
        return nullptr;
    QTreeWidgetItem* row = table->topLevelItem(table->topLevelItemCount() - 1);
    // Moving: some bytes are through and not all.
    (void)QTest::qWaitFor([&] { return row->text(4).endsWith('%') && row->text(4) != "0%"; },
                          2 * kWaitMs);
    return row;
}

void TestCtlClockJumps::idleLogoutGoesByRealTime_data() {
    QTest::addColumn<QString>("fakeTime");
    QTest::addColumn<qint64>("offsetMs");
    QTest::addColumn<bool>("loggedOutOnTime");
    QTest::newRow("day_ahead") << "+1d" << kDayMs << false;
    QTest::newRow("hour_back") << "-1h" << -3600000LL << true;
    // Control: the logout comes when nothing moves the clock.
    QTest::newRow("no_jump") << "+0" << 0LL << true;
}

void TestCtlClockJumps::idleLogoutGoesByRealTime() {
    QFETCH(QString, fakeTime);
    QFETCH(qint64, offsetMs);
    QFETCH(bool, loggedOutOnTime);
    settings().setValue(QStringLiteral("Ctl/NbIdleLogoutMin"), 1);
    auto* hub = ctl()->findChild<SessionHub*>();
    QVERIFY(hub->inSession());

    if (!loggedOutOnTime) {
        // A day ahead while an upload runs: the logout check finds a minute
        // not passed, and the upload lands whole.
        QTreeWidgetItem* row = startUpload(QStringLiteral("across.bin"));
        QVERIFY(row);
        QVERIFY2(row->text(4) != QStringLiteral("✓ 完成"), "the upload ended before the jump");
        QVERIFY(WallClock::shift(fakeTime, offsetMs));
        ctl()->checkIdleLogout();
        QVERIFY(ctl()->loggedIn());
        QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✓ 完成"), 3 * kWaitMs);
        s_.shot("landed");
        QCOMPARE(sha256Of(s_.remoteHome() + "/in/across.bin"), sha256Of(localFile("across.bin")));
        // The row's time is the time that passed, not the day the clock went.
        const double shownS = row->text(6).chopped(2).toDouble();
        qInfo("upload row: %s, %s", qPrintable(row->text(6)), qPrintable(row->text(5)));
        QVERIFY2(shownS > 0 && shownS < 3600, qPrintable(row->text(6)));
        ctl()->checkIdleLogout();
        QVERIFY(ctl()->loggedIn());
        QVERIFY(hub->inSession());
        QCOMPARE(CtlTestEnv::pageIndex(ctl()), 1);
        return;
    }

    // No input from here on; the jump comes at once.
    QElapsedTimer idle;
    idle.start();
    QVERIFY(WallClock::shift(fakeTime, offsetMs));
    QVERIFY(QTest::qWaitFor([&] { return !ctl()->loggedIn(); }, kIdleLateMs));
    const qint64 tookMs = idle.elapsed();
    qInfo("idle logout after %lld ms of no input (setting: %lld ms)", tookMs, kIdleMs);
    s_.shot("idle-logout");
    QVERIFY2(ctl()->loggedIn() == false && tookMs >= kIdleMs - 5000,
             qPrintable(QString::number(tookMs)));
    QCOMPARE(CtlTestEnv::pageIndex(ctl()), 0);
    QVERIFY(!hub->inSession());
    // It says so, and what it ended.
    QVERIFY2(loginText().startsWith(QStringLiteral("长时间无操作,已自动退出登录")),
             qPrintable(loginText()));
    QVERIFY2(loginText().contains(QStringLiteral("与 %1 的远程会话").arg(s_.agent().id())),
             qPrintable(loginText()));
}

void TestCtlClockJumps::logoutSaysWhichTransferItCut_data() {
    QTest::addColumn<bool>("idle");
    QTest::addColumn<bool>("uploading");
    QTest::newRow("button, upload running") << false << true;
    QTest::newRow("idle, upload running") << true << true;
    // Control: the same logout after the upload ended names no transfer.
    QTest::newRow("button, upload done") << false << false;
}

void TestCtlClockJumps::logoutSaysWhichTransferItCut() {
    QFETCH(bool, idle);
    QFETCH(bool, uploading);
    qint64 now = 0;
    ctl()->setClock([&now] { return now; });
    settings().setValue(QStringLiteral("Ctl/NbIdleLogoutMin"), 15);
    QTreeWidgetItem* row = startUpload(QStringLiteral("cut <i>me.bin"));
    QVERIFY(row);
    if (!uploading)
        QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✓ 完成"), 3 * kWaitMs);
    else
        QVERIFY2(row->text(4) != QStringLiteral("✓ 完成"), "the upload ended before the logout");
    if (idle) {
        now += 16 * 60000;
        ctl()->checkIdleLogout();
    } else {
        ctl()->logout(false);
    }
    QVERIFY(!ctl()->loggedIn());
    s_.shot("logged-out");
    const QString text = loginText();
    qInfo("login page: %s", qPrintable(text));
    QCOMPARE(text.startsWith(QStringLiteral("长时间无操作,已自动退出登录")), idle);
    QVERIFY2(text.contains(QStringLiteral("与 %1 的远程会话").arg(s_.agent().id())),
             qPrintable(text));
    QCOMPARE(text.contains(QStringLiteral("上传「cut <i>me.bin」")), uploading);
    QCOMPARE(text.contains(QStringLiteral("传输")), uploading);
    QCOMPARE(CtlTestEnv::label(ctl(), "loginMsgLabel")->textFormat(), Qt::PlainText);
}

void TestCtlClockJumps::approvalFollowsTheServersDeadline_data() {
    QTest::addColumn<QString>("fakeTime");
    QTest::addColumn<qint64>("offsetMs");
    QTest::newRow("day_ahead") << "+1d" << kDayMs;
    QTest::newRow("day_behind") << "-1d" << -kDayMs;
    // Control: the clock right.
    QTest::newRow("right") << "+0" << 0LL;
}

void TestCtlClockJumps::approvalFollowsTheServersDeadline() {
    QFETCH(QString, fakeTime);
    QFETCH(qint64, offsetMs);
    // A device that only this operator may let others reach, and an operator
    // who calls it without a grant.
    const QString approver = signalingOf(&s_.ctl())->deviceId();
    const QString guarded = env_.nextId('G');
    QVERIFY(ProgramWindows::seedDevice(env_.server(), guarded));
    auto device = env_.peer(guarded);
    auto caller = env_.peer(env_.nextId('C'));
    QVERIFY(device && caller);
    env_.server().controlPost(
        "/test/state",
        {{"device_info", QJsonObject{{guarded, QJsonObject{{"approver", approver},
                                                           {"device_name", "前台 3"},
                                                           {"expires_in", kAuthzLifeS}}}}}});
    QVERIFY(WallClock::shift(fakeTime, offsetMs));

    QElapsedTimer sinceAsked;
    sinceAsked.start();
    caller->send(QStringLiteral("call"), {{"to", guarded}, {"mode", "control"}, {"call_id", "c1"}});
    QPointer<ApprovalDialog> dialog;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = ctl()->findChild<ApprovalDialog*>()) && dialog->isVisible(),
                             kWaitMs);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const qint64 shownAtMs = sinceAsked.elapsed();
    s_.shot("approval-shown");
    QString countdown;
    for (QLabel* l : dialog->findChildren<QLabel*>()) {
        if (l->text().contains(QStringLiteral("秒内未处理将自动超时")))
            countdown = l->text();
    }
    qInfo("shown after %lld ms: %s", shownAtMs, qPrintable(countdown));
    const int left = countdown.section(QLatin1Char(' '), 0, 0).toInt();
    QVERIFY2(left >= 1 && left <= kAuthzLifeS, qPrintable(countdown));

    // Closed once the server's deadline has passed, not before.
    QVERIFY(QTest::qWaitFor([&] { return !dialog || !dialog->isVisible(); },
                            kAuthzLifeS * 1000 + kWaitMs));
    const qint64 closedAtMs = sinceAsked.elapsed();
    qInfo("closed after %lld ms (the request lives %d s)", closedAtMs, kAuthzLifeS);
    QVERIFY2(closedAtMs >= (kAuthzLifeS - 2) * 1000, qPrintable(QString::number(closedAtMs)));
}

void TestCtlClockJumps::agentBannerCountsRealTime_data() {
    QTest::addColumn<QString>("fakeTime");
    QTest::addColumn<qint64>("offsetMs");
    QTest::newRow("day_ahead") << "+1d" << kDayMs;
    QTest::newRow("hour_back") << "-1h" << -3600000LL;
    // Control: the clock right.
    QTest::newRow("right") << "+0" << 0LL;
}

// The agent's banner "controlled for mm:ss" while its clock is set: the time
// that really passed since the session began.
void TestCtlClockJumps::agentBannerCountsRealTime() {
    QFETCH(QString, fakeTime);
    QFETCH(qint64, offsetMs);
    const QString id = env_.nextId('D');
    ProgramWindow<AgentWindow> agent = env_.agent(id);
    QVERIFY(agent);
    hubOf(agent)->setAccessPolicy(true, QStringLiteral("Pw-5"));
    auto caller = env_.peer(env_.nextId('O'));
    QVERIFY(caller);
    QElapsedTimer since;
    since.start();
    caller->send("call", {{"to", id},
                          {"mode", "file"},
                          {"password", "Pw-5"},
                          {"from_name", "值班"},
                          {"call_id", "b1"}});
    QTRY_VERIFY_WITH_TIMEOUT(hubOf(agent)->inSession(), kWaitMs);
    QVERIFY(WallClock::shift(fakeTime, offsetMs));
    // The banner is redrawn once a second: a second behind at most.
    QTest::qWait(3500);
    const QString text = agent->bannerLabel->text();
    const qint64 passedS = since.elapsed() / 1000;
    qInfo("banner \"%s\" after %lld s", qPrintable(text), passedS);
    const QString mmss = text.section(QLatin1Char(' '), -1);
    const int shownS = mmss.section(':', 0, 0).toInt() * 60 + mmss.section(':', 1, 1).toInt();
    QVERIFY2(text.startsWith(QStringLiteral("正在被 ")), qPrintable(text));
    QVERIFY2(shownS >= 2 && shownS <= passedS + 1, qPrintable(text));
    HubTestEnv::finish(hubOf(agent));
}

int main(int argc, char** argv) {
    // Only this process runs on the moved clock: the X server, the window
    // manager, the test server and the agent that it starts keep the true time.
    WallClock::preloaded = qgetenv("LD_PRELOAD");
    qunsetenv("LD_PRELOAD");
    vexora::test::TestEnv env;
    vexora::test::DesktopFixture desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error()));
        return 1;
    }
    QApplication app(argc, argv);
    TestCtlClockJumps tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_CtlClockJumps.moc"
