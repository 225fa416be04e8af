// The file channel against TCP on a long path that reorders, on the same link
// in the same run: two network namespaces joined by a userspace delay line
// (TunDelayLine, MTU 1500) that adds 80 ms each way, varying by up to 30 ms
// either way in order, lets 5 % of the packets skip the delay (they arrive
// that much early) and, in the first link, drops 1 % at random; as a café's
// long DSL or mobile backup link is. For each link, three runs, each the
// channel then TCP.
//
// Rows per link: the seconds 4 MiB take over two transports (sendFile to the
// sender's done) against the seconds of one TCP connection carrying the same
// bytes (accept to the last byte read); and the bytes that the sender put on
// the link (IP packets) for the channel against the file's size. A TCP run
// during which the line dropped less than a third of its share does not
// count. Needs root for the namespaces.
#include "bench/core/TunDelayLine.h"
#include "bench/support/BenchTable.h"
#include "bench/support/NetnsFileRuns.h"
#include "tests/support/NetnsFixture.h"

#include <QCoreApplication>
#include <QFile>

#include <string>
#include <vector>

using vexora::bench::TunDelayLine;

namespace {

constexpr int kRuns = 3;
constexpr std::size_t kSize = 4u << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kDelayMs = 80;
constexpr int kJitterMs = 30;
constexpr int kReorderPermille = 50;

struct Link {
    const char* name;
    int lossPermille;
};

const Link kLinks[] = {
    {"80+-30 ms, 5 % reordering, 1 % loss", 10},
    {"80+-30 ms, 5 % reordering", 0},
};

QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(' ', 0, 2)
                                       : QStringLiteral("?");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString why = vexora::test::NetnsFixture::unavailableReason();
    if (!why.isEmpty()) {
        std::fprintf(stderr, "reordering link bench: no rows: %s\n", qPrintable(why));
        return 0;
    }
    TunDelayLine line;
    if (!line.setUp(1500)) {
        std::fprintf(stderr, "reordering link bench: %s\n", qPrintable(line.error()));
        return 1;
    }
    const vexora::bench::TwoSides sides{
        [&line](const std::function<void()>& fn) { return line.runInNear(fn); },
        [&line](const std::function<void()>& fn) { return line.runInFar(fn); },
        TunDelayLine::kFarAddress};
    std::vector<std::uint8_t> file(kSize);
    std::uint32_t x = 12345;
    for (auto& c : file) {
        x = x * 1664525u + 1013904223u;
        c = std::uint8_t(x >> 24);
    }
    bool failed = false;
    for (const Link& link : kLinks) {
        TunDelayLine::Impairment impairment;
        impairment.delayMs = kDelayMs;
        impairment.jitterMs = kJitterMs;
        impairment.reorderPermille = kReorderPermille;
        impairment.lossPermille = link.lossPermille;
        impairment.jitterKeepsOrder = true;
        line.setImpairment(impairment);
        std::vector<double> channel, tcp, wire;
        for (int i = 0; i < kRuns; ++i) {
            const TunDelayLine::Counts before = line.counts();
            const double c = vexora::bench::channelSeconds(sides, file);
            const TunDelayLine::Counts between = line.counts();
            const double t = vexora::bench::tcpSeconds(sides, kSize);
            const TunDelayLine::Counts after = line.counts();
            const qint64 seen = after.packets - between.packets;
            const qint64 dropped = after.dropped - between.dropped;
            const bool lossInPlace =
                link.lossPermille == 0 || dropped * 3000 >= seen * link.lossPermille;
            failed = failed || c <= 0 || t <= 0;
            channel.push_back(c);
            tcp.push_back(lossInPlace ? t : 0);
            wire.push_back(double(between.nearBytes - before.nearBytes) / double(kSize));
            std::fprintf(
                stderr,
                "reordering link bench: %s run %d: channel %.2f s, %.2fx the file on "
                "the link; TCP %.2f s (%lld of %lld packets dropped%s); load %s\n",
                link.name, i, c, wire.back(), t, dropped, seen,
                lossInPlace ? "" : ": the loss was not in place, the figure does not count",
                qPrintable(loadAverage()));
        }
        using vexora::bench::printMedianRow;
        printMedianRow(std::string("file channel 4 MiB, ") + link.name, channel, "s",
                       "TCP, same link s", tcp);
        std::vector<double> wireMiB;
        for (double w : wire)
            wireMiB.push_back(w * double(kSize) / kMiB);
        printMedianRow(std::string("  on the link, ") + link.name, wireMiB, "MiB", "file MiB",
                       {double(kSize) / kMiB});
    }
    line.tearDown();
    if (failed) {
        std::fprintf(stderr, "reordering link bench: a transfer failed\n");
        return 1;
    }
    return 0;
}
