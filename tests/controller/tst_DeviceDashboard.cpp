// The device dashboard and its cards on a real X desktop (Xvfb + openbox),
// driven by X input: the grid at the widths where its column count changes,
// the offline fold and what a refresh keeps, the painted card (pill, tile,
// selection border, bars, the no-permission line), the gestures and what they
// emit, a card removed while its menu is open, and server text shown as text.
#include "controller/DeviceCard.h"
#include "controller/DeviceCardPaint.h"
#include "controller/DeviceDashboard.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <cstdlib>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound in ms for each wait on X input, window-manager work or a popup in this file. Events
// from the real desktop arrive asynchronously, so every check that follows a gesture polls up to
// this bound instead of expecting the result at once.
constexpr int kWaitMs = 20000;

// Starts from `extra` so callers can add name, os, maintenance or category, then sets device_id
// and online last, so those two always win over same-named keys in `extra`. As the tests show, a
// card's key is café id, slash, device_id: device("on", true) in café 1 becomes "1/on".
QJsonObject device(const QString& id, bool online, const QJsonObject& extra = {}) {
    QJsonObject d = extra;
    d.insert(QStringLiteral("device_id"), id);
    d.insert(QStringLiteral("online"), online);
    return d;
}

// `perm` becomes perm_remote. The tests below show that false disables both card buttons and
// paints the amber line.
QJsonObject cafe(qint64 id, const QString& name, const QJsonArray& devices, bool perm = true) {
    return {{"id", id}, {"name", name}, {"perm_remote", perm}, {"devices", devices}};
}

// `online` online devices then `offline` offline ones, ids prefix + number.
QJsonArray devices(const QString& prefix, int online, int offline) {
    // Online devices come first because `i < online` holds for the lowest indices. For example,
    // devices("d", 1, 2) gives d0 online and d1, d2 offline.
    QJsonArray a;
    for (int i = 0; i < online + offline; ++i)
        a.append(device(prefix + QString::number(i), i < online));
    return a;
}

// Compares each colour channel within `tol` and ignores alpha. Grabbed pixels from antialiased or
// gradient painting drift a few units from the nominal colour, so exact equality would be brittle.
bool near(QRgb a, const QColor& b, int tol = 14) {
    return std::abs(qRed(a) - b.red()) <= tol && std::abs(qGreen(a) - b.green()) <= tol &&
           std::abs(qBlue(a) - b.blue()) <= tol;
}

using Modes = QList<QString>;

}  // namespace

// Each case gets a fresh dashboard from init(), shown at 1100x800 and activated so X keyboard and
// pointer input reach it. cleanup() destroys it, so no state carries from case to case.
class TestDeviceDashboard : public QObject {
    Q_OBJECT
private slots:
    void init() {
        dash_ = std::make_unique<DeviceDashboard>();
        dash_->resize(1100, 800);
        dash_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dash_.get()));
        DesktopFixture::activate(dash_.get());
    }
    void cleanup() {
        // Deletes every QTimer still parented to the test object before the dashboard goes. None
        // of them can then fire into the next case or touch a destroyed dashboard.
        qDeleteAll(findChildren<QTimer*>());
        dash_.reset();
    }
    void startsEmpty();
    void gridFollowsTheViewportWidth_data();
    void gridFollowsTheViewportWidth();
    void offlineFoldsAtSix_data();
    void offlineFoldsAtSix();
    void foldChoiceIsKeptPerFilterValue();
    void refreshKeepsFilterSelectionAndScroll();
    void vanishedFilteredCafeFallsBackWithoutScrolling();
    void removedSelectedDeviceLosesItsCard();
    void cardPaintsItsRecord();
    void barsFollowTheirLevels_data();
    void barsFollowTheirLevels();
    void gesturesOnAPermittedOnlineCard();
    void refusedGesturesEmitNothing_data();
    void refusedGesturesEmitNothing();
    void pressAndTabSelect();
    void refreshRemovingTheCardUnderItsMenu_data();
    void refreshRemovingTheCardUnderItsMenu();
    void serverTextStaysText();
    void hugeNamesChangeNoGeometry();

