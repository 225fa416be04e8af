/*
 * Builds throwaway network namespaces with the ip command: a hub and two peers, a and b, each
 * joined to the hub by a veth pair and to each other by a direct ab/ba link, and moves the calling
 * thread into the hub. Names carry the process id and a counter, so parallel processes and
 * repeated setUp() calls do not collide. Further calls add isolated namespaces, change addresses
 * and routes, and install nftables rules or a tbf shaper inside the namespaces. runIn() runs a
 * function on a thread that has entered a namespace. tearDown() returns the thread to its own
 * namespace and deletes every name in names_.
 */
#include "tests/support/NetnsFixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace vexora::test {
namespace {

// Shared by all instances in the process, so each setUp() gets a fresh base name.
std::atomic<int> counter{0};

int openNs(const QString& name) {
    // ip netns add keeps each named namespace as a file under /run/netns, which setns() can open.
    return ::open(("/run/netns/" + name).toUtf8().constData(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

NetnsFixture::~NetnsFixture() {
    tearDown();
}

QString NetnsFixture::unavailableReason() {
    // Root is checked first because namespace creation needs it.
    if (::geteuid() != 0)
        return QStringLiteral("network namespaces need root (CI runs the tests as root)");
    QProcess p;
    p.start(QStringLiteral("ip"), {QStringLiteral("-V")});
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return QStringLiteral("the ip command (iproute2) is missing");
    // Root in a container without CAP_SYS_ADMIN still cannot make namespaces.
    NetnsFixture probe;
    const QString name = QStringLiteral("vxnb%1-probe").arg(QCoreApplication::applicationPid());
    if (!probe.ip({QStringLiteral("netns"), QStringLiteral("add"), name}))
        return QStringLiteral("cannot create network namespaces here: %1").arg(probe.error());
    probe.ip({QStringLiteral("netns"), QStringLiteral("del"), name});
    return {};
}

bool NetnsFixture::ip(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ip"), args);
    // A timeout, a crash and a non-zero exit all fail, and the merged output goes into error_.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ =
            QStringLiteral("ip %1: %2")
                .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()).trimmed());
        return false;
    }
    return true;
}

bool NetnsFixture::setUp() {
    // Starting with tearDown() makes setUp() repeatable on one fixture.
    tearDown();
    const QString base = QStringLiteral("vxnb%1-%2-")
                             .arg(QCoreApplication::applicationPid())
                             .arg(counter.fetch_add(1));
    // The order fixes names_: index 0 is the hub, 1 is a and 2 is b, as build() reads them.
    for (const char* role : {"hub", "a", "b"}) {
        const QString name = base + QLatin1String(role);
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), name})) {
            tearDown();
            return false;
        }
        names_.append(name);
    }
    // setns() moves only the calling thread, so it is this thread's namespace that is saved and
    // restored by tearDown().
    originalNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int hub = openNs(names_.at(0));
    // Once this thread is in the hub, every ip child it starts inherits the hub's namespace, which
    // is why build() steps without -n configure the hub.
    const bool joined = originalNs_ >= 0 && hub >= 0 && ::setns(hub, CLONE_NEWNET) == 0;
    if (hub >= 0)
        ::close(hub);
    if (!joined) {
        error_ = QStringLiteral("cannot enter the hub namespace: %1").arg(qt_error_string(errno));
        tearDown();
        return false;
    }
    if (!build()) {
        tearDown();
        return false;
    }
    return true;
}

bool NetnsFixture::build() {
    const QString a = names_.at(1), b = names_.at(2);
    const auto L = [](const char* s) { return QString::fromLatin1(s); };
    const QList<QStringList> steps = {
        {L("link"), L("set"), L("lo"), L("up")},
        {L("link"), L("add"), L("vxa"), L("type"), L("veth"), L("peer"), L("name"), L("a0"),
         L("netns"), a},
        {L("link"), L("add"), L("vxb"), L("type"), L("veth"), L("peer"), L("name"), L("b0"),
         L("netns"), b},
        {L("-n"), a, L("link"), L("add"), L("ab"), L("type"), L("veth"), L("peer"), L("name"),
         L("ba"), L("netns"), b},
        {L("addr"), L("add"), L("10.77.1.1/24"), L("dev"), L("vxa")},
        {L("addr"), L("add"), L("10.77.2.1/24"), L("dev"), L("vxb")},
        {L("link"), L("set"), L("vxa"), L("up")},
        {L("link"), L("set"), L("vxb"), L("up")},
        // The hub answers b from the servers' address, as a host with one public
        // address would; otherwise replies to b would come from 10.77.2.1.
        {L("route"), L("replace"), L("10.77.2.0/24"), L("dev"), L("vxb"), L("src"), L("10.77.1.1")},
        {L("-n"), a, L("addr"), L("add"), L("10.77.1.2/24"), L("dev"), L("a0")},
        {L("-n"), a, L("addr"), L("add"), L("10.77.3.1/24"), L("dev"), L("ab")},
        {L("-n"), a, L("link"), L("set"), L("a0"), L("up")},
        {L("-n"), a, L("link"), L("set"), L("ab"), L("up")},
        {L("-n"), b, L("addr"), L("add"), L("10.77.2.2/24"), L("dev"), L("b0")},
        {L("-n"), b, L("addr"), L("add"), L("10.77.3.2/24"), L("dev"), L("ba")},
        {L("-n"), b, L("link"), L("set"), L("b0"), L("up")},
        {L("-n"), b, L("link"), L("set"), L("ba"), L("up")},
        {L("-n"), b, L("route"), L("add"), L("10.77.1.1/32"), L("via"), L("10.77.2.1")},
    };
    // Stops at the first failed step; setUp() then tears down everything.
    for (const QStringList& step : steps) {
        if (!ip(step))
            return false;
    }
    return true;
}

