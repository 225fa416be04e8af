/*
 * Exercises the process-wide Logger. It covers stamped lines, escaping and bounded line length,
 * rotation both at open and while writing, marks that survive rotation, private file modes,
 * bounded reads, and concurrent writers. Every case uses Logger::instance(), so state carries from
 * one case to the next. Each case opens its own file in dir_, and the first case relies on no file
 * having been opened yet. kStamped matches the bracketed millisecond time and space at the start
 * of each line: 26 characters.
 */
#include "core/LogMask.h"
#include "core/Logger.h"
#include "tests/support/FileMode.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <vector>

using namespace vexora;
using vexora::test::StderrCapture;

namespace {

// A missing or unreadable file reads as empty rather than failing the case.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sets up file contents directly, without going through the logger.
void writeRaw(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// `total` bytes of numbered lines, each 100 bytes long including its line feed.
QByteArray numberedLines(qint64 total) {
    QByteArray out;
    out.reserve(total);
    for (qint64 n = 0; out.size() < total; ++n) {
        // 12 digits of zero-padded number, 87 'x' and a line feed make each line exactly 100
        // bytes.
        QByteArray line = QByteArray::number(n).rightJustified(12, '0');
        line += QByteArray(87, 'x') + '\n';
        out += line;
    }
    // Cuts to the exact size, so the last line may be partial: total 150 gives one whole line and
    // 50 bytes of the next.
    out.truncate(total);
    return out;
}

const QRegularExpression kStamped(
    QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "));

}  // namespace

class LoggerTest : public QObject {
    Q_OBJECT
private slots:
    // Must run first: the logger is process-wide and no file is open yet.
    void closedLoggerWritesToStderr();
    void lineFormat();
    void everyLineIsOneLine_data();
    void everyLineIsOneLine();
    void rotationAtOpen_data();
    void rotationAtOpen();
    void rotationKeepsUnsplittableTail();
    void rotationWhileRunning();
    void marksStayRightAcrossCuts_data();
    void marksStayRightAcrossCuts();
    void openMakesFilePrivate();
    void fileMadeByCutIsPrivate();
    void reads_data();
    void reads();
    void concurrentWritersProduceWholeLines();

private:
    QTemporaryDir dir_;
    // dir_ lives as long as the test object, so all cases put their files in one temporary folder.
    QString path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
};

// Before any open, lines go to stderr with the same stamp, and size, tail and readFrom all report
// nothing.
void LoggerTest::closedLoggerWritesToStderr() {
    Logger& log = Logger::instance();
    StderrCapture cap;
    log.write(QStringLiteral("to stderr"));
    const QByteArray err = cap.finish();
    QVERIFY(QString::fromUtf8(err).contains(kStamped));
    QVERIFY(err.endsWith("] to stderr\n"));
    QCOMPARE(log.size(), 0);
    QVERIFY(log.tail(100).isEmpty());
    QVERIFY(log.readFrom(0, 100).isEmpty());
}

void LoggerTest::lineFormat() {
    Logger& log = Logger::instance();
    const QString p = path("format.log");
    log.open(p);
    log.write(QString::fromUtf8("● 你好 world"));
    log.write(QStringLiteral("second"));
    const QList<QByteArray> lines = readAll(p).split('\n');
    // Two lines give three pieces, because the final line feed leaves an empty last piece.
    QCOMPARE(lines.size(), 3);  // the last one is empty after the final line feed
    QVERIFY(QString::fromUtf8(lines[0]).contains(kStamped));
    QVERIFY(lines[0].endsWith(QString::fromUtf8("] ● 你好 world").toUtf8()));
    // The offset is in bytes, and the multibyte text comes after the stamp, so the stamp itself is
    // 24 bytes before "] ".
    QCOMPARE(lines[0].indexOf("] "), 24);  // "[yyyy-MM-dd HH:mm:ss.zzz" is 24 bytes
    QVERIFY(lines[1].endsWith("] second"));
    // size() follows the file in bytes, including the three-byte UTF-8 characters.
    QCOMPARE(log.size(), QFileInfo(p).size());
}

void LoggerTest::everyLineIsOneLine_data() {
    // line: what the caller hands the logger; written: what follows the stamp.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("written");
    const QString forged = QStringLiteral("[2001-01-01 00:00:00.000] 伪造");
    // An escape already spelled with a backslash passes through unchanged; only real control
    // characters are escaped.
    QTest::newRow("plain text as it is") << QStringLiteral("● 你好 world 😀 \\n")
                                         << QStringLiteral("● 你好 world 😀 \\n");
    // The raw line feed is written as "\n", so the forged stamp after it stays inside the first
    // line.
    QTest::newRow("line feed") << "a\n" + forged << "a\\n" + forged;
    QTest::newRow("carriage return") << "a\r" + forged << "a\\r" + forged;
    QTest::newRow("CR LF") << "a\r\n" + forged << "a\\r\\n" + forged;
    QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + "b" << QStringLiteral("a\\u0000b");
    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a\\tb");
    QTest::newRow("escape") << QStringLiteral("a\x1b[2Kb") << QStringLiteral("a\\u001b[2Kb");
    QTest::newRow("DEL") << QStringLiteral("a\x7f") << QStringLiteral("a\\u007f");
    QTest::newRow("next line U+0085") << QStringLiteral("a") + QChar(0x85) + forged
                                      << "a\\u0085" + forged;
    QTest::newRow("line separator U+2028") << QStringLiteral("a") + QChar(0x2028) + forged
                                           << "a\\u2028" + forged;
    QTest::newRow("paragraph separator U+2029") << QStringLiteral("a") + QChar(0x2029) + forged
                                                << "a\\u2029" + forged;
    // A line of exactly kLogLineMaxChars characters is kept whole; one more character cuts it and
    // adds a suffix giving the full length.
    const QString longest(kLogLineMaxChars, QLatin1Char('l'));
    QTest::newRow("at the bound") << longest << longest;
    QTest::newRow("one over the bound")
        << longest + "m" << longest + QStringLiteral("…(共 %1 字)").arg(kLogLineMaxChars + 1);
    // The bound is taken on the input before escaping: kLogLineMaxChars line feeds are kept, each
    // written as two characters, and the suffix counts all 1048576.
    QTest::newRow("1 MiB with line feeds")
        << QString(1 << 20, QLatin1Char('\n'))
        << QStringLiteral("\\n").repeated(kLogLineMaxChars) +
               QStringLiteral("…(共 %1 字)").arg(1 << 20);
    // The emoji's two UTF-16 units would straddle the bound, so both are dropped: the kept text is
    // kLogLineMaxChars - 1 letters, and the count, kLogLineMaxChars + 1, is in UTF-16 units.
    QTest::newRow("pair not split at the bound")
        << QString(kLogLineMaxChars - 1, QLatin1Char('l')) + QStringLiteral("😀")
        << QString(kLogLineMaxChars - 1, QLatin1Char('l')) +
               QStringLiteral("…(共 %1 字)").arg(kLogLineMaxChars + 1);
}

// Whatever a caller hands the logger is one stamped line of bounded length:
// no caller can forge another line, however it came by its text.
void LoggerTest::everyLineIsOneLine() {
    QFETCH(QString, line);
    QFETCH(QString, written);
    const QString p = path("oneline.log");
    // Removed first so the file holds only this case's single line.
    QFile::remove(p);
    Logger::instance().open(p);
    Logger::instance().write(line);
    const QByteArray data = readAll(p);
    QCOMPARE(data.count('\n'), 1);
    QVERIFY(data.endsWith('\n'));
    QVERIFY(!data.contains('\r') && !data.contains('\0'));
    const QString text = QString::fromUtf8(data.chopped(1));
    QVERIFY(text.contains(kStamped));
    // Skips the 26-character stamp to compare only the written text.
    QCOMPARE(text.mid(26), written);
}

void LoggerTest::rotationAtOpen_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("cut");
    // The cut happens only when the file is strictly larger than kRotateThreshold; a file of
    // exactly that size is kept.
    QTest::newRow("9 MiB is cut") << qint64(9 * 1024 * 1024) << true;
    QTest::newRow("8 MiB + 1 is cut") << Logger::kRotateThreshold + 1 << true;
    QTest::newRow("exactly 8 MiB is kept") << Logger::kRotateThreshold << false;
    QTest::newRow("small is kept") << qint64(1000) << false;
}

void LoggerTest::rotationAtOpen() {
    QFETCH(qint64, size);
    QFETCH(bool, cut);
    const QString p = path("rotate.log");
    const QByteArray original = numberedLines(size);
    writeRaw(p, original);
    Logger::instance().open(p);
    const QByteArray now = readAll(p);
    if (!cut) {
        QCOMPARE(now.size(), original.size());
        QVERIFY(now == original);
        return;
    }
    // The last 2 MiB, less the partial line they begin with.
    QByteArray expected = original.right(Logger::kKeptTail);
    // The kept tail drops the partial line it starts with, up to and including the first line
    // feed.
    expected.remove(0, expected.indexOf('\n') + 1);
    QCOMPARE(now.size(), expected.size());
    QVERIFY(now == expected);
    // The kept tail is shorter than kKeptTail by the bytes of the partial line that was dropped.
    QVERIFY(now.size() < Logger::kKeptTail);
    // The byte just before the kept data in the original is a line feed, so the kept data starts
    // at a line start.
    QCOMPARE(original.at(original.size() - now.size() - 1), '\n');  // begins at a line start
    // Appending goes on after the kept data.
    Logger::instance().write(QStringLiteral("after"));
    // The new line is appended after the kept data, so the kept data stays as the prefix.
    QVERIFY(readAll(p).startsWith(expected));
}

void LoggerTest::rotationKeepsUnsplittableTail() {
    // A tail without any line feed is kept whole rather than dropped.
    const QString p = path("noline.log");
    writeRaw(p, QByteArray(9 * 1024 * 1024, 'z'));
    Logger::instance().open(p);
    // With no line feed to cut at, exactly kKeptTail bytes remain.
    QCOMPARE(QFileInfo(p).size(), Logger::kKeptTail);
}

void LoggerTest::rotationWhileRunning() {
    // A log just under the threshold at start, then far more than the
    // threshold written: the file never grows past it, and each cut keeps the
    // latest lines from a line start, as a cut at start does.
    const QString p = path("running.log");
    // Just 50 bytes under the threshold, so the first write or two pushes the file over it.
    writeRaw(p, numberedLines(Logger::kRotateThreshold - 50));
    Logger::instance().open(p);
    const QString filler(1000, QLatin1Char('y'));
    qint64 largest = 0;
    int cuts = 0;
    qint64 last = QFileInfo(p).size();
    // 30000 lines of about 1035 bytes each, roughly 31 MB, which is several times the threshold.
    for (int i = 0; i < 30000; ++i) {
        Logger::instance().write(QStringLiteral("line %1 ").arg(i) + filler);
        const qint64 now = QFileInfo(p).size();
        largest = qMax(largest, now);
        // A drop in size between two writes counts as one cut.
        cuts += now < last ? 1 : 0;
        last = now;
    }
    // The size is sampled after every write and never exceeds the threshold, so a write that would
    // pass it rotates the file.
    QVERIFY2(largest <= Logger::kRotateThreshold, qPrintable(QString::number(largest)));
    QVERIFY(cuts >= 3);
    const QByteArray now = readAll(p);
    // After the last cut the file still starts with a stamp, so it starts at a line start.
    QVERIFY(kStamped.match(QString::fromUtf8(now.left(40))).hasMatch());
    QVERIFY(now.endsWith(QStringLiteral("line 29999 %1\n").arg(filler).toUtf8()));
    QCOMPARE(Logger::instance().size(), now.size());
    // Moves the logger off this large file before the next case.
    Logger::instance().open(path("after-running.log"));
}

void LoggerTest::marksStayRightAcrossCuts_data() {
    // before: bytes in the log when the mark is taken; after: bytes written
    // after it; markKept: whether the cuts leave the mark's place.
    QTest::addColumn<qint64>("before");
    QTest::addColumn<qint64>("after");
    QTest::addColumn<bool>("markKept");
    QTest::newRow("no cut") << qint64(100000) << qint64(100000) << true;
    // The mark sits about 100000 bytes below the threshold and 400000 bytes follow it, so one cut
    // happens and the mark stays inside the kept tail.
    QTest::newRow("cut keeps the mark") << Logger::kRotateThreshold - 100000 << qint64(400000)
                                        << true;
    // A full threshold of bytes written after the mark forces a cut whose kept tail lies wholly
    // after the mark.
    QTest::newRow("cut takes the mark") << qint64(1000000) << Logger::kRotateThreshold << false;
    QTest::newRow("two cuts take the mark") << qint64(1000000) << 2 * Logger::kRotateThreshold
                                            << false;
}

// A mark taken before a cut still finds the lines written after it: the read
// begins right after the mark, or at the first kept line when the cut took
// it, and never shows a line from before the mark.
void LoggerTest::marksStayRightAcrossCuts() {
    QFETCH(qint64, before);
    QFETCH(qint64, after);
    QFETCH(bool, markKept);
    const QString p = path("marks.log");
    QFile::remove(p);
    Logger& log = Logger::instance();
    log.open(p);
    const QString filler(900, QLatin1Char('f'));
    // Writes stamped lines of about 927 bytes until the file reaches before bytes.
    for (int n = 0; log.size() < before; ++n)
        log.write(QStringLiteral("before %1 %2").arg(n).arg(filler));
    const qint64 mark = log.mark();
    int n = 0;
    for (qint64 written = 0; written < after; ++n) {
        const QString line = QStringLiteral("after %1 %2").arg(n).arg(filler);
        log.write(line);
        // 27 is the 26-character stamp plus the line feed; the lines are ASCII, so characters
        // equal bytes.
        written += line.size() + 27;
    }
    // A limit of 1 << 40 bytes is far larger than the file, so the whole read since the mark comes
    // back.
    const QByteArray got = log.readSince(mark, qint64(1) << 40);
    QVERIFY(!got.contains("] before "));
    QVERIFY(got.endsWith(QStringLiteral("after %1 %2\n").arg(n - 1).arg(filler).toUtf8()));
    QVERIFY(kStamped.match(QString::fromUtf8(got.left(40))).hasMatch());
    if (markKept)
        QVERIFY(got.mid(26).startsWith("after 0 "));
    else
        QCOMPARE(got, readAll(p));  // all that is left is after the mark
    // A bounded read still starts at a line.
    const QByteArray bounded = log.readSince(mark, 5000);
    QVERIFY(kStamped.match(QString::fromUtf8(bounded.left(40))).hasMatch());
    // A bounded read is a suffix of the full read that still starts at a stamp.
    QVERIFY(got.endsWith(bounded));
}

void LoggerTest::fileMadeByCutIsPrivate() {
    // The file deleted while the log is open: the cut makes a new one, as
    // private as the first, and marks taken before still read right.
    const QString p = path("deleted.log");
    Logger& log = Logger::instance();
    log.open(p);
    log.write(QStringLiteral("first"));
    const qint64 mark = log.mark();
    // Deleting the file while it is open leaves the logger writing to the unlinked file until a
    // cut makes a new one.
    QVERIFY(QFile::remove(p));
    const QString filler(900, QLatin1Char('d'));
    // Writes until a cut recreates the path, capped at 20000 lines of about 930 bytes, roughly 18
    // MB.
    for (int n = 0; QFileInfo::exists(p) == false; ++n) {
        QVERIFY(n < 20000);
        log.write(QStringLiteral("line %1 %2").arg(n).arg(filler));
    }
    QCOMPARE(test::fileMode(p), 0600);
    log.write(QStringLiteral("in the new file"));
    QVERIFY(readAll(p).endsWith("] in the new file\n"));
    // The mark from before the deletion reads the whole new file, as a mark taken away by a cut
    // does.
    QCOMPARE(log.readSince(mark, 1000000), readAll(p));
}

void LoggerTest::openMakesFilePrivate() {
    const QString p = path("mode.log");
    writeRaw(p, "old line\n");
    // Gives the existing file mode 0644, which open must narrow to 0600.
    QVERIFY(QFile::setPermissions(
        p, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    Logger::instance().open(p);
    QCOMPARE(test::fileMode(p), 0600);
    const QString fresh = path("fresh.log");
    Logger::instance().open(fresh);
    QCOMPARE(test::fileMode(fresh), 0600);
}

void LoggerTest::reads_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("useTail");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QByteArray>("expected");

    // 34 bytes in all; lines start at offsets 0, 11 and 23.
    const QByteArray three = "first line\nsecond line\nthird line\n";  // 11 + 12 + 11 bytes
    QTest::newRow("tail whole file") << three << true << qint64(0) << qint64(1000) << three;
    QTest::newRow("tail exactly the size") << three << true << qint64(0) << qint64(34) << three;
    // The last 15 bytes start at offset 19 with "ine\n"; that partial line is dropped, leaving
    // "third line\n".
    QTest::newRow("tail cut mid-line drops the partial line")
        << three << true << qint64(0) << qint64(15) << QByteArray("third line\n");
    // The last 11 bytes are exactly "third line\n", yet tail still drops the first line of its
    // window, so nothing is left.
    QTest::newRow("tail cut at a line start still drops one line")
        << three << true << qint64(0) << qint64(11) << QByteArray();
    // With no line feed in the window, the last 5 bytes are returned as they are.
    QTest::newRow("tail without line feed kept whole")
        << QByteArray("abcdefghijklmnop") << true << qint64(0) << qint64(5) << QByteArray("lmnop");
    // When what follows the offset fits under maxBytes, readFrom starts exactly at the offset,
    // even mid-line.
    QTest::newRow("from offset, under max, not a line start")
        << three << false << qint64(5) << qint64(1000) << three.mid(5);
    QTest::newRow("from offset at the end")
        << three << false << qint64(34) << qint64(10) << QByteArray();
    // An offset past the end is read as from the start, so the whole file comes back.
    QTest::newRow("from offset beyond size reads from the start")
        << three << false << qint64(500) << qint64(1000) << three;
    // Read from the start but over maxBytes, it behaves like tail(15).
    QTest::newRow("beyond size, subject to max")
        << three << false << qint64(500) << qint64(15) << QByteArray("third line\n");
    QTest::newRow("negative offset is zero")
        << three << false << qint64(-7) << qint64(1000) << three;
    // 32 bytes follow offset 2, more than 20, so the last 20 bytes from offset 14 are taken and
    // the partial "ond line\n" is dropped.
    QTest::newRow("from offset, over max, cut to whole lines")
        << three << false << qint64(2) << qint64(20) << QByteArray("third line\n");
}

void LoggerTest::reads() {
    QFETCH(QByteArray, content);
    QFETCH(bool, useTail);
    QFETCH(qint64, offset);
    QFETCH(qint64, maxBytes);
    QFETCH(QByteArray, expected);
    const QString p = path("reads.log");
    writeRaw(p, content);
    Logger& log = Logger::instance();
    log.open(p);
    // No cut happens for these small files, so size() equals the bytes written.
    QCOMPARE(log.size(), content.size());
    const QByteArray got = useTail ? log.tail(maxBytes) : log.readFrom(offset, maxBytes);
    QCOMPARE(got, expected);
}

void LoggerTest::concurrentWritersProduceWholeLines() {
    const QString p = path("threads.log");
    Logger& log = Logger::instance();
    log.open(p);
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &log] {
            // Each thread has its own letter and pad length, 64 + 7t, so a line mixing two threads
            // fails either the pattern or the length check.
            const QString pad(64 + t * 7, QLatin1Char('a' + t));
            for (int n = 0; n < kLines; ++n)
                log.write(QStringLiteral("T%1 #%2 %3 end").arg(t).arg(n).arg(pad));
        });
    }
    // Readers under the same lock never see half a line.
    for (int i = 0; i < 50; ++i) {
        // Tails taken while the threads write must always end at a line feed.
        const QByteArray t = log.tail(4096);
        QVERIFY(t.isEmpty() || t.endsWith('\n'));
    }
    for (auto& th : threads)
        th.join();

    const QByteArray data = readAll(p);
    QVERIFY(data.endsWith('\n'));
    // The final line feed is dropped before splitting, so there are exactly 8 × 2000 = 16000
    // pieces.
    const QList<QByteArray> lines = data.left(data.size() - 1).split('\n');
    QCOMPARE(lines.size(), kThreads * kLines);
    const QRegularExpression whole(QStringLiteral(
        "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] T(\\d) #(\\d+) ([a-h]+) end$"));
    std::vector<int> next(kThreads, 0);
    for (const QByteArray& line : lines) {
        const auto m = whole.match(QString::fromUtf8(line));
        QVERIFY2(m.hasMatch(), line.constData());
        const int t = m.captured(1).toInt();
        QCOMPARE(m.captured(3).size(), 64 + t * 7);
        // Within one thread the numbers must rise by one, so no line is lost, doubled or
        // reordered.
        QCOMPARE(m.captured(2).toInt(), next[t]++);  // each thread's lines in order
    }
}

VEXORA_TEST_MAIN(LoggerTest)
#include "tst_Logger.moc"