private:
    // The dashboard's children are found by object name. These helpers return null if a name is
    // absent, and the tests dereference them directly.
    QScrollArea* scroll() { return dash_->findChild<QScrollArea*>(QStringLiteral("deviceScroll")); }
    QComboBox* filter() { return dash_->findChild<QComboBox*>(QStringLiteral("cafeFilter")); }
    QPushButton* fold() { return dash_->findChild<QPushButton*>(QStringLiteral("toggleOffline")); }
    QString countsText() {
        return dash_->findChild<QLabel*>(QStringLiteral("deviceCounts"))->text();
    }
    // Returns an empty string while the label is hidden. A comparison against a message then
    // passes only when that message is actually shown.
    QString emptyText() {
        auto* l = dash_->findChild<QLabel*>(QStringLiteral("deviceEmpty"));
        return l->isVisibleTo(dash_.get()) ? l->text() : QString();
    }
    // Resizes the dashboard so that the grid's viewport is `width` px wide.
    bool setViewportWidth(int width) {
        // `extra` is everything between the dashboard's width and the viewport's: frame, margins
        // and any scroll bar. For example, a 1100 px dashboard with a 1060 px viewport gives 40,
        // so asking for 1000 resizes the dashboard to 1040. Returns false if the viewport never
        // reaches `width` in time.
        QWidget* vp = scroll()->viewport();
        const int extra = dash_->width() - vp->width();
        dash_->resize(width + extra, 800);
        return QTest::qWaitFor([&] { return vp->width() == width; }, kWaitMs);
    }
    // Only cards visible within the dashboard count, because a card can exist yet be hidden, for
    // example when offline cards are folded. Sorting by (y, x) makes the list read row by row,
    // left to right, in grid order.
    QStringList shownKeys() {
        QList<DeviceCard*> shown;
        for (DeviceCard* c : std::as_const(dash_->cards)) {
            if (c->isVisibleTo(dash_.get()))
                shown.append(c);
        }
        std::sort(shown.begin(), shown.end(), [](DeviceCard* a, DeviceCard* b) {
            return std::make_pair(a->y(), a->x()) < std::make_pair(b->y(), b->x());
        });
        QStringList keys;
        for (DeviceCard* c : shown)
            keys.append(c->device.key);
        return keys;
    }
    // Returns null for a key that has no card, as QHash::value does.
    DeviceCard* card(const QString& key) { return dash_->cards.value(key); }
    // A card brought into view, its window in front.
    DeviceCard* visibleCard(const QString& key) {
        // ensureWidgetVisible scrolls the card into the viewport, and activate() puts the window
        // in front. X clicks at card-relative points then land on the card rather than on another
        // window.
        DeviceCard* c = card(key);
        if (c) {
            scroll()->ensureWidgetVisible(c);
            DesktopFixture::activate(dash_.get());
        }
        return c;
    }
    QImage shot(DeviceCard* c) {
        // repaint() paints at once, so a state set just before, such as the selection, is in the
        // grab. grab() then renders the widget into a pixmap.
        c->repaint();
        return c->grab().toImage();
    }

    std::unique_ptr<DeviceDashboard> dash_;
};

// Before any feed arrives: the filter holds only its all-cafés entry with id 0, the counts are
// zero, the fold button is hidden and the empty label shows the no-café message. A café with an
// empty device list switches it to the second message.
void TestDeviceDashboard::startsEmpty() {
    QCOMPARE(filter()->count(), 1);
    QCOMPARE(filter()->itemText(0), QStringLiteral("全部企业"));
    QCOMPARE(dash_->currentCafeId(), qint64(0));
    QCOMPARE(countsText(), QStringLiteral("在线 0 · 离线 0"));
    QVERIFY(!fold()->isVisibleTo(dash_.get()));
    QCOMPARE(emptyText(),
             QStringLiteral("暂无企业\n在后台创建企业并部署被控端后，设备会显示在这里。"));
    dash_->setCafes({cafe(1, "A", {})});
    QCOMPARE(emptyText(), QStringLiteral("该企业暂无设备\n安装被控端并加入企业后刷新。"));
}

// Widths where the column count changes. The step between cards is the card width plus a 16 px
// gap: 456 = 2×220 + 16, and 1000 gives 238 + 16 = 254. At 690 the cards stop growing at 320, so
// the step is 336. A third x of 0 means the third card wrapped to a new row.
void TestDeviceDashboard::gridFollowsTheViewportWidth_data() {
    QTest::addColumn<int>("viewport");
    QTest::addColumn<QList<int>>("xs");
    QTest::addColumn<int>("cardWidth");
    QTest::newRow("455: one column") << 455 << QList<int>{0, 0, 0} << 320;
    QTest::newRow("456: two of 220") << 456 << QList<int>{0, 236, 0} << 220;
    QTest::newRow("690: two, capped") << 690 << QList<int>{0, 336, 0} << 320;
    QTest::newRow("1000: four of 238") << 1000 << QList<int>{0, 254, 508} << 238;
}

