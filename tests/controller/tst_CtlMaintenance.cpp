// The maintenance overview and the daily change line of the controller window
// on a real X desktop against the test server: the overview opened by a real
// click on a card's "维护概览", its rows for an online, an offline and an
// unversioned device with server text shown literally, its two buttons, a
// refresh that removes the card while it is open, logout (also by a 401 on
// the feed) closing it, and the change line turning at midnight UTC+8 by the
// dashboard's clock.
#include "controller/CtlWindow.h"
#include "controller/DeviceCard.h"
#include "controller/DeviceDashboard.h"
#include "controller/MaintenanceDialog.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/UrlOpenerStandIn.h"

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound for every QTRY wait and qWaitFor in this file.
constexpr int kWaitMs = 20000;
// The café feed path; logoutClosesTheOverview makes it answer 401.
const QString kCafes = QStringLiteral("/api/v1/ctrl/cafes");
// The controller id as a QString, for looking up its signalling client on the server.
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);
// Every device's web row shows this same fixed text; no device-specific detail appears in it.
const QString kWebText = QStringLiteral(
    "打开后请在网页登录，并从设备列表选择此设备。此处只读取已上报摘要；详细采集设置保持不变。");
// The row captions in the order values() reads them, which is also the order of each data row's
// expected values.
const QStringList kRows{"设备",        "企业",     "识别码",
                        "系统 / 版本", "摘要状态", "健康 / 安全 / 负荷",
                        "CPU / 内存",  "每日变化", "网页维护"};

// 2026-12-09 23:59:50 at UTC+8: ten seconds before the day of the summaries ends.
const qint64 kBeforeMidnight =
    QDateTime(QDate(2026, 12, 9), QTime(15, 59, 50), Qt::UTC).toSecsSinceEpoch();

// Puts one value under all six category keys; it is used with true and "complete" so every
// category has a ready baseline and full coverage.
QJsonObject everyCategory(const QJsonValue& value) {
    QJsonObject o;
    for (const char* c : {"hardware", "processes", "services", "ports", "startup", "injections"})
        o.insert(QLatin1String(c), value);
    return o;
}

// A consistent summary: three changes on 2026-12-09 (processes only), five in all.
QJsonObject maintenance(bool stale, bool withChanges = true) {
    // cpu_percent 37 shows as "37%", and memory_percent 62.4 shows as "62%" with no fraction.
    QJsonObject m{{"stale", stale},     {"health", "healthy"}, {"security", "warning"},
                  {"load", "critical"}, {"cpu_percent", 37},   {"memory_percent", 62.4}};
    // Without the changes object the change row reads as awaiting a report, as for the device
    // whose version is empty.
    if (withChanges)
        m.insert("changes", QJsonObject{{"day", "2026-12-09"},
                                        {"timezone", "Asia/Shanghai"},
                                        {"has_history", true},
                                        {"today_count", 3},
                                        {"today_occurrences", 4},
                                        {"total_count", 5},
                                        {"latest_change_at", 1765260000},
                                        {"baseline_ready", everyCategory(true)},
                                        {"coverage", everyCategory("complete")},
                                        {"changed_categories", QJsonArray{"processes"}}});
    return m;
}

QJsonObject dev(const QString& id, const QString& name, bool online, const QString& os,
                const QString& version, const QJsonObject& m) {
    // Every device has id 1; cards are told apart by keys such as "11/100000001", which join the
    // café id and the device_id.
    return {{"id", 1},          {"device_id", id}, {"name", name}, {"os", os}, {"version", version},
            {"online", online}, {"maintenance", m}};
}

