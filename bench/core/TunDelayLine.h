#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

namespace vexora::bench {

// Two network namespaces joined by a point-to-point link with a fixed added
// delay each way, for TCP benchmarks on a kernel without netem:
//
//   "near" vxdl0 10.79.0.1  <->  10.79.0.2 vxdl0 "far"
//
// Each end is a TUN device; one thread reads every IP packet that the kernel
// routes into either device and writes it into the other one once the delay
// has passed. Nothing else limits the link (no rate, no queue bound), so TCP
// sees a path whose round trip is twice the delay. Impairments, when set,
// apply to each direction: the delay varies at random (a packet never leaves
// before the one ahead of it), a share of packets skips the delay (arrives
// early: reordering), and a share is lost. Needs root.
class TunDelayLine {
public:
    static constexpr const char* kNearAddress = "10.79.0.1";
    static constexpr const char* kFarAddress = "10.79.0.2";

    TunDelayLine() = default;
    ~TunDelayLine();
    TunDelayLine(const TunDelayLine&) = delete;
    TunDelayLine& operator=(const TunDelayLine&) = delete;

    // False with error() set on failure; everything made so far is removed.
    bool setUp();
    void tearDown();
    QString error() const { return error_; }
    QString nearNs() const { return near_; }
    QString farNs() const { return far_; }

    // Added delay of each direction; applies to packets read from now on.
    void setDelayMs(int ms) { delayUs_.store(qint64(ms) * 1000); }
    // Up to `jitterMs` more or less delay, and the shares in thousandths of
    // packets that skip the delay or are dropped; from now on.
    void setImpairment(int jitterMs, int reorderPermille, int lossPermille) {
        jitterUs_.store(qint64(jitterMs) * 1000);
        reorderPermille_.store(reorderPermille);
        lossPermille_.store(lossPermille);
    }
    // The link's MTU, before setUp(); large by default, so that the forwarding
    // thread stays cheap where no impairment asks for real packet sizes.
    void setMtu(int mtu) { mtu_ = mtu; }

    // What the link has carried since setUp(): bytes of the IP packets read
    // from "near" (all that was sent towards "far"), and packets read and
    // dropped in either direction.
    struct Counts {
        qint64 nearBytes = 0;
        qint64 packets = 0;
        qint64 dropped = 0;
    };
    Counts counts() const { return {nearBytes_.load(), packets_.load(), dropped_.load()}; }

    // Moves the calling thread into "far" (sockets and processes it makes from
    // now on belong there) until tearDown().
    bool enterFar();
    // Runs `fn` on a thread of its own inside "near"; false when it cannot enter.
    bool runInNear(const std::function<void()>& fn);
    bool runInFar(const std::function<void()>& fn);

private:
    bool ip(const QStringList& args);
    bool runIn(const QString& ns, const std::function<void()>& fn);
    int openTun(const QString& ns);
    void forward();

    QString near_;
    QString far_;
    int nearFd_ = -1;
    int farFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    int originalNs_ = -1;
    std::atomic<qint64> delayUs_{0};
    std::atomic<qint64> jitterUs_{0};
    std::atomic<int> reorderPermille_{0};
    std::atomic<int> lossPermille_{0};
    std::atomic<qint64> nearBytes_{0};
    std::atomic<qint64> packets_{0};
    std::atomic<qint64> dropped_{0};
    int mtu_ = 65000;
    std::thread thread_;
    QString error_;
};

}  // namespace vexora::bench
