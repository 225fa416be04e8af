// Cost of one stamped, flushed log line against a plain write+flush of the same bytes.
#include "bench/support/BenchTable.h"
#include "core/Logger.h"

#include <QFile>
#include <QTemporaryDir>

int main() {
    QTemporaryDir dir;
    const QString line(100, QLatin1Char('x'));
    // Formatted once, outside the timed loops, so the reference writes bytes of the same length as
    // a logged line but never pays for formatting.
    const QByteArray bytes = vexora::Logger::formatLine(line);
    constexpr int kLines = 2000;
    constexpr int kRuns = 7;

    vexora::Logger& log = vexora::Logger::instance();
    // The log lives in the temporary directory, so it is removed when dir goes out of scope.
    log.open(dir.filePath(QStringLiteral("bench.log")));
    // The median of kRuns timings of 2000 writes, divided by kLines to give a per-line cost: a
    // median of 3000 µs gives 1.5 µs.
    const double logged = vexora::bench::medianMicros(kRuns,
                                                      [&] {
                                                          for (int i = 0; i < kLines; ++i)
                                                              log.write(line);
                                                      }) /
                          kLines;

    QFile raw(dir.filePath(QStringLiteral("raw.log")));
    // Exits with 1 without printing a row when the reference file cannot be opened.
    if (!raw.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;
    const double plain = vexora::bench::medianMicros(kRuns,
                                                     [&] {
                                                         for (int i = 0; i < kLines; ++i) {
                                                             raw.write(bytes);
                                                             // Flushing after every write keeps the reference as
                                                             // costly as a flushed log line.
                                                             raw.flush();
                                                         }
                                                     }) /
                         kLines;
    vexora::bench::printRow("log line (100 chars, stamped, flushed)", logged, "us",
                            "write+flush same bytes", plain);
    return 0;
}