void TestDeviceDashboard::gridFollowsTheViewportWidth() {
    QFETCH(int, viewport);
    QFETCH(QList<int>, xs);
    QFETCH(int, cardWidth);
    dash_->setCafes({cafe(1, "A", devices("d", 3, 0))});
    QVERIFY(setViewportWidth(viewport));
    // Infers the column count from the positions alone: second card at x 0 means one column, third
    // at x 0 means two, otherwise four. These are the only counts the rows produce. The 1000 px
    // row has xs[2] = 508, so it has four columns.
    const int cols = xs[1] == 0 ? 1 : (xs[2] == 0 ? 2 : 4);
    for (int i = 0; i < 3; ++i) {
        const QRect g = card(QStringLiteral("1/d%1").arg(i))->geometry();
        QCOMPARE(g.x(), xs[i]);
        // Rows are 336 px apart: the 320 px card height plus the 16 px gap.
        QCOMPARE(g.y(), (i / cols) * 336);
        QCOMPARE(g.width(), cardWidth);
        QCOMPARE(g.height(), 320);
    }
    // The canvas holds the rows (or the viewport when they are fewer).
    QWidget* canvas = dash_->findChild<QWidget*>(QStringLiteral("deviceCanvas"));
    // Ceiling division: 3 cards in 2 columns gives (3 + 1) / 2 = 2 rows.
    const int rows = (3 + cols - 1) / cols;
    // The last row carries no gap, hence the −16. With four columns, one row gives 320, which is
    // below the viewport's height, so the viewport's height is expected.
    QCOMPARE(canvas->height(), std::max(rows * 336 - 16, scroll()->viewport()->height()));
    // A card's buttons split its width: 12 px margins, 8 px between, about 37 %.
    DeviceCard* c = card(QStringLiteral("1/d0"));
    // The 32 is two 12 px margins plus the 8 px gap. At width 238: (238 − 32) × 0.37 = 76.22,
    // truncated to 76. The remote button then starts at 76 + 20 = 96 and is 206 − 76 = 130 wide.
    const int m = int((cardWidth - 32) * 0.37);
    QCOMPARE(c->maintenanceButton->geometry(), QRect(12, 270, m, 38));
    QCOMPARE(c->remoteButton->geometry(), QRect(m + 20, 270, cardWidth - 32 - m, 38));
    DesktopFixture::screenshot(QStringLiteral("grid-%1").arg(viewport));
}

// The boundary of the automatic fold: 5 offline devices stay open, 6 fold, and this holds even
// with nothing online. With no offline devices there is nothing to fold.
void TestDeviceDashboard::offlineFoldsAtSix_data() {
    QTest::addColumn<int>("online");
    QTest::addColumn<int>("offline");
    QTest::addColumn<bool>("folded");
    QTest::newRow("5 offline stay") << 1 << 5 << false;
    QTest::newRow("6 offline fold") << 1 << 6 << true;
    QTest::newRow("only 6 offline") << 0 << 6 << true;
    QTest::newRow("none offline") << 2 << 0 << false;
}

void TestDeviceDashboard::offlineFoldsAtSix() {
    QFETCH(int, online);
    QFETCH(int, offline);
    QFETCH(bool, folded);
    dash_->setCafes({cafe(1, "A", devices("d", online, offline))});
    QCOMPARE(dash_->offlineCollapsed(), folded);
    QCOMPARE(countsText(), QStringLiteral("在线 %1 · 离线 %2").arg(online).arg(offline));
    // The fold button is shown only when the feed has at least one offline device.
    QCOMPARE(fold()->isVisibleTo(dash_.get()), offline > 0);
    if (offline > 0)
        QCOMPARE(fold()->text(),
                 folded ? QStringLiteral("展开离线 ▾") : QStringLiteral("收起离线 ▴"));
    // When folded, only the online cards are shown.
    QCOMPARE(shownKeys().size(), folded ? online : online + offline);
    // Folded with nothing online, the empty label explains the fold instead of saying there are no
    // devices.
    if (folded && online == 0)
        QCOMPARE(emptyText(), QStringLiteral("离线设备已收起\n点击“展开离线”查看全部电脑。"));
}

void TestDeviceDashboard::foldChoiceIsKeptPerFilterValue() {
    // A has 1 online and 2 offline devices; B has none online and 3 offline. Together they have 5
    // offline, below six, so the all-cafés view starts unfolded.
    const QJsonArray feed{cafe(1, "A", devices("a", 1, 2)), cafe(2, "B", devices("b", 0, 3))};
    dash_->setCafes(feed);
    QVERIFY(!dash_->offlineCollapsed());  // 5 offline over all cafés
    QVERIFY(BrowserDriver::click(fold(), fold()->rect().center()));
    QTRY_VERIFY(dash_->offlineCollapsed());
    QCOMPARE(shownKeys(), QStringList{"1/a0"});
    // Index 0 is the all-cafés entry and the cafés follow in feed order, so index 2 is B. B's 3
    // offline devices leave its automatic state unfolded, unaffected by the click made under
    // all-cafés.
    filter()->setCurrentIndex(2);  // café B: its own state, the automatic one
    QVERIFY(!dash_->offlineCollapsed());
    QCOMPARE(shownKeys().size(), 3);
    // The same feed arriving again keeps B selected in the filter along with B's fold state.
    dash_->setCafes(feed);
    QCOMPARE(dash_->currentCafeId(), qint64(2));
    QVERIFY(!dash_->offlineCollapsed());
    filter()->setCurrentIndex(0);
    dash_->setCafes(feed);
    QVERIFY(dash_->offlineCollapsed());  // kept through refreshes
    // clear() also drops the fold choices. The same feed then folds or unfolds automatically
    // again, and 5 offline means unfolded.
    dash_->clear();
    dash_->setCafes(feed);
    QVERIFY(!dash_->offlineCollapsed());  // gone with the logout's clear
}

