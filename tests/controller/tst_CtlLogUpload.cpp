// The controller's manual log upload on a real X desktop against the test
// server: the About dialog's button by real clicks, the message the server
// keeps (header, tail cut at a line start, U+FFFD for bytes that are not
// UTF-8), the byte count shown, no secret (passwords, grants, tokens, an
// invitation code) in the text, and the refusal while signalling is down.
#include "controller/CtlWindow.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "widgets/AboutDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
constexpr qint64 kTailBytes = 1572864;
const QString kDevice = QStringLiteral("123456789");
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);
const QString kHeader =
    QStringLiteral("### Vexora log | role=controller | self=C00000001 | manual\n");

// Lines of varying length, `bytes` long in all, ending with a line feed.
QByteArray logLines(qint64 bytes) {
    QByteArray out;
    out.reserve(bytes);
    for (int n = 0; out.size() < bytes; ++n) {
        QByteArray line = "[2026-12-09 10:00:00.000] line " + QByteArray::number(n) + ' ' +
                          QByteArray(n % 97, char('a' + n % 26)) + '\n';
        out += line;
    }
    out.truncate(bytes - 1);
    out += '\n';
    return out;
}

// What a tail of at most kTailBytes keeps of `log`: all of it when it fits,
// else the window's bytes after its first line feed.
QByteArray expectedTail(const QByteArray& log) {
    if (log.size() <= kTailBytes)
        return log;
    const QByteArray window = log.right(kTailBytes);
    return window.mid(window.indexOf('\n') + 1);
}

}  // namespace

class TestCtlLogUpload : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        QVERIFY(logDir_.isValid());
        device_ = std::make_unique<SignalPeer>(kDevice);
        QVERIFY(device_->connectTo(env_.server()));
    }
    void init() {
        env_.server().controlPost(QStringLiteral("/test/ws/clear"));
        w_ = env_.openWindow();
        QVERIFY(w_);
        QVERIFY(env_.loginAndConnect(w_.get()));
    }
    void cleanup() {
        w_.reset();
        env_.server().controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", true}});
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }
    void uploadByTheAboutButton_data();
    void uploadByTheAboutButton();
    void invalidUtf8ArrivesReplaced();
    void uploadHoldsNoSecret();
    void signallingDownRefuses_data();
    void signallingDownRefuses();

private:
    // A log file of exactly `content`, opened as the process log.
    void useLog(const QByteArray& content) {
        const QString path = logDir_.filePath(QStringLiteral("ctl-%1.log").arg(++logs_));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), qint64(content.size()));
        f.close();
        Logger::instance().open(path);
    }
    QJsonArray uploads() {
        return env_.server()
            .controlGet(QStringLiteral("/test/ws/log-uploads"))
            .value("log_uploads")
            .toArray();
    }
    // The last manual upload the server holds, once there is one. A session
    // that ended just before sends its own session log, which can reach the
    // server after a clear that followed the end; it is not the one asked for.
    QJsonObject waitForUpload() {
        QJsonObject manual;
        auto found = [&] {
            const QJsonArray u = uploads();
            for (qsizetype i = u.size() - 1; i >= 0; --i) {
                const QJsonObject m = u.at(i).toObject().value("message").toObject();
                if (m.value("log").toString().startsWith(kHeader)) {
                    manual = m;
                    return true;
                }
            }
            return false;
        };
        // A 1.5 MiB frame through two sanitised processes on a loaded machine.
        (void)QTest::qWaitFor(found, 90000);
        return manual;
    }
    AboutDialog* openAbout() {
        AboutDialog* found = nullptr;
        for (auto* d : w_->findChildren<AboutDialog*>()) {
            if (d->isVisible())
                found = d;
        }
        return found;
    }
    // Once the About dialog is up and active, clicks its upload button. A
    // dialog still open long after is closed, so that a missed click fails
    // the test instead of leaving it inside the dialog's loop.
    void clickUploadWhenShown() {
        BrowserDriver::whenReady(this, [this] {
            AboutDialog* d = openAbout();
            if (!d || !d->isActiveWindow())
                return false;
            DesktopFixture::screenshot(QStringLiteral("about-%1").arg(++shots_));
            QPointer<AboutDialog> guard(d);
            QTimer::singleShot(60000, this, [guard] {
                if (guard)
                    guard->reject();
            });
            // The dialog is frameless: Qt's idea of its place can be stale,
            // so the click is placed from the X server's.
            for (QPushButton* b : d->findChildren<QPushButton*>()) {
                if (b->text() == QStringLiteral("上传日志") && b->isVisible())
                    return DesktopFixture::clickAt(b, b->rect().center());
            }
            return false;
        });
    }
    // Answers the next warning box with OK; its text lands in `text`.
    void answerWarning(QString* text) {
        BrowserDriver::whenReady(this, [this, text] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return false;
            *text = box->text();
            DesktopFixture::screenshot(QStringLiteral("warning-%1").arg(++shots_));
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            return ok && BrowserDriver::click(ok, ok->rect().center());
        });
    }

    CtlTestEnv env_;
    QTemporaryDir logDir_;
    std::unique_ptr<SignalPeer> device_;
    std::unique_ptr<CtlWindow> w_;
    int logs_ = 0;
    int shots_ = 0;
};

