// The installer window reading a flood of worker output, against a bare QProcess
// read of the same bytes from the same producer in the same run; and the peak
// memory of a process showing 50 MiB of output against one showing 5 MiB (equal
// peaks: the log's memory does not grow with the output).
#include "bench/support/BenchTable.h"
#include "installer/gui/InstallerWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kRuns = 5;

// Repeats either a newline-ended text line or a 4096-byte block of 'x' without newline, and cuts
// the last copy so the file is exactly `bytes` long; 5 MiB of blocks is exactly 1280 whole blocks.
// Returns false only when the file cannot be opened.
bool writeOutput(const QString& path, qint64 bytes, bool lines) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray line = lines ? QByteArray(
                                        "Unpacking vexora-enterprise (1.5.15-1~kylinv10) over "
                                        "(1.5.14) ... progress line of a worker child\n")
                                  : QByteArray(4096, 'x');
    for (qint64 written = 0; written < bytes; written += line.size())
        f.write(line.left(int(std::min<qint64>(line.size(), bytes - written))));
    return true;
}

// A stand-in for pkexec: prints the prepared output, then fails like the worker.
QString producer(const QTemporaryDir& dir, const QString& output, const QString& name) {
    const QString path = dir.filePath(name + QStringLiteral(".sh"));
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The output path is quoted with single quotes in the script, so the shell takes it as one
    // word.
    f.write(QStringLiteral("#!/bin/sh\ncat '%1'\nexit 1\n").arg(output).toUtf8());
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Times from startInstall() until the window's page stack switches to index 2; the
// permissionConsent button is checked before the install starts.
double windowMs(const QString& pkexec) {
    vexora::SetupConfiguration config;
    config.root = QStringLiteral("/nonexistent");
    config.pkexec = pkexec;
    config.currentUser = QStringLiteral("bench");
    config.desktopUsers = QStringList{config.currentUser};
    vexora::InstallerWindow window(config);
    window.show();
    auto* pages = window.findChild<QStackedWidget*>();
    window.findChild<QAbstractButton*>(QStringLiteral("permissionConsent"))->setChecked(true);
    QEventLoop loop;
    QObject::connect(pages, &QStackedWidget::currentChanged, &loop, [&](int page) {
        if (page == 2)
            loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    window.startInstall();
    loop.exec();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Reads and discards the output as it arrives, counting only its size, and stops at finished();
// the time includes starting the process.
double bareMs(const QString& pkexec) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    qint64 received = 0;
    QObject::connect(&p, &QProcess::readyReadStandardOutput, &p,
                     [&] { received += p.readAll().size(); });
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    p.start(pkexec, QStringList());
    loop.exec();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Takes the vector by value, so the caller's order is kept; for the five runs here it returns
// index 2, and for an even count the upper middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Peak resident memory of this process, in MiB.
double peakMiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// The peak memory of a fresh process that shows one run of the producer's output.
double peakOfRun(const QString& producer) {
    // Each measurement runs this program again in --peak mode, so the high-water mark belongs to
    // one window and is not raised by earlier runs; output that does not parse as a number reads
    // as 0.
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak"), producer});
    p.waitForFinished(-1);
    return p.readAllStandardOutput().trimmed().toDouble();
}

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication is built, so the window can be shown without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Child mode used by peakOfRun(): it shows one run and prints only the peak, which the parent
    // reads from stdout.
    if (argc == 3 && qstrcmp(argv[1], "--peak") == 0) {
        windowMs(QString::fromLocal8Bit(argv[2]));
        std::printf("%.3f\n", peakMiB());
        return 0;
    }
    QTemporaryDir dir;
    // Measures the same sizes twice: once as many newline-ended lines and once as output with no
    // newline at all.
    for (const bool lines : {true, false}) {
        const QString name = lines ? QStringLiteral("lines") : QStringLiteral("noline");
        const QString big = dir.filePath(name + QStringLiteral("-50"));
        const QString small = dir.filePath(name + QStringLiteral("-5"));
        if (!writeOutput(big, 50 * kMiB, lines) || !writeOutput(small, 5 * kMiB, lines))
            return 1;
        const QString bigProducer = producer(dir, big, name + QStringLiteral("-50"));
        const QString smallProducer = producer(dir, small, name + QStringLiteral("-5"));
        std::vector<double> window, bare, bigPeak, smallPeak;
        // The four measurements alternate within each round, so slow drift of the machine affects
        // each of them alike.
        for (int i = 0; i < kRuns; ++i) {
            bare.push_back(bareMs(bigProducer));
            window.push_back(windowMs(bigProducer));
            bigPeak.push_back(peakOfRun(bigProducer));
            smallPeak.push_back(peakOfRun(smallProducer));
        }
        vexora::bench::printRow(lines ? "installer window, 50 MiB of worker lines"
                                      : "installer window, 50 MiB without newline",
                                median(window), "ms", "bare QProcess read", median(bare));
        vexora::bench::printRow(lines ? "installer peak RSS, 50 MiB of lines"
                                      : "installer peak RSS, 50 MiB without newline",
                                median(bigPeak), "MiB", "same for 5 MiB", median(smallPeak));
    }
    return 0;
}
