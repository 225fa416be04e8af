// The operator's café list in the test server: GET /api/v1/ctrl/cafes answers
// the cafés that the seed gives the account behind the bearer token. A device
// without an "online" key of its own is online while its id is registered on
// signalling, so agents joining and leaving show at the next refresh.
#include "tests/server/TestServer.h"

#include <QJsonArray>

namespace vexora::testserver {

void TestServer::addCafeRoutes() {
    rest_.addRoute(
        QStringLiteral("GET"), QStringLiteral("/api/v1/ctrl/cafes"), RestServer::Auth::Bearer,
        [this](const HttpRequest& r) {
            const QString token = QString::fromUtf8(r.headers.value("authorization").mid(7));
            const QString user =
                state_.value(QStringLiteral("bearer_accounts")).toObject().value(token).toString();
            QJsonArray cafes =
                state_.value(QStringLiteral("cafes")).toObject().value(user).toArray();
            for (qsizetype i = 0; i < cafes.size(); ++i) {
                QJsonObject cafe = cafes.at(i).toObject();
                QJsonArray devices = cafe.value(QLatin1String("devices")).toArray();
                for (qsizetype j = 0; j < devices.size(); ++j) {
                    QJsonObject d = devices.at(j).toObject();
                    if (!devices.at(j).isObject() || d.contains(QLatin1String("online")))
                        continue;
                    const QString id = d.value(QLatin1String("device_id")).toString();
                    d.insert(QStringLiteral("online"), signal_.isRegistered(id));
                    devices.replace(j, d);
                }
                if (cafes.at(i).isObject() && cafe.contains(QLatin1String("devices"))) {
                    cafe.insert(QStringLiteral("devices"), devices);
                    cafes.replace(i, cafe);
                }
            }
            return HttpResponse::json(200, cafes);
        });
}

}  // namespace vexora::testserver
