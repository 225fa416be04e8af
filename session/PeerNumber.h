#pragma once

#include <QJsonValue>

#include <cstdint>
#include <optional>

namespace vexora {

// Integers read from numbers that a peer or the server wrote. JSON numbers are
// doubles: converting NaN, an infinity or a value beyond the target type to an
// integer is undefined behaviour, so such values count as absent. Fractions are
// truncated toward zero before the range check.
class PeerNumber {
public:
    static std::optional<std::int32_t> toInt32(const QJsonValue& v);
    static std::optional<std::uint32_t> toUInt32(const QJsonValue& v);
    static std::optional<std::int64_t> toInt64(const QJsonValue& v);
    static std::optional<std::uint64_t> toUInt64(const QJsonValue& v);
    // The truncated value of a number that is finite and greater than 0 and
    // whose truncation fits 64 unsigned bits (a time stamp); absent otherwise.
    static std::optional<std::uint64_t> positiveStamp(const QJsonValue& v);
};

}  // namespace vexora
