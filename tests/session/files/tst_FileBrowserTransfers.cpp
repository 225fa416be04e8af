// Uploads and downloads of the file browser of a file-only session on a real X
// desktop (X input through xdotool), against an agent in a process of its own
// through the test server: bytes checked by SHA-256, rows of their own, and
// the faults of an upload (signalling lost, the browser closed, a restarted
// server).
#include "core/Signaling.h"
#include "core/transfer/FileSender.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "session/files/FormatByteSize.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/BrowserSuite.h"
#include "tests/support/DesktopFixture.h"

#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = kBrowserWaitMs;

}  // namespace

class TestFileBrowserTransfers : public BrowserSuite {
    Q_OBJECT
private slots:
    void uploadsAndDownloadsKeepTheirBytes();
    void downloadDuringAnUploadLeavesItsRow();
    void signallingLostDuringAnUploadGoesOn();
    void closingDuringAnUploadLeavesNoPartialFile();
    void refreshListsAgainAfterAServerRestart();

private:
};

void TestFileBrowserTransfers::uploadsAndDownloadsKeepTheirBytes() {
    const QString src = QDir::homePath() + "/up";
    QVERIFY(QDir().mkpath(src));
    QVERIFY(QDir().mkpath(s_.remoteHome() + "/R"));
    const QList<QPair<QString, qint64>> files{
        {"zero.bin", 0}, {"one.bin", 1}, {"five.bin", 5 * 1048576}};
    for (const auto& [name, size] : files)
        QVERIFY(writePatternFile(src + "/" + name, size));
    QVERIFY(s_.openRemoteFolder("R"));
    for (const auto& [name, size] : files) {
        const int n = s_.listings();
        QCOMPARE(s_.upload(src + "/" + name), QStringLiteral("✓ 完成"));
        // The finished upload refreshes the remote list, which then shows the file.
        QVERIFY(s_.waitListing(n));
        QTRY_VERIFY_WITH_TIMEOUT(BrowserDriver::remoteNames(s_.browser()).contains(name), kWaitMs);
        QCOMPARE(sha256Of(s_.remoteHome() + "/R/" + name), sha256Of(src + "/" + name));
    }
    const QTreeWidgetItem* big = s_.browser()->transferTree()->topLevelItem(2);
    QCOMPARE(big->text(3), QStringLiteral("5.00 MiB"));
    QCOMPARE(big->text(2), s_.remoteHome() + "/R");
    QVERIFY(big->text(7) == "P2P直连" || big->text(7) == "服务器中转");
    s_.shot("uploaded");

    for (const auto& [name, size] : files) {
        QVERIFY(BrowserDriver::clickRemote(s_.browser(), name));
        QVERIFY(BrowserDriver::clickButton(s_.browser()->remoteTree()->parentWidget(), "↓ 下载"));
        QTRY_COMPARE_WITH_TIMEOUT(sha256Of(QDir::homePath() + "/" + name),
                                  sha256Of(src + "/" + name), kWaitMs);
    }
    // Each download was asked for with the home folder as its destination.
    const QList<QJsonObject> gets =
        serverReceived(env_.server(), signalingOf(&s_.ctl())->deviceId(), QStringLiteral("fs_get"));
    QCOMPARE(gets.size(), files.size());
    QCOMPARE(gets.first().value("src_path").toString(), s_.remoteHome() + "/R/zero.bin");
    QCOMPARE(gets.first().value("dest_dir").toString(), QDir::homePath());
}

