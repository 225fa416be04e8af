/*
 * Keeps the server's data as one JSON object that starts from defaults(), is replaced key by key
 * from a seed file or test control, and answers token, device and grant checks by looking up its
 * keys.
 */
#include "tests/server/ServerState.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace vexora::testserver {

QJsonObject ServerState::defaults() {
    // A seed that names one of these keys replaces its whole value.
    return QJsonObject{
        {QStringLiteral("client_version"),
         QJsonObject{{QStringLiteral("version"), QStringLiteral("1.5.15")}}},
        {QStringLiteral("bearer_tokens"), QJsonArray()},
        {QStringLiteral("devices"), QJsonObject()},
        {QStringLiteral("grants"), QJsonArray()},
    };
}

bool ServerState::load(const QString& path, QString* error) {
    // An empty path keeps the current data and reports success.
    if (path.isEmpty())
        return true;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read seed file %1: %2").arg(path, f.errorString());
        return false;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    if (!doc.isObject()) {
        *error =
            QStringLiteral("seed file %1 is not a JSON object: %2").arg(path, perr.errorString());
        return false;
    }
    // Merging happens only after a successful read and parse, so a failed load leaves the data
    // unchanged.
    merge(doc.object());
    return true;
}

void ServerState::merge(const QJsonObject& values) {
    for (auto it = values.begin(); it != values.end(); ++it)
        data_.insert(it.key(), it.value());
}

bool ServerState::bearerValid(const QString& token) const {
    // An empty token is refused even when "" is listed.
    return !token.isEmpty() &&
           data_.value(QLatin1String("bearer_tokens")).toArray().contains(token);
}

bool ServerState::deviceValid(const QString& deviceId, const QString& deviceToken) const {
    const QJsonValue known = data_.value(QLatin1String("devices")).toObject().value(deviceId);
    // The stored value must be a string equal to the token; an entry that is not a string never
    // matches.
    return !deviceId.isEmpty() && !deviceToken.isEmpty() && known.isString() &&
           known.toString() == deviceToken;
}

bool ServerState::grantValid(const QString& grant) const {
    return !grant.isEmpty() && data_.value(QLatin1String("grants")).toArray().contains(grant);
}

}  // namespace vexora::testserver
