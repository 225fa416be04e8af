// The local pane's changes and both panes' menus in the file browser of a
// file-only session on a real X desktop (X input through xdotool), against an
// agent in a process of its own: a rename onto a small disk of its own (a
// private tmpfs), changes on a read-only disk, and menus opened on one row of
// several selected.
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/BrowserSuite.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PrivateDiskFixture.h"

#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = kBrowserWaitMs;

// The folders of a case: the pane's folder on this machine's disk, and a
// small disk of its own (1 MiB), reached from the pane through the link "usb".
struct SmallDisk {
    QString pane;
    QString disk;  // the disk as the pane reaches it
    PrivateDiskFixture fixture;

    bool start(const QString& root) {
        pane = root + "/pane";
        const QString mounted = root + "/usbdisk";
        if (!QDir().mkpath(pane) || !QDir().mkpath(mounted) || !fixture.start(mounted, 1024))
            return false;
        // The disk is mounted only in the holder's namespace; its root leads there.
        disk = QStringLiteral("/proc/%1/root%2").arg(fixture.programPrefix().at(2), mounted);
        return QFile::link(disk, pane + "/usb");
    }
};

}  // namespace

class TestFileBrowserLocalChanges : public BrowserSuite {
    Q_OBJECT
private slots:
    void localRenameNeverCutsAFile_data();
    void localRenameNeverCutsAFile();
    void localChangesSayWhyTheyFailed_data();
    void localChangesSayWhyTheyFailed();
    void menuActsOnTheRowItWasOpenedOn_data();
    void menuActsOnTheRowItWasOpenedOn();

private:
    // Chooses `entry` of the local menu opened on `path`, answering the text
    // question (if any) with `answer`, and waits until nothing is open.
    bool localMenu(const QString& path, const QString& entry, const QString& answer,
                   bool question = false) {
        BrowserDriver::whenReady(this, [entry] { return BrowserDriver::chooseMenuEntry(entry); });
        if (!answer.isEmpty())
            BrowserDriver::whenReady(this, [answer] { return BrowserDriver::answerInput(answer); });
        if (question)
            BrowserDriver::whenReady(this, [text = std::make_shared<QString>()] {
                return BrowserDriver::answerQuestion(true, text.get());
            });
        const bool clicked =
            path.isEmpty()
                ? BrowserDriver::click(
                      s_.browser()->localView()->viewport(),
                      QPoint(100, s_.browser()->localView()->viewport()->height() - 10), 3)
                : BrowserDriver::clickLocal(s_.browser(), path, 3);
        return clicked && QTest::qWaitFor(
                              [] {
                                  return !QApplication::activeModalWidget() &&
                                         !QApplication::activePopupWidget();
                              },
                              kWaitMs);
    }
};

void TestFileBrowserLocalChanges::localRenameNeverCutsAFile_data() {
    // "pane/big.bin" of `size` bytes is renamed to `newName`; "usb" leads to a
    // disk of 1 MiB, "sub" is a folder beside it on the same disk.
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("newName");
    QTest::addColumn<QString>("why");  // in the log line; empty: it moves
    const QString across = QStringLiteral("拒绝跨文件系统移动（请复制后删除）");
    QTest::newRow("onto the small disk, a little too big") << 1056768 << "usb/big.bin" << across;
    QTest::newRow("onto the small disk, four times too big") << 4 << "usb/big.bin" << across;
    QTest::newRow("onto the small disk, fits") << 512 * 1024 << "usb/big.bin" << across;
    QTest::newRow("onto a name that is taken")
        << 512 * 1024 << "taken.bin" << QStringLiteral("目标名称已被其他项占用");
    QTest::newRow("control: into a folder on the same disk")
        << 1056768 << "sub/big.bin" << QString();
}