void TestDeviceDashboard::refreshKeepsFilterSelectionAndScroll() {
    // Twelve cards in A give several rows at 700 px, so the vertical bar can go past 400; the next
    // check makes sure of that before the value is set.
    const QJsonArray feed{cafe(1, "A", devices("a", 12, 0)), cafe(2, "B", devices("b", 2, 0))};
    dash_->setCafes(feed);
    QVERIFY(setViewportWidth(700));
    filter()->setCurrentIndex(1);
    dash_->setSelectedKey(QStringLiteral("1/a5"));
    QScrollBar* bar = scroll()->verticalScrollBar();
    QVERIFY(bar->maximum() > 400);
    bar->setValue(400);
    // Kept to prove the refresh reuses the existing card object for an unchanged device instead of
    // building a new one.
    DeviceCard* before = card(QStringLiteral("1/a5"));
    dash_->setCafes(feed);
    QCOMPARE(dash_->currentCafeId(), qint64(1));
    QCOMPARE(dash_->selectedKey, QStringLiteral("1/a5"));
    QVERIFY(card(QStringLiteral("1/a5"))->selected);
    QCOMPARE(card(QStringLiteral("1/a5")), before);  // reused, not rebuilt
    QCOMPARE(bar->value(), 400);
    // A narrower viewport gives fewer columns and more rows, yet the scroll position stays where
    // the user left it.
    QVERIFY(setViewportWidth(650));  // a resize keeps it too
    QCOMPARE(bar->value(), 400);
    filter()->setCurrentIndex(0);  // a filter change goes to the top
    QCOMPARE(bar->value(), 0);
}

void TestDeviceDashboard::vanishedFilteredCafeFallsBackWithoutScrolling() {
    // The filter is moved onto B, then the next feed drops B.
    dash_->setCafes({cafe(1, "A", devices("a", 12, 0)), cafe(2, "B", devices("b", 12, 0))});
    QVERIFY(setViewportWidth(700));
    filter()->setCurrentIndex(2);
    scroll()->verticalScrollBar()->setValue(300);
    dash_->setCafes({cafe(1, "A", devices("a", 12, 0))});
    // With B gone, the filter falls back to all cafés and lists only the all-cafés entry and A.
    // The scroll value stays at 300, which A's twelve cards still leave in range.
    QCOMPARE(dash_->currentCafeId(), qint64(0));
    QCOMPARE(filter()->currentText(), QStringLiteral("全部企业"));
    QCOMPARE(filter()->count(), 2);
    QCOMPARE(scroll()->verticalScrollBar()->value(), 300);
}

// A refresh that drops the selected device clears the selection and the device's card.
void TestDeviceDashboard::removedSelectedDeviceLosesItsCard() {
    dash_->setCafes({cafe(1, "A", devices("a", 2, 0))});
    dash_->setSelectedKey(QStringLiteral("1/a1"));
    QPointer<DeviceCard> gone = card(QStringLiteral("1/a1"));
    dash_->setCafes({cafe(1, "A", devices("a", 1, 0))});
    QVERIFY(dash_->selectedKey.isEmpty());
    QVERIFY(!dash_->cards.contains(QStringLiteral("1/a1")));
    // Right after the refresh the card is either destroyed already or hidden. QPointer then turns
    // null once its deferred deletion runs, which the QTRY waits for.
    QVERIFY(!gone || !gone->isVisible());
    QTRY_VERIFY(gone.isNull());
    // A device that moves to another café is a new card; the selection does not follow.
    dash_->setSelectedKey(QStringLiteral("1/a0"));
    // The same device_id under café 2 has key "2/a0", which differs from "1/a0". The old card
    // goes, and the selection, tied to the old key, is cleared.
    dash_->setCafes({cafe(2, "B", devices("a", 1, 0))});
    QVERIFY(dash_->selectedKey.isEmpty());
    QCOMPARE(dash_->cards.keys(), QStringList{"2/a0"});
}

