// The controller window's shell on a real X desktop: the settings dialog
// driven by keyboard, the downloads menu, the tray icon on a desktop without
// a tray, and closing.
#include "controller/CtlSettingsDialog.h"
#include "controller/CtlWindow.h"
#include "core/App.h"
#include "core/CafeConfig.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TrayerFixture.h"
#include "tests/support/UrlOpenerStandIn.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Timeout for every QTRY wait and qWaitFor in this file; each step waits on the real X desktop and
// its window manager.
constexpr int kWaitMs = 20000;

}  // namespace

class TestCtlShell : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        QVERIFY(opener_.install());
    }
    void init() {
        // The whole Ctl group is removed so unset rows see the dialog's defaults, and it is synced
        // before any window is opened to read it.
        settings().remove(QStringLiteral("Ctl"));
        syncSettings();
        // Clears the addresses recorded by the previous row, so only this row's open counts.
        opener_.clear();
    }
    void cleanup() {
        // whenReady is given this object, and its callbacks capture test locals by reference;
        // timers owned here are deleted so a leftover one cannot fire into a later test with dead
        // locals.
        qDeleteAll(findChildren<QTimer*>());
        w_.reset();
        // Stopping the tray restores the preconditions of trayIconExistsWithoutATray (no tray
        // available) and trayStartedLaterRestoresTheWindow (no tray running).
        tray_.stop();
    }
    void settingsDialogStoresItsValues_data();
    void settingsDialogStoresItsValues();
    void mainPageModeFollowsTheSetting_data();
    void mainPageModeFollowsTheSetting();
    void downloadsOpenTheirAddresses_data();
    void downloadsOpenTheirAddresses();
    void trayIconExistsWithoutATray();
    void trayStartedLaterRestoresTheWindow();
    void closingWithoutASessionEndsTheWindow();

private:
    // Qt's own window for the icon, once a tray has embedded it.
    static QWidget* embeddedTrayIcon() {
        // The icon's Qt window class is matched by its name through inherits(); it is only visible
        // once a tray has embedded it.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QSystemTrayIconSys") && w->isVisible())
                return w;
        }
        return nullptr;
    }

    CtlTestEnv env_;
    TrayerFixture tray_;
    UrlOpenerStandIn opener_;
    // Owned by the test and reset in cleanup, so each test opens its own window.
    std::unique_ptr<CtlWindow> w_;
};

// An invalid stored QVariant leaves the key unset; the Down counts are presses in each box, accept
// picks Return or Escape, and the expect columns are the ints read back from the settings.
void TestCtlShell::settingsDialogStoresItsValues_data() {
    QTest::addColumn<QVariant>("storedMode");
    QTest::addColumn<QVariant>("storedIdle");
    QTest::addColumn<QString>("shownMode");
    QTest::addColumn<QString>("shownIdle");
    QTest::addColumn<int>("modeDowns");
    QTest::addColumn<int>("idleDowns");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<int>("expectMode");
    QTest::addColumn<int>("expectIdle");
    // With nothing stored both boxes start at their first entry; two Downs give mode 2, three
    // Downs on the idle box give 60, and Return stores both.
    QTest::newRow("defaults, then file and 60 min") << QVariant() << QVariant() << "远程控制"
                                                    << "关闭" << 2 << 3 << true << 2 << 60;
    // 7 is past the last mode and shows as the last one; 45 is not an entry and shows as the
    // first. Accepting unchanged stores what is shown, 2 and 0, replacing 7 and 45.
    QTest::newRow("out of range shown clamped, stored as shown")
        << QVariant(7) << QVariant(45) << "文件传输"
        << "关闭" << 0 << 0 << true << 2 << 0;
    // -1 shows as the first mode, so one Down gives 1, while the untouched idle box keeps 240.
    QTest::newRow("negative mode") << QVariant(-1) << QVariant(240) << "远程控制"
                                   << "240 分钟" << 1 << 0 << true << 1 << 240;
    // Escape after one Down in each box leaves both stored values as they were, 1 and 30.
    QTest::newRow("cancel changes nothing") << QVariant(1) << QVariant(30) << "仅查看"
                                            << "30 分钟" << 1 << 1 << false << 1 << 30;
}

