// The file browser of a file-only session on a real X desktop (openbox, X input
// through xdotool), against an agent in a process of its own through the test
// server, each side with its own temporary home folder: listings and
// navigation, remote changes through the menus, and remote runs.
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
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = kBrowserWaitMs;
// A peer's file name that reads as markup when a text is taken for rich text.
const QString kMarkupName = QStringLiteral("<b>f");

QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

bool writeScript(const QString& path, const QByteArray& body) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("#!/bin/sh\n" + body) > 0 &&
           f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

}  // namespace

class TestFileBrowser : public BrowserSuite {
    Q_OBJECT
private slots:
    void topLevelAndListingMatchTheDisk();
    void navigation();
    void directionControlsAreShownNotObeyed();
    void namesThatCannotBeShownAreCounted();
    void remoteFolderRenameAndDelete();
    void runsQuoteThePath();
    void runPickerRunsTheSelectedFile();
    void listingWhileAskingLeavesTheClickedRow_data();
    void listingWhileAskingLeavesTheClickedRow();

private:
};

void TestFileBrowser::topLevelAndListingMatchTheDisk() {
    // The first request asked for the top level, and the path field stays empty.
    QCOMPARE(s_.sentListPaths(), QStringList{QString()});
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), (QStringList{s_.remoteHome(), "/"}));
    QCOMPARE(s_.browser()->remotePathEdit()->text(), QString());
    QCOMPARE(s_.browser()->remoteTree()->topLevelItem(1)->text(3), QString());  // mtime 0
    QCOMPARE(s_.browser()->localPathEdit()->text(), QDir::homePath());

    // The top rows offer neither renaming nor deleting.
    QCOMPARE(s_.menuOf("/"), (QStringList{"📂 打开", "📁 新建文件夹", "⟳ 刷新"}));
    QCOMPARE(s_.menuOf(s_.remoteHome()), (QStringList{"📂 打开", "📁 新建文件夹", "⟳ 刷新"}));

    const QString dir = s_.remoteHome() + "/L";
    QVERIFY(QDir().mkpath(dir + "/b-dir"));
    QVERIFY(QDir().mkpath(dir + "/B-dir"));
    QVERIFY(QDir().mkpath(dir + "/.dot-dir"));
    QVERIFY(writePatternFile(dir + "/a.txt", 1536));
    QVERIFY(writePatternFile(dir + "/Z.txt", 0));
    QVERIFY(writePatternFile(dir + "/.hidden", 5 * 1048576));
    QVERIFY(s_.openRemoteFolder("L"));
    s_.shot("listed");
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()),
             (QStringList{".dot-dir", "B-dir", "b-dir", ".hidden", "Z.txt", "a.txt"}));
    for (int i = 0; i < s_.browser()->remoteTree()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = s_.browser()->remoteTree()->topLevelItem(i);
        const QFileInfo fi(dir + "/" + row->text(0));
        QCOMPARE(row->text(1), fi.isDir() ? QString() : formatByteSize(quint64(fi.size())));
        QCOMPARE(row->text(2), fi.isDir() ? QStringLiteral("文件夹") : QStringLiteral("文件"));
        QCOMPARE(row->text(3), QDateTime::fromSecsSinceEpoch(fi.lastModified().toSecsSinceEpoch())
                                   .toString("yyyy/MM/dd hh:mm"));
    }
    QCOMPARE(s_.menuOf("a.txt"), (QStringList{"← 下载到本机", "▶ 运行", "📁 新建文件夹", "✎ 重命名",
                                              "🗑 删除", "⟳ 刷新"}));
    QCOMPARE(s_.menuOf("b-dir"),
             (QStringList{"📂 打开", "📁 新建文件夹", "✎ 重命名", "🗑 删除", "⟳ 刷新"}));
    // The agent's answer carries whole seconds, as the disk has them.
    const QJsonObject last =
        serverReceived(env_.server(), s_.agent().id(), QStringLiteral("fs_list_resp")).last();
    QCOMPARE(last.value("path").toString(), dir);
    for (const QJsonValue& v : last.value("entries").toArray()) {
        const QFileInfo fi(dir + "/" + v.toObject().value("name").toString());
        QCOMPARE(v.toObject().value("mtime").toInteger(), fi.lastModified().toSecsSinceEpoch());
        QCOMPARE(v.toObject().value("size").toInteger(), fi.isDir() ? 0 : fi.size());
    }
}

