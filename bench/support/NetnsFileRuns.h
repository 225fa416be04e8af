#pragma once

// One file between two namespaces (of a NetnsFixture or another link), over
// the direct path of two transports or over TCP, for the benchmarks that
// compare them on the same link in the same run. Needs root for the namespaces.
#include "core/p2p/P2PTransport.h"
#include "tests/support/NetnsFixture.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora::bench {

using vexora::P2PTransport;
using vexora::test::NetnsFixture;

// Candidate payloads carried from one transport to the other by this thread.
struct Mailbox {
    std::mutex mutex;
    QList<QJsonObject> toA, toB;
};

// Two namespaces joined by a link: runs a function on a thread inside either,
// and the address at which b is reached from a.
struct TwoSides {
    std::function<bool(const std::function<void()>&)> inA;
    std::function<bool(const std::function<void()>&)> inB;
    const char* addressOfB;
};

inline TwoSides sidesOf(NetnsFixture& net) {
    return {[&net](const std::function<void()>& fn) { return net.runIn(net.a(), fn); },
            [&net](const std::function<void()>& fn) { return net.runIn(net.b(), fn); },
            NetnsFixture::kDirectB};
}

// Seconds for `file` over two transports started in namespaces a and b, from
// sendFile to the sender's done once they are connected; 0 when it failed or
// what arrived differs.
inline double channelSeconds(const TwoSides& net, const std::vector<std::uint8_t>& file) {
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
    if (!net.inA([&] { started = a.start(false); }) || !started ||
        !net.inB([&] { started = b.start(false); }) || !started)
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
    return seconds;
}

inline double channelSeconds(NetnsFixture& net, const std::vector<std::uint8_t>& file) {
    return channelSeconds(sidesOf(net), file);
}

// Seconds for `size` bytes over one TCP connection from a to b, from accept to
// the last byte read; 0 when they did not all arrive.
inline double tcpSeconds(const TwoSides& net, std::size_t size) {
    int listener = -1, client = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, net.addressOfB, &addr.sin_addr);
    socklen_t len = sizeof addr;
    net.inB([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener >= 0 &&
            (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
             ::listen(listener, 1) != 0 ||
             ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)) {
            ::close(listener);
            listener = -1;
        }
    });
    net.inA([&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    double seconds = 0;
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
            if (got == size)
                seconds = double(t.nsecsElapsed()) / 1e9;
            if (c >= 0)
                ::close(c);
        });
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::vector<char> buf(1 << 20, 'T');
            for (std::size_t left = size; left > 0;) {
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
    return seconds;
}

inline double tcpSeconds(NetnsFixture& net, std::size_t size) {
    return tcpSeconds(sidesOf(net), size);
}

}  // namespace vexora::bench
