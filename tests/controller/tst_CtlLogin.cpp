// The controller window's password login on a real X desktop (openbox, typing
// and clicks through xdotool) against the test server: wrong and right
// password, the signalling indicator, the remembered password across a
// restart, logout by the button and by idle time, and server texts that look
// like markup.
#include "controller/CtlWindow.h"
#include "core/App.h"
#include "core/Signaling.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound for every QTRY wait in this file. It is generous because each step goes through a
// real X server and the test server, not through direct calls.
constexpr int kWaitMs = 20000;

// The settings file the controller writes into the data folder; the restart test reads its raw
// bytes and its permission bits.
QString ctlIni() {
    return dataDir() + QStringLiteral("/ctl.ini");
}

// Reads the bearer tokens the server has issued from its test-only state endpoint; the logout test
// compares the count before and after to see that exactly one was revoked.
QJsonArray bearerTokens(TestServerFixture& server) {
    return server.controlGet(QStringLiteral("/test/state"))
        .value(QLatin1String("bearer_tokens"))
        .toArray();
}

}  // namespace

// Each slot gets a fresh window from init(). The "Ctl" settings group is emptied first, so no
// remembered user or password carries over between tests. The environment, the test server and the
// desktop are started once and shared by all slots.
class TestCtlLogin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        // The environment is started once for all slots; the error text is passed to QVERIFY2 so a
        // failed start says why.
        QVERIFY2(env_.start(&error), qPrintable(error));
    }
    void init() {
        // The window reads the remembered user, password and checkbox when it is opened (the
        // restart test sees them filled right after openWindow), so the group is cleared and
        // synced before the window exists.
        settings().remove(QStringLiteral("Ctl"));
        syncSettings();
        w_ = env_.openWindow();
        QVERIFY(w_);
    }
    void cleanup() {
        // Removes any timers parented to the test object, so none left pending from this test can
        // fire into the next test's window.
        qDeleteAll(findChildren<QTimer*>());
        w_.reset();
        // Drops any canned reply set through /test/reply; serverTextsShowLiterally forces a 403 on
        // login that must not reach later tests.
        env_.server().controlPost(QStringLiteral("/test/reply/clear"));
    }
    void wrongPasswordShowsTheServersText();
    void rightPasswordOpensTheMainPage();
    void typingAfterLoginGoesToQuickConnect();
    void statusIsOfflineUntilTheHello();
    void rememberedPasswordReturnsAfterRestart();
    void rememberedLoginOnAFullDiskIsSaid();
    void uncheckedRememberForgetsThePassword();
    void idleLogoutForgetsThePassword();
    void logoutButtonRevokesTheTokenAndKeepsTheLogin();
    void serverTextsShowLiterally();
    void accountWithoutControllerIdentityStaysLoggedOut();
    void enterTwiceSendsOneLogin();

private:
    // Clicks 8 pixels from the box's left edge at half its height, so the click lands on the check
    // indicator rather than the caption; returns whether the driver managed the click.
    bool clickRemember() {
        auto* box = w_->findChild<QCheckBox*>(QStringLiteral("rememberBox"));
        return BrowserDriver::click(box, QPoint(8, box->height() / 2));
    }

    CtlTestEnv env_;
    std::unique_ptr<CtlWindow> w_;
};

void TestCtlLogin::wrongPasswordShowsTheServersText() {
    // Before any login the status bar shows the logged-out indicator.
    QCOMPARE(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 未登录"));
    QVERIFY(CtlTestEnv::typeLogin(w_.get(), "op1", "wrong"));
    QLabel* msg = CtlTestEnv::label(w_.get(), "loginMsgLabel");
    // The reply is asynchronous, so the test waits until the label holds the server's error text
    // unchanged.
    QTRY_COMPARE_WITH_TIMEOUT(msg->text(), QStringLiteral("用户名或密码错误"), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("login-wrong-password"));
    // Page 0 is the login page; a failed login must not switch to the main page.
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 0);
    QVERIFY(env_.logText().contains(QStringLiteral("✗ 登录失败: 用户名或密码错误")));
    QVERIFY(!w_->loggedIn());
    // The button is usable again and nothing was remembered.
    QVERIFY(CtlTestEnv::button(w_.get(), "passwordLoginButton")->isEnabled());
    QVERIFY(!settings().contains(QStringLiteral("Ctl/SavedUser")));
}

