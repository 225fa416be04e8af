// The receive loop of the peer-to-peer transport on loopback: CPU time of the
// receiving thread per 100,000 datagrams (a session's media with "fec", and a
// file), against a bare poll/recv loop that receives the same datagrams in the
// same run.
#include "bench/support/BenchTable.h"
#include "bench/support/LoopbackUdp.h"
#include "core/p2p/P2PFragmenter.h"
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PTransport.h"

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
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using vexora::P2PState;
using vexora::P2PTransport;

namespace {

using vexora::bench::loopbackCandidate;
using vexora::bench::sendPacket;
using vexora::bench::udpSocket;

constexpr int kRuns = 7;

// Answers the transport's probes from `sender` until it has adopted that socket
// as its path.
void answerProbesUntilConnected(P2PTransport& t, int sender, const sockaddr_in& to) {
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
}

sockaddr_in loopbackPort(quint16 port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

// The receive loop's own cost: one stream of datagrams, received by a bare
// poll/recv loop and by a transport; the receiving thread's CPU time per
// 100,000 datagrams. The stream goes in batches of kBatch, to each loop in turn:
// the receiving thread waits at a gate (a marked message) while the next batch
// queues up in its socket, then drains it, so both loops do the same work per
// datagram and see the same moments of the machine's load, and sleeping or
// waking does not blur the figure. A run in which the kernel dropped a datagram
// at a receiving socket is repeated (copies and parity would hide the loss).
constexpr int kStreamDatagrams = 100000;
constexpr int kBatch = 1000;
constexpr int kAttempts = 4;
constexpr std::uint8_t kGateTag = 0xEE;

struct Stream {
    std::vector<std::vector<std::uint8_t>> datagrams;
    long messages = 0;        // media: messages the receiver must complete
    std::uint64_t bytes = 0;  // file: bytes the receiver must take
};

// A one-fragment media message whose first byte is kGateTag.
std::vector<std::uint8_t> gateDatagram(std::uint32_t n) {
    std::vector<std::uint8_t> d(16 + 8, 0);
    vexora::writeHeader(d.data(), 2, 0x80000000u + n, 0, 1, 8);
    d[16] = kGateTag;
    return d;
}

bool isGate(const std::uint8_t* d, std::size_t n) {
    return n == 8 && d[0] == kGateTag;
}

// Where the receiving thread waits between batches.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    long reached = 0, opened = 0;

    void arrive() {
        std::unique_lock<std::mutex> lock(mutex);
        const long mine = ++reached;
        changed.notify_all();
        changed.wait(lock, [&] { return opened >= mine; });
    }
    bool waitReached(long n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return reached >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        ++opened;
        changed.notify_all();
    }
    void openAll() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = 1L << 40;
        changed.notify_all();
    }
};

// Datagrams the kernel dropped at the UDP socket bound to `port` (its receive
// buffer was full), from /proc/net/udp.
long socketDrops(quint16 port) {
    QFile f(QStringLiteral("/proc/net/udp"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    long drops = 0;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> cols = lines[i].simplified().split(' ');
        if (cols.size() < 13 || cols[1].split(':').value(1).toUInt(nullptr, 16) != port)
            continue;
        drops += cols.last().toLong();
    }
    return drops;
}

// Gives the UDP socket of this process bound to `port` a receive buffer that
// holds a whole batch; the transport's socket is found among this process's
// descriptors.
void enlargeReceiveBuffer(quint16 port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        int type = 0;
        socklen_t typeLen = sizeof(type);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET || ntohs(a.sin_port) != port ||
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM)
            continue;
        const int bytes = 8 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
}

double cpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A session's video with "fec": 20 KB frames and a 300 KB keyframe every 30,
// each followed by a 300-byte audio frame; two copies above 16 fragments, and
// parity over groups of 16.
Stream mediaStream() {
    Stream s;
    vexora::P2PPacer pacer;
    std::uint32_t id = 1;
    const auto collect = [&](const std::uint8_t* d, std::size_t n) {
        s.datagrams.emplace_back(d, d + n);
    };
    for (int frame = 0; int(s.datagrams.size()) < kStreamDatagrams; ++frame) {
        std::vector<std::uint8_t> video(frame % 30 == 0 ? 300000 : 20000, 0x5A);
        video[0] = 0x02;
        std::vector<std::uint8_t> audio(300, 0x33);
        audio[0] = 0x11;
        for (const auto* m : {&video, &audio}) {
            vexora::P2PFragmenter::Plan plan;
            const std::size_t count = vexora::P2PFragmenter::fragmentCount(m->size());
            plan.copies = count > 16 ? 2 : 1;
            plan.parity = true;
            vexora::P2PFragmenter::send(2, id++, m->data(), m->size(), plan, pacer, collect);
            ++s.messages;
        }
    }
    return s;
}

Stream fileStream() {
    Stream s;
    std::vector<std::uint8_t> d(16 + 1024, 0x44);
    for (std::uint32_t n = 0; n < std::uint32_t(kStreamDatagrams); ++n) {
        vexora::writeHeader(d.data(), 4, n, 0, 1, 1024);
        s.datagrams.push_back(d);
    }
    s.bytes = std::uint64_t(kStreamDatagrams) * 1024;
    return s;
}

// Sends batches to one receiving loop: each batch ends with a gate, and the
// next goes out only while the loop waits at the previous one. What comes back
// (probes, acknowledgements) is read and dropped, probes answered.
struct Feed {
    int fd;
    sockaddr_in to;
    Gate& gate;
    std::uint32_t gates = 0;

    void put(const std::vector<std::uint8_t>& d) const {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // The first gate, with no batch before it; false when the loop never got there.
    bool prime() {
        put(gateDatagram(gates++));
        return gate.waitReached(gates);
    }
    bool batch(const Stream& s, std::size_t first) {
        const std::size_t end = std::min(s.datagrams.size(), first + kBatch);
        for (std::size_t k = first; k < end; ++k)
            put(s.datagrams[k]);
        put(gateDatagram(gates++));
        gate.open();
        const bool reached = gate.waitReached(gates);
        std::uint8_t buf[2048];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            vexora::P2PHeader h;
            if (vexora::parseHeader(buf, std::size_t(n), &h) && h.type == 0)
                sendPacket(fd, 1, h.id, to);
        }
        return reached;
    }
};