void TestFileBrowserLocalChanges::localRenameNeverCutsAFile() {
    QFETCH(int, size);
    QFETCH(QString, newName);
    QFETCH(QString, why);
    if (size == 4)
        size = 4 * 1024 * 1024;
    QTemporaryDir root;
    SmallDisk usb;
    QVERIFY2(usb.start(root.path()), qPrintable(usb.fixture.error()));
    const QString src = usb.pane + "/big.bin";
    QVERIFY(writePatternFile(src, size));
    QVERIFY(writeFileData(usb.pane + "/taken.bin", "taken"));
    QVERIFY(QDir(usb.pane).mkdir("sub"));
    const QByteArray before = sha256Of(src);
    QSignalSpy lines(s_.browser(), &FileBrowserDialog::logLine);
    QVERIFY(s_.showLocal(usb.pane));
    QVERIFY(localMenu(src, "✎ 重命名", newName));
    s_.shot("renamed");
    const QString target = usb.pane + "/" + newName;
    if (why.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(sha256Of(target), before, kWaitMs);
        QVERIFY(!QFileInfo::exists(src));
        QTest::qWait(300);
        QCOMPARE(lines.count(), 0);
        return;
    }
    // The operator reads why, and the file stays whole where it was, with
    // nothing cut at the destination.
    QTRY_COMPARE_WITH_TIMEOUT(lines.count(), 1, kWaitMs);
    const QString line = lines.at(0).at(0).toString();
    QVERIFY2(line.startsWith("⚠ 本机重命名失败") && line.contains(why), qPrintable(line));
    QCOMPARE(sha256Of(src), before);
    QCOMPARE(QDir(usb.disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(usb.fixture.read("big.bin"), QByteArray());
    QCOMPARE(sha256Of(usb.pane + "/taken.bin"),
             QCryptographicHash::hash("taken", QCryptographicHash::Sha256));
}

void TestFileBrowserLocalChanges::localChangesSayWhyTheyFailed_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("line");  // the start of the log line; empty: none
    QTest::newRow("new folder on a read-only disk")
        << "📁 新建文件夹" << true << "⚠ 本机新建文件夹失败";
    QTest::newRow("delete on a read-only disk") << "🗑 删除" << true << "⚠ 本机删除失败";
    QTest::newRow("rename on a read-only disk") << "✎ 重命名" << true << "⚠ 本机重命名失败";
    QTest::newRow("control: new folder") << "📁 新建文件夹" << false << "";
    QTest::newRow("control: delete") << "🗑 删除" << false << "";
    QTest::newRow("control: rename") << "✎ 重命名" << false << "";
}

void TestFileBrowserLocalChanges::localChangesSayWhyTheyFailed() {
    QFETCH(QString, entry);
    QFETCH(bool, readOnly);
    QFETCH(QString, line);
    QTemporaryDir root;
    SmallDisk usb;
    QVERIFY2(usb.start(root.path()), qPrintable(usb.fixture.error()));
    QVERIFY(usb.fixture.run("echo f > \"$1/f.txt\""));
    QVERIFY(usb.fixture.setReadOnly(readOnly));
    const QString file = usb.disk + "/f.txt";
    QSignalSpy lines(s_.browser(), &FileBrowserDialog::logLine);
    QVERIFY(s_.showLocal(usb.disk));
    const bool folder = entry == "📁 新建文件夹";
    QVERIFY(localMenu(folder ? QString() : file, entry,
                      folder                ? "made"
                      : entry == "✎ 重命名" ? "g.txt"
                                            : QString(),
                      entry == "🗑 删除"));
    const QStringList after =
        QDir(usb.disk).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    if (line.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(QDir(usb.disk).entryList(QDir::AllEntries | QDir::NoDotAndDotDot,
                                                          QDir::Name) != QStringList{"f.txt"},
                                 kWaitMs);
        QCOMPARE(lines.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(lines.count(), 1, kWaitMs);
    const QString said = lines.at(0).at(0).toString();
    QVERIFY2(said.startsWith(line) && said.contains(QString::fromLocal8Bit(strerror(EROFS))),
             qPrintable(said));
    QCOMPARE(after, QStringList{"f.txt"});
    QCOMPARE(usb.fixture.read("f.txt"), QByteArray("f\n"));
}

void TestFileBrowserLocalChanges::menuActsOnTheRowItWasOpenedOn_data() {
    QTest::addColumn<bool>("local");  // the local pane's "→ 发送到远端", else "← 下载到本机"
    QTest::newRow("local: send") << true;
    QTest::newRow("remote: download") << false;
}

void TestFileBrowserLocalChanges::menuActsOnTheRowItWasOpenedOn() {
    QFETCH(bool, local);
    // "a.bin" selected first, then "b.bin" too; the menu opens on "b.bin".
    QTemporaryDir root;
    const QString pane = root.path() + "/pane";
    QVERIFY(QDir().mkpath(pane) && QDir().mkpath(s_.remoteHome() + "/R"));
    for (const char* name : {"a.bin", "b.bin"}) {
        QVERIFY(writeFileData(pane + "/" + name, QByteArray("local ") + name));
        QVERIFY(writeFileData(s_.remoteHome() + "/R/" + name, QByteArray("remote ") + name));
    }
    QVERIFY(s_.showLocal(pane));
    QVERIFY(s_.openRemoteFolder("R"));
    const QString me = signalingOf(&s_.ctl())->deviceId();
    if (local) {
        QVERIFY(QFile::remove(s_.remoteHome() + "/R/a.bin") &&
                QFile::remove(s_.remoteHome() + "/R/b.bin"));
        QVERIFY(BrowserDriver::clickLocal(s_.browser(), pane + "/a.bin"));
        QVERIFY(BrowserDriver::clickLocal(s_.browser(), pane + "/b.bin", 1, 1, "ctrl"));
        QTRY_COMPARE_WITH_TIMEOUT(
            s_.browser()->localView()->selectionModel()->selectedRows().size(), 2, kWaitMs);
        QVERIFY(localMenu(pane + "/b.bin", "→ 发送到远端", QString()));
        QTRY_COMPARE_WITH_TIMEOUT(sha256Of(s_.remoteHome() + "/R/b.bin"), sha256Of(pane + "/b.bin"),
                                  kWaitMs);
        QVERIFY(!QFileInfo::exists(s_.remoteHome() + "/R/a.bin"));
        return;
    }
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "a.bin"));
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "b.bin", 1, 1, "ctrl"));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->remoteTree()->selectedItems().size(), 2, kWaitMs);
    BrowserDriver::whenReady(this, [] { return BrowserDriver::chooseMenuEntry("← 下载到本机"); });
    // The home folder may hold the name already: the question is answered yes.
    BrowserDriver::whenReady(
        this,
        [text = std::make_shared<QString>()] {
            return BrowserDriver::answerQuestion(true, text.get());
        },
        3000);
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "b.bin", 3));
    QTRY_COMPARE_WITH_TIMEOUT(serverReceived(env_.server(), me, "fs_get").size(), 1, kWaitMs);
    QCOMPARE(serverReceived(env_.server(), me, "fs_get").at(0).value("src_path").toString(),
             s_.remoteHome() + "/R/b.bin");
}

VEXORA_TEST_DESKTOP_MAIN(TestFileBrowserLocalChanges)
#include "tst_FileBrowserLocalChanges.moc"