QString NetnsFixture::addIsolated() {
    if (names_.isEmpty())
        return {};
    // chopped(3) strips "hub" from the first name, leaving the base; with base "vxnb123-0-" and
    // three names the new one is "vxnb123-0-x3".
    const QString name = names_.at(0).chopped(3) + QStringLiteral("x%1").arg(names_.size());
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), name}))
        return {};
    names_.append(name);
    // The name is already in names_, so even when this step fails tearDown() deletes the
    // namespace.
    if (!ip({QStringLiteral("-n"), name, QStringLiteral("link"), QStringLiteral("set"),
             QStringLiteral("lo"), QStringLiteral("up")}))
        return {};
    return name;
}

QString NetnsFixture::addTwoAddressHost() {
    // The new namespace has no route to the hub or the peers, only its own veth pair, d0 and d1.
    const QString name = addIsolated();
    if (name.isEmpty())
        return {};
    const auto L = [](const char* s) { return QString::fromLatin1(s); };
    // The second address as a /32 is primary on its own, so the kernel sends
    // from it whatever goes to it, as from an address on a second interface.
    const QList<QStringList> steps = {
        {L("-n"), name, L("link"), L("add"), L("d0"), L("type"), L("veth"), L("peer"), L("name"),
         L("d1")},
        {L("-n"), name, L("addr"), L("add"), L(kTwinFirst) + L("/24"), L("dev"), L("d0")},
        {L("-n"), name, L("addr"), L("add"), L(kTwinSecond) + L("/32"), L("dev"), L("d0")},
        {L("-n"), name, L("link"), L("set"), L("d0"), L("up")},
        {L("-n"), name, L("link"), L("set"), L("d1"), L("up")},
    };
    for (const QStringList& step : steps) {
        if (!ip(step))
            return {};
    }
    return name;
}

bool NetnsFixture::setUdpLoss(const QString& ns, int permille) {
    // "add" of an existing table or chain is no error, so this repeats safely.
    if (!nft(ns, QStringLiteral("add table inet vxloss")) ||
        !nft(ns,
             QStringLiteral("add chain inet vxloss in { type filter hook input priority 0 ; }")) ||
        !nft(ns, QStringLiteral("flush chain inet vxloss in")))
        return false;
    // Zero or less leaves the chain empty, which removes any earlier loss.
    if (permille <= 0)
        return true;
    // nft takes no bound above the modulus: everything is a rule without numgen.
    if (permille >= 1000)
        return nft(ns, QStringLiteral("add rule inet vxloss in meta l4proto udp drop"));
    // Example: 50 permille drops UDP packets whose random number in 0 to 999 is below 50, about 5
    // %.
    return nft(ns, QStringLiteral("add rule inet vxloss in meta l4proto udp numgen random mod 1000 "
                                  "< %1 drop")
                       .arg(permille));
}

// The command is split on spaces, so no argument may contain a space. Failures land in error_
// through ip().
bool NetnsFixture::nft(const QString& ns, const QString& command) {
    return ip(
        QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral("nft")} +
        command.split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

// The output is handed back even on failure, and error_ is set only on failure.
bool NetnsFixture::tc(const QString& ns, const QStringList& args, QString* out) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("tc"), QStringList{QStringLiteral("-n"), ns} + args);
    const bool ok =
        p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    const QString text = QString::fromLocal8Bit(p.readAll());
    if (out)
        *out = text;
    if (!ok)
        error_ = QStringLiteral("tc %1: %2").arg(args.join(QLatin1Char(' ')), text.trimmed());
    return ok;
}

