// The agent's REST endpoints of TestServer.
#include "tests/server/TestServer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRandomGenerator>

namespace vexora::testserver {
namespace {

// Builds n decimal digits from the shared generator, keeping leading zeros so the result has
// exactly n characters; n of zero or less gives an empty string.
QString randomDigits(int n) {
    QString s;
    for (int i = 0; i < n; ++i)
        s += QChar(u'0' + QRandomGenerator::global()->bounded(10));
    return s;
}

// The caller's device id as sent in the x-device-id header, or empty when the header is absent.
QString deviceOf(const HttpRequest& r) {
    return QString::fromUtf8(r.headers.value("x-device-id"));
}

// Waiting and handling are the statuses a device can still have as current; any other status is
// treated as finished.
bool openStatus(const QString& status) {
    return status == QLatin1String("waiting") || status == QLatin1String("handling");
}

}  // namespace

// Enrolment: "install_token" must be a key of the seed's "install_codes"
// ({"CODE": {"cafe", "fixed_password", "hide_tray", "device_id"}}, all optional).
// The new device joins "devices", so its headers and hello are accepted.
HttpResponse TestServer::registerAgent(const HttpRequest& r) {
    const QString code = r.json.value(QLatin1String("install_token")).toString();
    const QJsonObject codes = state_.value(QStringLiteral("install_codes")).toObject();
    // An empty or unknown code is refused with 400 before anything in the state changes.
    if (code.isEmpty() || !codes.contains(code))
        return HttpResponse::error(400, QStringLiteral("部署码无效或已停用"));
    const QJsonObject entry = codes.value(code).toObject();
    // A code with a fixed device_id reuses that id, so registering again with the same code issues
    // a new token for the same id.
    QString id = entry.value(QLatin1String("device_id")).toString();
    if (id.isEmpty()) {
        // Otherwise ids come from next_device_id, which starts at 100000001 when unset and is
        // advanced here so the next registration gets the following number.
        const int next = state_.value(QStringLiteral("next_device_id")).toInt(100000001);
        state_.merge({{QStringLiteral("next_device_id"), next + 1}});
        id = QString::number(next);
    }
    const QString token = QStringLiteral("dt-") + randomDigits(24);
    QJsonObject devices = state_.value(QStringLiteral("devices")).toObject();
    // insert replaces any token already stored under this id.
    devices.insert(id, token);
    state_.merge({{QStringLiteral("devices"), devices}});
    // A fixed_password that is present is returned as stored; without one, each registration gets
    // six random digits.
    const QString password = entry.contains(QLatin1String("fixed_password"))
                                 ? entry.value(QLatin1String("fixed_password")).toString()
                                 : randomDigits(6);
    // Builds the signalling URL from address_ and wsPort_, using ws when plainSignalling_ is set
    // and wss otherwise.
    const QString wsUrl = QStringLiteral("%1://%2:%3/ws")
                              .arg(plainSignalling_ ? QStringLiteral("ws") : QStringLiteral("wss"),
                                   address_.toString())
                              .arg(wsPort_);
    // Missing cafe and hide_tray entries come back as an empty name and false.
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

// A new help ticket of the calling device, "waiting", numbered from
// "next_ticket_id". It names the device both ways and carries the names that
// "device_info" has for it, as the operators' lists read them, and the
// operators are told of it by "help_notify" as of every ticket change.
HttpResponse TestServer::createHelpTicket(const HttpRequest& r) {
    // Ticket ids start at 1 when the counter is unset, and the advanced counter is written back in
    // the same merge as the ticket list.
    const qint64 id = state_.value(QStringLiteral("next_ticket_id")).toInteger(1);
    // Names missing from the device's info come through as empty strings.
    const QJsonObject info = deviceInfo(deviceOf(r));
    const QJsonObject ticket{
        {QStringLiteral("id"), id},
        {QStringLiteral("device_id"), deviceOf(r)},
        {QStringLiteral("device_sig_id"), deviceOf(r)},
        {QStringLiteral("cafe_name"), info.value(QLatin1String("cafe_name")).toString()},
        {QStringLiteral("device_name"), info.value(QLatin1String("device_name")).toString()},
        {QStringLiteral("fault_type"), r.json.value(QLatin1String("fault_type")).toString()},
        {QStringLiteral("description"), r.json.value(QLatin1String("description")).toString()},
        {QStringLiteral("created_at"), double(QDateTime::currentSecsSinceEpoch())},
        {QStringLiteral("status"), QStringLiteral("waiting")}};
    QJsonArray tickets = state_.value(QStringLiteral("help_tickets")).toArray();
    tickets.append(ticket);
    state_.merge(
        {{QStringLiteral("help_tickets"), tickets}, {QStringLiteral("next_ticket_id"), id + 1}});
    // The notice is a copy with "type" added, so the stored ticket never carries that field.
    QJsonObject notice = ticket;
    notice.insert(QStringLiteral("type"), QStringLiteral("help_notify"));
    notifyOperators(notice);
    return HttpResponse::json(
        200, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("status"), "waiting"}});
}

// The device's latest ticket that is still "waiting" or "handling", else null.
HttpResponse TestServer::currentHelpTicket(const HttpRequest& r) {
    QJsonValue current = QJsonValue::Null;
    // Every ticket is scanned and later matches overwrite earlier ones, so the last open ticket in
    // list order wins, which is the most recently appended.
    for (const QJsonValue& v : state_.value(QStringLiteral("help_tickets")).toArray()) {
        const QJsonObject t = v.toObject();
        if (ticketDevice(t) == deviceOf(r) &&
            openStatus(t.value(QLatin1String("status")).toString()))
            current = t;
    }
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("ticket"), current}});
}