void TestFileBrowserTransfers::downloadDuringAnUploadLeavesItsRow() {
    const QString src = QDir::homePath() + "/up2";
    QVERIFY(QDir().mkpath(src));
    QVERIFY(QDir().mkpath(s_.remoteHome() + "/R2"));
    QVERIFY(writePatternFile(src + "/big.bin", 40 * 1048576));
    QVERIFY(writePatternFile(s_.remoteHome() + "/R2/small.bin", 10));
    QVERIFY(s_.openRemoteFolder("R2"));
    QVERIFY(s_.showLocal(src));
    QVERIFY(BrowserDriver::clickLocal(s_.browser(), src + "/big.bin"));
    // The download is chosen first, so that its request follows the upload at once.
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "small.bin"));
    // Every status that the download's row shows, from its first.
    QStringList downStatuses;
    QTreeWidget* table = s_.browser()->transferTree();
    auto record = [&downStatuses, table] {
        const QTreeWidgetItem* row = table->topLevelItem(1);
        if (row && !row->text(4).isEmpty() &&
            (downStatuses.isEmpty() || downStatuses.last() != row->text(4)))
            downStatuses << row->text(4);
    };
    connect(table->model(), &QAbstractItemModel::dataChanged, this, record);
    QVERIFY(BrowserDriver::clickButton(s_.browser()->localView()->parentWidget(), "↑ 发送"));
    QVERIFY(BrowserDriver::clickButton(s_.browser()->remoteTree()->parentWidget(), "↓ 下载"));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->transferTree()->topLevelItemCount(), 2, kWaitMs);
    QTreeWidgetItem* up = s_.browser()->transferTree()->topLevelItem(0);
    QVERIFY2(up->text(4) != QStringLiteral("✓ 完成"), "the upload ended before the download");
    QTreeWidgetItem* down = s_.browser()->transferTree()->topLevelItem(1);
    QTRY_COMPARE_WITH_TIMEOUT(up->text(4), QStringLiteral("✓ 完成"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(down->text(4), QStringLiteral("✓ 完成"), kWaitMs);
    s_.shot("two-rows");
    disconnect(table->model(), nullptr, this, nullptr);
    // The upload's reports went to its own row only: the download's row showed
    // its own file alone (10 bytes: nothing between its start and its end).
    QCOMPARE(downStatuses, (QStringList{"请求中", "0%", "✓ 完成"}));
    QCOMPARE(down->text(3), QStringLiteral("10 B"));
    QVERIFY(up->text(6).endsWith(" s"));
    QCOMPARE(sha256Of(s_.remoteHome() + "/R2/big.bin"), sha256Of(src + "/big.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(sha256Of(QDir::homePath() + "/small.bin"),
                              sha256Of(s_.remoteHome() + "/R2/small.bin"), kWaitMs);
}

void TestFileBrowserTransfers::signallingLostDuringAnUploadGoesOn() {
    // No direct path: the upload goes through the server, which then drops us;
    // the relay waits for the reconnection and goes on from what the agent holds.
    QVERIFY(env_.server()
                .controlPost("/test/ws/drop-signal", {{"kinds", QJsonArray{"ice-file"}}})
                .value("ok")
                .toBool());
    const QString src = QDir::homePath() + "/lost";
    QVERIFY(QDir().mkpath(src));
    QVERIFY(writePatternFile(src + "/lost.bin", 64 * 1048576));
    QVERIFY(QDir().mkpath(s_.remoteHome() + "/R3"));
    QVERIFY(s_.openRemoteFolder("R3"));
    QVERIFY(s_.showLocal(src));
    QVERIFY(BrowserDriver::clickLocal(s_.browser(), src + "/lost.bin"));
    QVERIFY(BrowserDriver::clickButton(s_.browser()->localView()->parentWidget(), "↑ 发送"));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->transferTree()->topLevelItemCount(), 1, kWaitMs);
    QTreeWidgetItem* row = s_.browser()->transferTree()->topLevelItem(0);
    QTRY_COMPARE_WITH_TIMEOUT(row->text(7), QStringLiteral("服务器中转"),
                              FileSender::kWatchdogMs + kWaitMs);
    env_.server().controlPost(
        "/test/ws/drop", {{"device_id", signalingOf(&s_.ctl())->deviceId()}, {"mode", "abort"}});
    QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✓ 完成"),
                              FileSender::kWatchdogMs + 2 * kWaitMs);
    s_.shot("finished after the drop");
    env_.server().controlPost("/test/ws/drop-signal", {});
    QTRY_COMPARE_WITH_TIMEOUT(sha256Of(s_.remoteHome() + "/R3/lost.bin"),
                              sha256Of(src + "/lost.bin"), kWaitMs);
}

