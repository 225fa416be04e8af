// The controller window's café and device feed on a real X desktop against the
// test server: the first tab's title, filter and counts after login, the
// refresh button, card gestures reaching the connect flow (server request
// log), agents going online and offline on signalling, a device removed from
// the server, the failures that keep what is shown, an expired login, a reply
// of an ended login, and the web console address.
#include "controller/CafeFeed.h"
#include "controller/CtlWindow.h"
#include "controller/DeviceCard.h"
#include "controller/DeviceDashboard.h"
#include "core/App.h"
#include "core/RestClient.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/UrlOpenerStandIn.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kTickWaitMs = 25000;  // one 10 s refresh tick and the reply, under load
const QString kCafes = QStringLiteral("/api/v1/ctrl/cafes");
const QString kIntents = QStringLiteral("/api/v1/ctrl/connect-intents");
const QString kOnline = QStringLiteral("100000001");  // a registered agent
const QString kLater = QStringLiteral("100000002");   // joins during a test
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);

QJsonObject dev(const QString& id, const QString& name) {
    return {{"id", 1}, {"device_id", id}, {"name", name}, {"os", "Linux"}, {"version", "1.5.15"}};
}

// Cafés of 3, 2 and 0 devices; which are online is signalling's business.
QJsonArray seedCafes() {
    return {
        QJsonObject{{"id", 11},
                    {"name", "一号网吧"},
                    {"perm_remote", true},
                    {"devices", QJsonArray{dev("100000003", "收银台"), dev(kOnline, "前台"),
                                           dev(kLater, "包间")}}},
        QJsonObject{{"id", 12},
                    {"name", "二号网吧"},
                    {"perm_remote", true},
                    {"devices", QJsonArray{dev("200000001", "服务器"), dev("200000002", "监控")}}},
        QJsonObject{{"id", 13}, {"name", "三号网吧"}, {"perm_remote", true}}};
}

// Café 11 with `n` offline devices more than the seed: enough to scroll and fold.
QJsonArray manyCafes(int n) {
    QJsonArray cafes = seedCafes();
    QJsonObject first = cafes.at(0).toObject();
    QJsonArray devices = first.value("devices").toArray();
    for (int i = 0; i < n; ++i)
        devices.append(dev(QStringLiteral("3000000%1").arg(i, 2, 10, QLatin1Char('0')),
                           QStringLiteral("机器 %1").arg(i)));
    first.insert("devices", devices);
    cafes.replace(0, first);
    return cafes;
}

}  // namespace

class TestCtlCafes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        QVERIFY(opener_.install());
        agent_ = std::make_unique<SignalPeer>(kOnline);
        QVERIFY(agent_->connectTo(env_.server()));
    }
    void init() {
        settings().remove(QStringLiteral("Ctl"));
        syncSettings();
        opener_.clear();
        TestServerFixture& s = env_.server();
        s.controlPost(
            QStringLiteral("/test/state"),
            {{"cafes", QJsonObject{{CtlTestEnv::kUser, seedCafes()}}},
             {"connect_intents", QJsonObject{{kOnline, QJsonObject{{"status", "held"}}}}}});
        s.controlPost(QStringLiteral("/test/requests/clear"));
        w_ = env_.openWindow();
        QVERIFY(w_);
        dash_ = w_->findChild<DeviceDashboard*>();
        QVERIFY(dash_);
    }
    void cleanup() {
        qDeleteAll(findChildren<QTimer*>());
        w_.reset();
        env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kCafes}, {"ms", 0}});
        env_.server().controlPost(QStringLiteral("/test/reply/clear"));
        opener_.restorePath();
        if (env_.server().running())
            QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }
    void loginFillsTheFirstTab();
    void refreshButtonSendsOneRequest();
    void cardGesturesAskForConnectIntents();
    void agentsJoiningAndLeavingFlipTheirCards();
    void removedDeviceLosesItsCardAndSelection();
    void failuresKeepWhatIsShown_data();
    void failuresKeepWhatIsShown();
    void serverRestartRefillsAtTheNextTick();
    void secondTriggerWhileWaitingSendsNothing();
    void expiredLoginEndsTheSession();
    void replyOfAnEndedLoginIsIgnored();
    void refreshRemovingACardUnderItsMenu();
    void webConsoleAddress_data();
    void webConsoleAddress();