void TestDeviceDashboard::cardPaintsItsRecord() {
    const QJsonObject fresh{{"stale", false}, {"health", "healthy"}, {"security", "critical"}};
    // Three cards: a permitted online device with fresh maintenance data (health healthy, security
    // critical), an offline one, and an online device in a café without remote permission.
    dash_->setCafes({cafe(1, "A",
                          {device("on", true, {{"maintenance", fresh}, {"category", "server"}}),
                           device("off", false)}),
                     cafe(2, "B", {device("noperm", true)}, false)});
    QVERIFY(setViewportWidth(1000));
    dash_->setSelectedKey(QStringLiteral("1/on"));
    // Grabbed after setSelectedKey, so the selection border is in this image.
    const QImage on = shot(card(QStringLiteral("1/on")));
    const QImage off = shot(card(QStringLiteral("1/off")));
    const QImage noperm = shot(card(QStringLiteral("2/noperm")));
    const int w = on.width();
    QCOMPARE(w, 238);
    // Pill: green background online, grey offline.
    QVERIFY(near(on.pixel(w - 66, 25), levelBackground(1), 4));
    QVERIFY(near(off.pixel(w - 66, 25), levelBackground(0), 4));
    // Tile: the blue gradient online, grey offline.
    QVERIFY(qBlue(on.pixel(15, 35)) - qRed(on.pixel(15, 35)) > 80);
    QVERIFY(qBlue(off.pixel(15, 35)) - qRed(off.pixel(15, 35)) < 40);
    // Selection border on the selected card only.
    QVERIFY(near(on.pixel(1, 160), QColor("#9d91f5"), 12));
    QVERIFY(!near(off.pixel(1, 160), QColor("#9d91f5"), 40));
    // Status tiles: health green, security red, load unknown grey.
    const int t = (w - 36) / 3;
    QVERIFY(near(on.pixel(13 + 4, 186), levelBackground(1), 4));
    QVERIFY(near(on.pixel(13 + (t + 5) + 4, 186), levelBackground(3), 4));
    QVERIFY(near(on.pixel(13 + 2 * (t + 5) + 4, 186), levelBackground(0), 4));
    // The amber no-permission line only without permission.
    const auto amberIn = [](const QImage& img) {
        for (int y = 254; y < 269; ++y) {
            for (int x = 14; x < img.width() - 14; ++x) {
                const QRgb p = img.pixel(x, y);
                if (qRed(p) - qBlue(p) > 70 && qRed(p) > qGreen(p))
                    return true;
            }
        }
        return false;
    };
    QVERIFY(amberIn(noperm));
    QVERIFY(!amberIn(on));
    // Buttons: the connect button only for the permitted online device.
    QVERIFY(card(QStringLiteral("1/on"))->remoteButton->isEnabled());
    QVERIFY(!card(QStringLiteral("1/off"))->remoteButton->isEnabled());
    QVERIFY(card(QStringLiteral("1/off"))->maintenanceButton->isEnabled());
    QVERIFY(!card(QStringLiteral("2/noperm"))->remoteButton->isEnabled());
    QVERIFY(!card(QStringLiteral("2/noperm"))->maintenanceButton->isEnabled());
    QCOMPARE(card(QStringLiteral("1/off"))->remoteButton->toolTip(),
             QStringLiteral("设备离线，重新上线后可连接"));
    QCOMPARE(card(QStringLiteral("2/noperm"))->remoteButton->toolTip(),
             QStringLiteral("当前账号没有此企业的远程权限"));
    // The record has no name field, so the accessible name shows the device id "on" followed by
    // the status.
    QCOMPARE(card(QStringLiteral("1/on"))->accessibleName(), QStringLiteral("on，在线"));
    // Saved for inspection under VEXORA_SCREENSHOT_DIR, or the system temp directory when that
    // variable is unset.
    on.save(qEnvironmentVariable("VEXORA_SCREENSHOT_DIR", QDir::tempPath()) + "/card-on.png");
}

// The fill colour changes at 70 and at 90 percent. A value that is not a number counts as unknown
// and paints the bare track only.
void TestDeviceDashboard::barsFollowTheirLevels_data() {
    QTest::addColumn<QJsonValue>("cpu");
    QTest::addColumn<QString>("fill");
    QTest::newRow("69 blue") << QJsonValue(69) << "#3874d4";
    QTest::newRow("70 amber") << QJsonValue(70) << "#a96c10";
    QTest::newRow("89 amber") << QJsonValue(89) << "#a96c10";
    QTest::newRow("90 red") << QJsonValue(90) << "#cd424f";
    QTest::newRow("100 red, whole track") << QJsonValue(100) << "#cd424f";
    QTest::newRow("unknown: track only") << QJsonValue(QStringLiteral("n/a")) << "";
}