void TestCtlLogin::rightPasswordOpensTheMainPage() {
    QVERIFY(env_.loginAndConnect(w_.get()));
    DesktopFixture::screenshot(QStringLiteral("login-main-page"));
    // The account label joins the display name and the ctrl_id that the login reply handed out.
    QCOMPARE(CtlTestEnv::label(w_.get(), "accountLabel")->text(),
             QStringLiteral("当前账号:张工(管理员)    本机识别码:C00000001"));
    // Right after login the indicator can still read offline until the signalling hello is
    // accepted, so the test waits for the online text.
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令在线"),
                              kWaitMs);
    QVERIFY(env_.logText().contains(QStringLiteral("✓ 登录成功 张工(管理员) ctrl_id=C00000001")));
    // The hello carries the identity the login handed out.
    const QJsonObject hello = env_.server()
                                  .wsClient(QLatin1String(CtlTestEnv::kCtrlId))
                                  .value(QLatin1String("hello"))
                                  .toObject();
    // The token in the hello must equal the controller token from the login reply.
    QCOMPARE(hello.value(QLatin1String("token")).toString(), QStringLiteral("ctrl-token-1"));

    // A dropped connection shows offline until the client is back.
    env_.server().controlPost(QStringLiteral("/test/ws/drop"),
                              {{"device_id", CtlTestEnv::kCtrlId}, {"mode", "abort"}});
    // After the server aborts the socket, the window shows the reconnecting text and returns to
    // online by itself, with nothing done by the test.
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusText(w_.get()),
                              QStringLiteral("● 信令离线,重连中…"), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("login-signalling-offline"));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令在线"),
                              kWaitMs);
}

// The password field that had the focus is hidden by the main page: the keys
// the operator types next reach the quick-connect box, not a button.
void TestCtlLogin::typingAfterLoginGoesToQuickConnect() {
    QVERIFY(CtlTestEnv::typeLogin(w_.get(), "op1", CtlTestEnv::kPassword));
    // Page 1 is the main page; typeLogin only types, so the switch is awaited.
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 1, kWaitMs);
    QLineEdit* quick = CtlTestEnv::edit(w_.get(), "quickConnectEdit");
    // Focus moves after the page switch has been handled, so the test waits until some widget has
    // it before it compares.
    QTRY_VERIFY(QApplication::focusWidget() != nullptr);
    DesktopFixture::screenshot(QStringLiteral("login-focus"));
    // On failure, the message names the class, object name and text of the widget that holds focus
    // instead.
    QVERIFY2(
        QApplication::focusWidget() == quick,
        qPrintable(QApplication::focusWidget()->metaObject()->className() + QStringLiteral(" ") +
                   QApplication::focusWidget()->objectName() + QStringLiteral(" ") +
                   QApplication::focusWidget()->property("text").toString()));
    // Real keystrokes through xdotool go to whatever X window has keyboard focus, so this checks
    // the desktop focus and not only Qt's focusWidget.
    QVERIFY(DesktopFixture::xdotool({QStringLiteral("type"), QStringLiteral("123456789")}));
    QTRY_COMPARE_WITH_TIMEOUT(quick->text(), QStringLiteral("123456789"), kWaitMs);
}

void TestCtlLogin::statusIsOfflineUntilTheHello() {
    // Signalling at a port where nothing listens: the hello never goes through.
    env_.server().trustCa(
        {{"api", env_.server().apiUrl()}, {"signal", QStringLiteral("wss://127.0.0.1:1/ws")}});
    QVERIFY(CtlTestEnv::typeLogin(w_.get(), "op1", CtlTestEnv::kPassword));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 1, kWaitMs);
    // The indicator reads offline as soon as the main page shows.
    QCOMPARE(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令离线,重连中…"));
    QTest::qWait(1500);  // a reconnect attempt or two
    // It still reads offline after the failed retries.
    QCOMPARE(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令离线,重连中…"));
    // Puts the real signalling URL back for the tests that follow.
    env_.server().trustCa(
        {{"api", env_.server().apiUrl()}, {"signal", env_.server().signalUrl().toString()}});
}

void TestCtlLogin::rememberedPasswordReturnsAfterRestart() {
    // The box is ticked before login, so a successful login saves the password.
    QVERIFY(clickRemember());
    QVERIFY(env_.loginAndConnect(w_.get()));
    // Destroying the window stands in for closing the program; the settings file is read only
    // after this.
    w_.reset();

    QFile ini(ctlIni());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray stored = ini.readAll();
    // A SavedPass key is present, while the plain string "pw 1" appears nowhere in the file's
    // bytes.
    QVERIFY(stored.contains("SavedPass="));
    QVERIFY(!stored.contains("pw 1"));
    // The 0x0077 mask selects the group and other bits of QFileDevice::Permissions; an empty
    // result means no one but the owner may read or write the file.
    QCOMPARE(QFile::permissions(ctlIni()) & 0x0077, QFileDevice::Permissions());

    w_ = env_.openWindow();
    QVERIFY(w_);
    DesktopFixture::screenshot(QStringLiteral("login-restored"));
    QCOMPARE(CtlTestEnv::edit(w_.get(), "userEdit")->text(), QStringLiteral("op1"));
    QCOMPARE(CtlTestEnv::edit(w_.get(), "passwordEdit")->text(),
             QString::fromUtf8(CtlTestEnv::kPassword));
    QVERIFY(w_->findChild<QCheckBox*>(QStringLiteral("rememberBox"))->isChecked());
    // The restored login works as typed.
    QVERIFY(DesktopFixture::key("Return"));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 1, kWaitMs);
}