private:
    bool login() { return env_.loginAndConnect(w_.get()); }
    QTimer* refreshTimer() { return CtlTestEnv::dashboardRefresh(w_.get()); }
    QString tabTitle() {
        return w_->findChild<QTabWidget*>(QStringLiteral("workTabs"))->tabText(0);
    }
    QComboBox* filter() { return dash_->findChild<QComboBox*>(QStringLiteral("cafeFilter")); }
    QString counts() { return dash_->findChild<QLabel*>(QStringLiteral("deviceCounts"))->text(); }
    QScrollBar* scrollBar() {
        return dash_->findChild<QScrollArea*>(QStringLiteral("deviceScroll"))->verticalScrollBar();
    }
    int cafeGets() { return env_.requestCount(kCafes); }
    // Connect-intent bodies the server received, in order.
    QList<QJsonObject> intents() {
        QList<QJsonObject> out;
        for (const QJsonValue& v : env_.server().requests()) {
            const QJsonObject r = v.toObject();
            if (r.value("path").toString() == kIntents)
                out.append(QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object());
        }
        return out;
    }
    DeviceCard* visibleCard(const QString& key) { return CtlTestEnv::visibleCard(w_.get(), key); }
    // Waits for the answer to intent number `n` (its status line) before the next gesture.
    bool intentDone(int n) {
        return QTest::qWaitFor(
            [&] {
                return intents().size() >= n &&
                       CtlTestEnv::statusMessage(w_.get()) == QStringLiteral("授权状态未知:held");
            },
            kWaitMs);
    }
    // Also keeps the status line as it was while the box was up.
    void answerWarning(QString* text, QString* status) {
        BrowserDriver::whenReady(this, [this, text, status] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return false;
            opener_.restorePath();  // xdotool answers it
            *text = box->text();
            *status = CtlTestEnv::statusMessage(w_.get());
            DesktopFixture::screenshot(QStringLiteral("warning"));
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            return ok && BrowserDriver::click(ok, ok->rect().center());
        });
    }
    QStringList openedUrls() const { return opener_.opened(); }

    CtlTestEnv env_;
    UrlOpenerStandIn opener_;
    std::unique_ptr<SignalPeer> agent_;
    std::unique_ptr<CtlWindow> w_;
    DeviceDashboard* dash_ = nullptr;
};

void TestCtlCafes::loginFillsTheFirstTab() {
    QCOMPARE(tabTitle(), QStringLiteral("我的企业"));
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    QStringList names;
    for (int i = 0; i < filter()->count(); ++i)
        names.append(filter()->itemText(i));
    QCOMPARE(names, (QStringList{"全部企业", "一号网吧", "二号网吧", "三号网吧"}));
    QCOMPARE(counts(), QStringLiteral("在线 1 · 离线 4"));
    const DeviceCard* first = dash_->cards.value(QStringLiteral("11/") + kOnline);
    QCOMPARE(first->geometry().topLeft(), QPoint(0, 0));
    QVERIFY(first->device.online);
    QCOMPARE(first->device.cafeName, QStringLiteral("一号网吧"));
    DesktopFixture::screenshot(QStringLiteral("dashboard-after-login"));
    // The title counts all cafés, the counts label the filtered one.
    filter()->setCurrentIndex(2);
    QCOMPARE(counts(), QStringLiteral("在线 0 · 离线 2"));
    QCOMPARE(tabTitle(), QStringLiteral("我的企业(1/5)"));
    // Every GET carried the login's bearer token.
    QVERIFY(env_.server().requestsAuthorized(kCafes, QStringLiteral("Bearer tok-")));
}

void TestCtlCafes::refreshButtonSendsOneRequest() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    refreshTimer()->stop();
    env_.server().controlPost(QStringLiteral("/test/requests/clear"));
    auto* refresh = dash_->findChild<QPushButton*>(QStringLiteral("refreshDevices"));
    QVERIFY(BrowserDriver::click(refresh, refresh->rect().center()));
    QTRY_COMPARE_WITH_TIMEOUT(cafeGets(), 1, kWaitMs);
    QTest::qWait(500);
    QCOMPARE(cafeGets(), 1);
}

