/*
 * Builds a two-namespace point-to-point link out of two TUN devices and moves packets between them
 * on one thread, applying delay, jitter, loss and reordering. setUp() or setUpBetween() records
 * the namespace names, then join() opens a TUN device inside each namespace from a helper thread,
 * makes the wake pipe, configures addresses and MTU with the ip tool, and only then starts
 * forward(). forward() keeps one time-ordered queue per direction and writes each packet once its
 * due time has passed; it copies the impairment settings under impairmentMutex_, so
 * setImpairment() can change them while it runs. tearDown() stops and joins that thread through
 * the pipe before closing any descriptor, moves the calling thread back to its saved namespace,
 * and deletes namespaces only when setUp() created them.
 */
#include "bench/core/TunDelayLine.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vexora::bench {
namespace {

// Interface names are per namespace, so both ends can use the same name.
const char* const kDevice = "vxdl0";

// Monotonic microseconds; only differences between these values are used, so wall-clock changes do
// not move due times.
qint64 nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Namespaces made by "ip netns add" are bind-mounted under /run/netns; the descriptor is what
// setns() takes, or -1 when the namespace does not exist.
int openNs(const QString& name) {
    return ::open(("/run/netns/" + name).toUtf8().constData(), O_RDONLY | O_CLOEXEC);
}

// One direction: packets read from `from`, due to be written into `to`, by
// due time (in arrival order among equal times).
struct Lane {
    int from;
    int to;
    // Keyed by due time, so begin() is always the next packet to write; emplace with an equal key
    // inserts after the existing ones, which keeps arrival order.
    std::multimap<qint64, std::vector<char>> queue;
    // Only packets that get the delay update it; packets sent at once by reordering leave it
    // alone.
    qint64 lastDueUs = 0;  // the latest due time given to a delayed packet
};

}  // namespace

// The forwarding thread must be joined here, since destroying a joinable std::thread calls
// std::terminate.
TunDelayLine::~TunDelayLine() {
    tearDown();
}

// Waits up to 30 s; a timeout, a crash or a nonzero exit puts the command line and its merged
// stdout/stderr into error_.
bool TunDelayLine::ip(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ =
            QStringLiteral("ip %1: %2")
                .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()).trimmed());
        return false;
    }
    return true;
}

// A TUN device belongs to the namespace of the thread that creates it.
int TunDelayLine::openTun(const QString& ns) {
    int fd = -1;
    // setns() moves only the calling thread, so a short-lived thread enters the namespace and the
    // caller's own namespace stays untouched; fd is read only after join().
    std::thread t([&] {
        const int nsFd = openNs(ns);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
            if (nsFd >= 0)
                ::close(nsFd);
            return;
        }
        ::close(nsFd);
        // Non-blocking, so forward() can drain a device with read() until it fails instead of
        // blocking on it.
        fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq req{};
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(req.ifr_name, kDevice, IFNAMSIZ - 1);
        // IFF_NO_PI makes reads and writes bare IP packets, with no packet-information header in
        // front.
        if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &req) != 0) {
            ::close(fd);
            fd = -1;
        }
    });
    t.join();
    if (fd < 0)
        error_ = QStringLiteral("cannot create a TUN device in %1").arg(ns);
    return fd;
}

bool TunDelayLine::setUp(int mtu) {
    tearDown();
    // The process id in the names lets two runs on one machine make their namespaces side by side.
    const QString base = QStringLiteral("vxdl%1-").arg(QCoreApplication::applicationPid());
    near_ = base + QStringLiteral("near");
    far_ = base + QStringLiteral("far");
    // Set before the adds, so that when one add fails, tearDown() deletes the namespace that was
    // already made.
    ownsNamespaces_ = true;
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), near_}) ||
        !ip({QStringLiteral("netns"), QStringLiteral("add"), far_})) {
        tearDown();
        return false;
    }
    return join(mtu);
}