// The same login with the data folder on a full disk (a tmpfs in a mount
// namespace of this thread's own): the login works, and the window says that
// it is not remembered, and why.
void TestCtlLogin::rememberedLoginOnAFullDiskIsSaid() {
    // unshare(CLONE_NEWNS) and mount both need root, so without it the test is skipped, not
    // failed.
    if (::geteuid() != 0)
        QSKIP("a full tmpfs in a private mount namespace needs root");
    // Being static, this runs once per process. unshare gives the thread its own mount namespace,
    // and remounting "/" recursively private stops the tmpfs below from showing up outside it.
    static const bool privateMounts =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QVERIFY(privateMounts);
    const QByteArray where = QFile::encodeName(dataDir());
    // A 64 KiB tmpfs is mounted over the data folder and hides the folder's own files until it is
    // unmounted.
    QVERIFY(mount("tmpfs", where.constData(), "tmpfs", 0, "size=64k") == 0);
    {
        QFile fill(dataDir() + QStringLiteral("/fill"));
        // Unbuffered, so each write reaches the tmpfs at once and a full disk shows as a short
        // write count.
        QVERIFY(fill.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        // Writes 4096-byte blocks until one is short, which leaves the tmpfs with no free space;
        // the scope closes the file before the login.
        while (fill.write(block) == block.size()) {
        }
    }
    QVERIFY(clickRemember());
    QVERIFY(env_.loginAndConnect(w_.get()));
    DesktopFixture::screenshot(QStringLiteral("login-not-remembered"));
    const QString shown = w_->statusBar()->currentMessage();
    // Only the prefix is compared, since the status-bar message may carry more detail after the
    // stated reason.
    QVERIFY2(shown.startsWith(QStringLiteral("⚠ 登录信息无法记住：磁盘已满")), qPrintable(shown));
    // MNT_DETACH detaches the tmpfs even while something still holds a file on it, bringing back
    // the data folder's own contents.
    QVERIFY(umount2(where.constData(), MNT_DETACH) == 0);
}

void TestCtlLogin::uncheckedRememberForgetsThePassword() {
    // A password is seeded while the remember box is unticked; the login must remove it and keep
    // only the user name.
    settings().setValue(QStringLiteral("Ctl/SavedPass"), QStringLiteral("b2xk"));
    QVERIFY(env_.loginAndConnect(w_.get()));
    QVERIFY(!settings().contains(QStringLiteral("Ctl/SavedPass")));
    QCOMPARE(settings().value(QStringLiteral("Ctl/SavedUser")).toString(), QStringLiteral("op1"));
    w_.reset();
    w_ = env_.openWindow();
    QVERIFY(w_);
    QCOMPARE(CtlTestEnv::edit(w_.get(), "userEdit")->text(), QStringLiteral("op1"));
    QVERIFY(CtlTestEnv::edit(w_.get(), "passwordEdit")->text().isEmpty());
    // The user name is filled but the password is not, so focus goes to the password field once
    // the window has been shown.
    QTRY_VERIFY(CtlTestEnv::edit(w_.get(), "passwordEdit")->hasFocus());
}

void TestCtlLogin::idleLogoutForgetsThePassword() {
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The lambda reads `now` by reference, so each later assignment moves the window's clock
    // without any real waiting.
    w_->setClock([&now] { return now; });
    QVERIFY(clickRemember());
    QVERIFY(env_.loginAndConnect(w_.get()));
    QVERIFY(settings().contains(QStringLiteral("Ctl/SavedPass")));
    // The limit is set after login and still takes effect below, since the window reads it when it
    // checks for idleness.
    settings().setValue(QStringLiteral("Ctl/NbIdleLogoutMin"), 15);

    // A real pointer move counts as activity and holds the logout off.
    const qint64 base = now + 10 * 60000;
    // Trace: activity is recorded at base, which is 10 minutes after login. At base+14 min, 14 is
    // below the 15-minute limit, so the operator stays logged in. At base+15 min the limit is
    // reached, so the window logs out. Without the move, base+14 would be 24 idle minutes and the
    // window would already log out.
    now = base;
    // The pointer is first placed inside the window, then moved 5 pixels, so at least one real
    // motion event reaches it; the wait lets that event be handled while the clock reads base.
    QVERIFY(DesktopFixture::xdotool(
        {"mousemove", "--window", QString::number(w_->winId()), "40", "40"}));
    QVERIFY(DesktopFixture::xdotool({"mousemove_relative", "5", "5"}));
    QTest::qWait(300);
    now = base + 14 * 60000;
    w_->checkIdleLogout();
    QVERIFY(w_->loggedIn());

    now = base + 15 * 60000;
    w_->checkIdleLogout();
    QVERIFY(!w_->loggedIn());
    DesktopFixture::screenshot(QStringLiteral("login-idle-logout"));
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 0);
    QCOMPARE(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text(),
             QStringLiteral("长时间无操作,已自动退出登录"));
    QVERIFY(CtlTestEnv::edit(w_.get(), "passwordEdit")->text().isEmpty());
    // Unlike the logout button, an idle logout also clears the password, the checkbox and
    // RememberPw.
    QVERIFY(!w_->findChild<QCheckBox*>(QStringLiteral("rememberBox"))->isChecked());
    QVERIFY(!settings().contains(QStringLiteral("Ctl/SavedPass")));
    QCOMPARE(settings().value(QStringLiteral("Ctl/RememberPw")).toBool(), false);
    QVERIFY(env_.logText().contains(QStringLiteral("⏰ 15 分钟无操作,自动退出登录")));
    QVERIFY(env_.logText().contains(QStringLiteral("已自动退出登录")));
    QCOMPARE(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 未登录"));
    // Once logged out, the server sees the controller's signalling connection go away.
    QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(CtlTestEnv::kCtrlId).isEmpty(), kWaitMs);
}