bool NetnsFixture::shapeDirect(int kbitPerSecond, int queueBytes) {
    // Fewer than three names means that setUp() has not succeeded.
    if (names_.size() < 3)
        return false;
    const auto L = [](const char* s) { return QString::fromLatin1(s); };
    // Removed and made again: a changed shaper keeps its counters.
    QString ignored;
    // The delete fails harmlessly when no shaper exists yet, so its result is ignored.
    tc(a(), {L("qdisc"), L("del"), L("dev"), L("ab"), L("root")}, &ignored);
    // A rate of 0 or less just leaves the link unshaped.
    if (kbitPerSecond <= 0)
        return true;
    // A burst of 16 KiB: a few full packets at once, as a modem's line does.
    return tc(a(), {L("qdisc"), L("add"), L("dev"), L("ab"), L("root"), L("tbf"), L("rate"),
                    QStringLiteral("%1kbit").arg(kbitPerSecond), L("burst"), L("16384"), L("limit"),
                    QString::number(queueBytes)});
}

qint64 NetnsFixture::shapedBytesSent() {
    QString out;
    if (names_.size() < 3 ||
        !tc(a(),
            {QStringLiteral("-s"), QStringLiteral("qdisc"), QStringLiteral("show"),
             QStringLiteral("dev"), QStringLiteral("ab")},
            &out))
        return -1;
    // The lazy match with DotMatchesEverything takes the first "Sent" after the tbf line, across
    // line breaks; -1 means that no tbf shaper was found.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("qdisc tbf .*?Sent (\\d+) bytes"),
                           QRegularExpression::DotMatchesEverythingOption)
            .match(out);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

void NetnsFixture::tearDown() {
    // The thread leaves first, so that it is not inside a namespace that is being deleted.
    if (originalNs_ >= 0) {
        ::setns(originalNs_, CLONE_NEWNET);
        ::close(originalNs_);
        originalNs_ = -1;
    }
    // Errors are ignored so that every name gets its delete attempt, isolated namespaces included.
    for (const QString& name : names_)
        ip({QStringLiteral("netns"), QStringLiteral("del"), name});
    names_.clear();
    directBlocked_ = false;
}

// A separate thread enters the namespace, so the caller's namespace never changes and nothing
// needs undoing once the thread ends. join() makes fn finish before runIn() returns, which keeps
// the captures by reference valid.
bool NetnsFixture::runIn(const QString& ns, const std::function<void()>& fn) {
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
    if (!entered)
        error_ = QStringLiteral("cannot enter namespace %1").arg(ns);
    return entered;
}

bool NetnsFixture::blockDirect(bool blocked) {
    // Asking for the current state again is a no-op.
    if (blocked == directBlocked_)
        return true;
    const QString verb = blocked ? QStringLiteral("add") : QStringLiteral("del");
    // A blackhole /32 for the other end's direct address is more specific than the connected /24
    // on ab and ba, so it wins in both directions.
    const bool ok = ip({QStringLiteral("-n"), a(), QStringLiteral("route"), verb,
                        QStringLiteral("blackhole"), QStringLiteral("10.77.3.2/32")}) &&
                    ip({QStringLiteral("-n"), b(), QStringLiteral("route"), verb,
                        QStringLiteral("blackhole"), QStringLiteral("10.77.3.1/32")});
    // The recorded state changes only when both routes were changed.
    if (ok)
        directBlocked_ = blocked;
    return ok;
}

bool NetnsFixture::setAddress(const QString& ns, const QString& device, const QString& cidr) {
    // Flushing first makes the new address the only one on the device.
    return ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("flush"),
               QStringLiteral("dev"), device}) &&
           ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"), cidr,
               QStringLiteral("dev"), device});
}

bool NetnsFixture::moveA(bool moved) {
    return setAddress(a(), QStringLiteral("a0"),
                      moved ? QStringLiteral("10.77.1.12/24") : QStringLiteral("10.77.1.2/24")) &&
           setAddress(a(), QStringLiteral("ab"),
                      moved ? QStringLiteral("10.77.3.11/24") : QStringLiteral("10.77.3.1/24"));
}

bool NetnsFixture::blockTcpPort(const QString& ns, int port, bool blocked) {
    // Unblocking deletes the whole table, which removes both chains and their rules at once.
    if (!blocked)
        return nft(ns, QStringLiteral("delete table inet vxsig"));
    const QString p = QString::number(port);
    // Drops outgoing packets to the port and incoming packets from it, so a connection to that
    // port sees neither direction.
    return nft(ns, QStringLiteral("add table inet vxsig")) &&
           nft(ns, QStringLiteral(
                       "add chain inet vxsig out { type filter hook output priority 0 ; }")) &&
           nft(ns,
               QStringLiteral("add chain inet vxsig in { type filter hook input priority 0 ; }")) &&
           nft(ns, QStringLiteral("add rule inet vxsig out tcp dport %1 drop").arg(p)) &&
           nft(ns, QStringLiteral("add rule inet vxsig in tcp sport %1 drop").arg(p));
}

}  // namespace vexora::test
