#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <netinet/in.h>

namespace vexora {

// One name look-up that runs on a detached worker of its own, so that the
// thread that asks never waits for a name server: a server that drops queries
// holds a look-up for the resolver's own time-outs (tens of seconds), and a
// look-up cannot be interrupted. The worker shares this object with whoever
// holds it; whichever lets go last frees it, so the asker may drop it at any
// time. Any thread may read it.
class HostLookup {
public:
    // Starts looking up the first IPv4 datagram address of `host` with `port`.
    static std::shared_ptr<const HostLookup> start(const QString& host, std::uint16_t port);

    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    bool finished() const;
    // The address once finished; nullopt while running or when the name did not resolve.
    std::optional<sockaddr_in> address() const;

private:
    HostLookup() = default;

    mutable std::mutex mutex_;
    bool finished_ = false;
    std::optional<sockaddr_in> address_;
};

}  // namespace vexora