void TestFileBrowserTransfers::closingDuringAnUploadLeavesNoPartialFile() {
    QVERIFY(env_.server()
                .controlPost("/test/ws/drop-signal", {{"kinds", QJsonArray{"ice-file"}}})
                .value("ok")
                .toBool());
    const QString src = QDir::homePath() + "/closing";
    QVERIFY(QDir().mkpath(src));
    QVERIFY(writePatternFile(src + "/c.bin", 64 * 1048576));
    QVERIFY(QDir().mkpath(s_.remoteHome() + "/R4"));
    // An older file of that name stays.
    QVERIFY(writePatternFile(s_.remoteHome() + "/R4/c.bin", 9));
    const QByteArray older = sha256Of(s_.remoteHome() + "/R4/c.bin");
    QVERIFY(s_.openRemoteFolder("R4"));
    QVERIFY(s_.showLocal(src));
    QVERIFY(BrowserDriver::clickLocal(s_.browser(), src + "/c.bin"));
    QVERIFY(BrowserDriver::clickButton(s_.browser()->localView()->parentWidget(), "↑ 发送"));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->transferTree()->topLevelItemCount(), 1, kWaitMs);
    QTreeWidgetItem* row = s_.browser()->transferTree()->topLevelItem(0);
    QTRY_COMPARE_WITH_TIMEOUT(row->text(7), QStringLiteral("服务器中转"),
                              FileSender::kWatchdogMs + kWaitMs);
    // Closed by the window manager, as the operator would.
    QVERIFY(DesktopFixture::activate(s_.browser()));
    QVERIFY(DesktopFixture::key("alt+F4"));
    QTRY_VERIFY_WITH_TIMEOUT(s_.browserGone(), kWaitMs);
    // The closed browser ended its file-only session, and the receipt was dropped.
    QTRY_VERIFY_WITH_TIMEOUT(!hubOf(&s_.ctl())->inSession(), kWaitMs);
    QVERIFY(s_.agent()
                .waitEvent("log",
                           [](const QJsonObject& e) {
                               return e.value("line").toString().startsWith("📥 接收中断");
                           })
                .size() > 0);
    QCOMPARE(QDir(s_.remoteHome() + "/R4")
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"c.bin"});
    QCOMPARE(sha256Of(s_.remoteHome() + "/R4/c.bin"), older);
    env_.server().controlPost("/test/ws/drop-signal", {});
}

void TestFileBrowserTransfers::refreshListsAgainAfterAServerRestart() {
    QVERIFY(QDir().mkpath(s_.remoteHome() + "/S"));
    QVERIFY(s_.openRemoteFolder("S"));
    QVERIFY(env_.server().restart());
    // Both sides said hello to the new server, and the controller knows it is
    // online again (until then its requests are dropped).
    Signaling* sig = signalingOf(&s_.ctl());
    QVERIFY(QTest::qWaitFor(
        [&] {
            return sig->isConnected() && !env_.server().wsClient(sig->deviceId()).isEmpty() &&
                   !env_.server().wsClient(s_.agent().id()).isEmpty();
        },
        kWaitMs));
    QVERIFY(writePatternFile(s_.remoteHome() + "/S/after.txt", 4));
    const int n = s_.listings();
    QVERIFY(BrowserDriver::clickButton(s_.browser()->remoteTree()->parentWidget(), "⟳ 刷新"));
    QVERIFY(s_.waitListing(n));
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), QStringList{"after.txt"});
}

VEXORA_TEST_DESKTOP_MAIN(TestFileBrowserTransfers)
#include "tst_FileBrowserTransfers.moc"