// Café names and device names as hostile as the server may send them.
QJsonArray seedCafes(bool withFront = true) {
    // Café 11 may edit (perm_remote true) and café 12 may not, giving four devices with the front
    // one and three without it; init waits for 4, and the removal test ends at 3.
    QJsonArray devices{dev("100000002", "收银台", false, "Linux", "1.5.15", maintenance(false)),
                       dev("100000003", "包间", true, "Windows 10", "", maintenance(true, false))};
    // withFront false drops the first device, so a refresh can remove its card while its overview
    // is open.
    if (withFront)
        devices.prepend(
            dev("100000001", "<b>前台</b>", true, "kylin linux", "1.5.15", maintenance(false)));
    return {QJsonObject{
                {"id", 11}, {"name", "<img src=x>"}, {"perm_remote", true}, {"devices", devices}},
            QJsonObject{{"id", 12},
                        {"name", "只读网吧"},
                        {"perm_remote", false},
                        {"devices", QJsonArray{dev("200000001", "只读机", true, "Linux", "1.5.15",
                                                   maintenance(false))}}}};
}

MaintenanceDialog* openOverview() {
    // An overview counts only while it is the visible active modal widget; this returns null once
    // it has closed, which ends the wait in withOverview.
    auto* d = qobject_cast<MaintenanceDialog*>(QApplication::activeModalWidget());
    return d && d->isVisible() ? d : nullptr;
}

}  // namespace

class TestCtlMaintenance : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        // From here on, opener_ records the URLs the window asks to open, and opened() returns
        // them.
        QVERIFY(opener_.install());
    }
    void init() {
        // Recorded URLs are cleared per test, so each test sees only its own.
        opener_.clear();
        env_.server().controlPost(QStringLiteral("/test/state"),
                                  {{"cafes", QJsonObject{{CtlTestEnv::kUser, seedCafes()}}}});
        w_ = env_.openWindow();
        QVERIFY(w_);
        dash_ = w_->findChild<DeviceDashboard*>();
        QVERIFY(dash_);
        // The clock is set before login, so the first card texts are computed ten seconds before
        // midnight UTC+8.
        now_ = kBeforeMidnight;
        dash_->setClock([this] { return now_; });
        QVERIFY(env_.loginAndConnect(w_.get()));
        QTRY_COMPARE_WITH_TIMEOUT(dash_->deviceCount(), 4, kWaitMs);
        // With the periodic refresh stopped, cards change only when a test calls refreshCafes.
        refreshTimer()->stop();
    }
    void cleanup() {
        qDeleteAll(findChildren<QTimer*>());
        w_.reset();
        env_.server().controlPost(QStringLiteral("/test/reply/clear"));
        // The next init's login must not meet the previous window's signalling connection on the
        // server.
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }
    void overviewShowsTheReportedRows_data();
    void overviewShowsTheReportedRows();
    void webButtonAsksForTheConsoleOnce();
    void cardRemovedWhileOpenLeavesItWorking();
    void logoutClosesTheOverview_data();
    void logoutClosesTheOverview();
    void cardWithoutPermissionOpensNothing();
    void changeLineTurnsAtMidnight();

