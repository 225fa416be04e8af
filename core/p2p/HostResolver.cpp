/*
 * Resolves IPv4 datagram addresses with getaddrinfo. resolve blocks for one name. resolveAll runs
 * resolve for each endpoint on a detached worker that appends to a shared Job and signals done,
 * while the caller waits in pollMs slices so that it can leave on stop or at the deadline.
 */
#include "core/p2p/HostResolver.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

namespace vexora {
namespace {

// Shared between the waiting caller and the detached worker; whichever lets go
// last frees it.
struct Job {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<sockaddr_in> result;
};

}  // namespace

std::optional<sockaddr_in> HostResolver::resolve(const QString& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int failed = getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &list);
    if (failed != 0 || !list)
        return std::nullopt;
    std::optional<sockaddr_in> out;
    // Stops at the first AF_INET entry whose address fits a sockaddr_in; the list is freed either
    // way before returning.
    for (const addrinfo* i = list; i && !out; i = i->ai_next) {
        if (i->ai_family == AF_INET && i->ai_addrlen >= sizeof(sockaddr_in))
            out = *reinterpret_cast<const sockaddr_in*>(i->ai_addr);
    }
    freeaddrinfo(list);
    return out;
}

std::optional<std::vector<sockaddr_in>> HostResolver::resolveAll(const std::vector<Endpoint>& list,
                                                                 const std::atomic<bool>& stop,
                                                                 int limitMs, int pollMs) {
    auto job = std::make_shared<Job>();
    // The worker takes its own copy of the endpoints and a share of the Job, so the caller may
    // return and drop both.
    std::thread([job, list] {
        for (const Endpoint& e : list) {
            const auto a = resolve(e.first, e.second);
            std::lock_guard<std::mutex> lock(job->mutex);
            if (a)
                job->result.push_back(*a);
        }
        std::lock_guard<std::mutex> lock(job->mutex);
        job->finished = true;
        job->done.notify_all();
    }).detach();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::unique_lock<std::mutex> lock(job->mutex);
    while (!job->finished) {
        if (stop.load())
            return std::nullopt;
        if (limitMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return job->result;  // a copy: the worker may still add to it
        // wait_for releases the mutex while it waits, which lets the worker append. With pollMs 20
        // and limitMs 500, stop is seen within about 20 ms, and partial results come back after
        // about 500 ms.
        job->done.wait_for(lock, std::chrono::milliseconds(pollMs));
    }
    // Once finished is set the worker writes no more, so the result can be moved out instead of
    // copied.
    return std::move(job->result);
}

}  // namespace vexora