// A right-to-left override would make "\u202etxt.exe" read "exe.txt": the list
// shows the control instead, and opening the row still asks for its real name.
void TestFileBrowser::directionControlsAreShownNotObeyed() {
    const QString rlo = QString(QChar(0x202E));
    const QString dir = s_.remoteHome() + "/R";
    QVERIFY(QDir().mkpath(dir + "/" + rlo + "redlof"));
    QVERIFY(writePatternFile(dir + "/" + rlo + "redlof/inner", 10));
    QVERIFY(writePatternFile(dir + "/" + rlo + "txt.exe", 10));
    QVERIFY(writePatternFile(dir + "/plain.txt", 10));
    QVERIFY(s_.openRemoteFolder("R"));
    s_.shot("direction-controls");
    QStringList names = BrowserDriver::remoteNames(s_.browser());
    names.sort();
    QCOMPARE(names, (QStringList{"<U+202E>redlof", "<U+202E>txt.exe", "plain.txt"}));
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "<U+202E>redlof", 1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->remotePath(), dir + "/" + rlo + "redlof", kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(BrowserDriver::remoteNames(s_.browser()), QStringList{"inner"},
                              kWaitMs);
}

// Names that are not UTF-8 cannot be listed: the remote pane says how many
// entries it does not show, and says nothing where all are shown.
void TestFileBrowser::namesThatCannotBeShownAreCounted() {
    const QString dir = s_.remoteHome() + "/U";
    QVERIFY(QDir().mkpath(dir + "/plain"));
    QVERIFY(writePatternFile(dir + "/plain/inner.txt", 3));
    QVERIFY(writePatternFile(dir + "/ok.txt", 3));
    for (const QByteArray& bad : {QByteArray("/bad-\xff.txt"), QByteArray("/\xfe\xfe")}) {
        const int fd = ::open((QFile::encodeName(dir) + bad).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    QLabel* note = s_.browser()->remoteNote();
    QVERIFY(!note->isVisible());
    QVERIFY(s_.openRemoteFolder("U"));
    s_.shot("unlisted-names");
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), (QStringList{"plain", "ok.txt"}));
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("2 个条目的名称无法显示"));
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "plain", 1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(BrowserDriver::remoteNames(s_.browser()), QStringList{"inner.txt"},
                              kWaitMs);
    QVERIFY(!note->isVisible());
}