void TestCtlCafes::cardGesturesAskForConnectIntents() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    refreshTimer()->stop();
    DeviceCard* c = visibleCard(QStringLiteral("11/") + kOnline);
    const QPoint body(c->width() / 2, 160);
    int n = 0;
    QVERIFY(BrowserDriver::click(c, body, 1, 2));
    QVERIFY(intentDone(++n));
    QVERIFY(DesktopFixture::key("Return"));
    QVERIFY(intentDone(++n));
    QVERIFY(BrowserDriver::click(c->remoteButton, c->remoteButton->rect().center()));
    QVERIFY(intentDone(++n));
    for (const QString& entry :
         {QStringLiteral("远程控制"), QStringLiteral("仅查看"), QStringLiteral("文件传输")}) {
        BrowserDriver::whenReady(this, [entry] { return BrowserDriver::chooseMenuEntry(entry); });
        QVERIFY(BrowserDriver::click(c, body, 3));
        QVERIFY(intentDone(++n));
    }
    // Refused: right and middle double-clicks, and every gesture on an offline card.
    BrowserDriver::whenReady(this, [] {
        auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return m && m->isVisible() && DesktopFixture::key("Escape");
    });
    QVERIFY(BrowserDriver::click(c, body, 3, 2));
    QVERIFY(BrowserDriver::click(c, body, 2, 2));
    DeviceCard* off = visibleCard(QStringLiteral("12/200000001"));
    QVERIFY(BrowserDriver::click(off, body, 1, 2));
    QVERIFY(DesktopFixture::key("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), kWaitMs);
    QTest::qWait(500);
    QList<QJsonObject> expected;
    for (const char* mode : {"control", "control", "control", "control", "view", "file"})
        expected.append({{"device_id", kOnline}, {"mode", mode}});
    QCOMPARE(intents(), expected);
    QCOMPARE(dash_->selectedKey, QStringLiteral("12/200000001"));
}

void TestCtlCafes::agentsJoiningAndLeavingFlipTheirCards() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    const QString key = QStringLiteral("11/") + kLater;
    QVERIFY(!dash_->cards.value(key)->device.online);
    {
        SignalPeer later(kLater);
        QVERIFY(later.connectTo(env_.server()));
        QTRY_VERIFY_WITH_TIMEOUT(dash_->cards.value(key)->device.online, kTickWaitMs);
        QCOMPARE(tabTitle(), QStringLiteral("我的企业(2/5)"));
        QVERIFY(dash_->cards.value(key)->remoteButton->isEnabled());
        DesktopFixture::screenshot(QStringLiteral("agent-joined"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!dash_->cards.value(key)->device.online, kTickWaitMs);
    QCOMPARE(tabTitle(), QStringLiteral("我的企业(1/5)"));
}

void TestCtlCafes::removedDeviceLosesItsCardAndSelection() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    const QString key = QStringLiteral("12/200000002");
    DeviceCard* c = visibleCard(key);
    QVERIFY(BrowserDriver::click(c, QPoint(c->width() / 2, 100)));
    QTRY_COMPARE_WITH_TIMEOUT(dash_->selectedKey, key, kWaitMs);
    QJsonArray cafes = seedCafes();
    QJsonObject second = cafes.at(1).toObject();
    second.insert("devices", QJsonArray{dev("200000001", "服务器")});
    cafes.replace(1, second);
    env_.server().controlPost(QStringLiteral("/test/state"),
                              {{"cafes", QJsonObject{{CtlTestEnv::kUser, cafes}}}});
    QTRY_VERIFY_WITH_TIMEOUT(!dash_->cards.contains(key), kTickWaitMs);
    QVERIFY(dash_->selectedKey.isEmpty());
    QCOMPARE(tabTitle(), QStringLiteral("我的企业(1/4)"));
}

void TestCtlCafes::failuresKeepWhatIsShown_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    QTest::newRow("HTTP 500") << "500"
                              << "加载企业失败:数据库维护中";
    QTest::newRow("object body") << "object"
                                 << "企业数据格式无效，已保留当前设备列表";
    QTest::newRow("reply after 20 s") << "delay"
                                      << "加载企业失败:";
}

