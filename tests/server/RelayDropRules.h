#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace vexora::testserver {

// Deterministic loss for the UDP relay: drops datagrams of the system's format
// by packet type and, optionally, message id, fragment index and copy. The copy
// of a datagram is how often the same (type, id, index) passed the relay before
// it since the rules were set, so "copy 0" is the first copy of every fragment.
// Setting rules is the reset point of every count, including the per-type
// counts of what passed (dropped or not).
class RelayDropRules {
public:
    struct Rule {
        int type = -1;
        qint64 id = -1;  // -1: any
        int index = -1;  // -1: any
        int copy = -1;   // -1: any
        // >= 1: the whole n-th media message that opens with an H.264 keyframe
        // (its fragments and parity), counted from the rules' setting.
        int keyframe = -1;
        // >= 1: the whole first video message after the n-th keyframe message.
        int afterKeyframe = -1;
        // >= 0: the n-th datagram of the type with the same payload bytes, whatever
        // its id (messages sent twice by the sender carry two ids).
        int twin = -1;
    };

    // {"rules": [{"type": 2, "id": 7, "index": 3, "copy": 0}, {"type": 2, "keyframe": 2},
    // {"type": 2, "after_keyframe": 3}, {"type": 3, "twin": 0}, ...]}; {} clears.
    // False with `error` set, changing nothing, on a malformed rule.
    bool set(const QJsonObject& o, QString* error);
    // Counts the datagram, arrived at `nowMs` on the relay's clock, and tells
    // whether a rule drops it.
    bool drops(const QByteArray& datagram, qint64 nowMs);
    // {"rules": n, "dropped": n, "keyframes": n, "types": {"2": n, ...},
    // "keyframe_ms": [...], "request_ms": [...]} since the rules were set: when
    // each keyframe message and each keyframe request (type 11, by id) arrived.
    QJsonObject stats() const;

    static constexpr int kMaxRules = 4096;

private:
    static bool parseRule(const QJsonObject& o, Rule* out, QString* error);
    // Type 2, fragment 0: counts a new keyframe message and dooms it, or the
    // video message after it, when a rule asks.
    void noteVideo(quint32 id, const uchar* payload, int length, qint64 nowMs);
    bool dropsDoomed(int type, quint32 id) const;
    // How often a datagram of this type with this payload passed before; -1 when
    // no twin rule names the type.
    int countTwin(int type, const QByteArray& datagram);

    QList<Rule> rules_;
    QHash<int, qint64> seenByType_;
    QHash<quint64, int> copies_;    // type, index and id -> copies seen
    QHash<QByteArray, int> twins_;  // type and payload -> datagrams seen, only for twin rules
    QList<quint32> keyframeIds_;    // keyframe messages seen, in order
    QList<quint32> doomedIds_;      // video messages to drop whole
    int afterKeyframesDue_ = 0;     // video messages still to doom after a keyframe
    QList<qint64> keyframeMs_;
    QList<qint64> requestMs_;
    qint64 dropped_ = 0;
};

}  // namespace vexora::testserver