void TestDeviceDashboard::barsFollowTheirLevels() {
    QFETCH(QJsonValue, cpu);
    QFETCH(QString, fill);
    // The maintenance record is marked not stale and carries only cpu_percent, so the memory bar
    // has no value.
    const QJsonObject m{{"stale", false}, {"cpu_percent", cpu}};
    dash_->setCafes({cafe(1, "A", {device("d", true, {{"maintenance", m}})})});
    QVERIFY(setViewportWidth(1000));
    DeviceCard* c = card(QStringLiteral("1/d"));
    const QImage img = shot(c);
    // Two bars share the card width minus 33: margins of 14 on each side plus a 5 px gap. At 238
    // px, b = 102, the CPU bar starts at x 14 and the memory bar at 14 + b + 5.
    const int b = (img.width() - 33) / 2;
    const QColor track("#edf0f7");
    if (fill.isEmpty()) {
        // A non-numeric cpu_percent is read as −1.
        QCOMPARE(c->device.cpuPercent, -1);
        QVERIFY(near(img.pixel(16, 216), track, 4));
        QVERIFY(near(img.pixel(14 + b - 3, 216), track, 4));
        return;
    }
    const int v = cpu.toInt();
    // The end of the fill, in pixels. For CPU 69: 14 + 69 × 102 / 100 = 14 + 70 = 84, so x 81 must
    // be fill-coloured and x 87 track-coloured.
    const int end = 14 + v * b / 100;
    QVERIFY2(near(img.pixel(end - 3, 216), QColor(fill), 6),
             qPrintable(QColor(img.pixel(end - 3, 216)).name()));
    QVERIFY(near(img.pixel(16, 216), QColor(fill), 6));
    // At 100 the fill reaches the end of the track, so no track colour follows it.
    if (v < 100)
        QVERIFY(near(img.pixel(end + 3, 216), track, 4));
    // The memory bar is unknown: its track only.
    QVERIFY(near(img.pixel(14 + b + 5 + 3, 216), track, 4));
}

void TestDeviceDashboard::gesturesOnAPermittedOnlineCard() {
    dash_->setCafes({cafe(1, "A", {device("123456789", true, {{"name", "前台"}})})});
    QSignalSpy spy(dash_.get(), &DeviceDashboard::connectRequested);
    DeviceCard* c = visibleCard(QStringLiteral("1/123456789"));
    // Mid-card at y 160, below the header and above the buttons at y 270, so clicks hit the card
    // body itself.
    const QPoint body(c->width() / 2, 160);
    Modes modes;
    // The last two arguments are the button (1 left, 2 middle, 3 right) and the click count.
    QVERIFY(BrowserDriver::click(c, body, 1, 2));  // left double-click
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
    // The double-click also focuses the card, so the Return and KP_Enter presses that follow go to
    // it.
    QVERIFY(c->hasFocus());
    QVERIFY(DesktopFixture::key("Return"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, kWaitMs);
    QVERIFY(DesktopFixture::key("KP_Enter"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 3, kWaitMs);
    QVERIFY(BrowserDriver::click(c->remoteButton, c->remoteButton->rect().center()));
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 4, kWaitMs);
    for (const QString& entry :
         {QStringLiteral("远程控制"), QStringLiteral("仅查看"), QStringLiteral("文件传输")}) {
        // Registered before the right-click because the menu runs its own event loop. The check
        // runs inside that loop and picks the entry once the menu is up.
        BrowserDriver::whenReady(this, [entry] { return BrowserDriver::chooseMenuEntry(entry); });
        const int before = int(spy.size());
        QVERIFY(BrowserDriver::click(c, body, 3));
        QTRY_COMPARE_WITH_TIMEOUT(int(spy.size()), before + 1, kWaitMs);
    }
    // Each emission carries the device id, the name and the mode. The double-click, both Enter
    // keys and the remote button send an empty mode; the three menu entries send control, view and
    // file.
    for (const QList<QVariant>& args : std::as_const(spy)) {
        QCOMPARE(args.at(0).toString(), QStringLiteral("123456789"));
        QCOMPARE(args.at(1).toString(), QStringLiteral("前台"));
        modes.append(args.at(2).toString());
    }
    QCOMPARE(modes, (Modes{"", "", "", "", "control", "view", "file"}));
    // The gestures also left the card selected.
    QCOMPARE(dash_->selectedKey, QStringLiteral("1/123456789"));
}

void TestDeviceDashboard::refusedGesturesEmitNothing_data() {
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("perm");
    QTest::addColumn<int>("doubleButton");
    // Right and middle double-clicks on a permitted online card must not connect. The left-button
    // rows use a card that is offline or lacks permission.
    QTest::newRow("right double-click") << true << true << 3;
    QTest::newRow("middle double-click") << true << true << 2;
    QTest::newRow("offline") << false << true << 1;
    QTest::newRow("no permission") << true << false << 1;
}

void TestDeviceDashboard::refusedGesturesEmitNothing() {
    QFETCH(bool, online);
    QFETCH(bool, perm);
    QFETCH(int, doubleButton);
    dash_->setCafes({cafe(1, "A", {device("123456789", online)}, perm)});
    QSignalSpy spy(dash_.get(), &DeviceDashboard::connectRequested);
    DeviceCard* c = visibleCard(QStringLiteral("1/123456789"));
    const QPoint body(c->width() / 2, 160);
    // Each right click opens the menu, so a poll closes it with Escape without choosing anything.
    if (doubleButton == 3) {
        // Each right click opens the menu; close it without choosing.
        BrowserDriver::whenReady(this, [] {
            auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return m && m->isVisible() && DesktopFixture::key("Escape");
        });
    }
    QVERIFY(BrowserDriver::click(c, body, doubleButton, 2));
    // For the left-button rows, a single click, Return, the remote button and a menu entry are
    // also tried, and none of them may emit.
    if (doubleButton == 1) {
        QVERIFY(BrowserDriver::click(c, body));
        QVERIFY(DesktopFixture::key("Return"));
        QVERIFY(BrowserDriver::click(c->remoteButton, c->remoteButton->rect().center()));
        // The menu still opens, its three entries disabled; a click on one does nothing.
        bool sawDisabled = false;
        BrowserDriver::whenReady(this, [&] {
            auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!m || !m->isVisible())
                return false;
            // True only when the menu has exactly three entries and every one of them is disabled.
            sawDisabled = m->actions().size() == 3;
            for (QAction* a : m->actions())
                sawDisabled = sawDisabled && !a->isEnabled();
            // Tries to choose an entry anyway, then Escape closes the menu. Returning Escape's
            // result ends the poll.
            BrowserDriver::chooseMenuEntry(QStringLiteral("远程控制"));
            return DesktopFixture::key("Escape");
        });
        QVERIFY(BrowserDriver::click(c, body, 3));
        QTRY_VERIFY_WITH_TIMEOUT(sawDisabled, kWaitMs);
    }
    // Let every event of the gestures arrive, then nothing has been asked for.
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), kWaitMs);
    QTest::qWait(300);
    QCOMPARE(spy.size(), 0);
}

