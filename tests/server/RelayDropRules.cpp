/*
 * Decides which relayed P2P packets a test relay drops, and counts what it saw. set() parses a
 * JSON list of rules and resets every counter. drops() is then called for each packet in arrival
 * order: it decodes the type, id and index from the header, counts repeated copies and
 * byte-identical twins, and tracks keyframes on video packets through noteVideo. It returns true
 * when the packet's id has been doomed by a keyframe rule or when a plain rule matches. stats()
 * reports the rule count, drops, per-type counts and the times of keyframes and keyframe requests.
 */
#include "tests/server/RelayDropRules.h"

#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"

#include <QJsonArray>

#include <cstring>

namespace vexora::testserver {
namespace {

// Reads an optional rule field; an absent one gives -1, which the rules read as "any". A present
// value must be a JSON number from 0 to max, and toInteger(-1) yields -1 for a fraction such as
// 2.5, so that fraction is rejected just like the string "3".
bool field(const QJsonObject& o, const char* key, qint64 max, qint64* out, QString* error) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        *out = -1;
        return true;
    }
    const qint64 n = v.toInteger(-1);
    if (!v.isDouble() || n < 0 || n > max) {
        *error = QStringLiteral("\"%1\" must be a whole number from 0 to %2")
                     .arg(QLatin1String(key))
                     .arg(max);
        return false;
    }
    *out = n;
    return true;
}

QJsonArray msList(const QList<qint64>& times) {
    QJsonArray out;
    for (const qint64 t : times)
        out.append(t);
    return out;
}

}  // namespace

// Every field except "type" is optional, and the first invalid field stops parsing with its own
// message. The limits are: type 0 to 127, id up to 32 bits, and the index and counter fields up to
// 0xFFFF.
bool RelayDropRules::parseRule(const QJsonObject& o, Rule* out, QString* error) {
    qint64 type = -1, id = -1, index = -1, copy = -1, keyframe = -1, after = -1, twin = -1;
    if (!field(o, "type", 127, &type, error) || !field(o, "id", 0xFFFFFFFF, &id, error) ||
        !field(o, "index", 0xFFFF, &index, error) || !field(o, "copy", 0xFFFF, &copy, error) ||
        !field(o, "keyframe", 0xFFFF, &keyframe, error) ||
        !field(o, "after_keyframe", 0xFFFF, &after, error) ||
        !field(o, "twin", 0xFFFF, &twin, error))
        return false;
    if (type < 0) {
        *error = QStringLiteral("a rule needs \"type\"");
        return false;
    }
    *out = Rule{int(type), id, int(index), int(copy), int(keyframe), int(after), int(twin)};
    return true;
}

// Works all or nothing: a bad rule leaves the current rules and counters untouched. On success the
// rules are replaced and all tracking is reset, so keyframe numbering and copy counts start
// afresh. An absent or non-array "rules" value gives an empty list, which clears the rules.
bool RelayDropRules::set(const QJsonObject& o, QString* error) {
    const QJsonArray list = o.value(QLatin1String("rules")).toArray();
    if (list.size() > kMaxRules) {
        *error = QStringLiteral("at most %1 rules").arg(kMaxRules);
        return false;
    }
    QList<Rule> rules;
    for (const QJsonValue& v : list) {
        Rule r;
        if (!v.isObject() || !parseRule(v.toObject(), &r, error)) {
            // A non-object entry never reaches parseRule, so its message is set here.
            if (!v.isObject())
                *error = QStringLiteral("a rule is an object");
            return false;
        }
        rules.append(r);
    }
    rules_ = rules;
    seenByType_.clear();
    copies_.clear();
    twins_.clear();
    keyframeIds_.clear();
    doomedIds_.clear();
    afterKeyframesDue_ = 0;
    keyframeMs_.clear();
    requestMs_.clear();
    dropped_ = 0;
    return true;
}

