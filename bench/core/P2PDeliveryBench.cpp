// Media and files over the peer-to-peer transport through the test server's
// UDP relay on loopback, with the relay's loss and delay.
//
// Media: 30 fps of 20 KB frames with a 300 KB keyframe every 2 s, with and
// without "fec", at 0, 1, 5 and 10 % loss: delivered frames against frames sent,
// send-to-callback latency (p50, p99) against a one-fragment message on the
// clean relay, bytes on the loopback device per payload byte (each datagram
// crosses it twice, so half of it), and the receiving thread's CPU time per
// 100,000 datagrams against a bare UDP receive loop.
// Files: MiB/s against the window/RTT bound (256 KiB per round trip).
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/p2p/P2PTransport.h"
#include "tests/support/TestServerFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using vexora::P2PState;
using vexora::P2PTransport;
using Clock = std::chrono::steady_clock;
using vexora::test::TestServerFixture;

namespace {

std::int64_t nowNs() {
    // Steady-clock nanoseconds; the sender stamps frames with it and the receiver subtracts from
    // it, which works because both ends share this process.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::uint64_t loopbackTxBytes() {
    QFile f(QStringLiteral("/sys/class/net/lo/statistics/tx_bytes"));
    // Cumulative loopback transmit counter, or 0 when it cannot be read; only differences between
    // two reads are used.
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toULongLong() : 0;
}

// CPU time of a thread whose CPU clock is `clock`, in ms.
double cpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    // For example, 2 s and 500,000,000 ns give 2500 ms.
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank on a sorted copy: index p × size, clamped to the last element, so with 10
    // samples p = 0.5 picks index 5 and p = 0.99 picks index 9; an empty set yields 0.
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// A sender and a receiver that meet only through the relay.
struct Pair {
    P2PTransport a, b;
    std::mutex mutex;
    // Filled on b's thread and read on the main thread, so each access holds mutex; one entry per
    // completed frame, so its size also counts delivered frames.
    std::vector<double> latencyMs;
    // receiverClock is meaningful only once this is true.
    std::atomic<bool> haveClock{false};
    clockid_t receiverClock{};

