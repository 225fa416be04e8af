// The controller window's SMS-code and QR-code logins on a real X desktop
// against the test server: phone checks, the resend countdown, the SMS login,
// and the QR code's "done" and "expired" states with the 90-poll limit.
#include "controller/CtlWindow.h"
#include "core/App.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/core/QrScanner.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
// Request paths counted on the test server; the log is cleared before each test.
const QString kSmsSend = QStringLiteral("/api/v1/auth/sms/send");
const QString kPoll = QStringLiteral("/api/v1/auth/wechat/poll");

}  // namespace

class TestCtlSmsQr : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
    }
    void init() {
        settings().remove(QStringLiteral("Ctl"));
        syncSettings();
        // Clears the server's request log so requestCount only sees this test's requests.
        env_.server().controlPost(QStringLiteral("/test/requests/clear"));
        w_ = env_.openWindow();
        QVERIFY(w_);
    }
    void cleanup() {
        qDeleteAll(findChildren<QTimer*>());
        w_.reset();
        // Resets the server's next qid so a qid set by one test does not reach the next.
        env_.server().controlPost(QStringLiteral("/test/state"), {{"qr_next", ""}});
    }
    void phoneIsChecked_data();
    void phoneIsChecked();
    void countdownAfterAnAcceptedRequest();
    void refusedRequestLeavesTheButtonUsable();
    void smsLoginOpensTheMainPage();
    void qrDoneLogsIn();
    void qrExpiredStopsPolling();
    void qrPollsAtMostNinetyTimes();

private:
    // Clicks the centre of the tab's rectangle, then waits for the tab to become current; the
    // tests use index 1 for SMS and 2 for QR.
    bool openTab(int index) {
        QTabBar* bar = w_->findChild<QTabWidget*>(QStringLiteral("loginTabs"))->tabBar();
        return BrowserDriver::click(bar, bar->tabRect(index).center()) &&
               QTest::qWaitFor([&] { return bar->currentIndex() == index; }, kWaitMs);
    }
    bool typePhone(const QString& phone) {
        QLineEdit* e = CtlTestEnv::edit(w_.get(), "phoneEdit");
        // ctrl+a and BackSpace empty the field first; the final wait needs the exact text, so the
        // outer blanks of a row are kept as typed.
        return openTab(1) && BrowserDriver::click(e, e->rect().center()) &&
               DesktopFixture::key("ctrl+a") && DesktopFixture::key("BackSpace") &&
               (phone.isEmpty() || typeOrSet(e, phone)) &&
               QTest::qWaitFor([&] { return e->text() == phone; }, kWaitMs);
    }
    // xdotool types ASCII; other characters go in as a paste would put them.
    static bool typeOrSet(QLineEdit* e, const QString& text) {
        for (QChar c : text) {
            // Any character above 0x7e, for example a full-width digit, makes the whole text go in
            // through setText.
            if (c.unicode() > 0x7e) {
                e->setText(text);
                return true;
            }
        }
        return DesktopFixture::type(text);
    }
    // What a phone's camera would read off the label as the window draws it.
    static QString scanned(QLabel* label) {
        // The label is grabbed as drawn and turned into 8-bit grey for the scanner.
        const QImage img = label->grab().toImage().convertToFormat(QImage::Format_Grayscale8);
        std::vector<uint8_t> pixels;
        for (int y = 0; y < img.height(); ++y)
            pixels.insert(pixels.end(), img.constScanLine(y), img.constScanLine(y) + img.width());
        QrScanner scanner;
        const auto bytes = scanner.decodeGrey(pixels, img.width(), img.height());
        if (!bytes)
            return QStringLiteral("<unreadable>");
        return QString::fromUtf8(reinterpret_cast<const char*>(bytes->data()),
                                 static_cast<int>(bytes->size()));
    }
    QString qrHint() { return CtlTestEnv::label(w_.get(), "qrHintLabel")->text(); }
    bool qrShown() {
        return QTest::qWaitFor(
            [&] { return !CtlTestEnv::label(w_.get(), "qrLabel")->pixmap().isNull(); }, kWaitMs);
    }

    CtlTestEnv env_;
    std::unique_ptr<CtlWindow> w_;
};

void TestCtlSmsQr::phoneIsChecked_data() {
    QTest::addColumn<QString>("phone");
    QTest::addColumn<bool>("accepted");
    // Accepted means 11 ASCII digits once the outer blanks are trimmed; a blank inside, a letter
    // or full-width digits fail.
    QTest::newRow("eleven digits") << "13800000000" << true;
    QTest::newRow("blanks around") << "  13800000000 " << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("ten digits") << "1380000000" << false;
    QTest::newRow("twelve digits") << "138000000000" << false;
    QTest::newRow("inner blank") << "138 00000000" << false;
    QTest::newRow("full-width digits") << QString::fromUtf8("１３８００００００００") << false;
    QTest::newRow("letters") << "1380000000a" << false;
}