void TestFileBrowser::navigation() {
    QVERIFY(QDir().mkpath(s_.remoteHome() + "/n1/n2/n3"));
    QVERIFY(writePatternFile(s_.remoteHome() + "/n1/file.txt", 3));
    // Typed: /home, then one level up is the top level, not "/".
    int n = s_.listings();
    QVERIFY(BrowserDriver::typeInto(s_.browser()->remotePathEdit(), "/home"));
    QVERIFY(s_.waitListing(n));
    QCOMPARE(s_.browser()->remotePath(), QStringLiteral("/home"));
    n = s_.listings();
    QVERIFY(BrowserDriver::clickButton(s_.browser()->remoteTree()->parentWidget(), "↑ 上一层"));
    QVERIFY(s_.waitListing(n));
    QCOMPARE(s_.sentListPaths().last(), QString());
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()).size(), 2);

    // Three folders down by double-clicks; a file's double-click asks nothing.
    QVERIFY(s_.openRemoteFolder("n1"));
    const int asked = int(s_.sentListPaths().size());
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "file.txt", 1, 2));
    QTest::qWait(500);
    QCOMPARE(int(s_.sentListPaths().size()), asked);
    for (const char* sub : {"n2", "n3"}) {
        n = s_.listings();
        QVERIFY(BrowserDriver::clickRemote(s_.browser(), sub, 1, 2));
        QVERIFY(s_.waitListing(n));
    }
    QCOMPARE(s_.browser()->remotePath(), s_.remoteHome() + "/n1/n2/n3");
    // The same folder again adds nothing to the history.
    n = s_.listings();
    QVERIFY(BrowserDriver::typeInto(s_.browser()->remotePathEdit(), s_.remoteHome() + "/n1/n2/n3"));
    QVERIFY(s_.waitListing(n));
    QCOMPARE(s_.browser()->remoteHistory().size(), 4);  // /home, home, n1, n2 (never the top)
    for (const QString& back : {s_.remoteHome() + "/n1/n2", s_.remoteHome() + "/n1"}) {
        n = s_.listings();
        QVERIFY(BrowserDriver::clickButton(s_.browser()->remoteTree()->parentWidget(), "← 后退"));
        QVERIFY(s_.waitListing(n));
        QCOMPARE(s_.browser()->remotePath(), back);
    }
    s_.shot("back-twice");

    // The local pane: a typed folder, up, back.
    const QString local = QDir::homePath() + "/loc/inner";
    QVERIFY(QDir().mkpath(local));
    QWidget* localPane = s_.browser()->localView()->parentWidget();
    QVERIFY(BrowserDriver::typeInto(s_.browser()->localPathEdit(), local));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->localPathEdit()->text(), local, kWaitMs);
    QVERIFY(BrowserDriver::clickButton(localPane, "↑ 上一层"));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->localPathEdit()->text(), QDir::homePath() + "/loc",
                              kWaitMs);
    QVERIFY(BrowserDriver::clickLocal(s_.browser(), local, 1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->localPathEdit()->text(), local, kWaitMs);
    QVERIFY(BrowserDriver::clickButton(localPane, "← 后退"));
    QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->localPathEdit()->text(), QDir::homePath() + "/loc",
                              kWaitMs);
    // A typed path that is no folder changes nothing.
    QVERIFY(BrowserDriver::typeInto(s_.browser()->localPathEdit(), "/nonexistent-vexora"));
    QTest::qWait(300);
    QCOMPARE(s_.browser()->localHistory().last(), local);
}

