/*
 * Data-driven tests feed byte pieces to a WorkerOutput that writes into an InstallerLog backed by
 * a QPlainTextEdit. Each row is then compared on three things: the stage texts announced, the
 * bytes still pending and the blocks the view shows. reads() passes every piece through read() and
 * calls finish() only when the row says the process ended. It flushes the log before checking. The
 * bounds test appends numbered lines straight to an InstallerLog with 3000-line and
 * 200,000-character limits. It checks that only the newest lines survive, both in text() and in
 * the view's block count.
 */
#include "installer/gui/InstallerLog.h"
#include "installer/gui/WorkerOutput.h"
#include "tests/support/TestMain.h"

#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>

using namespace vexora;

namespace {

// The exact texts stageReached must emit for the verify, packages and permissions markers; rows
// compare against these strings.
const QString kVerify = QStringLiteral("正在校验完整安装包…");
const QString kPackages = QStringLiteral("正在安装企业端和基础依赖，请稍候…");
const QString kPermissions = QStringLiteral("正在为所选用户配置输入权限…");

// Walks the view's document block by block, giving one entry per line the view shows, in order.
QStringList blocks(QPlainTextEdit& view) {
    QStringList out;
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}

}  // namespace

// The worker's output, read in given pieces: which blocks reach the log, which
// stages are announced, and what the log keeps under its bounds.
class WorkerOutputTest : public QObject {
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void logKeepsNewestLinesWithinBounds_data();
    void logKeepsNewestLinesWithinBounds();
};

void WorkerOutputTest::reads_data() {
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<bool>("finished");  // the process ended after the last piece
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("stages");
    QTest::addColumn<int>("pending");

    // 70,000 bytes with no newline, past the 65,536 bytes a partial line may wait, so it is logged
    // as one block without any terminator.
    const QByteArray run(70000, 'x');
    QTest::newRow("three stages")
        << QByteArrayList{"VEXORA_STAGE:verify\nVEXORA_STAGE:packages\nSetting up x\n"
                          "VEXORA_STAGE:permissions\nVEXORA_RESULT:installed\n"}
        << false
        << QStringList{"VEXORA_STAGE:verify", "VEXORA_STAGE:packages", "Setting up x",
                       "VEXORA_STAGE:permissions", "VEXORA_RESULT:installed"}
        << QStringList{kVerify, kPackages, kPermissions} << 0;
    // The piece boundary falls inside the marker; the stage is announced only once the newline
    // completes the line.
    QTest::newRow("stage split over two reads")
        << QByteArrayList{"VEXORA_STAGE:pack", "ages\n"} << false
        << QStringList{"VEXORA_STAGE:packages"} << QStringList{kPackages} << 0;
    // pending holds the 17 bytes of "VEXORA_STAGE:pack" (13 for the prefix, 4 for "pack") because
    // no newline has arrived.
    QTest::newRow("only the first half read")
        << QByteArrayList{"VEXORA_STAGE:pack"} << false << QStringList{} << QStringList{} << 17;
    // The \r stays in the line, so it no longer matches the marker exactly and nothing is
    // announced; the row expects the view to show two blocks, the second empty.
    QTest::newRow("carriage return before newline")
        << QByteArrayList{"VEXORA_STAGE:packages\r\n"} << false
        << QStringList{"VEXORA_STAGE:packages", ""} << QStringList{} << 0;
    // A leading space, a trailing space or a capital letter each break the exact match; such lines
    // are logged but never announced.
    QTest::newRow("not exactly a stage line")
        << QByteArrayList{" VEXORA_STAGE:verify\nVEXORA_STAGE:verify \nVEXORA_STAGE:Verify\n"}
        << false
        << QStringList{" VEXORA_STAGE:verify", "VEXORA_STAGE:verify ", "VEXORA_STAGE:Verify"}
        << QStringList{} << 0;
    QTest::newRow("empty lines are logged")
        << QByteArrayList{"\n\na\n"} << false << QStringList{"", "", "a"} << QStringList{} << 0;
    QTest::newRow("70,000 bytes at once: one block")
        << QByteArrayList{run} << false << QStringList{QString(run)} << QStringList{} << 0;
    // Exactly 65,536 bytes without a newline are still held and nothing is logged; the next row
    // adds one byte and the whole run becomes a single block.
    QTest::newRow("65,536 bytes wait for more") << QByteArrayList{QByteArray(65536, 'y')} << false
                                                << QStringList{} << QStringList{} << 65536;
    QTest::newRow("65,537 bytes: one block")
        << QByteArrayList{QByteArray(65536, 'y'), "z"} << false
        << QStringList{QString(65536, 'y') + "z"} << QStringList{} << 0;
    // finish() logs the unterminated tail as its own line, so the error text is not lost when the
    // process ends.
    QTest::newRow("unterminated last line at the end")
        << QByteArrayList{"a\nVEXORA_ERROR: gone"} << true << QStringList{"a", "VEXORA_ERROR: gone"}
        << QStringList{} << 0;
    // A marker completed only by finish() is logged, but the row expects no stage announcement for
    // it.
    QTest::newRow("stage line without newline at the end")
        << QByteArrayList{"VEXORA_STAGE:verify"} << true << QStringList{"VEXORA_STAGE:verify"}
        << QStringList{} << 0;
    // The first piece ends partway through the first character; decoding must wait for the whole
    // line, or the character would be broken.
    QTest::newRow("UTF-8 split inside a character")
        << QByteArrayList{"\xe4\xb8", "\xad\xe6\x96\x87\n"} << false
        << QStringList{QStringLiteral("中文")} << QStringList{} << 0;
}