void TestCtlCafes::failuresKeepWhatIsShown() {
    QFETCH(QString, fault);
    QFETCH(QString, status);
    TestServerFixture& s = env_.server();
    s.controlPost(QStringLiteral("/test/state"),
                  {{"cafes", QJsonObject{{CtlTestEnv::kUser, manyCafes(12)}}}});
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/17)"), kWaitMs);
    refreshTimer()->stop();
    // What the operator has arranged: café filter, fold, selection, scroll, typed text.
    filter()->setCurrentIndex(1);
    auto* fold = dash_->findChild<QPushButton*>(QStringLiteral("toggleOffline"));
    QVERIFY(dash_->offlineCollapsed());
    QVERIFY(BrowserDriver::click(fold, fold->rect().center()));
    QTRY_VERIFY_WITH_TIMEOUT(!dash_->offlineCollapsed(), kWaitMs);
    dash_->setSelectedKey(QStringLiteral("11/30000005"));
    QTRY_VERIFY_WITH_TIMEOUT(scrollBar()->maximum() >= 300, kWaitMs);
    scrollBar()->setValue(300);
    QLineEdit* quick = CtlTestEnv::edit(w_.get(), "quickConnectEdit");
    QVERIFY(BrowserDriver::click(quick, quick->rect().center()));
    QVERIFY(DesktopFixture::type(QStringLiteral("12345")));
    QTRY_COMPARE_WITH_TIMEOUT(quick->text(), QStringLiteral("12345"), kWaitMs);
    const QList<DeviceCard*> cardsBefore = dash_->cards.values();

    if (fault == QLatin1String("500"))
        s.controlPost(QStringLiteral("/test/reply"),
                      {{"method", "GET"},
                       {"path", kCafes},
                       {"status", 500},
                       {"json", QJsonObject{{"error", "数据库维护中"}}}});
    else if (fault == QLatin1String("object"))
        s.controlPost(QStringLiteral("/test/reply"),
                      {{"method", "GET"}, {"path", kCafes}, {"json", QJsonObject{{"cafes", 1}}}});
    else
        s.controlPost(QStringLiteral("/test/delay"), {{"path", kCafes}, {"ms", 26000}});
    w_->refreshCafes();
    QTRY_VERIFY_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()).startsWith(status), 40000);
    DesktopFixture::screenshot(QStringLiteral("failure-%1").arg(fault));
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 1);
    QCOMPARE(dash_->currentCafeId(), qint64(11));
    QVERIFY(!dash_->offlineCollapsed());
    QCOMPARE(dash_->selectedKey, QStringLiteral("11/30000005"));
    QCOMPARE(scrollBar()->value(), 300);
    QCOMPARE(quick->text(), QStringLiteral("12345"));
    QCOMPARE(dash_->cards.values(), cardsBefore);
    QCOMPARE(tabTitle(), QStringLiteral("我的企业(1/17)"));
    QVERIFY(env_.logText().contains(status));
}

void TestCtlCafes::serverRestartRefillsAtTheNextTick() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    dash_->setSelectedKey(QStringLiteral("11/100000003"));
    QString failure;
    QVERIFY(env_.server().restart([&] {
        w_->refreshCafes();
        (void)QTest::qWaitFor(
            [&] {
                failure = CtlTestEnv::statusMessage(w_.get());
                return failure.startsWith(QStringLiteral("加载企业失败:"));
            },
            kWaitMs);
    }));
    QVERIFY2(failure.size() > QStringLiteral("加载企业失败:").size(), qPrintable(failure));
    QCOMPARE(dash_->deviceCount(), 5);
    QCOMPARE(dash_->selectedKey, QStringLiteral("11/100000003"));
    // The restarted server knows the login; it now lists a sixth device.
    env_.server().controlPost(QStringLiteral("/test/state"),
                              {{"cafes", QJsonObject{{CtlTestEnv::kUser, manyCafes(1)}}}});
    // (The agent's own reconnect may or may not be through by then.)
    QTRY_VERIFY_WITH_TIMEOUT(
        dash_->deviceCount() == 6 && tabTitle().endsWith(QStringLiteral("/6)")), kTickWaitMs);
    QCOMPARE(dash_->selectedKey, QStringLiteral("11/100000003"));
    QVERIFY(agent_->connectTo(env_.server()));  // for the suites after this one
}