void TestFileBrowser::remoteFolderRenameAndDelete() {
    const QString dir = s_.remoteHome() + "/M";
    QVERIFY(QDir().mkpath(dir + "/d1/inner"));
    QVERIFY(writePatternFile(dir + "/d1/inner/x", 5));
    QVERIFY(writePatternFile(dir + "/f1", 1));
    QVERIFY(writePatternFile(dir + "/f2", 2));
    QVERIFY(writePatternFile(dir + "/keep", 3));
    QVERIFY(s_.openRemoteFolder("M"));
    QTreeWidget* tree = s_.browser()->remoteTree();
    const QString me = signalingOf(&s_.ctl())->deviceId();

    // New folder: menu on the empty area, a name typed into the question.
    int n = s_.listings();
    BrowserDriver::whenReady(this, [] { return BrowserDriver::chooseMenuEntry("📁 新建文件夹"); });
    BrowserDriver::whenReady(this, [] { return BrowserDriver::answerInput("made"); });
    QVERIFY(
        BrowserDriver::click(tree->viewport(), QPoint(100, tree->viewport()->height() - 10), 3));
    QTRY_VERIFY_WITH_TIMEOUT(BrowserDriver::remoteNames(s_.browser()).contains("made"), kWaitMs);
    QVERIFY(QFileInfo(dir + "/made").isDir());
    QVERIFY(s_.listings() > n);

    // Renaming to the same name sends nothing; to another name moves the file.
    BrowserDriver::whenReady(this, [] { return BrowserDriver::chooseMenuEntry("✎ 重命名"); });
    BrowserDriver::whenReady(this, [] { return BrowserDriver::answerInput("keep"); });
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "keep", 3));
    QTRY_VERIFY_WITH_TIMEOUT(
        !QApplication::activeModalWidget() && !QApplication::activePopupWidget(), kWaitMs);
    QTest::qWait(500);
    QVERIFY(serverReceived(env_.server(), me, QStringLiteral("fs_rename")).isEmpty());
    BrowserDriver::whenReady(this, [] { return BrowserDriver::chooseMenuEntry("✎ 重命名"); });
    BrowserDriver::whenReady(this, [] { return BrowserDriver::answerInput("kept"); });
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "keep", 3));
    QTRY_VERIFY_WITH_TIMEOUT(BrowserDriver::remoteNames(s_.browser()).contains("kept"), kWaitMs);
    QVERIFY(QFileInfo(dir + "/kept").isFile() && !QFileInfo::exists(dir + "/keep"));

    // Three selected, the menu on one of them: one request, the question counts them.
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "d1"));
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "f1", 1, 1, "ctrl"));
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "f2", 1, 1, "ctrl"));
    QTRY_COMPARE_WITH_TIMEOUT(tree->selectedItems().size(), 3, kWaitMs);
    QString question;
    BrowserDriver::whenReady(this, [] { return BrowserDriver::chooseMenuEntry("🗑 删除"); });
    BrowserDriver::whenReady(this, [&] { return BrowserDriver::answerQuestion(true, &question); });
    QVERIFY(BrowserDriver::clickRemote(s_.browser(), "f1", 3));
    QTRY_VERIFY_WITH_TIMEOUT(!BrowserDriver::remoteNames(s_.browser()).contains("d1"), kWaitMs);
    s_.shot("deleted");
    QVERIFY2(question.contains("3"), qPrintable(question));
    const QList<QJsonObject> deletes =
        serverReceived(env_.server(), me, QStringLiteral("fs_delete"));
    QCOMPARE(deletes.size(), 1);
    QCOMPARE(deletes.first().value("paths").toArray().size(), 3);
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"kept", "made"}));
    QCOMPARE(BrowserDriver::remoteNames(s_.browser()), (QStringList{"made", "kept"}));
}

void TestFileBrowser::runsQuoteThePath() {
    const QString dir = s_.remoteHome() + "/X";
    QVERIFY(QDir().mkpath(dir));
    const QString marker = dir + "/marker";
    const QString script = dir + "/it's a test.sh";
    const QString hostile = dir + "/x; touch pwned";
    for (const QString& path : {script, hostile}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(path == script ? QByteArray("#!/bin/sh\ntouch \"$(dirname \"$0\")/marker\"\n")
                               : QByteArray("#!/bin/sh\nexit 0\n"));
        f.close();
        QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
    }
    QVERIFY(s_.openRemoteFolder("X"));
    for (const QString& name :
         {QStringLiteral("it's a test.sh"), QStringLiteral("x; touch pwned")}) {
        BrowserDriver::whenReady(this, [] { return BrowserDriver::chooseMenuEntry("▶ 运行"); });
        QVERIFY(BrowserDriver::clickRemote(s_.browser(), name, 3));
        const int before = int(serverReceived(env_.server(), s_.agent().id(), "exec_resp").size());
        QTRY_VERIFY_WITH_TIMEOUT(
            serverReceived(env_.server(), s_.agent().id(), "exec_resp").size() > before, kWaitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), kWaitMs);
    for (const QJsonObject& r : serverReceived(env_.server(), s_.agent().id(), "exec_resp")) {
        QVERIFY(r.value("accepted").toBool());
        QVERIFY(r.value("launched").toBool());
    }
    const QList<QJsonObject> reqs =
        serverReceived(env_.server(), signalingOf(&s_.ctl())->deviceId(), "exec_req");
    QCOMPARE(reqs.first().value("cmd").toString(),
             QStringLiteral("'%1/it'\\''s a test.sh'").arg(dir));
    // Give a shell that split the name time to touch its file.
    QTest::qWait(1500);
    for (const QString& where : {dir, s_.remoteHome(), QDir::currentPath()})
        QVERIFY2(!QFileInfo::exists(where + "/pwned"), qPrintable(where));
}