void TestCtlSmsQr::phoneIsChecked() {
    QFETCH(QString, phone);
    QFETCH(bool, accepted);
    QVERIFY(typePhone(phone));
    QPushButton* send = CtlTestEnv::button(w_.get(), "sendCodeButton");
    QVERIFY(BrowserDriver::click(send, send->rect().center()));
    if (accepted) {
        // An accepted number starts the countdown at 60 s with the button disabled, after exactly
        // one send request and with no message.
        QTRY_COMPARE_WITH_TIMEOUT(send->text(), QStringLiteral("重新发送(60s)"), kWaitMs);
        QVERIFY(!send->isEnabled());
        QCOMPARE(env_.requestCount(kSmsSend), 1);
        QVERIFY(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text().isEmpty());
        return;
    }
    // A rejected number shows the message without sending anything.
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text(),
                              QStringLiteral("请输入 11 位手机号"), kWaitMs);
    // The SMS login checks the phone the same way, before the code.
    QVERIFY(BrowserDriver::click(CtlTestEnv::button(w_.get(), "smsLoginButton"), QPoint(10, 10)));
    // A fixed wait, since the check is that nothing changes.
    QTest::qWait(300);
    QCOMPARE(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text(),
             QStringLiteral("请输入 11 位手机号"));
    QVERIFY(send->isEnabled());
    // Neither click sent a request.
    QCOMPARE(env_.requestCount(kSmsSend), 0);
}

void TestCtlSmsQr::countdownAfterAnAcceptedRequest() {
    QVERIFY(typePhone(QString::fromLatin1(CtlTestEnv::kPhone)));
    QPushButton* send = CtlTestEnv::button(w_.get(), "sendCodeButton");
    QVERIFY(BrowserDriver::click(send, send->rect().center()));
    QTRY_COMPARE_WITH_TIMEOUT(send->text(), QStringLiteral("重新发送(60s)"), kWaitMs);
    // The first real tick, a second later.
    QTRY_VERIFY_WITH_TIMEOUT(send->text() != QStringLiteral("重新发送(60s)"), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("sms-countdown"));
    // mid(5) drops "重新发送(" and chopped(2) drops "s)": "重新发送(59s)" gives 59.
    const int shown = send->text().mid(5).chopped(2).toInt();
    QVERIFY2(shown >= 1 && shown <= 59, qPrintable(send->text()));
    // The remaining ticks, driven directly rather than waited for.
    for (int left = shown - 1; left >= 1; --left) {
        w_->onSmsCountdownTick();
        QCOMPARE(send->text(), QStringLiteral("重新发送(%1s)").arg(left));
        QVERIFY(!send->isEnabled());
    }
    // The tick after 1 s left restores the button's text and enables it.
    w_->onSmsCountdownTick();
    QCOMPARE(send->text(), QStringLiteral("发送验证码"));
    QVERIFY(send->isEnabled());
    // The countdown timer has stopped: the text stays.
    QTest::qWait(1500);
    QCOMPARE(send->text(), QStringLiteral("发送验证码"));
}

void TestCtlSmsQr::refusedRequestLeavesTheButtonUsable() {
    QVERIFY(typePhone(QStringLiteral("13900000000")));
    QPushButton* send = CtlTestEnv::button(w_.get(), "sendCodeButton");
    QVERIFY(BrowserDriver::click(send, send->rect().center()));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text(),
                              QStringLiteral("手机号未注册"), kWaitMs);
    QVERIFY(send->isEnabled());
    QCOMPARE(send->text(), QStringLiteral("发送验证码"));
}

void TestCtlSmsQr::smsLoginOpensTheMainPage() {
    QVERIFY(typePhone(QString::fromLatin1(CtlTestEnv::kPhone)));
    QLineEdit* code = CtlTestEnv::edit(w_.get(), "codeEdit");
    QVERIFY(BrowserDriver::click(code, code->rect().center()));
    // Return with an empty code is checked before anything is sent.
    QVERIFY(DesktopFixture::key("Return"));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text(),
                              QStringLiteral("请输入验证码"), kWaitMs);
    QVERIFY(DesktopFixture::type(QStringLiteral("000000")));
    QVERIFY(DesktopFixture::key("Return"));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text(),
                              QStringLiteral("验证码错误"), kWaitMs);
    // The correct code moves to page 1, the logged-in page.
    QVERIFY(BrowserDriver::typeInto(code, QString::fromLatin1(CtlTestEnv::kSmsCode)));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 1, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("sms-logged-in"));
    QVERIFY(w_->loggedIn());
    // An SMS login remembers nothing.
    QVERIFY(!settings().contains(QStringLiteral("Ctl/SavedUser")));
    QVERIFY(!settings().contains(QStringLiteral("Ctl/RememberPw")));
}