void TestCtlCafes::secondTriggerWhileWaitingSendsNothing() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    refreshTimer()->stop();
    env_.server().controlPost(QStringLiteral("/test/requests/clear"));
    CafeFeed* feed = w_->findChild<CafeFeed*>();
    // A frozen server holds the request: every trigger below comes while it waits.
    QVERIFY(env_.server().pause());
    auto* refresh = dash_->findChild<QPushButton*>(QStringLiteral("refreshDevices"));
    QVERIFY(BrowserDriver::click(refresh, refresh->rect().center()));
    QTRY_VERIFY_WITH_TIMEOUT(feed->cafesInFlight, kWaitMs);
    QVERIFY(BrowserDriver::click(refresh, refresh->rect().center()));
    w_->refreshCafes();
    w_->onRefreshTick();
    QTest::qWait(500);
    QVERIFY(env_.server().resume());
    QTRY_VERIFY_WITH_TIMEOUT(!feed->cafesInFlight, kWaitMs);
    QTest::qWait(500);
    QCOMPARE(cafeGets(), 1);
    // Once the answer is in, the next trigger goes out again.
    w_->refreshCafes();
    QTRY_COMPARE_WITH_TIMEOUT(cafeGets(), 2, kWaitMs);
}

void TestCtlCafes::expiredLoginEndsTheSession() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    env_.server().controlPost(QStringLiteral("/test/reply"),
                              {{"method", "GET"},
                               {"path", kCafes},
                               {"status", 401},
                               {"json", QJsonObject{{"error", "x"}}}});
    env_.server().controlPost(QStringLiteral("/test/requests/clear"));
    w_->refreshCafes();
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::pageIndex(w_.get()), 0, kWaitMs);
    QCOMPARE(CtlTestEnv::label(w_.get(), "loginMsgLabel")->text(),
             QStringLiteral("登录已过期,请重新登录"));
    QVERIFY(!w_->loggedIn());
    QCOMPARE(tabTitle(), QStringLiteral("我的企业"));
    QCOMPARE(dash_->deviceCount(), 0);
    QVERIFY(dash_->cards.isEmpty());
    QCOMPARE(filter()->count(), 1);
    // No tick asks again: the refresh timer stopped with the logout.
    QTest::qWait(12000);
    QCOMPARE(cafeGets(), 1);
}

void TestCtlCafes::replyOfAnEndedLoginIsIgnored() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    refreshTimer()->stop();
    TestServerFixture& s = env_.server();
    s.controlPost(QStringLiteral("/test/delay"), {{"path", kCafes}, {"ms", 6000}});
    s.controlPost(QStringLiteral("/test/requests/clear"));
    w_->refreshCafes();  // answered late, with the old list
    QTRY_COMPARE_WITH_TIMEOUT(cafeGets(), 1, kWaitMs);
    QElapsedTimer sent;
    sent.start();
    w_->logout(false);
    QCOMPARE(tabTitle(), QStringLiteral("我的企业"));
    s.controlPost(QStringLiteral("/test/delay"), {{"path", kCafes}, {"ms", 0}});
    const QJsonArray fresh{QJsonObject{{"id", 21},
                                       {"name", "新网吧"},
                                       {"perm_remote", true},
                                       {"devices", QJsonArray{dev("400000001", "新机")}}}};
    s.controlPost(QStringLiteral("/test/state"),
                  {{"cafes", QJsonObject{{CtlTestEnv::kUser, fresh}}}});
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(0/1)"), kWaitMs);
    // The old answer comes 6 s after its request; it must change nothing.
    QTest::qWait(int(std::max<qint64>(0, 9000 - sent.elapsed())));
    QCOMPARE(tabTitle(), QStringLiteral("我的企业(0/1)"));
    QCOMPARE(dash_->cards.keys(), QStringList{"21/400000001"});
    QCOMPARE(filter()->count(), 2);
}

