#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <netinet/in.h>

namespace vexora {

// IPv4 name resolution for the transport. Name look-ups cannot be interrupted,
// so the abandonable form runs them on a detached worker that owns its own
// state: the caller may stop waiting at any time and the worker finishes alone.
class HostResolver {
public:
    using Endpoint = std::pair<QString, std::uint16_t>;

    // The first IPv4 datagram address of `host` with `port` as service; blocks.
    static std::optional<sockaddr_in> resolve(const QString& host, std::uint16_t port);

    // Resolves every endpoint in turn and returns the addresses of those that
    // resolved, in order; nullopt as soon as `stop` is raised (checked every
    // `pollMs`) while look-ups are still running. With `limitMs` >= 0, waits no
    // longer than that and returns what resolved by then: a name server that
    // drops queries holds each look-up for the resolver's own time-outs.
    static std::optional<std::vector<sockaddr_in>> resolveAll(const std::vector<Endpoint>& list,
                                                              const std::atomic<bool>& stop,
                                                              int limitMs = -1, int pollMs = 20);
};

}  // namespace vexora
