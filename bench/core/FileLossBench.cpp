// The file channel against TCP on the same lossy link, in the same run: two
// network namespaces joined by a veth pair whose receiving ends drop 5 % of
// what arrives at random (UDP for the channel, TCP for the reference), 32 MiB
// each way it is measured, three runs alternating.
//
// Rows: MiB/s of a file over two transports (from sendFile to the sender's
// done) against MiB/s of one TCP connection carrying the same bytes (from
// accept to the last byte read). Needs root for the namespaces.
#include "bench/support/BenchTable.h"
#include "core/p2p/P2PTransport.h"
#include "tests/support/NetnsFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using vexora::P2PTransport;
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

// Candidate payloads carried from one transport to the other by this thread.
struct Mailbox {
    std::mutex mutex;
    QList<QJsonObject> toA, toB;
};

double channelRate(NetnsFixture& net, const std::vector<std::uint8_t>& file) {
    Mailbox box;
    P2PTransport a, b;
    a.setStunServers({});
    b.setStunServers({});
    a.setSignalCallback([&](const QString&, const QJsonObject& p) {
        std::lock_guard<std::mutex> lock(box.mutex);
        box.toB.append(p);
    });
    b.setSignalCallback([&](const QString&, const QJsonObject& p) {
        std::lock_guard<std::mutex> lock(box.mutex);
        box.toA.append(p);
    });
    bool started = false;
    if (!net.runIn(net.a(), [&] { started = a.start(false); }) || !started ||
        !net.runIn(net.b(), [&] { started = b.start(false); }) || !started)
        return 0;
    std::vector<std::uint8_t> written(file.size());
    b.recvFile(
        file.size(),
        [&](std::uint64_t off, const std::uint8_t* d, std::size_t n) {
            std::memcpy(written.data() + off, d, n);
        },
        nullptr, nullptr);
    const auto deliver = [&] {
        QList<QJsonObject> toA, toB;
        {
            std::lock_guard<std::mutex> lock(box.mutex);
            toA.swap(box.toA);
            toB.swap(box.toB);
        }
        for (const QJsonObject& p : toA)
            a.onSignal(QStringLiteral("ice"), p);
        for (const QJsonObject& p : toB)
            b.onSignal(QStringLiteral("ice"), p);
    };
    const QDeadlineTimer connectBy(30000);
    while (a.state() != vexora::P2PState::Connected && !connectBy.hasExpired()) {
        deliver();
        QThread::msleep(5);
    }
    if (a.state() != vexora::P2PState::Connected)
        return 0;
    std::atomic<bool> done{false}, ok{false};
    QElapsedTimer t;
    t.start();
    a.sendFile(
        file.size(),
        [&](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
            std::memcpy(buf, file.data() + off, n);
            return n;
        },
        nullptr,
        [&](bool o) {
            ok = o;
            done = true;
        });
    const QDeadlineTimer deadline(300000);
    while (!done.load() && !deadline.hasExpired()) {
        deliver();
        QThread::msleep(2);
    }
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    a.stop();
    b.stop();
    if (!ok.load() || written != file)
        return 0;
    return double(file.size()) / kMiB / seconds;
}

double tcpRate(NetnsFixture& net) {
    int listener = -1, client = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, NetnsFixture::kDirectB, &addr.sin_addr);
    socklen_t len = sizeof addr;
    net.runIn(net.b(), [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener >= 0 &&
            (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
             ::listen(listener, 1) != 0 ||
             ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)) {
            ::close(listener);
            listener = -1;
        }
    });
    net.runIn(net.a(), [&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    double rate = 0;
    if (listener >= 0 && client >= 0) {
        std::thread receiver([&] {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            QElapsedTimer t;
            t.start();
            std::vector<char> buf(1 << 20);
            std::size_t got = 0;
            ssize_t n;
            while (c >= 0 && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0)
                got += std::size_t(n);
            if (got == kSize)
                rate = double(kSize) / kMiB / (double(t.nsecsElapsed()) / 1e9);
            if (c >= 0)
                ::close(c);
        });
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::vector<char> buf(1 << 20, 'T');
            for (std::size_t left = kSize; left > 0;) {
                const ssize_t n = ::send(client, buf.data(), std::min(left, buf.size()), 0);
                if (n <= 0)
                    break;
                left -= std::size_t(n);
            }
        }
        ::shutdown(client, SHUT_WR);
        receiver.join();
    }
    if (client >= 0)
        ::close(client);
    if (listener >= 0)
        ::close(listener);
    return rate;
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
        channel.push_back(channelRate(net, file));
        tcp.push_back(tcpRate(net));
        std::fprintf(stderr, "file loss bench: run %d: channel %.1f MiB/s, TCP %.1f MiB/s\n", i,
                     channel.back(), tcp.back());
    }
    vexora::bench::printRow("file channel 32 MiB at 5 % loss (netns)", median(channel), "MiB/s",
                            "TCP, same loss MiB/s", median(tcp));
    net.tearDown();
    return 0;
}