void WorkerOutputTest::reads() {
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, finished);
    QFETCH(QStringList, log);
    QFETCH(QStringList, stages);
    QFETCH(int, pending);
    QPlainTextEdit view;
    // Bounds of 3000 lines and 524,288 characters are far above every row here, so no trimming
    // affects these results.
    InstallerLog installerLog(&view, 3000, 512 * 1024);
    WorkerOutput output(&installerLog);
    QStringList announced;
    // Collects each stageReached text in the order emitted.
    connect(&output, &WorkerOutput::stageReached, this, [&](const QString& s) { announced << s; });
    for (const QByteArray& piece : pieces)
        output.read(piece);
    if (finished)
        output.finish();
    // Pushes anything the log still holds into the view before its blocks are read.
    installerLog.flush();
    QCOMPARE(announced, stages);
    QCOMPARE(output.pending().size(), pending);
    // An empty document still has one empty block, so empty expectations compare the plain text
    // instead.
    if (log.isEmpty())
        QCOMPARE(view.toPlainText(), QString());
    else
        QCOMPARE(blocks(view), log);
}

void WorkerOutputTest::logKeepsNewestLinesWithinBounds_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("length");  // of each line
    QTest::addColumn<bool>("flushEach");
    QTest::addColumn<int>("kept");
    // Bounds here: 3000 lines, 200,000 characters.
    QTest::newRow("5,000 short lines") << 5000 << 9 << false << 3000;
    QTest::newRow("5,000 short lines, shown as they come") << 5000 << 9 << true << 3000;
    // Two 70,000-character lines fit within 200,000; three would total 210,000 and pass it, so
    // only the newest two remain.
    QTest::newRow("20 blocks of 70,000") << 20 << 70000 << false << 2;
    QTest::newRow("20 blocks of 70,000, shown as they come") << 20 << 70000 << true << 2;
    // Each 300,000-character line alone exceeds the bound, yet the newest one is kept rather than
    // leaving the log empty.
    QTest::newRow("one block over the bound stays") << 3 << 300000 << true << 1;
    QTest::newRow("few lines") << 10 << 100 << true << 10;
}

void WorkerOutputTest::logKeepsNewestLinesWithinBounds() {
    QFETCH(int, count);
    QFETCH(int, length);
    QFETCH(bool, flushEach);
    QFETCH(int, kept);
    QPlainTextEdit view;
    InstallerLog log(&view, 3000, 200000);
    for (int i = 1; i <= count; ++i) {
        const QByteArray n = QByteArray::number(i);
        log.append(n + QByteArray(length - n.size(), '.'));
        if (flushEach)
            log.flush();
    }
    const QStringList lines = log.text().split('\n');
    QCOMPARE(lines.size(), kept);
    QCOMPARE(view.blockCount(), kept);
    QVERIFY(lines.last().startsWith(QByteArray::number(count)));
    // The first kept line must be number count - kept + 1: with 5000 and 3000 that is 2001, so the
    // oldest lines are the ones dropped.
    QVERIFY(lines.first().startsWith(QByteArray::number(count - kept + 1)));
}

VEXORA_TEST_GUI_MAIN(WorkerOutputTest)
#include "tst_WorkerOutput.moc"
