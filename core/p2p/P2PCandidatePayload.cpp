/*
 * Converts candidate lists to and from the JSON payload two transports exchange, and holds the
 * process-wide feature string behind a mutex. build lists host entries, then the reflexive one,
 * each tagged with its type, and adds the current features plus an optional resend flag. parse
 * reads back feat and resend, then keeps only the candidates that fromDotted accepts from the
 * first kMaxEntries entries.
 */
#include "core/p2p/P2PCandidatePayload.h"

#include <QJsonArray>
#include <QMutex>

#include <algorithm>
#include <cmath>

namespace vexora {
namespace {

QJsonObject entry(const P2PCandidate& c, const char* type) {
    return QJsonObject{{QStringLiteral("ip"), c.ip},
                       {QStringLiteral("port"), int(c.port)},
                       {QStringLiteral("type"), QLatin1String(type)}};
}

std::uint16_t portOf(const QJsonValue& v) {
    // Infinity and NaN count as 0 as well, since casting them to an integer would be undefined.
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        return 0;
    // fmod keeps the sign, so a negative port wraps upward: -1 gives 65535, and 70000.7 truncates
    // to 70000, giving 4464.
    const auto n = static_cast<long long>(std::fmod(std::trunc(v.toDouble()), 65536.0));
    return std::uint16_t((n + 65536) % 65536);
}

QMutex featuresMutex;

// A function-local static, so the default text exists on first use whatever the order of static
// initialisation.
QString& featuresText() {
    static QString text = QStringLiteral("fec1+opus1+key1");
    return text;
}

}  // namespace

QString P2PCandidatePayload::features() {
    QMutexLocker lock(&featuresMutex);
    return featuresText();
}

void P2PCandidatePayload::setFeatures(const QString& features) {
    QMutexLocker lock(&featuresMutex);
    featuresText() = features;
}

QJsonObject P2PCandidatePayload::build(const std::vector<P2PCandidate>& host,
                                       const P2PCandidate& reflexive, bool askResend) {
    QJsonArray list;
    for (const P2PCandidate& c : host)
        list.append(entry(c, "host"));
    if (reflexive.valid)
        list.append(entry(reflexive, "srflx"));
    QJsonObject payload{{QStringLiteral("candidates"), list}, {QStringLiteral("feat"), features()}};
    if (askResend)
        payload.insert(QStringLiteral("resend"), true);
    return payload;
}

P2PCandidatePayload::Parsed P2PCandidatePayload::parse(const QJsonObject& payload) {
    Parsed p;
    p.feat = payload.value(QLatin1String("feat")).toString();
    p.resend = payload.value(QLatin1String("resend")).toBool(false);
    // True whenever the key is present, even when its value is not an array (read as empty) or no
    // entry survives.
    p.hasCandidates = payload.contains(QLatin1String("candidates"));
    const QJsonArray list = payload.value(QLatin1String("candidates")).toArray();
    const qsizetype read = std::min<qsizetype>(list.size(), kMaxEntries);
    for (qsizetype i = 0; i < read; ++i) {
        const QJsonValue v = list.at(i);
        const QJsonObject o = v.toObject();
        if (!v.isObject() || !o.contains(QLatin1String("ip")) || !o.contains(QLatin1String("port")))
            continue;
        const P2PCandidate c = P2PCandidate::fromDotted(o.value(QLatin1String("ip")).toString(),
                                                        portOf(o.value(QLatin1String("port"))));
        if (c.valid)
            p.candidates.push_back(c);
    }
    return p;
}

}  // namespace vexora
