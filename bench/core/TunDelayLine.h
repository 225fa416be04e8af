#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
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
// sees a path whose round trip is twice the delay. Needs root.
//
// As the kernel's netem would, the line can also vary each packet's delay
// (uniform jitter, so packets overtake each other), lose a share of them, and
// send a share at once, ahead of those still delayed (reordering). The draws
// come from a generator with a fixed seed. Where the varying delay must not
// reorder by itself, a packet can be held back until the one ahead of it left.
class TunDelayLine {
public:
    static constexpr const char* kNearAddress = "10.79.0.1";
    static constexpr const char* kFarAddress = "10.79.0.2";
    // Few large packets keep the forwarding thread cheap.
    static constexpr int kLargeMtu = 65000;

    struct Impairment {
        int delayMs = 0;
        int jitterMs = 0;  // plus or minus, uniform
        int lossPermille = 0;
        int reorderPermille = 0;        // sent at once
        bool jitterKeepsOrder = false;  // the varying delay never lets one overtake another
    };

    // What the line has carried since setUp(): bytes of the IP packets read
    // from "near" (all that was sent towards "far"), and packets read and
    // dropped in either direction.
    struct Counts {
        qint64 nearBytes = 0;
        qint64 packets = 0;
        qint64 dropped = 0;
    };

    TunDelayLine() = default;
    ~TunDelayLine();
    TunDelayLine(const TunDelayLine&) = delete;
    TunDelayLine& operator=(const TunDelayLine&) = delete;

    // False with error() set on failure; everything made so far is removed.
    bool setUp(int mtu = kLargeMtu);
    // The same between two namespaces that exist already (they stay at tearDown()).
    bool setUpBetween(const QString& nearNs, const QString& farNs, int mtu);
    void tearDown();
    QString error() const { return error_; }
    QString nearNs() const { return near_; }
    QString farNs() const { return far_; }

    // Added delay of each direction; applies to packets read from now on.
    void setDelayMs(int ms) {
        Impairment i;
        i.delayMs = ms;
        setImpairment(i);
    }
    void setImpairment(const Impairment& i);
    Counts counts() const { return {nearBytes_.load(), packets_.load(), dropped_.load()}; }

    // Moves the calling thread into "far" (sockets and processes it makes from
    // now on belong there) until tearDown().
    bool enterFar();
    // Runs `fn` on a thread of its own inside "near"; false when it cannot enter.
    bool runInNear(const std::function<void()>& fn);
    bool runInFar(const std::function<void()>& fn);

private:
    bool ip(const QStringList& args);
    int openTun(const QString& ns);
    bool runIn(const QString& ns, const std::function<void()>& fn);
    bool join(int mtu);
    void forward();

    QString near_;
    QString far_;
    bool ownsNamespaces_ = false;
    int nearFd_ = -1;
    int farFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    int originalNs_ = -1;
    std::mutex impairmentMutex_;
    Impairment impairment_;
    std::atomic<qint64> nearBytes_{0};
    std::atomic<qint64> packets_{0};
    std::atomic<qint64> dropped_{0};
    std::thread thread_;
    QString error_;
};

}  // namespace vexora::bench
