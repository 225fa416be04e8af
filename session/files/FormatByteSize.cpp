/*
 * Turns a byte count into text in the largest binary unit it reaches.
 */
#include "session/files/FormatByteSize.h"

namespace vexora {

QString formatByteSize(quint64 bytes) {
    constexpr quint64 kKiB = 1024;
    constexpr quint64 kMiB = kKiB * 1024;
    constexpr quint64 kGiB = kMiB * 1024;
    if (bytes < kKiB)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < kMiB)
        return QString::number(double(bytes) / double(kKiB), 'f', 1) + QStringLiteral(" KiB");
    if (bytes >= kGiB)
        return QString::number(double(bytes) / double(kGiB), 'f', 2) + QStringLiteral(" GiB");
    return QString::number(double(bytes) / double(kMiB), 'f', 2) + QStringLiteral(" MiB");
}

}  // namespace vexora
