#include "session/PeerNumber.h"

#include <QVariant>

#include <cmath>

namespace vexora {
namespace {

// The truncation of a finite number within [lo, hi], both exact doubles.
std::optional<double> truncatedIn(const QJsonValue& v, double lo, double hi) {
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d))
        return std::nullopt;
    const double t = std::trunc(d);
    if (t < lo || t > hi)
        return std::nullopt;
    return t;
}

// 2^64 is exact as a double, UINT64_MAX is not: compare with the power.
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

std::optional<std::int32_t> PeerNumber::toInt32(const QJsonValue& v) {
    const auto t = truncatedIn(v, -2147483648.0, 2147483647.0);
    return t ? std::optional<std::int32_t>(static_cast<std::int32_t>(*t)) : std::nullopt;
}

std::optional<std::uint32_t> PeerNumber::toUInt32(const QJsonValue& v) {
    const auto t = truncatedIn(v, 0.0, 4294967295.0);
    return t ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*t)) : std::nullopt;
}

std::optional<std::int64_t> PeerNumber::toInt64(const QJsonValue& v) {
    // A whole number that JSON held exactly keeps its value, also beyond 2^53.
    const QVariant exact = v.toVariant();
    if (exact.typeId() == QMetaType::LongLong)
        return exact.toLongLong();
    // -2^63 and 2^63 are exact doubles; INT64_MAX is not.
    const auto t = truncatedIn(v, -9223372036854775808.0, kTwo63);
    if (!t || *t >= kTwo63)
        return std::nullopt;
    return static_cast<std::int64_t>(*t);
}

std::optional<std::uint64_t> PeerNumber::toUInt64(const QJsonValue& v) {
    const auto t = truncatedIn(v, 0.0, kTwo64);
    if (!t || *t >= kTwo64)
        return std::nullopt;
    return static_cast<std::uint64_t>(*t);
}

std::optional<std::uint64_t> PeerNumber::positiveStamp(const QJsonValue& v) {
    if (!v.isDouble() || !(v.toDouble() > 0.0))
        return std::nullopt;
    return toUInt64(v);
}

}  // namespace vexora