bool TunDelayLine::setUpBetween(const QString& nearNs, const QString& farNs, int mtu) {
    tearDown();
    near_ = nearNs;
    far_ = farNs;
    // Left false, so tearDown() closes the devices but leaves these namespaces in place.
    ownsNamespaces_ = false;
    return join(mtu);
}

bool TunDelayLine::join(int mtu) {
    nearFd_ = openTun(near_);
    farFd_ = openTun(far_);
    if (nearFd_ < 0 || farFd_ < 0 || ::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) {
        tearDown();
        return false;
    }
    const QString dev = QString::fromLatin1(kDevice), mtuText = QString::number(mtu);
    const QString nearAddr = QString::fromLatin1(kNearAddress);
    const QString farAddr = QString::fromLatin1(kFarAddress);
    // Near gets the near address with the far address as its point-to-point peer, and far gets the
    // reverse; lo is brought up in each as well.
    for (const auto& [ns, self, peer] :
         {std::tuple{near_, nearAddr, farAddr}, std::tuple{far_, farAddr, nearAddr}}) {
        if (!ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"),
                 QStringLiteral("lo"), QStringLiteral("up")}) ||
            !ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"), self,
                 QStringLiteral("peer"), peer, QStringLiteral("dev"), dev}) ||
            !ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), dev,
                 QStringLiteral("mtu"), mtuText, QStringLiteral("up")})) {
            tearDown();
            return false;
        }
    }
    // forward() reads the descriptors without locking, so they must not change while it runs;
    // tearDown() joins it before touching them.
    thread_ = std::thread([this] { forward(); });
    return true;
}

void TunDelayLine::setImpairment(const Impairment& i) {
    std::lock_guard<std::mutex> lock(impairmentMutex_);
    impairment_ = i;
}

// The namespace the thread starts in is saved on the first call only, so tearDown() returns the
// thread there even after repeated calls.
bool TunDelayLine::enterFar() {
    if (originalNs_ < 0)
        originalNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = openNs(far_);
    const bool ok = originalNs_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        error_ = QStringLiteral("cannot enter %1").arg(far_);
    return ok;
}

bool TunDelayLine::runInNear(const std::function<void()>& fn) {
    return runIn(near_, fn);
}

bool TunDelayLine::runInFar(const std::function<void()>& fn) {
    return runIn(far_, fn);
}

