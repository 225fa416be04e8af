// Downloads of the file browser of a file-only session on a real X desktop (X
// input through xdotool), against an agent in a process of its own through the
// test server; the agent's own files play the hostile side. The name saved is
// the name shown, nothing is replaced without the operator's word, and each
// download's row follows its file to the end (bytes checked by SHA-256).
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/BrowserSuite.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTextDocument>
#include <QToolTip>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = kBrowserWaitMs;
// Longer than the browser waits for an unanswered request.
constexpr int kUnansweredMs = 15000 + kWaitMs;
const QString kReport = QStringLiteral("2024年第三季度财务报表-最终审核版本-请勿外传.xlsx");

bool writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

}  // namespace

class TestFileBrowserDownloads : public BrowserSuite {
    Q_OBJECT
private slots:
    void init() {
        startCase();
        statuses_.clear();
    }
    void nameWithSeparatorsIsRefusedAndShownWhole();
    void replacingOrHiddenNeedsTheOperatorsWord_data();
    void replacingOrHiddenNeedsTheOperatorsWord();
    void rowShowsProgressThenDoneWithSize();
    void folderOrMissingFileFails_data();
    void folderOrMissingFileFails();
    void refusedUploadFails();

private:
    // Selects `name` in the remote list and clicks "↓ 下载".
    bool download(const QString& name);
    int fsGets() {
        return int(serverReceived(env_.server(), signalingOf(&s_.ctl())->deviceId(),
                                  QStringLiteral("fs_get"))
                       .size());
    }
    // Every status that row `index` of the transfer table showed, in order.
    void recordStatuses(int index);

    QStringList statuses_;
};

bool TestFileBrowserDownloads::download(const QString& name) {
    return BrowserDriver::clickRemote(s_.browser(), name) &&
           BrowserDriver::clickButton(s_.browser()->remoteTree()->parentWidget(), "↓ 下载");
}

void TestFileBrowserDownloads::recordStatuses(int index) {
    QTreeWidget* table = s_.browser()->transferTree();
    connect(table->model(), &QAbstractItemModel::dataChanged, this, [this, table, index] {
        const QTreeWidgetItem* row = table->topLevelItem(index);
        if (row && !row->text(4).isEmpty() &&
            (statuses_.isEmpty() || statuses_.last() != row->text(4)))
            statuses_ << row->text(4);
    });
}

void TestFileBrowserDownloads::nameWithSeparatorsIsRefusedAndShownWhole() {
    // Shown elided as the spreadsheet; cut at its last separator it is ".bashrc",
    // which the agent's side resolves to a file of its own.
    const QString hostile = kReport + QString(60, ' ') + "\\..\\.bashrc";
    const QString dir = s_.remoteHome() + "/R";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeText(dir + "/" + hostile, "decoy\n"));
    QVERIFY(writeText(dir + "/.bashrc", "echo taken-over\n"));
    QVERIFY(writePatternFile(dir + "/" + kReport, 3 * 1048576 + 7));
    const QString bashrc = QDir::homePath() + "/.bashrc";
    QVERIFY(writeText(bashrc, "# the operator's own\nexport PS1='$ '\n"));
    const QByteArray before = sha256Of(bashrc);
    QVERIFY(s_.openRemoteFolder("R"));

    QVERIFY(download(hostile));
    QTreeWidget* table = s_.browser()->transferTree();
    // Refused at once, or (the fault) taken in over the operator's file.
    QTRY_VERIFY_WITH_TIMEOUT(
        table->topLevelItemCount() == 1 &&
            (table->topLevelItem(0)->text(4) != "请求中" || sha256Of(bashrc) != before),
        kWaitMs);
    QTest::qWait(1000);
    s_.shot("refused");
    QCOMPARE(sha256Of(bashrc), before);
    QCOMPARE(table->topLevelItem(0)->text(4), QStringLiteral("✗ 已拒绝"));
    QVERIFY(table->topLevelItem(0)->toolTip(4).contains("“/”或“\\”"));
    QCOMPARE(table->topLevelItem(0)->text(0), hostile);
    QCOMPARE(fsGets(), 0);

    // Positive control: the honest file of the same listing lands under its name.
    QVERIFY(download(kReport));
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItem(1)->text(4), QStringLiteral("✓ 完成"), kWaitMs);
    s_.shot("honest");
    QCOMPARE(sha256Of(QDir::homePath() + "/" + kReport), sha256Of(dir + "/" + kReport));
    QCOMPARE(sha256Of(bashrc), before);
    QVERIFY(!QFileInfo::exists(QDir::homePath() + "/" + hostile));

    // The whole name is a hover away.
    QTreeWidget* tree = s_.browser()->remoteTree();
    const QList<QTreeWidgetItem*> rows = tree->findItems(hostile, Qt::MatchExactly, 0);
    QCOMPARE(rows.size(), 1);
    const QRect r = tree->visualItemRect(rows.first());
    QVERIFY(DesktopFixture::moveTo(tree->viewport(), QPoint(r.left() + 40, r.center().y())));
    // Rich text that shows the name as it is.
    const bool tip = QTest::qWaitFor(
        [&] {
            QTextDocument shown;
            shown.setHtml(QToolTip::text());
            return QToolTip::isVisible() && shown.toPlainText() == hostile;
        },
        10000);
    s_.shot("tooltip");
    QVERIFY2(tip, "no tooltip with the whole name");
}

