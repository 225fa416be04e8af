#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace vexora {

// When each controller of a hosted session was last heard from: the primary
// and the extra controllers of the window, the controller of a file-only
// session and those of extra file channels. Nothing in the protocol says that
// a controller has gone when it dies without a bye; while it lives it answers
// the host's "lat_ping" through the server (or the primary's direct link stays
// up). A controller silent for kSilenceMs has gone; one silent for kLivelyMs
// may still be there but does not take the primary's place.
//
// Threads: GUI thread only.
class ControllerWatch {
public:
    static constexpr std::int64_t kSilenceMs = 40000;
    static constexpr std::int64_t kLivelyMs = 15000;
    static constexpr std::int64_t kProbeMs = 3000;

    struct Lost {
        QString peer;
        std::int64_t silentMs = 0;
    };

    // The controllers now in the session: newcomers count as heard at `nowMs`,
    // those no longer in it are forgotten.
    void follow(const QStringList& peers, std::int64_t nowMs);
    // Any message of `peer`; nothing when it is not watched.
    void heard(const QString& peer, std::int64_t nowMs);
    // Heard within kLivelyMs, or not watched yet (it has only just joined).
    bool lively(const QString& peer, std::int64_t nowMs) const;
    // The controllers silent for kSilenceMs or more, forgotten from now on.
    QList<Lost> takeLost(std::int64_t nowMs);
    // True at most once every kProbeMs.
    bool probeDue(std::int64_t nowMs);
    void clear();

private:
    QHash<QString, std::int64_t> heardMs_;
    std::optional<std::int64_t> probedMs_;
};

}  // namespace vexora
