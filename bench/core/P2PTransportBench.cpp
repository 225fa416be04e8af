// The peer-to-peer transport on loopback: time from start() to Connected on
// the direct path and through the test server's relay, against the moment the
// probing schedule first allows it (first pass at 100 ms; relay hello from 1 s);
// and datagrams per second that the receive loop answers, against a bare
// poll/recvfrom/sendto loop on the same machine in the same run.
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "bench/support/LoopbackUdp.h"
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PTransport.h"
#include "tests/support/TestServerFixture.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

using vexora::P2PState;
using vexora::P2PTransport;
using Clock = std::chrono::steady_clock;

namespace {

using vexora::bench::loopbackCandidate;
using vexora::bench::sendPacket;
using vexora::bench::udpSocket;

constexpr int kRuns = 5;
constexpr int kWindow = 64;  // probes in flight during the throughput runs
constexpr double kRateSeconds = 0.5;

// Milliseconds from start() of two transports until both are Connected.
double connectMs(const QString& relayHost, quint16 relayPort, const QByteArray& token) {
    P2PTransport a, b;
    a.setStunServers({});
    b.setStunServers({});
    if (!token.isEmpty()) {
        a.setRelay(relayHost, relayPort, token);
        b.setRelay(relayHost, relayPort, token);
    }
    const auto t0 = Clock::now();
    a.start(true);
    b.start(false);
    if (token.isEmpty()) {
        a.onSignal(QStringLiteral("ice"), loopbackCandidate(b.boundPort()));
        b.onSignal(QStringLiteral("ice"), loopbackCandidate(a.boundPort()));
    }
    while ((a.state() != P2PState::Connected || b.state() != P2PState::Connected) &&
           Clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Keeps kWindow probes in flight towards `to` for kRateSeconds and returns the
// replies per second. Probes from the other side are answered, so that a
// transport under test keeps its path.
double probeRate(int fd, const sockaddr_in& to) {
    std::uint32_t next = 0x10000000;
    for (int i = 0; i < kWindow; ++i)
        sendPacket(fd, 0, next++, to);
    long replies = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(kRateSeconds);
    std::uint8_t buf[2048];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        vexora::P2PHeader h;
        if (n <= 0 || !vexora::parseHeader(buf, std::size_t(n), &h))
            continue;
        if (h.type == 0) {
            sendPacket(fd, 1, h.id, to);
        } else if (h.type == 1 && h.id >= 0x10000000) {
            ++replies;
            sendPacket(fd, 0, next++, to);
        }
    }
    // Let the window drain so that the next run starts clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    return double(replies) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The reference: a loop that answers each probe with a reply, nothing else.
double bareRate() {
    sockaddr_in echoAddr{}, senderAddr{};
    const int echo = udpSocket(&echoAddr);
    const int sender = udpSocket(&senderAddr);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        std::uint8_t buf[2048];
        while (!stop.load()) {
            pollfd p{echo, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(echo, buf, sizeof(buf), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            vexora::P2PHeader h;
            if (n > 0 && vexora::parseHeader(buf, std::size_t(n), &h) && h.type == 0)
                sendPacket(echo, 1, h.id, from);
        }
    });
    std::vector<double> rates;
    for (int i = 0; i < kRuns; ++i)
        rates.push_back(probeRate(sender, echoAddr));
    stop = true;
    loop.join();
    ::close(echo);
    ::close(sender);
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

double transportRate() {
    sockaddr_in senderAddr{};
    const int sender = udpSocket(&senderAddr);
    P2PTransport t;
    t.setStunServers({});
    t.onSignal(QStringLiteral("ice"), loopbackCandidate(ntohs(senderAddr.sin_port)));
    t.start(false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(t.boundPort());
    // Answer the transport's probes until it has adopted the sender as its path.
    std::uint8_t buf[2048];
    while (t.state() != P2PState::Connected) {
        pollfd p{sender, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(sender, buf, sizeof(buf), MSG_DONTWAIT);
        vexora::P2PHeader h;
        if (n > 0 && vexora::parseHeader(buf, std::size_t(n), &h) && h.type == 0)
            sendPacket(sender, 1, h.id, to);
    }
    std::vector<double> rates;
    for (int i = 0; i < kRuns; ++i)
        rates.push_back(probeRate(sender, to));
    t.stop();
    ::close(sender);
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

double medianOf(int runs, const std::function<double()>& fn) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i)
        v.push_back(fn());
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vexora::bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH);

    const double direct = medianOf(kRuns, [] { return connectMs({}, 0, {}); });
    vexora::bench::printRow("p2p start to connected, direct (loopback)", direct, "ms",
                            "first probe pass", 100.0);

    vexora::test::TestServerFixture server;
    if (server.start()) {
        const double relayed = medianOf(kRuns, [&] {
            return connectMs(server.host(), server.relayPort(), server.relayToken());
        });
        vexora::bench::printRow("p2p start to connected, via test relay", relayed, "ms",
                                "first relay hello", 1000.0);
    } else {
        std::fprintf(stderr, "bench_p2ptransport: no relay row: %s\n", qPrintable(server.error()));
    }

    const double bare = bareRate();
    const double loop = transportRate();
    vexora::bench::printRow("p2p receive loop, probes answered", loop / 1000.0, "k/s",
                            "bare UDP echo loop", bare / 1000.0);
    return 0;
}