void TestFileBrowserDownloads::replacingOrHiddenNeedsTheOperatorsWord_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("yes");
    QTest::newRow("existing, kept") << "报表.xlsx" << true << false;
    QTest::newRow("existing, replaced") << "报表.xlsx" << true << true;
    QTest::newRow("hidden, not saved") << ".profile" << false << false;
    QTest::newRow("hidden, saved") << ".profile" << false << true;
    QTest::newRow("hidden existing, kept") << ".bashrc" << true << false;
}

void TestFileBrowserDownloads::replacingOrHiddenNeedsTheOperatorsWord() {
    QFETCH(QString, name);
    QFETCH(bool, existing);
    QFETCH(bool, yes);
    const QString dir = s_.remoteHome() + "/Q";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writePatternFile(dir + "/" + name, 70000));
    const QString local = QDir::homePath() + "/" + name;
    QFile::remove(local);
    if (existing)
        QVERIFY(writeText(local, "the operator's own\n"));
    const QByteArray before = sha256Of(local);
    QVERIFY(s_.openRemoteFolder("Q"));

    auto question = std::make_shared<QString>();
    BrowserDriver::whenReady(
        this,
        [this, yes, question] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!BrowserDriver::onScreen(box))
                return false;
            s_.shot("asked");
            return BrowserDriver::answerQuestion(yes, question.get());
        },
        kWaitMs);
    QVERIFY(download(name));
    // Asked, or (the fault) written without a word.
    QTRY_VERIFY_WITH_TIMEOUT(!question->isEmpty() || sha256Of(local) != before, kWaitMs);
    QVERIFY2(!question->isEmpty(), "no question before the download");
    QVERIFY(question->contains(name));
    QCOMPARE(question->contains("已有"), existing);
    QCOMPARE(question->contains("隐藏文件"), name.startsWith('.'));
    if (yes) {
        QTRY_COMPARE_WITH_TIMEOUT(sha256Of(local), sha256Of(dir + "/" + name), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(s_.browser()->transferTree()->topLevelItem(0)->text(4),
                                  QStringLiteral("✓ 完成"), kWaitMs);
    } else {
        // Nothing asked of the agent, no row, the file as it was.
        QVERIFY(serverFlushed(env_.server(), *signalingOf(&s_.ctl())));
        QCOMPARE(fsGets(), 0);
        QCOMPARE(s_.browser()->transferTree()->topLevelItemCount(), 0);
        QCOMPARE(sha256Of(local), before);
        QCOMPARE(QFileInfo::exists(local), existing);
    }
    s_.shot("answered");
}

