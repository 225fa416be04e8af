#include "controller/JsonNumber.h"

#include <cmath>

namespace vexora {

qint64 jsonInt64(const QJsonValue& v) {
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // 2^63 is exact as a double; every double below it in magnitude fits.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit)
        return 0;
    return qint64(d);
}

}  // namespace vexora
