// The file channel against TCP over slow uplinks, on the same link in the same
// run: two network namespaces joined by a veth pair whose sending end is
// shaped by a token bucket with a queue in front of it (tbf), no random loss,
// as a café's uplink is. For each link, three runs, each the channel then TCP.
//
// Rows per link: the seconds the file takes over two transports (sendFile to
// the sender's done) against the seconds of one TCP connection carrying the
// same bytes (accept to the last byte read); and the bytes that the shaper put
// on the link for the channel against the file's size. Runs and the load
// average go to stderr. Needs root for the namespaces.
#include "bench/support/BenchTable.h"
#include "bench/support/NetnsFileRuns.h"
#include "tests/support/NetnsFixture.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <string>
#include <vector>

using vexora::test::NetnsFixture;

namespace {

constexpr int kRuns = 3;
constexpr double kMiB = 1024.0 * 1024.0;

struct Shape {
    const char* name;
    int kbit;
    int queueBytes;
    std::size_t fileBytes;
};

const Shape kShapes[] = {
    {"4 Mbit/s, 256 KB queue, 2 MiB", 4000, 256 * 1024, 2u << 20},
    {"10 Mbit/s, 1 MB queue, 4 MiB", 10000, 1024 * 1024, 4u << 20},
    {"20 Mbit/s, 64 KB queue, 4 MiB", 20000, 64 * 1024, 4u << 20},
};

QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(' ', 0, 2)
                                       : QStringLiteral("?");
}

// Seconds and bytes on the link of one run over a freshly shaped link; 0 seconds on failure.
struct Run {
    double seconds = 0;
    qint64 wire = -1;
};

Run shaped(NetnsFixture& net, const Shape& s, const std::function<double()>& transfer) {
    Run r;
    if (!net.shapeDirect(s.kbit, s.queueBytes))
        return r;
    r.seconds = transfer();
    r.wire = net.shapedBytesSent();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString why = NetnsFixture::unavailableReason();
    if (!why.isEmpty()) {
        std::fprintf(stderr, "shaped link bench: no rows: %s\n", qPrintable(why));
        return 0;
    }
    NetnsFixture net;
    if (!net.setUp()) {
        std::fprintf(stderr, "shaped link bench: %s\n", qPrintable(net.error()));
        return 1;
    }
    bool failed = false;
    for (const Shape& s : kShapes) {
        std::vector<std::uint8_t> file(s.fileBytes);
        std::uint32_t x = 12345;
        for (auto& c : file) {
            x = x * 1664525u + 1013904223u;
            c = std::uint8_t(x >> 24);
        }
        std::vector<double> channel, tcp, wire, tcpWire;
        for (int i = 0; i < kRuns; ++i) {
            const Run c = shaped(net, s, [&] { return vexora::bench::channelSeconds(net, file); });
            const Run t =
                shaped(net, s, [&] { return vexora::bench::tcpSeconds(net, file.size()); });
            failed = failed || c.seconds <= 0 || t.seconds <= 0 || c.wire < 0;
            channel.push_back(c.seconds);
            tcp.push_back(t.seconds);
            wire.push_back(double(c.wire) / double(file.size()));
            tcpWire.push_back(double(t.wire) / double(file.size()));
            std::fprintf(stderr,
                         "shaped link bench: %s run %d: channel %.2f s, %.2fx the file on the "
                         "link; TCP %.2f s, %.2fx; load %s\n",
                         s.name, i, c.seconds, wire.back(), t.seconds, tcpWire.back(),
                         qPrintable(loadAverage()));
        }
        using vexora::bench::printMedianRow;
        printMedianRow(std::string("file channel ") + s.name + " (netns)", channel, "s",
                       "TCP, same link s", tcp);
        std::vector<double> wireMiB;
        for (double w : wire)
            wireMiB.push_back(w * double(s.fileBytes) / kMiB);
        printMedianRow(std::string("  on the link, ") + s.name, wireMiB, "MiB", "file MiB",
                       {double(s.fileBytes) / kMiB});
    }
    net.shapeDirect(0, 0);
    net.tearDown();
    if (failed) {
        std::fprintf(stderr, "shaped link bench: a transfer failed\n");
        return 1;
    }
    return 0;
}