private:
    QTimer* refreshTimer() { return CtlTestEnv::dashboardRefresh(w_.get()); }
    DeviceCard* visibleCard(const QString& key) { return CtlTestEnv::visibleCard(w_.get(), key); }
    // Clicks "维护概览" on the card and runs `act` on the overview once it is up;
    // false when the overview did not come or `act` did not finish.
    bool withOverview(const QString& key, const std::function<void(MaintenanceDialog*)>& act) {
        // A missing card fails the helper before anything is registered or clicked.
        DeviceCard* c = visibleCard(key);
        if (!c)
            return false;
        bool done = false;
        // The overview is modal, so the click below does not return until it closes; the callback
        // is registered first and polls for the dialog, acts on it and reports that it ran.
        BrowserDriver::whenReady(this, [&] {
            MaintenanceDialog* d = openOverview();
            if (!d)
                return false;
            DesktopFixture::activate(d);
            act(d);
            done = true;
            return true;
        });
        // A real click on the card's maintenance button, at its centre.
        if (!BrowserDriver::click(c->maintenanceButton, c->maintenanceButton->rect().center()))
            return false;
        // Success needs both that act ran and that the overview has closed again.
        return QTest::qWaitFor([&] { return done && !openOverview(); }, kWaitMs);
    }
    static QStringList values(MaintenanceDialog* d) {
        QStringList out;
        for (const QString& row : kRows) {
            QLabel* l = d->valueOf(row);
            // Server text is never taken as markup.
            out << (l && l->textFormat() == Qt::PlainText ? l->text() : QStringLiteral("?"));
        }
        return out;
    }
    static bool clickClose(MaintenanceDialog* d) {
        auto* box = d->findChild<QDialogButtonBox*>();
        QPushButton* close = box ? box->button(QDialogButtonBox::Close) : nullptr;
        // The dialog is closed through its Close button by a real click; false if there is no such
        // button.
        return close && BrowserDriver::click(close, close->rect().center());
    }
    QStringList openedUrls() const { return opener_.opened(); }

    CtlTestEnv env_;
    UrlOpenerStandIn opener_;
    std::unique_ptr<CtlWindow> w_;
    DeviceDashboard* dash_ = nullptr;
    qint64 now_ = 0;
};

void TestCtlMaintenance::overviewShowsTheReportedRows_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("online, fresh, hostile names")
        << "11/100000001" << QStringList{"<b>前台</b>",    "<img src=x>",      "100 000 001",
                                         "Linux / 1.5.15", "最近上报有效",     "正常 / 关注 / 过高",
                                         "37% / 62%",      "12-09 · 3 项变化", kWebText};
    QTest::newRow("offline with a valid summary")
        << "11/100000002" << QStringList{"收银台",
                                         "<img src=x>",
                                         "100 000 002",
                                         "Linux / 1.5.15",
                                         "设备离线，以下状态显示未知",
                                         "— / — / —",
                                         "— / —",
                                         "12-09 · 3 项变化",
                                         kWebText};
    // An empty version shows as not reported, a stale summary blanks the levels, and a missing
    // changes object gives the awaiting-report line.
    QTest::newRow("no version, stale, no changes") << "11/100000003"
                                                   << QStringList{"包间",
                                                                  "<img src=x>",
                                                                  "100 000 003",
                                                                  "Windows / 未上报",
                                                                  "摘要待更新，以下状态显示未知",
                                                                  "— / — / —",
                                                                  "— / —",
                                                                  "变化待上报",
                                                                  kWebText};
}

void TestCtlMaintenance::overviewShowsTheReportedRows() {
    QFETCH(QString, key);
    QFETCH(QStringList, rows);
    QSignalSpy asked(dash_, &DeviceDashboard::maintenanceRequested);
    QStringList shown;
    QString title;
    QWidget* parent = nullptr;
    QVERIFY(withOverview(key, [&](MaintenanceDialog* d) {
        shown = values(d);
        title = d->windowTitle();
        // The overview's parent is checked below to be the main window, so it opens over it.
        parent = d->parentWidget();
        // The screenshot name uses the device part of the key, after the '/'.
        DesktopFixture::screenshot(QStringLiteral("overview-") + key.section('/', 1));
        QVERIFY(clickClose(d));
    }));
    QCOMPARE(shown, rows);
    QCOMPARE(title, QStringLiteral("设备维护概览"));
    QCOMPARE(parent, static_cast<QWidget*>(w_.get()));
    // Close emits nothing and opens nothing.
    QTest::qWait(300);
    QCOMPARE(asked.count(), 0);
    QCOMPARE(openedUrls(), QStringList());
    // After Close no MaintenanceDialog remains among the window's children.
    QVERIFY(!w_->findChild<MaintenanceDialog*>());
}

