// The controller window's first tab against the test server serving a hostile
// café feed of tens of thousands of devices, on a real X desktop: cards are
// made only for the rows in view (and made as they scroll into view, at their
// place in the grid), a grid too tall for a widget ends in a line that says how
// many devices it leaves out, and the process's memory stays bounded. A normal
// feed keeps a card for every device.
#include "controller/CtlWindow.h"
#include "controller/DeviceCard.h"
#include "controller/DeviceDashboard.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/StallMeter.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 600000;
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);

// Peak resident memory of this process in MiB (the kernel's high-water mark).
qint64 peakMib() {
    const qint64 kb = ResidentMemory::peakKb();
    return kb < 0 ? -1 : kb / 1024;
}

// `n` online devices spread over `cafes` cafés.
QJsonArray feed(int n, int cafes) {
    QJsonArray out;
    for (int c = 0; c < cafes; ++c) {
        QJsonArray devices;
        for (int i = c; i < n; i += cafes)
            devices.append(QJsonObject{{"id", i + 1},
                                       {"device_id", QStringLiteral("%1").arg(100000000 + i)},
                                       {"name", QStringLiteral("机器 %1").arg(i)},
                                       {"online", true},
                                       {"os", "Linux"},
                                       {"version", "1.5.15"}});
        out.append(QJsonObject{{"id", c + 1},
                               {"name", QStringLiteral("网吧 %1").arg(c + 1)},
                               {"perm_remote", true},
                               {"devices", devices}});
    }
    return out;
}

}  // namespace

class TestDashboardBigFeed : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
    }
    void cleanup() {
        DesktopFixture::screenshot(QStringLiteral("bigfeed-%1-%2")
                                       .arg(++shots_)
                                       .arg(QString::fromLatin1(QTest::currentTestFunction())));
        w_.reset();
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), 60000);
    }
    void cardsOnlyInView_data();
    void cardsOnlyInView();
    void tallGridEndsInALineForTheRest();

private:
    CtlTestEnv env_;
    std::unique_ptr<CtlWindow> w_;
    int shots_ = 0;
};

void TestDashboardBigFeed::cardsOnlyInView_data() {
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("cafes");
    QTest::addColumn<int>("viewport");  // the grid's width
    QTest::newRow("normal feed: a card each") << 40 << 3 << 1000;
    QTest::newRow("10,000 devices") << 10000 << 20 << 1000;
    QTest::newRow("100,000 devices") << 100000 << 50 << 1000;
}