void TestCtlShell::settingsDialogStoresItsValues() {
    QFETCH(QVariant, storedMode);
    QFETCH(QVariant, storedIdle);
    QFETCH(QString, shownMode);
    QFETCH(QString, shownIdle);
    QFETCH(int, modeDowns);
    QFETCH(int, idleDowns);
    QFETCH(bool, accept);
    QFETCH(int, expectMode);
    QFETCH(int, expectIdle);
    if (storedMode.isValid())
        settings().setValue(QStringLiteral("Ctl/NbDefaultMode"), storedMode);
    if (storedIdle.isValid())
        settings().setValue(QStringLiteral("Ctl/NbIdleLogoutMin"), storedIdle);
    w_ = env_.openWindow();
    QVERIFY(w_);
    auto* modeCombo = w_->findChild<QComboBox*>(QStringLiteral("modeCombo"));
    // Kept so that a cancelled dialog can be checked to leave the main page's mode box where it
    // was.
    const int modeBefore = modeCombo->currentIndex();

    QString seenMode;
    QString seenIdle;
    BrowserDriver::whenReady(this, [&] {
        // The callback returns false until the settings dialog is the active modal widget and
        // visible.
        auto* dlg = qobject_cast<CtlSettingsDialog*>(QApplication::activeModalWidget());
        if (!dlg || !dlg->isVisible())
            return false;
        // The dialog is activated on the desktop so that the synthetic key presses reach it.
        DesktopFixture::activate(dlg);
        auto* mode = dlg->findChild<QComboBox*>(QStringLiteral("defaultModeBox"));
        auto* idle = dlg->findChild<QComboBox*>(QStringLiteral("idleLogoutBox"));
        seenMode = mode->currentText();
        seenIdle = idle->currentText();
        DesktopFixture::screenshot(QStringLiteral("settings-%1").arg(QTest::currentDataTag()));
        mode->setFocus();
        for (int i = 0; i < modeDowns; ++i)
            DesktopFixture::key(QStringLiteral("Down"));
        // Tab moves the focus from the mode box to the idle box; the idle Downs rely on that tab
        // order.
        DesktopFixture::key(QStringLiteral("Tab"));
        for (int i = 0; i < idleDowns; ++i)
            DesktopFixture::key(QStringLiteral("Down"));
        DesktopFixture::key(accept ? QStringLiteral("Return") : QStringLiteral("Escape"));
        return true;
    });
    // It opens and returns; the answer comes later, and the dialog goes once closed.
    w_->openSettings();
    // A non-empty seenMode shows that the callback has run, since every row expects a non-empty
    // mode text.
    QTRY_VERIFY_WITH_TIMEOUT(!seenMode.isEmpty(), kWaitMs);
    // The dialog is a child of the window until it closes; waiting for it to go makes sure the
    // answer is handled before the settings are read.
    QTRY_VERIFY_WITH_TIMEOUT(!w_->findChild<CtlSettingsDialog*>(), kWaitMs);
    QCOMPARE(seenMode, shownMode);
    QCOMPARE(seenIdle, shownIdle);
    // On cancel the stored mode must still be the value written above, for example 1 in the cancel
    // row.
    QCOMPARE(settings().value(QStringLiteral("Ctl/NbDefaultMode")).toInt(),
             accept ? expectMode : storedMode.toInt());
    // expectIdle holds for both outcomes, since the cancel row expects the stored 30.
    QCOMPARE(settings().value(QStringLiteral("Ctl/NbIdleLogoutMin")).toInt(), expectIdle);
    QCOMPARE(modeCombo->currentIndex(), accept ? expectMode : modeBefore);
    // Index 0, 1 and 2 map to "control", "view" and "file"; value() gives an empty string for an
    // index outside the list.
    QCOMPARE(w_->defaultMode(),
             QStringList({"control", "view", "file"}).value(modeCombo->currentIndex()));
}

void TestCtlShell::mainPageModeFollowsTheSetting_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("index");
    QTest::newRow("view") << 1 << 1;
    // Out-of-range stored modes are clamped on the main page as in the dialog: 7 becomes the last
    // index, and -1 becomes the first.
    QTest::newRow("7 is file") << 7 << 2;
    QTest::newRow("-1 is control") << -1 << 0;
}

void TestCtlShell::mainPageModeFollowsTheSetting() {
    QFETCH(int, stored);
    QFETCH(int, index);
    settings().setValue(QStringLiteral("Ctl/NbDefaultMode"), stored);
    w_ = env_.openWindow();
    QVERIFY(w_);
    QCOMPARE(w_->findChild<QComboBox*>(QStringLiteral("modeCombo"))->currentIndex(), index);
}

void TestCtlShell::downloadsOpenTheirAddresses_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("url");
    // Expected addresses are built on defaultApiBaseUrl(), not on the test server's API address
    // checked below.
    const QString origin = defaultApiBaseUrl();
    QTest::newRow("windows") << "Windows 被控端安装包"
                             << origin + "/api/v1/client-update/win-agent";
    QTest::newRow("linux") << "Linux 源码（含被控端，需编译）"
                           << origin + "/VexoraNetBar-linux-Source-1.5.15-20261022.zip";
    QTest::newRow("macos") << "macOS 源码（含被控端，需编译）"
                           << origin + "/VexoraNetBar-macos-Source-1.5.15-20261022.zip";
}