void TestCtlSmsQr::qrDoneLogsIn() {
    // A qid with characters that mean something in a query.
    const QString qid = QStringLiteral("a&b/c=d %+");
    env_.server().controlPost(QStringLiteral("/test/state"), {{"qr_next", qid}});
    QVERIFY(openTab(2));
    QVERIFY(qrShown());
    QCOMPARE(qrHint(), QStringLiteral("请用微信扫码并确认登录"));
    DesktopFixture::screenshot(QStringLiteral("qr-shown"));
    // At least one poll was made and the window is still on the login page.
    QTRY_VERIFY_WITH_TIMEOUT(env_.requestCount(kPoll, true) >= 1, kWaitMs);
    QVERIFY(CtlTestEnv::pageIndex(w_.get()) == 0);
    // The code carries the address the server issued for this qid, encoded as it sent it.
    QCOMPARE(scanned(CtlTestEnv::label(w_.get(), "qrLabel")),
             QStringLiteral("https://login.test/qr?qid=a%26b%2Fc%3Dd%20%25%2B"));

    // The server marks the qid as confirmed for op1; the next poll logs in.
    env_.server().controlPost(QStringLiteral("/test/qr"),
                              {{"qid", qid}, {"status", "done"}, {"username", "op1"}});
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 1, kWaitMs);
    QVERIFY(w_->loggedIn());
    // Logged in: the server found the qid, which only arrives whole when encoded.
    // Polling has stopped.
    const int polls = env_.requestCount(kPoll, true);
    QTest::qWait(2600);
    // The poll count stays the same over 2.6 s after the login.
    QCOMPARE(env_.requestCount(kPoll, true), polls);
    QVERIFY(!settings().contains(QStringLiteral("Ctl/SavedUser")));
}

void TestCtlSmsQr::qrExpiredStopsPolling() {
    env_.server().controlPost(QStringLiteral("/test/state"), {{"qr_next", "qr-expiring"}});
    QVERIFY(openTab(2));
    QVERIFY(qrShown());
    env_.server().controlPost(QStringLiteral("/test/qr"),
                              {{"qid", "qr-expiring"}, {"status", "expired"}});
    // The expired status shows the refresh hint and ends polling.
    QTRY_COMPARE_WITH_TIMEOUT(qrHint(), QStringLiteral("二维码已过期,请点「刷新二维码」"), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("qr-expired"));
    const int polls = env_.requestCount(kPoll, true);
    QTest::qWait(4500);
    // The count stays the same over 4.5 s.
    QCOMPARE(env_.requestCount(kPoll, true), polls);
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 0);

    // Leaving and coming back requests a new code, since none is held.
    QVERIFY(openTab(0));
    // Taken with the tab left, so the return to the QR tab must add exactly one code request.
    const int codes = env_.requestCount(QStringLiteral("/api/v1/auth/wechat/qr"));
    QVERIFY(openTab(2));
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(QStringLiteral("/api/v1/auth/wechat/qr")),
                              codes + 1, kWaitMs);
}

void TestCtlSmsQr::qrPollsAtMostNinetyTimes() {
    env_.server().controlPost(QStringLiteral("/test/state"), {{"qr_next", "qr-slow"}});
    QVERIFY(openTab(2));
    QVERIFY(qrShown());
    // Leaving the tab pauses polling and keeps the code.
    QVERIFY(openTab(0));
    QTest::qWait(1000);  // a poll sent just before may still be on its way
    const int paused = env_.requestCount(kPoll, true);
    QTest::qWait(2500);
    // No poll was made while the tab was away.
    QCOMPARE(env_.requestCount(kPoll, true), paused);
    // The remaining polls as "我已完成授权" presses would make them, and more.
    for (int i = 0; i < 95; ++i)
        w_->pollWechat();
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(kPoll, true), 90, kWaitMs);
    QTest::qWait(500);
    // Still 90 after a further wait, so no late poll got through.
    QCOMPARE(env_.requestCount(kPoll, true), 90);
    // Reaching the limit shows the same hint as an expired code.
    QCOMPARE(qrHint(), QStringLiteral("二维码已过期,请点「刷新二维码」"));

    // "刷新二维码" starts over with a new code.
    QVERIFY(openTab(2));
    QVERIFY(BrowserDriver::clickButton(w_.get(), QStringLiteral("刷新二维码")));
    QTRY_COMPARE_WITH_TIMEOUT(qrHint(), QStringLiteral("请用微信扫码并确认登录"), kWaitMs);
    // Polls after the refresh go past 90, so the limit starts over with the new code.
    QTRY_VERIFY_WITH_TIMEOUT(env_.requestCount(kPoll, true) > 90, kWaitMs);
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlSmsQr)
#include "tst_CtlSmsQr.moc"