void TestDashboardBigFeed::cardsOnlyInView() {
    QFETCH(int, devices);
    QFETCH(int, cafes);
    QFETCH(int, viewport);
    env_.server().controlPost(QStringLiteral("/test/state"),
                              {{"cafes", QJsonObject{{CtlTestEnv::kUser, QJsonArray()}}}});
    w_ = env_.openWindow();
    QVERIFY(w_);
    QVERIFY(env_.loginAndConnect(w_.get()));
    DeviceDashboard* dash = w_->findChild<DeviceDashboard*>();
    QVERIFY(dash);
    auto* scroll = dash->findChild<QScrollArea*>(QStringLiteral("deviceScroll"));
    QVERIFY(QTest::qWaitFor([&] { return scroll->viewport()->isVisible(); }, 60000));
    w_->resize(w_->width() - scroll->viewport()->width() + viewport, 800);
    QVERIFY(QTest::qWaitFor([&] { return scroll->viewport()->width() == viewport; }, 60000));
    // Made here, before the peak is read: the feed as the server will send it.
    env_.server().controlPost(QStringLiteral("/test/state"),
                              {{"cafes", QJsonObject{{CtlTestEnv::kUser, feed(devices, cafes)}}}});
    const qint64 before = peakMib();
    StallMeter stalls;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(DesktopFixture::activate(w_.get()));
    QPushButton* refresh = CtlTestEnv::button(dash, "refreshDevices");
    QVERIFY(refresh);
    QVERIFY(DesktopFixture::clickAt(refresh, refresh->rect().center()));
    QVERIFY(QTest::qWaitFor([&] { return dash->deviceCount() == devices; }, kWaitMs));
    const qint64 after = peakMib();
    qInfo(
        "%d devices: shown %lld ms after the click, longest stall %lld ms, %lld cards, peak "
        "memory %lld -> %lld MiB",
        devices, clock.elapsed(), stalls.worstMs(), qlonglong(dash->cards.size()), before, after);

    if (devices <= DeviceDashboard::kEagerCards) {
        QCOMPARE(int(dash->cards.size()), devices);
        return;
    }
    // Rows in view and one beyond each edge: a few dozen cards, not one per device.
    const int cols = viewport > 455 ? (viewport + 16) / 236 : 1;
    const int rowsInView = scroll->viewport()->height() / 336 + 3;
    QVERIFY2(dash->cards.size() <= (rowsInView + 1) * cols,
             qPrintable(QString::number(dash->cards.size())));
    DeviceCard* first = dash->cards.value(QStringLiteral("1/100000000"));
    QVERIFY(first && first->isVisible() && first->pos() == QPoint(0, 0));

    // Scrolled far down: the cards there are made, at their grid cells; those
    // left behind go.
    const int target = std::min(devices, DeviceDashboard::kMaxRows * cols) - cols * 2;
    const int row = target / cols;
    scroll->verticalScrollBar()->setValue(row * 336);
    QCOMPARE(scroll->verticalScrollBar()->value(), row * 336);
    const QList<DeviceInfo> shown = visibleDevices(dash->groups, 0, false);
    const QString key = shown.at(target).key;
    QVERIFY(QTest::qWaitFor([&] { return dash->cards.contains(key); }, 60000));
    DeviceCard* far = dash->cards.value(key);
    QVERIFY(far->isVisibleTo(dash));
    QCOMPARE(far->y(), row * 336);
    QCOMPARE(far->device.name, shown.at(target).name);
    QTRY_VERIFY_WITH_TIMEOUT(!dash->cards.contains(QStringLiteral("1/100000000")), 60000);
    QVERIFY(dash->cards.size() <= (rowsInView + 1) * cols);

    QVERIFY(!dash->findChild<QLabel*>(QStringLiteral("deviceMore"))->isVisibleTo(dash));
    // The whole process's peak (sanitizer build) rose before the feed came,
    // with the seed built here; the feed's share is what came on top.
    QVERIFY2(after - before < 512, qPrintable(QString::number(after - before)));
}

// One column of more rows than a widget can be tall: the grid ends in a line
// that says how many devices it leaves out, whose cards are never made.
void TestDashboardBigFeed::tallGridEndsInALineForTheRest() {
    const int devices = DeviceDashboard::kMaxRows + 5000;
    DeviceDashboard dash;
    dash.resize(420, 700);
    dash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dash));
    auto* scroll = dash.findChild<QScrollArea*>(QStringLiteral("deviceScroll"));
    QVERIFY(scroll->viewport()->width() <= 455);
    const QJsonArray cafes = feed(devices, 1);
    QElapsedTimer clock;
    clock.start();
    dash.setCafes(cafes);
    qInfo("%d devices in one column: setCafes took %lld ms", devices, clock.elapsed());
    auto* more = dash.findChild<QLabel*>(QStringLiteral("deviceMore"));
    QVERIFY(more && more->isVisibleTo(&dash));
    QCOMPARE(more->text(), QStringLiteral("还有 5000 台设备未显示，请按企业筛选查看。"));
    QCOMPARE(more->y(), DeviceDashboard::kMaxRows * 336);
    // The last row of the grid is reachable and gets its card.
    QScrollBar* bar = scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
    const QString last =
        visibleDevices(dash.groups, 0, false).at(DeviceDashboard::kMaxRows - 1).key;
    QVERIFY(dash.cards.contains(last));
    QCOMPARE(dash.cards.value(last)->y(), (DeviceDashboard::kMaxRows - 1) * 336);
    const QString beyond = visibleDevices(dash.groups, 0, false).at(DeviceDashboard::kMaxRows).key;
    QVERIFY(!dash.cards.contains(beyond));
    QVERIFY(dash.cards.size() <= 8);
}

VEXORA_TEST_DESKTOP_MAIN(TestDashboardBigFeed)
#include "tst_DashboardBigFeed.moc"