void TestCtlLogUpload::uploadByTheAboutButton_data() {
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty log") << qint64(0);
    QTest::newRow("a few lines") << qint64(4000);
    QTest::newRow("exactly 1572864 bytes") << kTailBytes;
    QTest::newRow("3 MiB") << qint64(3 * 1024 * 1024);
}

void TestCtlLogUpload::uploadByTheAboutButton() {
    QFETCH(qint64, size);
    const QByteArray log = size > 0 ? logLines(size) : QByteArray();
    QCOMPARE(qint64(log.size()), size);
    const QByteArray tail = expectedTail(log);
    QVERIFY(tail.size() <= kTailBytes);
    useLog(log);

    clickUploadWhenShown();
    QVERIFY(BrowserDriver::clickButton(w_.get(), QStringLiteral("关于")));
    const QJsonObject m = waitForUpload();
    QCOMPARE(m.value("version").toString(), QStringLiteral("1.5.15"));
    QCOMPARE(m.value("os").toString(), QStringLiteral("linux"));
    const QString text = m.value("log").toString();
    QVERIFY(text.startsWith(kHeader));
    QCOMPARE(text.mid(kHeader.size()).toUtf8(), tail);
    if (size > kTailBytes)
        QVERIFY(log.mid(log.size() - tail.size() - 1, 1) == "\n");  // cut at a line start
    QTRY_COMPARE_WITH_TIMEOUT(w_->statusBar()->currentMessage(),
                              QStringLiteral("已上传日志(%1 字节)").arg(tail.size()), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!openAbout(), kWaitMs);
    QCOMPARE(uploads().size(), 1);
}

void TestCtlLogUpload::invalidUtf8ArrivesReplaced() {
    const QByteArray log = QByteArray("start 中文\nok \xff end\ncut \xe4\xb8\n");
    useLog(log);
    QVERIFY(w_->uploadLogToServer());
    const QString text = waitForUpload().value("log").toString();
    // A lone bad byte gives one U+FFFD; a cut sequence gives at least one.
    const QRegularExpression shape(QStringLiteral("^start 中文\nok \uFFFD end\ncut \uFFFD+\n$"));
    QVERIFY2(text.startsWith(kHeader), qPrintable(text));
    QVERIFY2(shape.match(text.mid(kHeader.size())).hasMatch(), qPrintable(text));
    QCOMPARE(w_->statusBar()->currentMessage(),
             QStringLiteral("已上传日志(%1 字节)").arg(log.size()));
}