// A packet that is too short or lacks the magic is let through without being counted. Any other
// packet is counted by type even when there are no rules, so stats still show traffic.
bool RelayDropRules::drops(const QByteArray& d, qint64 nowMs) {
    if (d.size() < kP2PHeaderSize || std::memcmp(d.constData(), kP2PMagic, 4) != 0)
        return false;
    const auto* b = reinterpret_cast<const uchar*>(d.constData());
    const int type = b[kP2PTypeOffset];
    ++seenByType_[type];
    if (rules_.isEmpty())
        return false;
    const quint32 id = (quint32(b[kP2PIdOffset]) << 24) | (quint32(b[kP2PIdOffset + 1]) << 16) |
                       (quint32(b[kP2PIdOffset + 2]) << 8) | quint32(b[kP2PIdOffset + 3]);
    const int index = (b[kP2PIndexOffset] << 8) | b[kP2PIndexOffset + 1];
    // Packs type, index and id into one key, so every resend of the same packet bumps the same
    // counter: the first sighting is copy 0, the second is copy 1.
    const quint64 key = (quint64(type) << 48) | (quint64(index) << 32) | id;
    const int copy = copies_[key]++;
    // Counts byte-identical payloads of this type; the result is -1 when no rule of this type uses
    // "twin".
    const int twin = countTwin(type, d);
    // Only packets of type 2 with index 0 are inspected for keyframes.
    if (type == 2 && index == 0)
        noteVideo(id, b + kP2PHeaderSize, d.size() - kP2PHeaderSize, nowMs);
    // Only the first copy of a keyframe request is timed, so resends do not add entries.
    if (type == int(P2PPacketType::KeyframeRequest) && copy == 0)
        requestMs_.append(nowMs);
    // noteVideo has already run, so the packet that doomed its id is dropped too, along with later
    // type 2 and 6 packets carrying that id.
    if (dropsDoomed(type, id)) {
        ++dropped_;
        return true;
    }
    // A plain rule has neither keyframe field, and each set field must equal the packet's; unset
    // fields (-1) match anything. Keyframe rules never match here and act only through doomed ids.
    for (const Rule& r : rules_) {
        if (r.keyframe < 0 && r.afterKeyframe < 0 && r.type == type && (r.id < 0 || r.id == id) &&
            (r.index < 0 || r.index == index) && (r.copy < 0 || r.copy == copy) &&
            (r.twin < 0 || r.twin == twin)) {
            ++dropped_;
            return true;
        }
    }
    return false;
}

int RelayDropRules::countTwin(int type, const QByteArray& d) {
    bool wanted = false;
    for (const Rule& r : rules_)
        wanted = wanted || (r.twin >= 0 && r.type == type);
    if (!wanted)
        return -1;
    // The key is the type byte followed by the payload, so equal payloads of different types are
    // kept apart.
    return twins_[char(type) + d.mid(kP2PHeaderSize)]++;
}

void RelayDropRules::noteVideo(quint32 id, const uchar* payload, int length, qint64 nowMs) {
    // A media frame of kind 2 whose access unit holds an IDR slice or a sequence
    // parameter set (the encoder puts it before every IDR).
    constexpr int kAccessUnitOffset = 9;
    // Ids already recorded as keyframes or doomed are skipped, so later packets with the same id
    // are not counted twice.
    if (length <= kAccessUnitOffset || payload[0] != 0x02 || keyframeIds_.contains(id) ||
        doomedIds_.contains(id))
        return;
    bool key = false;
    // Looks for a 00 00 01 start code from offset 9; the NAL type is in the low five bits, where 5
    // means IDR and 7 means SPS.
    for (int i = kAccessUnitOffset; i + 3 < length && !key; ++i) {
        if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1) {
            const int nalType = payload[i + 3] & 0x1F;
            key = nalType == 5 || nalType == 7;
        }
    }
    // A non-key frame is doomed only while after_keyframe drops are pending, and each pending drop
    // consumes the next distinct non-key frame id.
    if (!key) {
        if (afterKeyframesDue_ > 0) {
            --afterKeyframesDue_;
            doomedIds_.append(id);
        }
        return;
    }
    keyframeIds_.append(id);
    keyframeMs_.append(nowMs);
    // Keyframes are numbered from 1 in arrival order. For example, "keyframe":2 dooms the second
    // keyframe's id, and "after_keyframe":2 dooms the first non-key frame that follows it.
    for (const Rule& r : rules_) {
        if (r.keyframe == keyframeIds_.size())
            doomedIds_.append(id);
        if (r.afterKeyframe == keyframeIds_.size())
            ++afterKeyframesDue_;
    }
}

// Types 2 and 6 share ids, so a doomed id drops both.
bool RelayDropRules::dropsDoomed(int type, quint32 id) const {
    return (type == 2 || type == 6) && doomedIds_.contains(id);
}

// The per-type counts are keyed by the decimal type number, for example "2".
QJsonObject RelayDropRules::stats() const {
    QJsonObject types;
    for (auto it = seenByType_.begin(); it != seenByType_.end(); ++it)
        types.insert(QString::number(it.key()), it.value());
    return QJsonObject{{QStringLiteral("rules"), int(rules_.size())},
                       {QStringLiteral("dropped"), dropped_},
                       {QStringLiteral("keyframes"), int(keyframeIds_.size())},
                       {QStringLiteral("keyframe_ms"), msList(keyframeMs_)},
                       {QStringLiteral("request_ms"), msList(requestMs_)},
                       {QStringLiteral("types"), types}};
}

}  // namespace vexora::testserver