void TestFileBrowser::runPickerRunsTheSelectedFile() {
    QVERIFY(writePatternFile(s_.remoteHome() + "/pick.sh", 0));
    const QString me = signalingOf(&s_.ctl())->deviceId();
    const int asked = int(s_.sentListPaths().size());
    int n = s_.listings();
    auto* picker =
        new FileBrowserDialog(1, signalingOf(&s_.ctl()), s_.agent().id(), "c-run", nullptr);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<FileBrowserDialog> guard(picker);
    picker->show();
    QVERIFY(QTest::qWaitForWindowExposed(picker));
    QCOMPARE(picker->windowTitle(), QStringLiteral("远端运行 — ") + s_.agent().id());
    QVERIFY(!picker->transferTree() && !picker->localView() && !picker->sender());
    QVERIFY(s_.waitListing(n));
    QCOMPARE(s_.sentListPaths().mid(asked), QStringList{QString()});
    n = s_.listings();
    QVERIFY(BrowserDriver::clickRemote(picker, s_.remoteHome(), 1, 2));
    QVERIFY(s_.waitListing(n));
    QTRY_VERIFY_WITH_TIMEOUT(BrowserDriver::remoteNames(picker).contains("pick.sh"), kWaitMs);
    QVERIFY(BrowserDriver::clickRemote(picker, "pick.sh"));
    QVERIFY(BrowserDriver::clickButton(picker, "▶ 运行"));
    // The run closes the picker.
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(serverReceived(env_.server(), me, "exec_req").size(), 1, kWaitMs);
    const QJsonObject req = serverReceived(env_.server(), me, "exec_req").first();
    QCOMPARE(req.value("cmd").toString(), "'" + s_.remoteHome() + "/pick.sh'");
    QCOMPARE(req.value("call_id").toString(), QStringLiteral("c-run"));
}

// A listing of another folder lands while the remote menu, or the question of
// its entry, is open (a slow answer to navigation, the refresh after a change):
// the rows go and the current folder changes. The entry still acts on the
// row and the folder it was chosen for, and the other folder stays untouched.
void TestFileBrowser::listingWhileAskingLeavesTheClickedRow_data() {
    QTest::addColumn<QString>("row");  // empty: the free area below the rows
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("duringMenu");  // else while the entry's question is open
    QTest::addColumn<QString>("answer");   // the name typed; "yes": a Yes/No question; empty: none
    QTest::addColumn<QStringList>("after");  // the folder's entries afterwards
    const QStringList all{kMarkupName, "run.sh", "sub"};
    const QStringList renamed{"g", "run.sh", "sub"};
    const QStringList deleted{"run.sh", "sub"};
    QTest::newRow("menu: open") << "sub"
                                << "📂 打开" << true << "" << all;
    QTest::newRow("menu: run") << "run.sh"
                               << "▶ 运行" << true << ""
                               << QStringList{kMarkupName, "marker", "run.sh", "sub"};
    QTest::newRow("menu: download") << kMarkupName << "← 下载到本机" << true << "" << all;
    QTest::newRow("menu: rename") << kMarkupName << "✎ 重命名" << true << "g" << renamed;
    QTest::newRow("menu: delete") << kMarkupName << "🗑 删除" << true << "yes" << deleted;
    QTest::newRow("question: new folder")
        << ""
        << "📁 新建文件夹" << false << "made" << QStringList{kMarkupName, "made", "run.sh", "sub"};
    QTest::newRow("question: rename") << kMarkupName << "✎ 重命名" << false << "g" << renamed;
    QTest::newRow("question: delete") << kMarkupName << "🗑 删除" << false << "yes" << deleted;
}