void TestCtlLogUpload::uploadHoldsNoSecret() {
    const QString grant = QStringLiteral("grant-4e1f0c2a");
    const QString devicePassword = QStringLiteral("devpw-9d3b77");
    env_.server().controlPost(
        QStringLiteral("/test/state"),
        {{"connect_intents",
          QJsonObject{{kDevice, QJsonObject{{"status", "approved"},
                                            {"grant", grant},
                                            {"device_password", devicePassword}}}}}});
    // Everything of this run from the password login on.
    QVERIFY(w_->uploadLogToServer());
    device_->clear();
    w_->startConnect(kDevice, QStringLiteral("control"), QStringLiteral("前台"));
    const QJsonObject call = device_->waitFor(QStringLiteral("call"));
    QCOMPARE(call.value("grant").toString(), grant);
    QCOMPARE(call.value("password").toString(), devicePassword);
    device_->send(QStringLiteral("call_response"),
                  {{"to", kCtrl}, {"call_id", call.value("call_id")}, {"accepted", true}});
    auto* hub = w_->findChild<SessionHub*>();
    QTRY_VERIFY_WITH_TIMEOUT(hub->inSession(), kWaitMs);
    device_->send(QStringLiteral("bye"), {{"to", kCtrl}, {"call_id", call.value("call_id")}});
    QTRY_VERIFY_WITH_TIMEOUT(!hub->inSession(), kWaitMs);

    // An invitation accepted by the code typed into quick connect.
    const QString code = QStringLiteral("740263");
    env_.server().controlPost(
        QStringLiteral("/test/state"),
        {{"invites", QJsonObject{{"900", QJsonObject{{"invite_id", 900},
                                                     {"inviter", "opB"},
                                                     {"inviter_name", "B"},
                                                     {"mode", "control"},
                                                     {"device_sig_id", kDevice},
                                                     {"device_name", "前台"},
                                                     {"code", code}}}}}});
    device_->clear();
    QVERIFY(BrowserDriver::typeInto(CtlTestEnv::edit(w_.get(), "quickConnectEdit"), code));
    const QJsonObject invited = device_->waitFor(QStringLiteral("call"));
    const QString inviteGrant = invited.value("grant").toString();
    QVERIFY(!inviteGrant.isEmpty());
    device_->send(QStringLiteral("call_response"),
                  {{"to", kCtrl}, {"call_id", invited.value("call_id")}, {"accepted", true}});
    QTRY_VERIFY_WITH_TIMEOUT(hub->inSession(), kWaitMs);
    device_->send(QStringLiteral("bye"), {{"to", kCtrl}, {"call_id", invited.value("call_id")}});
    QTRY_VERIFY_WITH_TIMEOUT(!hub->inSession(), kWaitMs);

    env_.server().controlPost(QStringLiteral("/test/ws/clear"));
    QVERIFY(w_->uploadLogToServer());
    const QString text = waitForUpload().value("log").toString();
    QVERIFY(text.contains(QStringLiteral("登录成功")));
    QVERIFY(text.contains(QStringLiteral("🤝 接受 B 的邀请")));
    QStringList secrets{QString::fromLatin1(CtlTestEnv::kPassword).trimmed(),
                        grant,
                        devicePassword,
                        QStringLiteral("ctrl-token-1"),
                        code,
                        inviteGrant};
    for (const QJsonValue& t :
         env_.server().controlGet(QStringLiteral("/test/state")).value("bearer_tokens").toArray())
        secrets << t.toString();
    for (const QString& s : secrets)
        QVERIFY2(!text.contains(s), qPrintable(s));
}

void TestCtlLogUpload::signallingDownRefuses_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("logged out") << "logout";
    QTest::newRow("connections held") << "held";
    QTest::newRow("server restarting") << "restart";
}

void TestCtlLogUpload::signallingDownRefuses() {
    QFETCH(QString, how);
    TestServerFixture& s = env_.server();
    auto* sig = w_->findChild<Signaling*>();
    if (how == QLatin1String("logout")) {
        w_->logout(false);
    } else if (how == QLatin1String("held")) {
        s.controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", false}});
        s.controlPost(QStringLiteral("/test/ws/drop"), {{"device_id", kCtrl}, {"mode", "abort"}});
    } else {
        QVERIFY2(s.restart(), qPrintable(s.error()));
        // The new server keeps the client out until the checks are done.
        s.controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", false}});
    }
    QTRY_VERIFY_WITH_TIMEOUT(!sig->isConnected(), kWaitMs);
    useLog(logLines(2000));

    // The About dialog closes after the warning all the same.
    QString shown;
    clickUploadWhenShown();
    answerWarning(&shown);
    w_->showAbout();
    QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("信令未连接,无法上传日志"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!openAbout(), kWaitMs);
    shown.clear();
    answerWarning(&shown);
    QVERIFY(!w_->uploadLogToServer());
    QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("信令未连接,无法上传日志"), kWaitMs);
    QVERIFY(!w_->statusBar()->currentMessage().startsWith(QStringLiteral("已上传日志")));

    // Nothing was kept to go out later.
    s.controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", true}});
    if (how != QLatin1String("logout"))
        QTRY_VERIFY_WITH_TIMEOUT(sig->isConnected(), 60000);
    QTest::qWait(500);
    QVERIFY(uploads().isEmpty());
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlLogUpload)
#include "tst_CtlLogUpload.moc"
