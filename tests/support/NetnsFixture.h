#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace vexora::test {

// Network namespaces for peer-to-peer tests (needs root, as CI runs):
//
//   hub  (the test's main thread and the servers it starts)
//     vxa 10.77.1.1/24 <-> a0 10.77.1.2/24  in "a"
//     vxb 10.77.2.1/24 <-> b0 10.77.2.2/24  in "b" (b routes 10.77.1.1 via the hub)
//   "a" ab 10.77.3.1/24 <-> ba 10.77.3.2/24 "b"   the direct path between a and b
//
// The hub does not forward, so a and b reach each other only over the direct
// link, and both reach servers bound in the hub at 10.77.1.1, which is also the
// source of everything the hub sends to b. All traffic stays
// inside namespaces made here. The calling thread joins the hub in setUp(), so
// processes started from it (test server, STUN server) run there; tearDown()
// returns it to its old namespace and deletes the namespaces.
class NetnsFixture {
public:
    static constexpr const char* kHubAddress = "10.77.1.1";  // servers listen here
    static constexpr const char* kA = "10.77.1.2";
    static constexpr const char* kB = "10.77.2.2";
    static constexpr const char* kDirectA = "10.77.3.1";
    static constexpr const char* kDirectB = "10.77.3.2";
    // The two addresses of the host made by addTwoAddressHost().
    static constexpr const char* kTwinFirst = "10.77.0.1";
    static constexpr const char* kTwinSecond = "10.77.0.2";

    NetnsFixture() = default;
    ~NetnsFixture();
    NetnsFixture(const NetnsFixture&) = delete;
    NetnsFixture& operator=(const NetnsFixture&) = delete;

    // Why this machine cannot have namespaces (not root, no CAP_SYS_ADMIN), or
    // empty when it can.
    static QString unavailableReason();

    // False with error() set on failure; everything made so far is removed.
    bool setUp();
    void tearDown();
    QString error() const { return error_; }

    QString a() const { return names_.value(1); }
    QString b() const { return names_.value(2); }
    // An extra namespace with only its loopback device; empty on failure.
    QString addIsolated();
    // An extra namespace whose veth end d0 holds kTwinFirst and kTwinSecond, each
    // the source of what is sent to it (a host with two addresses on one link);
    // transports started there announce both. Empty on failure.
    QString addTwoAddressHost();
    // nftables drops `permille` of the UDP datagrams that namespace `ns`
    // receives, at random; 0 removes the rule.
    bool setUdpLoss(const QString& ns, int permille);
    // Runs one nft command in namespace `ns`; its words are separated by spaces.
    bool nft(const QString& ns, const QString& command);

    // Shapes what a sends to b over the direct link as a slow uplink does: a
    // token bucket of `kbitPerSecond` in front of a queue of `queueBytes`
    // that drops what does not fit (tbf), with fresh counters; 0 removes it.
    bool shapeDirect(int kbitPerSecond, int queueBytes);
    // Bytes the shaper has put on the link since shapeDirect(), as tc counts
    // them (IP packets with their link header); -1 when it cannot tell.
    qint64 shapedBytesSent();

    // Runs `fn` on a thread that has entered namespace `ns`; sockets and threads
    // made there (a transport's start()) belong to it. False when it cannot enter.
    bool runIn(const QString& ns, const std::function<void()>& fn);

    // Blocks or reopens the direct link a <-> b with blackhole routes, leaving
    // the interfaces (and so the host candidates) up.
    bool blockDirect(bool blocked);

    // Device `device` of namespace `ns` holds `cidr` ("10.77.1.12/24") alone:
    // its old addresses go, and with them every connection made from them,
    // without a word to the other end.
    bool setAddress(const QString& ns, const QString& device, const QString& cidr);
    // As a DHCP renewal that hands out other addresses: a's two links (a0 and
    // ab) move to 10.77.1.12 and 10.77.3.11, or back to kA and kDirectA.
    bool moveA(bool moved);
    // nftables in namespace `ns` drops every TCP segment to and from `port`
    // (a server's port there), or lets them pass again.
    bool blockTcpPort(const QString& ns, int port, bool blocked);

    // Runs "ip" with `args`; false with error() set when it fails.
    bool ip(const QStringList& args);
    // Runs "tc" in namespace `ns` with `args`; its output in `out` when given.
    bool tc(const QString& ns, const QStringList& args, QString* out = nullptr);

private:
    bool build();

    QStringList names_;  // hub, a, b, extras
    int originalNs_ = -1;
    bool directBlocked_ = false;
    QString error_;
};

}  // namespace vexora::test