    // Points both transports at the relay with no STUN servers, installs b's callbacks, starts
    // them and polls every 5 ms for up to 20 s; returns whether both reached Connected.
    bool connect(TestServerFixture& server, bool fec) {
        const QByteArray token = server.relayToken();
        for (P2PTransport* t : {&a, &b}) {
            t->setStunServers({});
            t->setRelay(server.host(), server.relayPort(), token);
        }
        // Runs on the receiver's thread: remember that thread's CPU clock.
        b.setStateCallback([this](P2PState) {
            // The clock is taken inside the callback so it belongs to the thread running it; the
            // flag keeps later state changes from replacing it.
            if (!haveClock.load() && pthread_getcpuclockid(pthread_self(), &receiverClock) == 0)
                haveClock = true;
        });
        b.setFrameCallback([this](std::uint8_t, const std::uint8_t* d, std::size_t n) {
            // Bytes 1 to 8 carry the nowNs() stamp written by sendFrame; a frame shorter than 9
            // bytes has none and sent stays 0.
            std::int64_t sent = 0;
            if (n >= 9)
                std::memcpy(&sent, d + 1, 8);
            std::lock_guard<std::mutex> lock(mutex);
            latencyMs.push_back(double(nowNs() - sent) / 1e6);
        });
        a.start(true);
        b.start(false);
        if (fec) {
            // Only with fec do both sides get this "feat" value in an ice signal, before any
            // connection check.
            const QJsonObject feat{{QStringLiteral("feat"), QStringLiteral("fec1+opus1+key1")}};
            a.onSignal(QStringLiteral("ice"), feat);
            b.onSignal(QStringLiteral("ice"), feat);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while ((a.state() != P2PState::Connected || b.state() != P2PState::Connected) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Rechecked after the wait so that a timeout returns false.
        return a.state() == P2PState::Connected && b.state() == P2PState::Connected;
    }
    void sendFrame(int size) {
        std::vector<std::uint8_t> frame(std::size_t(size), 0x5A);
        frame[0] = 0x02;  // a video frame
        // The stamp goes right after the type byte, which is why every frame sent here is far
        // longer than 9 bytes.
        const std::int64_t t = nowNs();
        std::memcpy(frame.data() + 1, &t, 8);
        a.sendMedia(frame.data(), frame.size());
    }
};

// JSON numbers arrive as doubles and are truncated to an integer count.
qint64 relayCount(TestServerFixture& server, const char* key) {
    return qint64(server.controlGet(QStringLiteral("/test/relay/stats"))
                      .value(QLatin1String(key))
                      .toDouble());
}

// Reference latency: 50 frames of 200 bytes, one per 20 ms, with fec, before any impairment is
// set, then 200 ms for the last to arrive; returns the p50 in ms, or 0 if connecting fails.
double cleanOneFragmentLatency(TestServerFixture& server) {
    Pair p;
    if (!p.connect(server, true))
        return 0;
    for (int i = 0; i < 50; ++i) {
        p.sendFrame(200);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Locked because b's thread may still append.
    std::lock_guard<std::mutex> lock(p.mutex);
    return percentile(p.latencyMs, 0.5);
}

// CPU ms of a bare poll/recvfrom loop per 100,000 datagrams of 1116 bytes.
double bareReceiveCpu() {
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick one; getsockname writes it back into a, which then
    // serves as the destination.
    socklen_t len = sizeof(a);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<long> got{0};
    std::atomic<bool> stop{false};
    double cpu = 0;
    std::thread loop([&] {
        // Measured on the receiving thread itself, so only polling and receiving are counted.
        const double before = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        std::uint8_t buf[2048];
        while (!stop.load()) {
            pollfd p{rx, POLLIN, 0};
            // The 50 ms timeout lets the loop notice stop even when nothing arrives.
            if (::poll(&p, 1, 50) > 0 && ::recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0)
                ++got;
        }
        cpu = cpuMs(CLOCK_THREAD_CPUTIME_ID) - before;
    });
    std::uint8_t d[1116] = {};
    for (int i = 0; i < 100000; ++i) {
        ::sendto(tx, d, sizeof(d), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // A 200 µs pause after each 64 datagrams, 1562 pauses in all, paces the sender.
        if (i % 64 == 63)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Lets the loop drain what is still queued before stopping it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    loop.join();
    ::close(rx);
    ::close(tx);
    // Scaled by what actually arrived: 40 ms for 80,000 datagrams gives 50 ms; 0 when nothing
    // arrived.
    return got.load() > 0 ? cpu * 100000.0 / double(got.load()) : 0;
}

void mediaRows(TestServerFixture& server, bool fec, int lossPercent, double refLatency,
               double bareCpu) {
    // Impairment is cleared before connecting so the handshake is not hit by the previous row's
    // loss; the new loss applies only once connected.
    server.controlPost(QStringLiteral("/test/relay/impair"), {});
    Pair p;
    if (!p.connect(server, fec))
        return;
    server.controlPost(
        QStringLiteral("/test/relay/impair"),
        {{QStringLiteral("loss"), lossPercent / 100.0}, {QStringLiteral("seed"), 3}});
    const qint64 forwardedBefore = relayCount(server, "forwarded");
    const std::uint64_t loBefore = loopbackTxBytes();
    // Stays 0 if the receiver's clock was never captured, and the CPU row then shows 0.
    const double cpuBefore = p.haveClock.load() ? cpuMs(p.receiverClock) : 0;
    constexpr int kFrames = 120;
    std::uint64_t payload = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        // Scheduling against t0 avoids drift: frame i leaves at i × 33,333 µs, so 120 frames span
        // about 4 s.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(33333 * i));
        // Frames 0 and 60 are 300 KB keyframes, the other 118 are 20 KB: payload totals 600,000 +
        // 2,360,000 = 2,960,000 bytes.
        const int size = i % 60 == 0 ? 300 * 1000 : 20 * 1000;
        p.sendFrame(size);
        payload += std::uint64_t(size);
    }
    // Time for the last frames to arrive before counters are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = p.haveClock.load() ? cpuMs(p.receiverClock) - cpuBefore : 0;
    // Each datagram crosses loopback twice, sender to relay and relay to receiver, hence the
    // halving; any other loopback traffic in this window is counted as well.
    const double wire = double(loopbackTxBytes() - loBefore) / 2.0 / double(payload);
    // Datagrams the relay forwarded during the row, the denominator for receiver CPU.
    const qint64 datagrams = relayCount(server, "forwarded") - forwardedBefore;
    std::vector<double> lat;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        lat = p.latencyMs;
    }
    const std::string name =
        std::string("media fec ") + (fec ? "on " : "off ") + std::to_string(lossPercent) + "%: ";
    // Frames reaching the callback over the 120 sent.
    vexora::bench::printRow(name + "delivered", 100.0 * double(lat.size()) / kFrames, "%",
                            "frames sent", 100.0);
    vexora::bench::printRow(name + "latency p50", percentile(lat, 0.5), "ms",
                            "1-fragment msg, clean relay", refLatency);
    vexora::bench::printRow(name + "latency p99", percentile(lat, 0.99), "ms",
                            "1-fragment msg, clean relay", refLatency);
    vexora::bench::printRow(name + "wire B / payload B", wire, "", "payload", 1.0);
    vexora::bench::printRow(name + "rx CPU / 100k dgrams",
                            datagrams > 0 ? cpu * 100000.0 / double(datagrams) : 0, "ms",
                            "bare UDP receive loop", bareCpu);
}

// MiB/s of one file of `size` bytes from a to b through the relay with `delayMs`.
double fileRate(TestServerFixture& server, std::uint64_t size, int delayMs) {
    // Same order as mediaRows: clear, connect without fec, then add the delay.
    server.controlPost(QStringLiteral("/test/relay/impair"), {});
    Pair p;
    if (!p.connect(server, false))
        return 0;
    server.controlPost(QStringLiteral("/test/relay/impair"),
                       {{QStringLiteral("delay_ms"), delayMs}});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // rtt follows the delay
    // b is armed for size bytes before a starts sending.
    p.b.recvFile(size, nullptr, nullptr, nullptr);
    std::atomic<bool> done{false};
    const auto t0 = Clock::now();
    // The source fills each requested chunk with 0x33 and reports it full; completion only sets
    // done, ignoring its flag.
    p.a.sendFile(
        size,
        [](std::uint64_t, std::uint8_t* buf, std::size_t n) {
            std::memset(buf, 0x33, n);
            return n;
        },
        nullptr, [&](bool) { done = true; });
    // Capped at 120 s; on timeout the rate is still computed over the elapsed time.
    while (!done.load() && Clock::now() - t0 < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // For example, 64 MiB in 2 s gives 32 MiB/s.
    return double(size) / (1024.0 * 1024.0) / s;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vexora::bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH);
    TestServerFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_p2pdelivery: %s\n", qPrintable(server.error()));
        return 1;
    }
    // Both references are measured once and reused across all eight media rows.
    const double refLatency = cleanOneFragmentLatency(server);
    const double bareCpu = bareReceiveCpu();
    for (bool fec : {false, true}) {
        for (int loss : {0, 1, 5, 10})
            mediaRows(server, fec, loss, refLatency, bareCpu);
    }
    // At 256 KiB per round trip, 8 MiB at 40 ms RTT takes about 1.28 s and 4 MiB at 200 ms about
    // 3.2 s.
    const struct {
        const char* name;
        std::uint64_t size;
        int delayMs;
    } files[] = {{"file via relay, no delay", 64u << 20, 0},
                 {"file via relay, +20 ms each way", 8u << 20, 20},
                 {"file via relay, +100 ms each way", 4u << 20, 100}};
    for (const auto& f : files) {
        const double rate = fileRate(server, f.size, f.delayMs);
        // With no added delay there is no bound, so the rate is printed as its own reference.
        if (f.delayMs == 0) {
            vexora::bench::printRow(f.name, rate, "MiB/s", "(no delay: no RTT bound)", rate);
            continue;
        }
        // 0.25 MiB per RTT of twice the one-way delay: 20 ms gives 0.25 / 0.04 = 6.25 MiB/s, 100
        // ms gives 1.25 MiB/s.
        const double bound = 0.25 / (2.0 * f.delayMs / 1000.0);
        vexora::bench::printRow(f.name, rate, "MiB/s", "256 KiB per RTT bound", bound);
    }
    // Leaves the relay unimpaired.
    server.controlPost(QStringLiteral("/test/relay/impair"), {});
    return 0;
}
