// The two panes of the file browser of a file-only session on a real X desktop
// (X input through xdotool), against an agent in a process of its own through
// the test server: the local pane's columns and its refresh, and listings that
// the browser did not ask for (pushed through the server as the agent's).
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "session/files/FormatByteSize.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/BrowserSuite.h"
#include "tests/support/DesktopFixture.h"

#include <QDir>
#include <QFileSystemModel>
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

class TestFileBrowserPanes : public BrowserSuite {
    Q_OBJECT
private slots:
    void localColumnsInChinese();
    void localRefreshReadsTheFolderAgain();
    void unrequestedListingsAreIgnored();

private:
    QFileSystemModel* localModel() {
        return qobject_cast<QFileSystemModel*>(s_.browser()->localView()->model());
    }
    // Column `column` of the local row of `path`, once the model lists it.
    QString localText(const QString& path, int column) {
        QString text;
        (void)QTest::qWaitFor(
            [&] {
                const QModelIndex idx = localModel()->index(path);
                text = idx.siblingAtColumn(column).data().toString();
                return idx.isValid() && !localModel()->fileInfo(idx).lastModified().isNull();
            },
            kWaitMs);
        return text;
    }
    // Sends the controller a listing as if its agent had sent it.
    bool pushListing(const QString& path, int entries) {
        QJsonArray list;
        for (int i = 0; i < entries; ++i)
            list.append(QJsonObject{{"name", QString("pushed-%1").arg(i)},
                                    {"dir", false},
                                    {"size", i},
                                    {"mtime", 1700000000}});
        const int n = s_.listings();
        const QJsonObject message{
            {"type", "fs_list_resp"}, {"from", s_.agent().id()}, {"path", path}, {"entries", list}};
        return env_.server()
                   .controlPost("/test/ws/send",
                                {{"to", signalingOf(&s_.ctl())->deviceId()}, {"message", message}})
                   .value("ok")
                   .toBool() &&
               s_.waitListing(n);
    }
};

void TestFileBrowserPanes::localColumnsInChinese() {
    const QString dir = QDir::homePath() + "/pane";
    QVERIFY(QDir().mkpath(dir + "/sub"));
    QVERIFY(writePatternFile(dir + "/a.txt", 1536));
    QVERIFY(writePatternFile(dir + "/noext", 10));
    QVERIFY(s_.showLocal(dir));
    QVERIFY(BrowserDriver::clickLocal(s_.browser(), dir + "/a.txt"));
    s_.shot("local");
    QStringList headers;
    for (int c = 0; c < 4; ++c)
        headers << localModel()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"名称", "大小", "类型", "修改时间"}));
    for (const char* entry : {"sub", "a.txt", "noext"}) {
        const QString name = QString::fromUtf8(entry);
        const QFileInfo fi(dir + "/" + name);
        const QString path = fi.absoluteFilePath();
        QCOMPARE(localText(path, 0), name);
        QCOMPARE(localText(path, 1), fi.isDir() ? QString() : formatByteSize(quint64(fi.size())));
        QCOMPARE(localText(path, 2),
                 fi.isDir() ? QStringLiteral("文件夹") : QStringLiteral("文件"));
        QCOMPARE(localText(path, 3), fi.lastModified().toString("yyyy/MM/dd hh:mm"));
    }
}

void TestFileBrowserPanes::localRefreshReadsTheFolderAgain() {
    const QString dir = QDir::homePath() + "/growing";
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + "/grow.bin";
    QFile growing(path);
    QVERIFY(growing.open(QIODevice::WriteOnly));
    QVERIFY(s_.showLocal(dir));
    // Listed while still empty.
    QVERIFY(BrowserDriver::clickLocal(s_.browser(), path));
    QCOMPARE(localModel()->size(localModel()->index(path)), 0);
    QByteArray block(1048576, 'x');
    QVERIFY(growing.write(block) == block.size() && growing.write(block) == block.size());
    growing.close();
    QCOMPARE(QFileInfo(path).size(), 2 * 1048576);
    QVERIFY(BrowserDriver::clickButton(s_.browser()->localView()->parentWidget(), "⟳ 刷新"));
    QTRY_COMPARE_WITH_TIMEOUT(localModel()->size(localModel()->index(path)), 2 * 1048576, 10000);
    QCOMPARE(localText(path, 1), QStringLiteral("2.00 MiB"));
    s_.shot("refreshed");
    // The pane still shows the same folder and goes on working.
    QCOMPARE(s_.browser()->localPathEdit()->text(), dir);
    QVERIFY(BrowserDriver::clickLocal(s_.browser(), path));
}

void TestFileBrowserPanes::unrequestedListingsAreIgnored() {
    const QStringList top = BrowserDriver::remoteNames(s_.browser());
    QCOMPARE(top.size(), 2);
    // Nothing asked: neither a big listing nor a small one is taken.
    QVERIFY(pushListing("/pushed", 20000));
    QVERIFY(pushListing("/pushed", 3));
    s_.shot("pushed");
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), top);
    QCOMPARE(s_.browser()->remotePath(), QString());
    QCOMPARE(s_.browser()->remotePathEdit()->text(), QString());

    // Positive control: what the browser asks for is shown, once.
    QVERIFY(QDir().mkpath(s_.remoteHome() + "/asked"));
    QVERIFY(s_.openRemoteFolder("asked"));
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), QStringList());
    QVERIFY(pushListing("/pushed", 3));
    QCOMPARE(s_.browser()->remotePath(), s_.remoteHome() + "/asked");
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), QStringList());
    QVERIFY(writePatternFile(s_.remoteHome() + "/asked/f.txt", 1));
    const int n = s_.listings();
    QVERIFY(BrowserDriver::clickButton(s_.browser()->remoteTree()->parentWidget(), "⟳ 刷新"));
    QVERIFY(s_.waitListing(n));
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), QStringList{"f.txt"});
}

VEXORA_TEST_DESKTOP_MAIN(TestFileBrowserPanes)
#include "tst_FileBrowserPanes.moc"