void TestCtlCafes::refreshRemovingACardUnderItsMenu() {
    QVERIFY(login());
    QTRY_COMPARE_WITH_TIMEOUT(tabTitle(), QStringLiteral("我的企业(1/5)"), kWaitMs);
    refreshTimer()->stop();
    env_.server().controlPost(QStringLiteral("/test/requests/clear"));
    const QString key = QStringLiteral("11/") + kOnline;
    QPointer<DeviceCard> c = visibleCard(key);
    QJsonArray cafes = seedCafes();
    QJsonObject first = cafes.at(0).toObject();
    first.insert("devices", QJsonArray{dev("100000003", "收银台")});
    cafes.replace(0, first);
    env_.server().controlPost(QStringLiteral("/test/state"),
                              {{"cafes", QJsonObject{{CtlTestEnv::kUser, cafes}}}});
    // The menu of a card that a refresh removes closes with its card: nothing
    // is left floating over the next card to choose from.
    bool opened = false;
    bool closed = false;
    BrowserDriver::whenReady(this, [&] {
        auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!m || !m->isVisible())
            return false;
        opened = true;
        // The refresh is answered inside the menu's own event loop.
        w_->refreshCafes();
        QPointer<QMenu> menu(m);
        closed = QTest::qWaitFor([&] { return !dash_->cards.contains(key); }, kWaitMs) &&
                 QTest::qWaitFor([&] { return !menu || !menu->isVisible(); }, kWaitMs);
        // A menu that stayed is closed here, so the case fails instead of hanging.
        if (menu && menu->isVisible())
            menu->close();
        return true;
    });
    QVERIFY(BrowserDriver::click(c, QPoint(c->width() / 2, 160), 3));
    QTRY_VERIFY_WITH_TIMEOUT(opened, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(c.isNull(), kWaitMs);
    QVERIFY(closed);
    QTest::qWait(500);
    QCOMPARE(intents().size(), 0);
    QCOMPARE(tabTitle(), QStringLiteral("我的企业(0/3)"));
}

void TestCtlCafes::webConsoleAddress_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("browser");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("warning");
    // First: the desktop services remember the opener once they have found one.
    QTest::newRow("no browser") << "https://host.test:8443" << false << ""
                                << "网页维护：无法打开浏览器";
    QTest::newRow("path") << "https://host.test:8443/api/v1" << true
                          << "https://host.test:8443/console/"
                          << "";
    QTest::newRow("query and fragment")
        << "https://host.test:8443/?a=1&b=2#top" << true << "https://host.test:8443/console/"
        << "";
    QTest::newRow("user info") << "https://op:secret@host.test:8443/x" << true
                               << "https://host.test:8443/console/"
                               << "";
    QTest::newRow("http") << "http://10.0.0.5:8080" << true << "http://10.0.0.5:8080/console/"
                          << "";
    QTest::newRow("ftp") << "ftp://host.test/" << true << ""
                         << "后台地址无效，请检查服务器设置";
    QTest::newRow("no host") << "https:///console" << true << ""
                             << "后台地址无效，请检查服务器设置";
}

void TestCtlCafes::webConsoleAddress() {
    QFETCH(QString, base);
    QFETCH(bool, browser);
    QFETCH(QString, opened);
    QFETCH(QString, warning);
    if (!browser)
        qputenv("PATH", QByteArray("/nonexistent-bin"));
    w_->findChild<RestClient*>()->baseUrl = base;
    QString shown;
    QString status;
    if (!warning.isEmpty())
        answerWarning(&shown, &status);
    emit dash_->maintenanceRequested(QStringLiteral("123456789"), QStringLiteral("<b>前台</b>"));
    const QString expected = QStringLiteral("请在网页设备列表选择 <b>前台</b>（123456789）");
    if (warning.isEmpty())
        QCOMPARE(CtlTestEnv::statusMessage(w_.get()), expected);
    QVERIFY(env_.logText().contains(expected));
    if (!warning.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(shown, warning, kWaitMs);
        QCOMPARE(status, expected);
        QTest::qWait(300);
        QCOMPARE(openedUrls(), QStringList());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(openedUrls(), QStringList{opened}, kWaitMs);
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlCafes)
#include "tst_CtlCafes.moc"