void TestCtlLogin::logoutButtonRevokesTheTokenAndKeepsTheLogin() {
    QVERIFY(clickRemember());
    QVERIFY(env_.loginAndConnect(w_.get()));
    // The token count while logged in is the baseline for the revocation check.
    const int tokensLoggedIn = int(bearerTokens(env_.server()).size());
    QString question;
    // The confirmation opens while the click is being handled, so the answer (yes, with its text
    // captured) is registered before the click.
    BrowserDriver::whenReady(this, [&] { return BrowserDriver::answerQuestion(true, &question); });
    QVERIFY(BrowserDriver::clickButton(w_.get(), QStringLiteral("退出登录")));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 0, kWaitMs);
    QCOMPARE(question, QStringLiteral("退出登录?"));
    // Exactly one token fewer means the logout revoked the session's token on the server.
    QTRY_COMPARE_WITH_TIMEOUT(int(bearerTokens(env_.server()).size()), tokensLoggedIn - 1, kWaitMs);
    // The button logout keeps the remembered password and the filled field, and it leaves no
    // message on the login page.
    QVERIFY(settings().contains(QStringLiteral("Ctl/SavedPass")));
    QCOMPARE(CtlTestEnv::edit(w_.get(), "passwordEdit")->text(),
             QString::fromUtf8(CtlTestEnv::kPassword));
    QVERIFY(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text().isEmpty());
    QVERIFY(env_.logText().contains(QStringLiteral("已退出登录")));
    QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(CtlTestEnv::kCtrlId).isEmpty(), kWaitMs);

    // A second logout sends nothing.
    const int logouts = env_.requestCount(QStringLiteral("/api/v1/auth/logout"));
    // Already logged out: another logout must send no request, and the short wait gives a stray
    // request time to arrive.
    w_->logout(false);
    QTest::qWait(500);
    QCOMPARE(env_.requestCount(QStringLiteral("/api/v1/auth/logout")), logouts);
}