void TestFileBrowser::listingWhileAskingLeavesTheClickedRow() {
    QFETCH(QString, row);
    QFETCH(QString, entry);
    QFETCH(bool, duringMenu);
    QFETCH(QString, answer);
    QFETCH(QStringList, after);
    const QString here = s_.remoteHome() + "/W";
    const QString other = s_.remoteHome() + "/O";
    // The other folder has the same names, so that a path joined to the wrong
    // folder finds something to act on.
    for (const QString& dir : {here, other}) {
        QVERIFY(QDir().mkpath(dir + "/sub"));
        QVERIFY(writePatternFile(dir + "/" + kMarkupName, dir == here ? 3 : 4));
        QVERIFY(writeScript(dir + "/run.sh", "touch \"$(dirname \"$0\")/marker\"\n"));
    }
    const QStringList otherBefore = entriesOf(other);
    QVERIFY(s_.openRemoteFolder("W"));
    QTreeWidget* tree = s_.browser()->remoteTree();

    // From the menu's or the question's own loop: the browser asks for the
    // other folder's listing (as Return in its path field does), and the step
    // goes on once it is shown.
    auto asked = std::make_shared<int>(-1);
    auto otherShown = [this, other, asked] {
        if (*asked < 0) {
            *asked = s_.listings();
            s_.browser()->remotePathEdit()->setText(other);
            emit s_.browser()->remotePathEdit()->returnPressed();
            return false;
        }
        return s_.listings() > *asked && s_.browser()->remotePath() == other;
    };
    auto question = std::make_shared<QString>();
    auto shownWhole = std::make_shared<bool>(false);
    auto answerStep = [this, answer, question, shownWhole]() {
        s_.shot("asked");
        if (answer != QLatin1String("yes"))
            return BrowserDriver::answerInput(answer);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        auto* label = box ? box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")) : nullptr;
        if (!label || !box->isVisible())
            return false;
        // Markup read as such would hide its tags: the label is narrower than the text.
        *shownWhole =
            label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(box->text());
        return BrowserDriver::answerQuestion(true, question.get());
    };
    BrowserDriver::whenReady(this, [otherShown, entry, duringMenu] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible() || (duringMenu && !otherShown()))
            return false;
        return BrowserDriver::chooseMenuEntry(entry);
    });
    if (!answer.isEmpty()) {
        BrowserDriver::whenReady(this, [otherShown, answerStep, duringMenu] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible() || (!duringMenu && !otherShown()))
                return false;
            return answerStep();
        });
    }
    if (row.isEmpty())
        QVERIFY(BrowserDriver::click(tree->viewport(), QPoint(100, tree->viewport()->height() - 10),
                                     3));
    else
        QVERIFY(BrowserDriver::clickRemote(s_.browser(), row, 3));
    QTRY_VERIFY_WITH_TIMEOUT(*asked >= 0 && findChildren<QTimer*>().isEmpty() &&
                                 !QApplication::activeModalWidget() &&
                                 !QApplication::activePopupWidget(),
                             kWaitMs);
    s_.shot("answered");
    QTRY_COMPARE_WITH_TIMEOUT(entriesOf(here), after, kWaitMs);
    if (entry == QStringLiteral("📂 打开"))
        QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->remotePath(), here + "/sub", kWaitMs);
    if (entry == QStringLiteral("← 下载到本机")) {
        QTRY_COMPARE_WITH_TIMEOUT(sha256Of(QDir::homePath() + "/" + kMarkupName),
                                  sha256Of(here + "/" + kMarkupName), kWaitMs);
        const QList<QJsonObject> gets = serverReceived(
            env_.server(), signalingOf(&s_.ctl())->deviceId(), QStringLiteral("fs_get"));
        QCOMPARE(gets.size(), 1);
        QCOMPARE(gets.first().value("src_path").toString(), here + "/" + kMarkupName);
    }
    if (answer == QLatin1String("yes")) {
        QCOMPARE(*question, QStringLiteral("确定删除远端「%1」?").arg(kMarkupName));
        QVERIFY2(*shownWhole, "the peer's file name was read as markup");
    }
    // Whatever reached the agent has been done by now; a request sent to the
    // wrong folder would have changed it.
    QTest::qWait(500);
    QCOMPARE(entriesOf(other), otherBefore);
}

VEXORA_TEST_DESKTOP_MAIN(TestFileBrowser)
#include "tst_FileBrowser.moc"
