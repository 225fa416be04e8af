/*
 * Formats a banner duration as zero-padded minutes and seconds.
 */
#include "agent/SessionTime.h"

namespace vexora {

QString sessionTimeText(qint64 seconds) {
    const qint64 s = seconds < 0 ? 0 : seconds;
    // For example, 3725 seconds gives 62 and 5, shown as "62:05".
    return QStringLiteral("%1:%2")
        .arg(s / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace vexora
