// The file channel against TCP on the same lossy link, in the same run: two
// network namespaces joined by a veth pair whose receiving ends drop 5 % of
// what arrives at random (UDP for the channel, TCP for the reference), 32 MiB
// each way it is measured, three runs alternating.
//
// Rows: MiB/s of a file over two transports (from sendFile to the sender's
// done) against MiB/s of one TCP connection carrying the same bytes (from
// accept to the last byte read). Needs root for the namespaces.
#include "bench/support/BenchTable.h"
#include "bench/support/NetnsFileRuns.h"
#include "tests/support/NetnsFixture.h"

#include <QCoreApplication>

#include <algorithm>
#include <vector>

using vexora::test::NetnsFixture;

namespace {

constexpr std::size_t kSize = 32u << 20;
constexpr int kRuns = 3;
constexpr int kLossPermille = 50;
constexpr double kMiB = 1024.0 * 1024.0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool setLoss(NetnsFixture& net, int permille) {
    for (const QString& ns : {net.a(), net.b()}) {
        if (!net.setUdpLoss(ns, permille))
            return false;
        if (permille > 0 &&
            !net.nft(ns, QStringLiteral("add rule inet vxloss in meta l4proto tcp numgen random "
                                        "mod 1000 < %1 drop")
                             .arg(permille)))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString why = NetnsFixture::unavailableReason();
    if (!why.isEmpty()) {
        std::fprintf(stderr, "file loss bench: no rows: %s\n", qPrintable(why));
        return 0;
    }
    NetnsFixture net;
    if (!net.setUp()) {
        std::fprintf(stderr, "file loss bench: %s\n", qPrintable(net.error()));
        return 1;
    }
    std::vector<std::uint8_t> file(kSize);
    std::uint32_t x = 12345;
    for (auto& c : file) {
        x = x * 1664525u + 1013904223u;
        c = std::uint8_t(x >> 24);
    }
    std::vector<double> channel, tcp;
    if (!setLoss(net, kLossPermille)) {
        std::fprintf(stderr, "file loss bench: %s\n", qPrintable(net.error()));
        return 1;
    }
    for (int i = 0; i < kRuns; ++i) {
        const double c = vexora::bench::channelSeconds(net, file);
        const double t = vexora::bench::tcpSeconds(net, kSize);
        channel.push_back(c > 0 ? double(kSize) / kMiB / c : 0);
        tcp.push_back(t > 0 ? double(kSize) / kMiB / t : 0);
        std::fprintf(stderr, "file loss bench: run %d: channel %.1f MiB/s, TCP %.1f MiB/s\n", i,
                     channel.back(), tcp.back());
    }
    vexora::bench::printRow("file channel 32 MiB at 5 % loss (netns)", median(channel), "MiB/s",
                            "TCP, same loss MiB/s", median(tcp));
    net.tearDown();
    return 0;
}
