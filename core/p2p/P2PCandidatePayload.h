#pragma once

#include "core/p2p/P2PCandidate.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace vexora {

// The candidate payload that two transports exchange through their owners:
// {"candidates": [{"ip", "port", "type"}...], "feat", "resend"}.
class P2PCandidatePayload {
public:
    // A peer gathers a handful of candidates; a list longer than this is a
    // flood, and only its first entries are read.
    static constexpr int kMaxEntries = 64;

    struct Parsed {
        QString feat;  // empty when absent
        bool resend = false;
        bool hasCandidates = false;
        std::vector<P2PCandidate> candidates;  // only usable entries, in order
    };

    // The features every transport of this process announces: "fec1+opus1+key1"
    // unless set otherwise.
    static QString features();
    // For a process that cannot take all of them (e.g. a peer without Opus);
    // called before any transport runs.
    static void setFeatures(const QString& features);

    // Host candidates first (type "host"), then the reflexive one (type
    // "srflx") when valid; "resend": true only when asked.
    static QJsonObject build(const std::vector<P2PCandidate>& host, const P2PCandidate& reflexive,
                             bool askResend);

    // Entries without "ip" or "port", or whose "ip" is not a dotted quad, are
    // skipped; a "port" that is not a number counts as 0, others modulo 65536.
    // Only the first kMaxEntries entries are looked at.
    static Parsed parse(const QJsonObject& payload);
};

}  // namespace vexora