// fn runs only when entering succeeded, and the call returns after fn has finished, because the
// thread is joined.
bool TunDelayLine::runIn(const QString& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
        const int fd = openNs(ns);
        entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

void TunDelayLine::tearDown() {
    if (thread_.joinable()) {
        // One byte on the pipe makes forward()'s ppoll() see fds[2] and return, so the join below
        // cannot hang on an idle link.
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_[1], &c, 1);
        thread_.join();
    }
    // Each descriptor is reset to -1, so a second tearDown(), such as the destructor's, closes
    // nothing twice.
    for (int* fd : {&nearFd_, &farFd_, &wakeFd_[0], &wakeFd_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // setns() moves the thread that calls tearDown(), so it must be the thread that called
    // enterFar() for that thread to come back.
    if (originalNs_ >= 0) {
        ::setns(originalNs_, CLONE_NEWNET);
        ::close(originalNs_);
        originalNs_ = -1;
    }
    // The devices go with their descriptors; namespaces only when made here.
    for (const QString& ns : {near_, far_}) {
        if (!ns.isEmpty() && ownsNamespaces_)
            ip({QStringLiteral("netns"), QStringLiteral("del"), ns});
    }
    // Cleared, so a later tearDown() does not try to delete the namespaces again.
    near_.clear();
    far_.clear();
}

void TunDelayLine::forward() {
    // Lane 0 carries near to far and lane 1 far to near; the indices match fds[0] and fds[1]
    // below.
    Lane lanes[2] = {{nearFd_, farFd_, {}, 0}, {farFd_, nearFd_, {}, 0}};
    // Larger than kLargeMtu, so a packet at the largest MTU fits into a single read.
    std::vector<char> buf(kLargeMtu + 64);
    std::mt19937 rng{54};
    // Draws 0 to 999: lossPermille 50 drops about one packet in twenty, and 1000 drops all of
    // them.
    std::uniform_int_distribution<int> permille(0, 999);
    for (;;) {
        // Write what is due, then sleep until the next packet is due or arrives.
        qint64 waitUs = -1;
        const qint64 now = nowUs();
        for (Lane& lane : lanes) {
            while (!lane.queue.empty() && lane.queue.begin()->first <= now) {
                const std::vector<char>& b = lane.queue.begin()->second;
                [[maybe_unused]] const ssize_t n = ::write(lane.to, b.data(), b.size());
                lane.queue.erase(lane.queue.begin());
            }
            if (!lane.queue.empty()) {
                // With both queues empty, waitUs stays -1 and ppoll() blocks until a packet or the
                // wake byte arrives.
                const qint64 w = lane.queue.begin()->first - now;
                waitUs = waitUs < 0 ? w : std::min(waitUs, w);
            }
        }
        pollfd fds[3] = {{nearFd_, POLLIN, 0}, {farFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        // A wait of 1500000 us becomes {1 s, 500000000 ns}; when waitUs is -1, ts is built but not
        // passed.
        timespec ts{waitUs / 1000000, (waitUs % 1000000) * 1000};
        // A failed ppoll(), such as one interrupted by a signal, only starts another pass.
        if (::ppoll(fds, 3, waitUs < 0 ? nullptr : &ts, nullptr) < 0)
            continue;
        // The wake byte is checked before any read, so shutdown does not wait for traffic; packets
        // still queued are dropped with the lanes.
        if (fds[2].revents)
            return;
        // One copy per wake keeps the lock short and gives every packet read in this pass the same
        // settings.
        Impairment imp;
        {
            std::lock_guard<std::mutex> lock(impairmentMutex_);
            imp = impairment_;
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            ssize_t n;
            // Reads until the non-blocking device has nothing left, so all packets that arrived
            // since the last wake are taken in one pass.
            while ((n = ::read(lanes[i].from, buf.data(), buf.size())) > 0) {
                packets_.fetch_add(1);
                // Only lane 0 adds to nearBytes_; packets_ and dropped_ count both directions.
                if (i == 0)
                    nearBytes_.fetch_add(n);
                if (imp.lossPermille > 0 && permille(rng) < imp.lossPermille) {
                    dropped_.fetch_add(1);
                    continue;
                }
                const qint64 now = nowUs();
                qint64 due = now;
                // A packet picked for reordering keeps due == now, so it is written on the next
                // pass ahead of packets that are still delayed.
                if (imp.reorderPermille == 0 || permille(rng) >= imp.reorderPermille) {
                    due += qint64(imp.delayMs) * 1000;
                    if (imp.jitterMs > 0)
                        due += std::uniform_int_distribution<qint64>(
                            -qint64(imp.jitterMs) * 1000, qint64(imp.jitterMs) * 1000)(rng);
                    // With delayMs 20 and jitterMs 5, due falls between now+15000 and now+25000
                    // us; when the jitter exceeds the delay, a negative result is raised to now.
                    due = std::max(now, due);
                    // If the previous packet is due at now+24000 and this draw gives now+16000,
                    // this packet is held until now+24000 and goes out after it.
                    if (imp.jitterKeepsOrder)
                        due = std::max(due, lanes[i].lastDueUs);
                    // Tracked even while order is not kept, so enabling jitterKeepsOrder later
                    // still respects packets already queued.
                    lanes[i].lastDueUs = std::max(lanes[i].lastDueUs, due);
                }
                // The n bytes are copied out, because buf is reused by the next read.
                lanes[i].queue.emplace(due, std::vector<char>(buf.data(), buf.data() + n));
            }
        }
    }
}

}  // namespace vexora::bench
