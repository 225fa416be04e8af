// The authorisation log of the test server: GET /api/v1/auth-logs answers the
// entries of the state key "auth_logs" (newest first, as kept), those of the
// asking operator when "mine" is 1, at most "limit" of them. Tests seed
// entries of any shape through the seed or "/test/state"; recordAuthLog puts
// an entry of the server's own in front, as an approved request, a claimed
// ticket and an accepted invitation do.
#include "tests/server/TestServer.h"

#include <QDateTime>
#include <QJsonArray>

namespace vexora::testserver {
namespace {

constexpr int kDefaultLimit = 100;

}  // namespace

void TestServer::recordAuthLog(const QJsonObject& entry) {
    QJsonObject e = entry;
    if (!e.contains(QLatin1String("ts")))
        e.insert(QStringLiteral("ts"), QDateTime::currentSecsSinceEpoch());
    QJsonArray logs = state_.value(QStringLiteral("auth_logs")).toArray();
    logs.prepend(e);
    state_.merge({{QStringLiteral("auth_logs"), logs}});
}

void TestServer::recordAuthorisation(const QString& operatorName, const QJsonObject& target,
                                     const QString& method, const QString& approverName,
                                     const QString& mode) {
    recordAuthLog({{QStringLiteral("operator"), operatorName},
                   {QStringLiteral("cafe_name"), target.value(QLatin1String("cafe_name"))},
                   {QStringLiteral("device_name"), target.value(QLatin1String("device_name"))},
                   {QStringLiteral("method"), method},
                   {QStringLiteral("approver_name"), approverName},
                   {QStringLiteral("result"), QStringLiteral("approved")},
                   {QStringLiteral("mode"), mode.isEmpty() ? QStringLiteral("control") : mode}});
}

void TestServer::addAuthLogRoutes() {
    rest_.addRoute(
        QStringLiteral("GET"), QStringLiteral("/api/v1/auth-logs"), RestServer::Auth::Bearer,
        [this](const HttpRequest& r) {
            bool numeric = false;
            int limit = r.query.queryItemValue(QStringLiteral("limit")).toInt(&numeric);
            if (!numeric || limit < 0)
                limit = kDefaultLimit;
            const bool mine = r.query.queryItemValue(QStringLiteral("mine")) == QLatin1String("1");
            const QString token = QString::fromUtf8(r.headers.value("authorization").mid(7));
            const QString me =
                state_.value(QStringLiteral("bearer_accounts")).toObject().value(token).toString();
            QJsonArray out;
            for (const QJsonValue& v : state_.value(QStringLiteral("auth_logs")).toArray()) {
                if (out.size() >= limit)
                    break;
                if (mine && v.toObject().value(QLatin1String("operator")).toString() != me)
                    continue;
                out.append(v);
            }
            return HttpResponse::json(200, out);
        });
}

}  // namespace vexora::testserver