void TestDeviceDashboard::pressAndTabSelect() {
    dash_->setCafes({cafe(1, "A", devices("d", 3, 0))});
    QVERIFY(setViewportWidth(1000));
    DeviceCard* c0 = visibleCard(QStringLiteral("1/d0"));
    // A left press at y 100 selects the card and focuses it.
    QVERIFY(BrowserDriver::click(c0, QPoint(c0->width() / 2, 100)));
    QTRY_COMPARE_WITH_TIMEOUT(dash_->selectedKey, QStringLiteral("1/d0"), kWaitMs);
    QVERIFY(c0->selected && c0->hasFocus());
    // Tab walks through the card's buttons to the next card.
    for (int i = 0; i < 6 && !card(QStringLiteral("1/d1"))->hasFocus(); ++i) {
        QVERIFY(DesktopFixture::key("Tab"));
        QTest::qWait(100);
    }
    QTRY_COMPARE_WITH_TIMEOUT(dash_->selectedKey, QStringLiteral("1/d1"), kWaitMs);
    QVERIFY(card(QStringLiteral("1/d1"))->selected);
    QVERIFY(!c0->selected);
    // A right press alone does not select (it opens the menu).
    DeviceCard* c2 = card(QStringLiteral("1/d2"));
    // Escape closes the menu that the right press opens. The selection must still be d1
    // afterwards.
    BrowserDriver::whenReady(this, [] { return DesktopFixture::key("Escape"); });
    QVERIFY(BrowserDriver::click(c2, QPoint(c2->width() / 2, 100), 3));
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), kWaitMs);
    QCOMPARE(dash_->selectedKey, QStringLiteral("1/d1"));
}

void TestDeviceDashboard::refreshRemovingTheCardUnderItsMenu_data() {
    QTest::addColumn<bool>("stays");
    QTest::newRow("the card goes: its menu closes, nothing is asked") << false;
    QTest::newRow("the card stays: its menu stays and works") << true;
}