void TestCtlMaintenance::webButtonAsksForTheConsoleOnce() {
    QSignalSpy asked(dash_, &DeviceDashboard::maintenanceRequested);
    QVERIFY(withOverview(QStringLiteral("11/100000001"), [&](MaintenanceDialog* d) {
        QVERIFY(BrowserDriver::click(d->webButton(), d->webButton()->rect().center()));
    }));
    QCOMPARE(asked.count(), 1);
    // The signal carries the device id and the raw name, tags included.
    QCOMPARE(asked.at(0), (QVariantList{"100000001", "<b>前台</b>"}));
    // The opened URL is the server's console page; it carries no device id.
    QTRY_COMPARE_WITH_TIMEOUT(openedUrls(), QStringList{env_.server().apiUrl() + "/console/"},
                              kWaitMs);
    QVERIFY(!w_->findChild<MaintenanceDialog*>());
}

void TestCtlMaintenance::cardRemovedWhileOpenLeavesItWorking() {
    const QString key = QStringLiteral("11/100000001");
    // QPointer turns null when the card is deleted, so the test can see that.
    QPointer<DeviceCard> card = dash_->cards.value(key);
    QSignalSpy asked(dash_, &DeviceDashboard::maintenanceRequested);
    bool hidden = false;
    QStringList shown;
    QVERIFY(withOverview(key, [&](MaintenanceDialog* d) {
        env_.server().controlPost(QStringLiteral("/test/state"),
                                  {{"cafes", QJsonObject{{CtlTestEnv::kUser, seedCafes(false)}}}});
        // The refresh is answered while the overview is open.
        w_->refreshCafes();
        QVERIFY(QTest::qWaitFor([&] { return !dash_->cards.contains(key); }, kWaitMs));
        // Out of sight: hidden, or deleted already, as nothing of the open
        // overview holds the card.
        hidden = !card || !card->isVisible();
        shown = values(d);
        // The web button still works with the card gone, and it reports the data the overview was
        // opened with.
        QVERIFY(BrowserDriver::click(d->webButton(), d->webButton()->rect().center()));
    }));
    QVERIFY(hidden);
    QCOMPARE(shown.value(0), QStringLiteral("<b>前台</b>"));
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0), (QVariantList{"100000001", "<b>前台</b>"}));
    QTRY_COMPARE_WITH_TIMEOUT(openedUrls(), QStringList{env_.server().apiUrl() + "/console/"},
                              kWaitMs);
    // Deleted once the overview's operation is over.
    QTRY_VERIFY_WITH_TIMEOUT(card.isNull(), kWaitMs);
    // The dashboard now holds the three remaining devices.
    QCOMPARE(dash_->deviceCount(), 3);
}

void TestCtlMaintenance::logoutClosesTheOverview_data() {
    QTest::addColumn<bool>("expired");
    QTest::newRow("idle logout") << false;
    QTest::newRow("401 on the feed") << true;
}

void TestCtlMaintenance::logoutClosesTheOverview() {
    QFETCH(bool, expired);
    QSignalSpy asked(dash_, &DeviceDashboard::maintenanceRequested);
    QPointer<MaintenanceDialog> overview;
    QVERIFY(withOverview(QStringLiteral("11/100000002"), [&](MaintenanceDialog* d) {
        overview = d;
        if (!expired) {
            // logout(true) is what the idle row calls; the overview must close as a result.
            w_->logout(true);
            return;
        }
        // A canned 401 on the feed, followed by a refresh, logs the operator out through the
        // expired-session path.
        env_.server().controlPost(QStringLiteral("/test/reply"),
                                  {{"method", "GET"},
                                   {"path", kCafes},
                                   {"status", 401},
                                   {"json", QJsonObject{{"error", "x"}}}});
        w_->refreshCafes();
        QVERIFY(QTest::qWaitFor([&] { return !w_->loggedIn(); }, kWaitMs));
    }));
    QVERIFY(!w_->loggedIn());
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(overview.isNull(), kWaitMs);
    // Logging out clears every card, and neither a signal nor a URL follows.
    QVERIFY(dash_->cards.isEmpty());
    QTest::qWait(300);
    QCOMPARE(asked.count(), 0);
    QCOMPARE(openedUrls(), QStringList());
}

