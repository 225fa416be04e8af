#include "controller/FormatTime.h"

#include <QDateTime>

namespace vexora {

QString formatTime(qint64 secs) {
    if (secs < 1)
        return QString();
    // Out of QDateTime's range the date is invalid and the text empty.
    return QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("MM-dd HH:mm"));
}

}  // namespace vexora