// Only the device's own ticket, and only while nobody has taken it.
HttpResponse TestServer::cancelHelpTicket(const HttpRequest& r) {
    // The id comes from the route's digit capture, and a value that does not parse becomes 0.
    const qint64 id = r.captures.value(0).toLongLong();
    QJsonArray tickets = state_.value(QStringLiteral("help_tickets")).toArray();
    for (qsizetype i = 0; i < tickets.size(); ++i) {
        QJsonObject t = tickets.at(i).toObject();
        // A ticket belonging to another device is skipped like a wrong id, so the caller gets 404
        // rather than 409.
        if (t.value(QLatin1String("id")).toInteger() != id || ticketDevice(t) != deviceOf(r))
            continue;
        // Only a waiting ticket can be cancelled; handling, closed or already cancelled tickets
        // give 409.
        if (t.value(QLatin1String("status")).toString() != QLatin1String("waiting"))
            return HttpResponse::error(409, QStringLiteral("求助已被接入,无法取消"));
        t.insert(QStringLiteral("status"), QStringLiteral("cancelled"));
        tickets.replace(i, t);
        // The state is saved before "type" is added, so the stored ticket stays without it while
        // the notice carries it.
        state_.merge({{QStringLiteral("help_tickets"), tickets}});
        t.insert(QStringLiteral("type"), QStringLiteral("help_notify"));
        notifyOperators(t);
        return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}});
    }
    return HttpResponse::error(404, QStringLiteral("求助不存在"));
}

// Test control: {"status": s} for ticket <id>, e.g. "handling" or "closed".
bool TestServer::setHelpTicketStatus(qint64 id, const QString& status) {
    // Unlike cancel, this sets any status on any device's ticket and sends no notice to operators.
    QJsonArray tickets = state_.value(QStringLiteral("help_tickets")).toArray();
    for (qsizetype i = 0; i < tickets.size(); ++i) {
        QJsonObject t = tickets.at(i).toObject();
        if (t.value(QLatin1String("id")).toInteger() != id)
            continue;
        t.insert(QStringLiteral("status"), status);
        tickets.replace(i, t);
        state_.merge({{QStringLiteral("help_tickets"), tickets}});
        return true;
    }
    return false;
}

void TestServer::addAgentRoutes() {
    const QString get = QStringLiteral("GET");
    const QString post = QStringLiteral("POST");
    constexpr auto kDevice = RestServer::Auth::Device;
    // Registration is the one agent route without device auth, since a device has no token until
    // this call answers.
    rest_.addRoute(post, QStringLiteral("/api/v1/agent/register"), RestServer::Auth::None,
                   [this](const HttpRequest& r) { return registerAgent(r); });
    // What the server knows of the device: "agent_self" {"<device id>": {...}} as set.
    rest_.addRoute(get, QStringLiteral("/api/v1/agent/self"), kDevice,
                   [this](const HttpRequest& r) {
                       // An unknown device gets an empty object, not an error.
                       return HttpResponse::json(200, state_.value(QStringLiteral("agent_self"))
                                                          .toObject()
                                                          .value(deviceOf(r))
                                                          .toObject());
                   });
    rest_.addRoute(post, QStringLiteral("/api/v1/agent/help-tickets"), kDevice,
                   [this](const HttpRequest& r) { return createHelpTicket(r); });
    rest_.addRoute(get, QStringLiteral("/api/v1/agent/help-tickets/current"), kDevice,
                   [this](const HttpRequest& r) { return currentHelpTicket(r); });
    rest_.addRoute(post, QStringLiteral("/api/v1/agent/help-tickets/(\\d+)/cancel"), kDevice,
                   [this](const HttpRequest& r) { return cancelHelpTicket(r); });
    // Each upload is kept whole, bytes and content type, for GET /test/agent/logs.
    rest_.addRoute(
        post, QStringLiteral("/api/v1/agent/log"), kDevice, [this](const HttpRequest& r) {
            // Logs accumulate in memory for the server's lifetime, and size is the body's byte
            // count before base64 encoding.
            agentLogs_.append(QJsonObject{
                {QStringLiteral("device_id"), deviceOf(r)},
                {QStringLiteral("content_type"),
                 QString::fromUtf8(r.headers.value("content-type"))},
                {QStringLiteral("size"), r.body.size()},
                {QStringLiteral("body_base64"), QString::fromLatin1(r.body.toBase64())}});
            return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}});
        });
    rest_.addRoute(
        get, QStringLiteral("/test/agent/logs"), RestServer::Auth::None,
        [this](const HttpRequest&) {
            return HttpResponse::json(200, QJsonObject{{QStringLiteral("logs"), agentLogs_}});
        });
    rest_.addRoute(post, QStringLiteral("/test/help-tickets/(\\d+)"), RestServer::Auth::None,
                   [this](const HttpRequest& r) {
                       const bool found =
                           setHelpTicketStatus(r.captures.value(0).toLongLong(),
                                               r.json.value(QLatin1String("status")).toString());
                       // A missing status field stores an empty string; only an unknown id gives
                       // 404.
                       return found ? HttpResponse::json(200, QJsonObject{{"ok", true}})
                                    : HttpResponse::error(404, QStringLiteral("no such ticket"));
                   });
}

}  // namespace vexora::testserver
