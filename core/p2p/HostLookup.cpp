/*
 * Runs one resolve on a detached thread that stores its result under the mutex, where finished and
 * address read it.
 */
#include "core/p2p/HostLookup.h"

#include "core/p2p/HostResolver.h"

#include <thread>

namespace vexora {

std::shared_ptr<const HostLookup> HostLookup::start(const QString& host, std::uint16_t port) {
    std::shared_ptr<HostLookup> lookup(new HostLookup);
    // The lambda's copy of the shared pointer keeps the object alive after the caller drops its
    // own.
    std::thread([lookup, host, port] {
        const auto address = HostResolver::resolve(host, port);
        std::lock_guard<std::mutex> lock(lookup->mutex_);
        lookup->address_ = address;
        lookup->finished_ = true;
    }).detach();
    return lookup;
}

bool HostLookup::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

std::optional<sockaddr_in> HostLookup::address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

}  // namespace vexora