// The reference: poll and recv, count, nothing else.
struct BareLoop {
    sockaddr_in rxAddr{}, txAddr{};
    int rx = udpSocket(&rxAddr);
    int tx = udpSocket(&txAddr);
    Gate gate;
    std::atomic<long> got{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> haveClock{false};
    clockid_t clock{};
    long dropsBefore = 0;
    std::thread thread;

    BareLoop() {
        enlargeReceiveBuffer(ntohs(rxAddr.sin_port));
        dropsBefore = socketDrops(ntohs(rxAddr.sin_port));
        thread = std::thread([this] {
            haveClock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
            std::uint8_t buf[2048];
            while (!stop.load()) {
                pollfd p{rx, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 16 && isGate(buf + 16, std::size_t(n) - 16))
                    gate.arrive();
                else if (n > 0)
                    ++got;
            }
        });
        while (!haveClock.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BareLoop() {
        stop = true;
        gate.openAll();
        thread.join();
        ::close(rx);
        ::close(tx);
    }
    Feed feed() { return Feed{tx, rxAddr, gate}; }
    bool whole(const Stream& s) const {
        return got.load() == long(s.datagrams.size()) &&
               socketDrops(ntohs(rxAddr.sin_port)) == dropsBefore;
    }
};

// A transport whose path is `sender`, receiving the stream (and the file, for a
// file stream) without writing anything.
struct TransportLoop {
    sockaddr_in senderAddr{};
    int sender = udpSocket(&senderAddr);
    P2PTransport t;
    Gate gate;
    std::atomic<bool> haveClock{false};
    clockid_t clock{};
    std::atomic<long> messages{0}, lost{0};
    std::atomic<std::uint64_t> bytes{0};
    sockaddr_in to{};
    long dropsBefore = 0;

    explicit TransportLoop(const Stream& s) {
        t.setStunServers({});
        // Connected is set on the transport's own thread: remember its CPU clock.
        t.setStateCallback([this](P2PState state) {
            if (state == P2PState::Connected && !haveClock.load() &&
                pthread_getcpuclockid(pthread_self(), &clock) == 0)
                haveClock = true;
        });
        t.setFrameCallback([this](std::uint8_t, const std::uint8_t* d, std::size_t n) {
            if (isGate(d, n))
                gate.arrive();
            else
                ++messages;
        });
        t.setFrameLostCallback([this](bool) { ++lost; });
        t.onSignal(QStringLiteral("ice"), loopbackCandidate(ntohs(senderAddr.sin_port)));
        t.start(false);
        to = loopbackPort(t.boundPort());
        answerProbesUntilConnected(t, sender, to);
        while (!haveClock.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (s.bytes > 0)
            t.recvFile(
                s.bytes, nullptr, [this](std::uint64_t b) { bytes = b; }, nullptr);
        enlargeReceiveBuffer(t.boundPort());
        dropsBefore = socketDrops(t.boundPort());
    }
    ~TransportLoop() {
        gate.openAll();
        t.stop();
        ::close(sender);
    }
    Feed feed() { return Feed{sender, to, gate}; }
    bool whole(const Stream& s) {
        return (s.bytes > 0 ? bytes.load() == s.bytes : messages.load() == s.messages) &&
               lost.load() == 0 && socketDrops(t.boundPort()) == dropsBefore;
    }
};

// One run: the stream batch by batch to both loops in turn, so that both see the
// same moments of the machine's load. CPU ms per 100,000 datagrams of the bare
// loop and of the transport, or nothing when either missed a datagram.
std::optional<std::pair<double, double>> pairedRun(const Stream& s) {
    BareLoop bare;
    TransportLoop loop(s);
    Feed toBare = bare.feed(), toLoop = loop.feed();
    if (!toBare.prime() || !toLoop.prime())
        return std::nullopt;
    const double bareBefore = cpuMs(bare.clock), loopBefore = cpuMs(loop.clock);
    for (std::size_t i = 0; i < s.datagrams.size(); i += kBatch) {
        if (!toBare.batch(s, i) || !toLoop.batch(s, i))
            return std::nullopt;
    }
    const double scale = 100000.0 / double(s.datagrams.size());
    const double bareCpu = (cpuMs(bare.clock) - bareBefore) * scale;
    const double loopCpu = (cpuMs(loop.clock) - loopBefore) * scale;
    if (!bare.whole(s) || !loop.whole(s))
        return std::nullopt;
    return std::make_pair(bareCpu, loopCpu);
}

void streamRows() {
    const struct {
        const char* name;
        Stream (*make)();
    } kinds[] = {{"p2p receive loop, media CPU / 100k dgrams", &mediaStream},
                 {"p2p receive loop, file CPU / 100k dgrams", &fileStream}};
    for (const auto& k : kinds) {
        const Stream s = k.make();
        std::vector<std::pair<double, double>> runs;
        for (int attempts = 0; int(runs.size()) < kRuns && attempts < kRuns * kAttempts;
             ++attempts) {
            if (const auto r = pairedRun(s))
                runs.push_back(*r);
        }
        if (runs.empty())
            continue;
        // The run with the median ratio: both loops of a run saw the same load.
        std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
            return a.second / a.first < b.second / b.first;
        });
        const auto& mid = runs[runs.size() / 2];
        vexora::bench::printRow(k.name, mid.second, "ms", "bare UDP receive loop", mid.first);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    streamRows();
    return 0;
}
