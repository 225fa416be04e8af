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
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

using vexora::test::NetnsFixture;

namespace {

constexpr std::size_t kSize = 32u << 20;
constexpr int kRuns = 3;
constexpr int kLossPermille = 50;
constexpr double kMiB = 1024.0 * 1024.0;

bool setLoss(NetnsFixture& net, int permille) {
    for (const QString& ns : {net.a(), net.b()}) {
        if (!net.setUdpLoss(ns, permille))
            return false;
        // Counted before and after the draw, so the reference can show its loss was there.
        if (permille > 0 &&
            !net.nft(ns, QStringLiteral("add rule inet vxloss in meta l4proto tcp counter numgen "
                                        "random mod 1000 < %1 counter drop")
                             .arg(permille)))
            return false;
    }
    return true;
}

// TCP packets that reached the loss rule in `ns` and those it dropped, so far;
// {-1, -1} when the rule cannot be read.
struct TcpLoss {
    qint64 seen = -1;
    qint64 dropped = -1;
};

TcpLoss tcpLoss(const QString& ns) {
    QProcess p;
    p.start(QStringLiteral("ip"),
            {QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral("nft"),
             QStringLiteral("list"), QStringLiteral("chain"), QStringLiteral("inet"),
             QStringLiteral("vxloss"), QStringLiteral("in")});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    const QString rules = QString::fromUtf8(p.readAllStandardOutput());
    const QRegularExpression tcpRule(
        QStringLiteral("meta l4proto tcp counter packets (\\d+) .* counter packets (\\d+) .*drop"));
    const QRegularExpressionMatch m = tcpRule.match(rules);
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toLongLong(), m.captured(2).toLongLong()};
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
        // The data goes from a to b: b's rule must have dropped at least a third of
        // its share (a shortfall that chance leaves below one in a thousand runs),
        // or the reference ran on a cleaner link and its figure does not count.
        const TcpLoss before = tcpLoss(net.b());
        const double t = vexora::bench::tcpSeconds(net, kSize);
        const TcpLoss after = tcpLoss(net.b());
        const qint64 seen = after.seen - before.seen;
        const qint64 dropped = after.dropped - before.dropped;
        const bool lossInPlace = before.seen >= 0 && after.seen >= 0 && dropped > 0 &&
                                 dropped * 3000 >= seen * kLossPermille;
        channel.push_back(c > 0 ? double(kSize) / kMiB / c : 0);
        tcp.push_back(t > 0 && lossInPlace ? double(kSize) / kMiB / t : 0);
        std::fprintf(stderr,
                     "file loss bench: run %d: channel %.1f MiB/s, TCP %.1f MiB/s "
                     "(%lld of %lld TCP packets dropped%s)\n",
                     i, channel.back(), t > 0 ? double(kSize) / kMiB / t : 0.0, dropped, seen,
                     lossInPlace ? "" : ": the loss was not in place, the figure does not count");
    }
    vexora::bench::printMedianRow("file channel 32 MiB at 5 % loss (netns)", channel, "MiB/s",
                                  "TCP, same loss MiB/s", tcp);
    net.tearDown();
    return 0;
}