void TestCtlShell::downloadsOpenTheirAddresses() {
    QFETCH(QString, entry);
    QFETCH(QString, url);
    w_ = env_.openWindow();
    QVERIFY(w_);
    QVERIFY(DesktopFixture::xdotool({"mousemove", "--sync", "600", "400"}));
    QStringList shown;
    BrowserDriver::whenReady(this, [&] {
        // The downloads menu is a popup; the callback waits for it to be visible, records every
        // entry, then chooses the row's entry and reports whether that worked.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return false;
        for (QAction* a : menu->actions())
            shown << a->text();
        DesktopFixture::screenshot(QStringLiteral("downloads-%1").arg(QTest::currentDataTag()));
        return BrowserDriver::chooseMenuEntry(entry);
    });
    w_->showDownloads();
    // All three download entries were listed before one was chosen.
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!opener_.opened().isEmpty(), kWaitMs);
    // Exactly one address was opened, and it is the row's address.
    QCOMPARE(opener_.opened(), QStringList{url});
    // Not the "--api" address of this test's deployment configuration.
    QVERIFY(!url.startsWith(env_.server().apiUrl()));
}

void TestCtlShell::trayIconExistsWithoutATray() {
    // Precondition: no tray host runs on this desktop, since cleanup stops the tray process.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    w_ = env_.openWindow();
    QVERIFY(w_);
    // The tray icon is a child of the window, so it is found there and goes with it.
    auto* tray = w_->findChild<QSystemTrayIcon*>();
    QVERIFY(tray);
    QCOMPARE(tray->toolTip(), QStringLiteral("Vexora企业版控制端"));
    QVERIFY(!tray->icon().isNull());
    QStringList entries;
    for (QAction* a : tray->contextMenu()->actions())
        entries << a->text();
    QCOMPARE(entries, (QStringList{"打开主窗", "退出"}));

    // No tray host here to click on: its activations are emitted as the host
    // would report them. A double click's second report does not toggle.
    w_->showMinimized();
    QTRY_VERIFY_WITH_TIMEOUT(w_->isMinimized(), kWaitMs);
    // A DoubleClick followed by a Context report must leave the window minimized.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    emit tray->activated(QSystemTrayIcon::Context);
    // A fixed wait, since the check is that nothing happens.
    QTest::qWait(500);
    QVERIFY(w_->isMinimized());
    // Only Trigger restores the minimized window.
    emit tray->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY_WITH_TIMEOUT(!w_->isMinimized() && w_->isVisible(), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("tray-restored"));

    // "退出" closes the window as its close button does.
    tray->contextMenu()->actions().at(1)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w_->isVisible(), kWaitMs);
    // Closing also hides the tray icon.
    QVERIFY(!tray->isVisible());
}

void TestCtlShell::trayStartedLaterRestoresTheWindow() {
    QVERIFY(!TrayerFixture::running());
    w_ = env_.openWindow();
    QVERIFY(w_);
    // The tray starts after the window, so the icon has to embed late.
    QVERIFY2(tray_.start(), qPrintable(tray_.error()));
    QWidget* icon = nullptr;
    // The found widget is assigned inside the wait, so the click below can use it.
    QTRY_VERIFY_WITH_TIMEOUT((icon = embeddedTrayIcon()) != nullptr, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("tray-late-icon"));

    w_->hide();
    QTRY_VERIFY_WITH_TIMEOUT(!w_->isVisible(), kWaitMs);
    QVERIFY(DesktopFixture::clickAt(icon, icon->rect().center()));
    QTRY_VERIFY_WITH_TIMEOUT(w_->isVisible() && !w_->isMinimized(), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("tray-late-restored"));
    // The one click restored it once: it is still shown a while later.
    QTest::qWait(1000);
    QVERIFY(w_->isVisible());
}

void TestCtlShell::closingWithoutASessionEndsTheWindow() {
    w_ = env_.openWindow();
    QVERIFY(w_);
    // Closed through the window manager, as the title bar's button does; no question.
    QVERIFY(DesktopFixture::xdotool({"key", "--window", QString::number(w_->winId()), "alt+F4"}));
    QTRY_VERIFY_WITH_TIMEOUT(!w_->isVisible(), kWaitMs);
    // No modal question was opened on the way.
    QVERIFY(!QApplication::activeModalWidget());
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlShell)
#include "tst_CtlShell.moc"
