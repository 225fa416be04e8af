/*
 * Turns an HTTP Date header into epoch seconds and keeps one sample pairing that server time with
 * the steady clock; nowMs adds the steady time elapsed since the sample, so later changes to the
 * local date leave it unaffected.
 */
#include "core/ServerClock.h"

#include "core/SteadyClock.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

namespace vexora {

qint64 ServerClock::parseHttpDate(const QByteArray& httpDate) {
    const QString text = QString::fromLatin1(httpDate).trimmed();
    if (!text.endsWith(QLatin1String(" GMT")))
        return -1;
    QDateTime t =
        QLocale::c().toDateTime(text.chopped(4), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!t.isValid())
        return -1;
    t.setTimeZone(QTimeZone::utc());
    return t.toSecsSinceEpoch();
}

void ServerClock::noteDate(const QByteArray& httpDate) {
    const qint64 secs = parseHttpDate(httpDate);
    // A header that fails to parse yields -1 and is ignored, keeping the previous sample.
    if (secs > 0)
        noteServerSecs(secs);
}

void ServerClock::noteServerSecs(qint64 secs) {
    // The header counts whole seconds: the middle of that second is the best guess.
    sampleServerMs_ = secs * 1000 + 500;
    sampleSteadyMs_ = steadyMs();
}

qint64 ServerClock::nowMs() const {
    if (!known())
        return QDateTime::currentMSecsSinceEpoch();
    return sampleServerMs_ + (steadyMs() - sampleSteadyMs_);
}

}  // namespace vexora