void TestCtlMaintenance::cardWithoutPermissionOpensNothing() {
    // Café 12 has perm_remote false, so its card's maintenance button is disabled.
    DeviceCard* c = visibleCard(QStringLiteral("12/200000001"));
    QVERIFY(c);
    QVERIFY(!c->maintenanceButton->isEnabled());
    // Should one open anyway, it is closed and counted instead of blocking the test.
    int opened = 0;
    // The callback always returns false, so it keeps polling for the whole 1000 ms, closing and
    // counting any overview that appears.
    BrowserDriver::whenReady(
        this,
        [&] {
            if (MaintenanceDialog* d = openOverview()) {
                ++opened;
                d->reject();
            }
            return false;
        },
        1000);
    // Calls the card's method directly, getting past the disabled button, to check that the card
    // itself refuses.
    c->showMaintenanceDialog();
    // 1200 ms outlasts the 1000 ms polling window.
    QTest::qWait(1200);
    QCOMPARE(opened, 0);
    QVERIFY(!w_->findChild<MaintenanceDialog*>());
}

void TestCtlMaintenance::changeLineTurnsAtMidnight() {
    // Returns the front card's change text and level, or an empty text with -1 when that card is
    // gone.
    const auto line = [this] {
        const DeviceCard* c = dash_->cards.value(QStringLiteral("11/100000001"));
        return c ? qMakePair(c->device.changeText, c->device.changeLevel)
                 : qMakePair(QString(), -1);
    };
    QCOMPARE(line(), qMakePair(QStringLiteral("12-09 · 3 项变化"), 4));
    // The last second of the day at UTC+8 still counts as today; a renamed
    // device shows when that refresh is in.
    now_ = kBeforeMidnight + 9;
    // QJsonArray::at and toObject return copies, so the renamed device is written back level by
    // level into devices, the café and cafes.
    QJsonArray cafes = seedCafes();
    QJsonObject first = cafes.at(0).toObject();
    QJsonArray devices = first.value("devices").toArray();
    QJsonObject third = devices.at(2).toObject();
    third.insert("name", "包间二");
    devices.replace(2, third);
    first.insert("devices", devices);
    cafes.replace(0, first);
    env_.server().controlPost(QStringLiteral("/test/state"),
                              {{"cafes", QJsonObject{{CtlTestEnv::kUser, cafes}}}});
    w_->refreshCafes();
    // The rename shows that the refresh at +9 s has been applied.
    QTRY_COMPARE_WITH_TIMEOUT(dash_->cards.value(QStringLiteral("11/100000003"))->device.name,
                              QStringLiteral("包间二"), kWaitMs);
    // At +9 s, the last second of the day at UTC+8, the line still counts today's changes.
    QCOMPARE(line(), qMakePair(QStringLiteral("12-09 · 3 项变化"), 4));
    // Midnight passes; the next refresh turns the line.
    now_ = kBeforeMidnight + 10;
    // At +10 s midnight has passed, but the line is unchanged, because cards recompute their texts
    // only when a refresh arrives.
    QCOMPARE(line(), qMakePair(QStringLiteral("12-09 · 3 项变化"), 4));
    w_->refreshCafes();
    // After the refresh the line offers the history instead, and its level stays 4.
    QTRY_COMPARE_WITH_TIMEOUT(line(), qMakePair(QStringLiteral("查看历史变化"), 4), kWaitMs);
    // The offline card's line turns the same way.
    QCOMPARE(dash_->cards.value(QStringLiteral("11/100000002"))->device.changeText,
             QStringLiteral("查看历史变化"));
}

// Supplies main() for this test object on the desktop the fixtures set up.
VEXORA_TEST_DESKTOP_MAIN(TestCtlMaintenance)
#include "tst_CtlMaintenance.moc"