void TestFileBrowserDownloads::rowShowsProgressThenDoneWithSize() {
    const QString dir = s_.remoteHome() + "/P";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writePatternFile(dir + "/big.bin", 40 * 1048576));
    QVERIFY(s_.openRemoteFolder("P"));
    recordStatuses(0);
    QVERIFY(download("big.bin"));
    QTreeWidget* table = s_.browser()->transferTree();
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 1, kWaitMs);
    QTreeWidgetItem* row = table->topLevelItem(0);
    // Under way: a share of the whole, a speed and the path.
    QTRY_VERIFY_WITH_TIMEOUT(row->text(4).endsWith('%') && row->text(4) != "0%", kWaitMs);
    s_.shot("under-way");
    QCOMPARE(row->text(3), QStringLiteral("40.00 MiB"));
    QVERIFY2(QRegularExpression("^[0-9.]+ (B|KiB|MiB|GiB)/s$").match(row->text(5)).hasMatch(),
             qPrintable(row->text(5)));
    QVERIFY(row->text(7) == "P2P直连" || row->text(7) == "服务器中转");
    QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QStringLiteral("✓ 完成"), kWaitMs);
    s_.shot("done");
    QCOMPARE(row->text(3), QStringLiteral("40.00 MiB"));
    QVERIFY(row->text(6).endsWith(" s"));
    QCOMPARE(sha256Of(QDir::homePath() + "/big.bin"), sha256Of(dir + "/big.bin"));
    // In order: asked, each share larger than the one before, done.
    QCOMPARE(statuses_.first(), QStringLiteral("请求中"));
    QCOMPARE(statuses_.at(1), QStringLiteral("0%"));
    QCOMPARE(statuses_.last(), QStringLiteral("✓ 完成"));
    int last = -1;
    for (const QString& s : statuses_.mid(1, statuses_.size() - 2)) {
        QVERIFY2(s.endsWith('%'), qPrintable(statuses_.join(' ')));
        QVERIFY2(s.chopped(1).toInt() > last, qPrintable(statuses_.join(' ')));
        last = s.chopped(1).toInt();
    }
    QVERIFY2(statuses_.size() > 3, qPrintable(statuses_.join(' ')));
}

void TestFileBrowserDownloads::folderOrMissingFileFails_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("status");
    QTest::newRow("folder") << "folder"
                            << "✗ 已拒绝";
    QTest::newRow("missing") << "missing"
                             << "✗ 失败";
}

void TestFileBrowserDownloads::folderOrMissingFileFails() {
    QFETCH(QString, what);
    QFETCH(QString, status);
    const QString dir = s_.remoteHome() + "/M";
    QVERIFY(QDir().mkpath(dir + "/sub"));
    QVERIFY(writePatternFile(dir + "/gone.bin", 100));
    QVERIFY(writePatternFile(dir + "/there.bin", 200));
    // Not there from an earlier row (the question it would bring is another test's).
    QFile::remove(QDir::homePath() + "/there.bin");
    QVERIFY(s_.openRemoteFolder("M"));
    // Listed, then removed before it is asked for.
    QVERIFY(QFile::remove(dir + "/gone.bin"));
    QVERIFY(download(what == "folder" ? "sub" : "gone.bin"));
    QTreeWidget* table = s_.browser()->transferTree();
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItem(0)->text(4), status, kUnansweredMs);
    QVERIFY(!table->topLevelItem(0)->toolTip(4).isEmpty());
    QVERIFY(!QFileInfo::exists(QDir::homePath() + "/sub"));
    QVERIFY(!QFileInfo::exists(QDir::homePath() + "/gone.bin"));

    // Positive control: a file that is there, in the next row.
    QVERIFY(download("there.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItem(1)->text(4), QStringLiteral("✓ 完成"), kWaitMs);
    s_.shot("rows");
    QCOMPARE(table->topLevelItem(1)->text(3), QStringLiteral("200 B"));
    QCOMPARE(table->topLevelItem(0)->text(4), status);
    QCOMPARE(sha256Of(QDir::homePath() + "/there.bin"), sha256Of(dir + "/there.bin"));
}

void TestFileBrowserDownloads::refusedUploadFails() {
    const QString src = QDir::homePath() + "/up";
    QVERIFY(QDir().mkpath(src));
    QVERIFY(writePatternFile(src + "/u.bin", 3 * 1048576));
    // A folder that nobody can write into, not even root: the agent refuses the file.
    int n = s_.listings();
    QVERIFY(BrowserDriver::typeInto(s_.browser()->remotePathEdit(), "/proc"));
    QVERIFY(s_.waitListing(n));
    QCOMPARE(s_.upload(src + "/u.bin"), QStringLiteral("✗ 失败"));
    s_.shot("refused");
    // Positive control: the same file into the agent's home folder.
    n = s_.listings();
    QVERIFY(BrowserDriver::typeInto(s_.browser()->remotePathEdit(), s_.remoteHome()));
    QVERIFY(s_.waitListing(n));
    QCOMPARE(s_.upload(src + "/u.bin"), QStringLiteral("✓ 完成"));
    s_.shot("sent");
    QCOMPARE(sha256Of(s_.remoteHome() + "/u.bin"), sha256Of(src + "/u.bin"));
    QCOMPARE(s_.browser()->transferTree()->topLevelItem(0)->text(4), QStringLiteral("✗ 失败"));
}

VEXORA_TEST_DESKTOP_MAIN(TestFileBrowserDownloads)
#include "tst_FileBrowserDownloads.moc"