void TestCtlLogin::serverTextsShowLiterally() {
    const QString markup = QStringLiteral("<b>锁定</b><img src=x>");
    // A canned 403 makes the server answer the next login with markup as its error text.
    env_.server().controlPost(QStringLiteral("/test/reply"),
                              {{"method", "POST"},
                               {"path", "/api/v1/auth/login"},
                               {"status", 403},
                               {"json", QJsonObject{{"error", markup}}}});
    QVERIFY(CtlTestEnv::typeLogin(w_.get(), "op1", "x"));
    QLabel* msg = CtlTestEnv::label(w_.get(), "loginMsgLabel");
    QTRY_COMPARE_WITH_TIMEOUT(msg->text(), markup, kWaitMs);
    // With PlainText, the tags show as literal characters and the image is never loaded.
    QCOMPARE(msg->textFormat(), Qt::PlainText);
    DesktopFixture::screenshot(QStringLiteral("login-markup-error"));

    // An account of the server's own: its token stays valid after the login, so no request
    // made right after it logs the operator out again.
    env_.server().controlPost(QStringLiteral("/test/reply/clear"));
    // The new account is appended to the server's list rather than replacing it, so the accounts
    // the other tests use remain.
    QJsonArray accounts =
        env_.server().controlGet(QStringLiteral("/test/state")).value("accounts").toArray();
    accounts.append(QJsonObject{{"username", "markup"},
                                {"password", "x"},
                                {"name", markup},
                                {"ctrl_id", "C00000009"},
                                {"ctrl_token", "x"}});
    env_.server().controlPost(QStringLiteral("/test/state"), {{"accounts", accounts}});
    QVERIFY(CtlTestEnv::typeLogin(w_.get(), "markup", "x"));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 1, kWaitMs);
    QLabel* account = CtlTestEnv::label(w_.get(), "accountLabel");
    QCOMPARE(account->text(), QStringLiteral("当前账号:%1    本机识别码:C00000009").arg(markup));
    // The display name goes into the account label literally, in the same plain-text format.
    QCOMPARE(account->textFormat(), Qt::PlainText);
    DesktopFixture::screenshot(QStringLiteral("login-markup-account"));
}

void TestCtlLogin::accountWithoutControllerIdentityStaysLoggedOut() {
    // This account logs in, but its reply gives the controller no identity, and the window turns
    // that into a login error.
    QVERIFY(CtlTestEnv::typeLogin(w_.get(), "viewer", "pw"));
    QLabel* msg = CtlTestEnv::label(w_.get(), "loginMsgLabel");
    QTRY_COMPARE_WITH_TIMEOUT(msg->text(), QStringLiteral("登录失败:该账号没有控制端身份"),
                              kWaitMs);
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 0);
    // The log line is the fixed failure prefix followed by the label's full text, so the prefix
    // appears twice here.
    QVERIFY(env_.logText().contains(QStringLiteral("✗ 登录失败: 登录失败:该账号没有控制端身份")));
}

void TestCtlLogin::enterTwiceSendsOneLogin() {
    // The request log is emptied, so the count below starts from zero.
    env_.server().controlPost(QStringLiteral("/test/requests/clear"));
    // Delaying the login reply by 1.5 s keeps the first login in flight while the second Return
    // arrives.
    env_.server().controlPost(QStringLiteral("/test/delay"),
                              {{"path", "/api/v1/auth/login"}, {"ms", 1500}});
    QVERIFY(CtlTestEnv::typeLogin(w_.get(), "op1", CtlTestEnv::kPassword));
    QVERIFY(DesktopFixture::key("Return"));
    // The button is disabled while the login is pending, which is what keeps the second Return
    // from sending again.
    QTRY_VERIFY(!CtlTestEnv::button(w_.get(), "passwordLoginButton")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 1, kWaitMs);
    // The delay is reset to 0 so later tests get prompt replies.
    env_.server().controlPost(QStringLiteral("/test/delay"),
                              {{"path", "/api/v1/auth/login"}, {"ms", 0}});
    // Only one login request reached the server, and the button is enabled again afterwards.
    QCOMPARE(env_.requestCount(QStringLiteral("/api/v1/auth/login")), 1);
    QVERIFY(CtlTestEnv::button(w_.get(), "passwordLoginButton")->isEnabled());
}

// Supplies main() for this test object on the desktop the fixtures set up.
VEXORA_TEST_DESKTOP_MAIN(TestCtlLogin)
#include "tst_CtlLogin.moc"
