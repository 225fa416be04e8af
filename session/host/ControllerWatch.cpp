/*
 * Keeps a last-heard time for each watched controller, in the caller's milliseconds. follow sets
 * who is watched, heard refreshes only peers already watched, takeLost reports and forgets the
 * silent ones, and probeDue rations probes.
 */
#include "session/host/ControllerWatch.h"

#include <QSet>

namespace vexora {

void ControllerWatch::follow(const QStringList& peers, std::int64_t nowMs) {
    const QSet<QString> now(peers.cbegin(), peers.cend());
    // Peers still listed keep their old time, so calling follow again does not refresh anyone.
    for (auto it = heardMs_.begin(); it != heardMs_.end();) {
        if (now.contains(it.key()))
            ++it;
        else
            it = heardMs_.erase(it);
    }
    for (const QString& peer : now) {
        if (!peer.isEmpty() && !heardMs_.contains(peer))
            heardMs_.insert(peer, nowMs);
    }
}

void ControllerWatch::heard(const QString& peer, std::int64_t nowMs) {
    const auto it = heardMs_.find(peer);
    if (it != heardMs_.end())
        *it = nowMs;
}

bool ControllerWatch::lively(const QString& peer, std::int64_t nowMs) const {
    const auto it = heardMs_.constFind(peer);
    return it == heardMs_.cend() || nowMs - *it < kLivelyMs;
}

QList<ControllerWatch::Lost> ControllerWatch::takeLost(std::int64_t nowMs) {
    QList<Lost> lost;
    for (auto it = heardMs_.begin(); it != heardMs_.end();) {
        // Example: a peer heard at 1000 is lost at takeLost(41000) with silentMs 40000, and is
        // erased so it is reported once.
        if (nowMs - *it >= kSilenceMs) {
            lost.append(Lost{it.key(), nowMs - *it});
            it = heardMs_.erase(it);
        } else {
            ++it;
        }
    }
    return lost;
}

bool ControllerWatch::probeDue(std::int64_t nowMs) {
    // The first call passes because nothing has been probed yet.
    if (probedMs_ && nowMs - *probedMs_ < kProbeMs)
        return false;
    probedMs_ = nowMs;
    return true;
}

void ControllerWatch::clear() {
    heardMs_.clear();
    probedMs_.reset();
}

}  // namespace vexora