void TestDeviceDashboard::refreshRemovingTheCardUnderItsMenu() {
    QFETCH(bool, stays);
    // Two online cards. Depending on the row, the refresh inside the menu's loop either keeps
    // "gone" or drops it.
    const QJsonArray both{cafe(1, "A", {device("keep", true), device("gone", true)})};
    dash_->setCafes(both);
    QSignalSpy spy(dash_.get(), &DeviceDashboard::connectRequested);
    QPointer<DeviceCard> c = visibleCard(QStringLiteral("1/gone"));
    bool refreshed = false, closedByRefresh = false, chosen = false;
    // Runs inside the menu's own event loop, once the menu is on the screen. No
    // menu is left open when it returns true: one would hold this case in its loop.
    BrowserDriver::whenReady(this, [&] {
        if (!BrowserDriver::onScreen(QApplication::activePopupWidget()))
            return false;
        dash_->setCafes(stays ? both : QJsonArray{cafe(1, "A", {device("keep", true)})});
        // Runs every posted deferred delete now, while the menu's loop is still on the stack,
        // rather than when control returns to the outer loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        refreshed = true;
        // Records whether the refresh itself closed the popup.
        closedByRefresh = !QApplication::activePopupWidget();
        if (stays)
            chosen = BrowserDriver::chooseMenuEntry(QStringLiteral("仅查看"));
        // Choosing an entry closes the menu. Otherwise any menu still open is closed here, so the
        // menu's loop can end.
        if (QWidget* open = QApplication::activePopupWidget(); open && !chosen)
            open->close();
        return true;
    });
    // The right-click opens the menu on the card that the poll refreshes away or keeps.
    QVERIFY(BrowserDriver::click(c, QPoint(c->width() / 2, 160), 3));
    QTRY_VERIFY_WITH_TIMEOUT(refreshed, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), kWaitMs);
    if (stays) {
        QVERIFY(!closedByRefresh);
        QVERIFY(chosen);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        QCOMPARE(spy.first().at(2).toString(), QStringLiteral("view"));
        // The card survived the refresh, and its menu entry still emitted the view request.
        QVERIFY(!c.isNull());
        return;
    }
    QVERIFY(closedByRefresh);
    QTRY_VERIFY_WITH_TIMEOUT(c.isNull(), kWaitMs);  // deleted once the menu is gone
    QCOMPARE(spy.size(), 0);
    QCOMPARE(dash_->cards.keys(), QStringList{"1/keep"});
}

void TestDeviceDashboard::serverTextStaysText() {
    // Markup-like strings as café name, device name, os and version must show literally, both in
    // the filter and in accessible names.
    const QString img = QStringLiteral("<img src=x>");
    const QString bold = QStringLiteral("<b>粗</b>");
    dash_->setCafes({cafe(
        1, img,
        {device("123456789", true, {{"name", bold}, {"os", img}, {"version", "<i>1</i>"}})})});
    QCOMPARE(filter()->itemText(1), img);
    DeviceCard* c = visibleCard(QStringLiteral("1/123456789"));
    QCOMPARE(c->device.name, bold);
    QCOMPARE(c->remoteButton->accessibleName(), QStringLiteral("远程连接：") + bold);
    // The tool tip is rich text whose shown lines are the texts themselves.
    QVERIFY(BrowserDriver::click(c, QPoint(30, 110), 1));
    DesktopFixture::xdotool({"mousemove_relative", "--sync", "3", "3"});
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), kWaitMs);
    QTextDocument doc;
    // The tool tip is parsed as HTML, and its plain text must equal the raw strings: the name, the
    // markup string, the id grouped in threes, and the last line joining the markup string with "
    // · v" and the version. Markup in any of them would have turned into formatting and vanished
    // from the text.
    doc.setHtml(QToolTip::text());
    QCOMPARE(doc.toPlainText(), QStringList({bold, img, QStringLiteral("123 456 789"),
                                             img + QStringLiteral(" · v<i>1</i>")})
                                    .join(QLatin1Char('\n')));
    DesktopFixture::screenshot(QStringLiteral("hostile-tooltip"));
}

void TestDeviceDashboard::hugeNamesChangeNoGeometry() {
    // Names and an os of 100,000 characters must not move the card or change the dashboard's size
    // or minimum size hint.
    dash_->setCafes({cafe(1, "A", devices("d", 2, 0))});
    QVERIFY(setViewportWidth(1000));
    const QSize dashSize = dash_->size();
    const QSize hint = dash_->minimumSizeHint();
    const QRect geo = card(QStringLiteral("1/d0"))->geometry();
    const QString huge(100000, QChar(u'名'));
    dash_->setCafes(
        {cafe(1, huge, {device("d0", true, {{"name", huge}, {"os", huge}}), device("d1", true)})});
    // Lets any layout pass triggered by the new texts run before the geometry is compared.
    QTest::qWait(200);
    DeviceCard* c = card(QStringLiteral("1/d0"));
    QCOMPARE(c->geometry(), geo);
    QCOMPARE(dash_->size(), dashSize);
    QCOMPARE(dash_->minimumSizeHint(), hint);
    QCOMPARE(c->height(), 320);
    // Painted on one line: the name row ends before the code row begins.
    const QImage img = shot(c);
    // Row y 97 lies between the name and code rows. A pixel with red below 150 there counts as ink
    // and would mean the name spilled onto a second line.
    bool inkBelowName = false;
    for (int x = 14; x < img.width() - 14; ++x)
        inkBelowName = inkBelowName || qRed(img.pixel(x, 97)) < 150;
    QVERIFY(!inkBelowName);
}

VEXORA_TEST_DESKTOP_MAIN(TestDeviceDashboard)
#include "tst_DeviceDashboard.moc"
