// The agent's REST endpoints of TestServer.
#include "tests/server/TestServer.h"

#include <QRandomGenerator>

namespace vexora::testserver {
namespace {

QString randomDigits(int n) {
    QString s;
    for (int i = 0; i < n; ++i)
        s += QChar(u'0' + QRandomGenerator::global()->bounded(10));
    return s;
}

}  // namespace

// Enrolment: "install_token" must be a key of the seed's "install_codes"
// ({"CODE": {"cafe", "fixed_password", "hide_tray", "device_id"}}, all optional).
// The new device joins "devices", so its headers and hello are accepted.
HttpResponse TestServer::registerAgent(const HttpRequest& r) {
    const QString code = r.json.value(QLatin1String("install_token")).toString();
    const QJsonObject codes = state_.value(QStringLiteral("install_codes")).toObject();
    if (code.isEmpty() || !codes.contains(code))
        return HttpResponse::error(400, QStringLiteral("部署码无效或已停用"));
    const QJsonObject entry = codes.value(code).toObject();
    QString id = entry.value(QLatin1String("device_id")).toString();
    if (id.isEmpty()) {
        const int next = state_.value(QStringLiteral("next_device_id")).toInt(100000001);
        state_.merge({{QStringLiteral("next_device_id"), next + 1}});
        id = QString::number(next);
    }
    const QString token = QStringLiteral("dt-") + randomDigits(24);
    QJsonObject devices = state_.value(QStringLiteral("devices")).toObject();
    devices.insert(id, token);
    state_.merge({{QStringLiteral("devices"), devices}});
    const QString password = entry.contains(QLatin1String("fixed_password"))
                                 ? entry.value(QLatin1String("fixed_password")).toString()
                                 : randomDigits(6);
    const QString wsUrl = QStringLiteral("%1://%2:%3/ws")
                              .arg(plainSignalling_ ? QStringLiteral("ws") : QStringLiteral("wss"),
                                   address_.toString())
                              .arg(wsPort_);
    return HttpResponse::json(
        200,
        QJsonObject{
            {QStringLiteral("device_id"), id},
            {QStringLiteral("device_token"), token},
            {QStringLiteral("fixed_password"), password},
            {QStringLiteral("cafe"),
             QJsonObject{{QStringLiteral("name"), entry.value(QLatin1String("cafe")).toString()}}},
            {QStringLiteral("ws_url"), wsUrl},
            {QStringLiteral("hide_tray"), entry.value(QLatin1String("hide_tray")).toBool()}});
}

void TestServer::addAgentRoutes() {
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/agent/register"),
                   RestServer::Auth::None,
                   [this](const HttpRequest& r) { return registerAgent(r); });
}

}  // namespace vexora::testserver
