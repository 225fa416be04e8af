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

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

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
        QByteArray line = QByteArray::number(n).rightJustified(12, '0');
        line += QByteArray(87, 'x') + '\n';
        out += line;
    }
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
    void rotationAtOpen_data();
    void rotationAtOpen();
    void rotationKeepsUnsplittableTail();
    void rotationWhileRunning();
    void openMakesFilePrivate();
    void reads_data();
    void reads();
    void concurrentWritersProduceWholeLines();

private:
    QTemporaryDir dir_;
    QString path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
};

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
    log.write(QStringLiteral("two\nphysical"));
    const QList<QByteArray> lines = readAll(p).split('\n');
    QCOMPARE(lines.size(), 4);  // the last one is empty after the final line feed
    QVERIFY(QString::fromUtf8(lines[0]).contains(kStamped));
    QVERIFY(lines[0].endsWith(QString::fromUtf8("] ● 你好 world").toUtf8()));
    QCOMPARE(lines[0].indexOf("] "), 24);  // "[yyyy-MM-dd HH:mm:ss.zzz" is 24 bytes
    QVERIFY(lines[1].endsWith("] two"));
    QCOMPARE(lines[2], QByteArray("physical"));
    QCOMPARE(log.size(), QFileInfo(p).size());
}

void LoggerTest::rotationAtOpen_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("cut");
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
    expected.remove(0, expected.indexOf('\n') + 1);
    QCOMPARE(now.size(), expected.size());
    QVERIFY(now == expected);
    QVERIFY(now.size() < Logger::kKeptTail);
    QCOMPARE(original.at(original.size() - now.size() - 1), '\n');  // begins at a line start
    // Appending goes on after the kept data.
    Logger::instance().write(QStringLiteral("after"));
    QVERIFY(readAll(p).startsWith(expected));
}

void LoggerTest::rotationKeepsUnsplittableTail() {
    // A tail without any line feed is kept whole rather than dropped.
    const QString p = path("noline.log");
    writeRaw(p, QByteArray(9 * 1024 * 1024, 'z'));
    Logger::instance().open(p);
    QCOMPARE(QFileInfo(p).size(), Logger::kKeptTail);
}

void LoggerTest::rotationWhileRunning() {
    // A log just under the threshold at start, then far more than the
    // threshold written: the file never grows past it, and each cut keeps the
    // latest lines from a line start, as a cut at start does.
    const QString p = path("running.log");
    writeRaw(p, numberedLines(Logger::kRotateThreshold - 50));
    Logger::instance().open(p);
    const QString filler(1000, QLatin1Char('y'));
    qint64 largest = 0;
    int cuts = 0;
    qint64 last = QFileInfo(p).size();
    for (int i = 0; i < 30000; ++i) {
        Logger::instance().write(QStringLiteral("line %1 ").arg(i) + filler);
        const qint64 now = QFileInfo(p).size();
        largest = qMax(largest, now);
        cuts += now < last ? 1 : 0;
        last = now;
    }
    QVERIFY2(largest <= Logger::kRotateThreshold, qPrintable(QString::number(largest)));
    QVERIFY(cuts >= 3);
    const QByteArray now = readAll(p);
    QVERIFY(kStamped.match(QString::fromUtf8(now.left(40))).hasMatch());
    QVERIFY(now.endsWith(QStringLiteral("line 29999 %1\n").arg(filler).toUtf8()));
    QCOMPARE(Logger::instance().size(), now.size());
    Logger::instance().open(path("after-running.log"));
}

void LoggerTest::openMakesFilePrivate() {
    const QString p = path("mode.log");
    writeRaw(p, "old line\n");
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

    const QByteArray three = "first line\nsecond line\nthird line\n";  // 11 + 12 + 11 bytes
    QTest::newRow("tail whole file") << three << true << qint64(0) << qint64(1000) << three;
    QTest::newRow("tail exactly the size") << three << true << qint64(0) << qint64(34) << three;
    QTest::newRow("tail cut mid-line drops the partial line")
        << three << true << qint64(0) << qint64(15) << QByteArray("third line\n");
    QTest::newRow("tail cut at a line start still drops one line")
        << three << true << qint64(0) << qint64(11) << QByteArray();
    QTest::newRow("tail without line feed kept whole")
        << QByteArray("abcdefghijklmnop") << true << qint64(0) << qint64(5) << QByteArray("lmnop");
    QTest::newRow("from offset, under max, not a line start")
        << three << false << qint64(5) << qint64(1000) << three.mid(5);
    QTest::newRow("from offset at the end")
        << three << false << qint64(34) << qint64(10) << QByteArray();
    QTest::newRow("from offset beyond size reads from the start")
        << three << false << qint64(500) << qint64(1000) << three;
    QTest::newRow("beyond size, subject to max")
        << three << false << qint64(500) << qint64(15) << QByteArray("third line\n");
    QTest::newRow("negative offset is zero")
        << three << false << qint64(-7) << qint64(1000) << three;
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
            const QString pad(64 + t * 7, QLatin1Char('a' + t));
            for (int n = 0; n < kLines; ++n)
                log.write(QStringLiteral("T%1 #%2 %3 end").arg(t).arg(n).arg(pad));
        });
    }
    // Readers under the same lock never see half a line.
    for (int i = 0; i < 50; ++i) {
        const QByteArray t = log.tail(4096);
        QVERIFY(t.isEmpty() || t.endsWith('\n'));
    }
    for (auto& th : threads)
        th.join();

    const QByteArray data = readAll(p);
    QVERIFY(data.endsWith('\n'));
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
        QCOMPARE(m.captured(2).toInt(), next[t]++);  // each thread's lines in order
    }
}

VEXORA_TEST_MAIN(LoggerTest)
#include "tst_Logger.moc"
