// The controller window's "连接失败" warning on a real X desktop against the
// test server, opened by a message of the signalling socket: a device's refusal
// of the call, or the server's error notice for a device that is offline. While
// it is open the server ends the controller's connection (close handshake or a
// cut) and the controller reconnects; then the warning is answered with Return.
// The controller must live on, take the answer, and place the next call, which
// the device accepts. The control: the same warning answered with no reconnect.
#include "controller/CtlWindow.h"
#include "core/App.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
const QString kDevice = QStringLiteral("123456789");
const QString kOffline = QStringLiteral("923456789");
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);

QJsonObject approved(const char* grant) {
    return {{"status", "approved"}, {"grant", grant}, {"device_password", "dp-1"}};
}

// The open warning of the window, or null.
QMessageBox* openWarning() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box && box->isVisible() && box->icon() == QMessageBox::Warning ? box : nullptr;
}

}  // namespace

class TestCtlWarningReconnect : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        TestServerFixture& s = env_.server();
        s.controlPost(QStringLiteral("/test/state"),
                      {{"connect_intents",
                        QJsonObject{{kDevice, approved("g-1")}, {kOffline, approved("g-2")}}}});
        device_ = std::make_unique<SignalPeer>(kDevice);
        QVERIFY(device_->connectTo(s));
    }
    void init() {
        settings().remove(QStringLiteral("Ctl"));
        syncSettings();
        env_.server().controlPost(QStringLiteral("/test/ws/clear"));
        device_->clear();
        w_ = env_.openWindow();
        QVERIFY(w_);
        QVERIFY(env_.loginAndConnect(w_.get()));
    }
    void cleanup() {
        w_.reset();
        env_.server().controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", true}});
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }
    void warningSurvivesAReconnect_data();
    void warningSurvivesAReconnect();

private:
    bool quickConnect(const QString& text) {
        return BrowserDriver::typeInto(CtlTestEnv::edit(w_.get(), "quickConnectEdit"), text);
    }
    QList<QJsonObject> calls() { return serverPayloads(env_.server(), kCtrl, "call"); }

    CtlTestEnv env_;
    std::unique_ptr<SignalPeer> device_;
    std::unique_ptr<CtlWindow> w_;
};

void TestCtlWarningReconnect::warningSurvivesAReconnect_data() {
    QTest::addColumn<QString>("refusal");  // "device" or "server"
    QTest::addColumn<QString>("drop");     // "close", "abort" or "" (the control)
    QTest::addColumn<QString>("text");
    const QString refused = QStringLiteral("连接失败:对方已关闭远程被控");
    const QString offline = QStringLiteral("连接失败:device is offline");
    QTest::newRow("refused call, server closes") << "device"
                                                 << "close" << refused;
    QTest::newRow("refused call, connection cut") << "device"
                                                  << "abort" << refused;
    QTest::newRow("refused call, no reconnect") << "device"
                                                << "" << refused;
    QTest::newRow("server error, server closes") << "server"
                                                 << "close" << offline;
    QTest::newRow("server error, connection cut") << "server"
                                                  << "abort" << offline;
    QTest::newRow("server error, no reconnect") << "server"
                                                << "" << offline;
}

void TestCtlWarningReconnect::warningSurvivesAReconnect() {
    QFETCH(QString, refusal);
    QFETCH(QString, drop);
    QFETCH(QString, text);
    TestServerFixture& s = env_.server();
    auto* sig = w_->findChild<Signaling*>();
    auto* hub = w_->findChild<SessionHub*>();

    // The warning comes out of the signalling socket's message.
    if (refusal == QLatin1String("device")) {
        QVERIFY(quickConnect(kDevice));
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, kWaitMs);
        device_->send(QStringLiteral("call_response"), {{"to", kCtrl},
                                                        {"call_id", calls().at(0).value("call_id")},
                                                        {"accepted", false},
                                                        {"reason", "denied_by_user"}});
    } else {
        QVERIFY(quickConnect(kOffline));
    }
    QTRY_VERIFY_WITH_TIMEOUT(openWarning(), kWaitMs);
    QCOMPARE(openWarning()->text(), text);
    DesktopFixture::screenshot(QStringLiteral("%1-1-warning").arg(QTest::currentDataTag()));

    // While it is open the server ends the connection; the controller comes back.
    QSignalSpy reconnected(sig, &Signaling::connected);
    if (!drop.isEmpty()) {
        s.controlPost(QStringLiteral("/test/ws/drop"), {{"device_id", kCtrl}, {"mode", drop}});
        QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(sig->isConnected(), kWaitMs);
        QVERIFY(!s.wsClient(kCtrl).isEmpty());
        // A while online again under the warning, as an operator would leave it.
        QTest::qWait(1000);
        QVERIFY(openWarning());
    }

    // Return answers it (OK is its only button).
    QVERIFY(DesktopFixture::activate(openWarning()));
    DesktopFixture::screenshot(QStringLiteral("%1-2-answering").arg(QTest::currentDataTag()));
    QVERIFY(DesktopFixture::key(QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
    QCOMPARE(reconnected.size(), drop.isEmpty() ? 0 : 1);
    QVERIFY(sig->isConnected());

    // The next connection works: the call goes out and the device accepts it.
    const qsizetype before = calls().size();
    QVERIFY(quickConnect(kDevice));
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), before + 1, kWaitMs);
    device_->send(
        QStringLiteral("call_response"),
        {{"to", kCtrl}, {"call_id", calls().last().value("call_id")}, {"accepted", true}});
    QTRY_VERIFY_WITH_TIMEOUT(hub->inSession(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()),
                              QStringLiteral("会话进行中:%1(远程控制)").arg(kDevice), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("%1-3-next-session").arg(QTest::currentDataTag()));
    w_->logout(false);
    QVERIFY(!hub->inSession());
    QCOMPARE(device_->waitFor(QStringLiteral("bye")).value("reason").toString(),
             QStringLiteral("controller_closed"));
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlWarningReconnect)
#include "tst_CtlWarningReconnect.moc"
