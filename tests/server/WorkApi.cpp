// Help tickets, colleagues and invitations in the test server. Tickets live
// in "help_tickets" (an array of ticket records); test control opens one as an
// agent would ("POST /test/tickets") and every change goes to the operators as
// "help_notify". Claiming hands out the device and a grant. Colleagues are the
// other accounts with an "id"; invitations live in "invites" by id, pushed as
// "assist_invite" or reachable by a 6-digit code, answered to the inviter by
// "assist_invite_result".
#include "tests/server/TestServer.h"

#include <QDateTime>
#include <QJsonArray>

namespace vexora::testserver {
namespace {

// An absent or non-string value gives an empty string.
QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

// Works on a copy and overwrites any "type" already in the object.
QJsonObject withType(QJsonObject o, const char* type) {
    o.insert(QStringLiteral("type"), QLatin1String(type));
    return o;
}

}  // namespace

// device_sig_id wins when both are present. An empty device_sig_id falls back to device_id.
QString TestServer::ticketDevice(const QJsonObject& t) {
    const QString sig = str(t, "device_sig_id");
    return sig.isEmpty() ? str(t, "device_id") : sig;
}

// Gives an empty array when the state has no "help_tickets".
QJsonArray TestServer::tickets() const {
    return state_.value(QStringLiteral("help_tickets")).toArray();
}

// The whole array is passed to state_.merge under "help_tickets", so every change rewrites the
// full list.
void TestServer::setTickets(const QJsonArray& t) {
    state_.merge({{QStringLiteral("help_tickets"), t}});
}

HttpResponse TestServer::changeTicket(const QString& id, const QJsonObject& changes) {
    QJsonArray all = tickets();
    for (qsizetype i = 0; i < all.size(); ++i) {
        QJsonObject t = all.at(i).toObject();
        // Ticket ids are compared as integer strings: id 42.0 becomes "42", and a ticket without
        // an id compares as "0". Only the first ticket that matches is changed.
        if (QString::number(qint64(t.value(QLatin1String("id")).toDouble())) != id)
            continue;
        // A shallow overwrite: each key in changes replaces the ticket's field, and every other
        // field stays.
        for (auto it = changes.begin(); it != changes.end(); ++it)
            t.insert(it.key(), it.value());
        all.replace(i, t);
        setTickets(all);
        // The operators receive the whole updated ticket, not just the changes.
        notifyOperators(withType(t, "help_notify"));
        return HttpResponse::json(200, t);
    }
    return HttpResponse::error(404, QStringLiteral("工单不存在"));
}

HttpResponse TestServer::claimTicket(const HttpRequest& r) {
    // The first capture of the route pattern, the digits of the ticket id.
    const QString id = r.captures.value(0);
    for (const QJsonValue& v : tickets()) {
        const QJsonObject t = v.toObject();
        if (QString::number(qint64(t.value(QLatin1String("id")).toDouble())) != id)
            continue;
        // Only a "waiting" ticket can be claimed; any other status, including "handling" and
        // "closed", gets 409.
        if (str(t, "status") != QLatin1String("waiting"))
            return HttpResponse::error(409, QStringLiteral("工单已被他人接单"));
        const QString sig = ticketDevice(t);
        // changeTicket reads the tickets afresh and notifies the operators. The handler name is
        // empty when the bearer token matches no account.
        changeTicket(id, {{QStringLiteral("status"), QStringLiteral("handling")},
                          {QStringLiteral("handler_name"), str(accountOf(r), "name")}});
        // The claimer gets the device id, a one-time "ticket" grant and the device password taken
        // from deviceInfo.
        return HttpResponse::json(
            200, QJsonObject{
                     {QStringLiteral("device_sig_id"), sig},
                     {QStringLiteral("grant"), mintGrant(QStringLiteral("ticket"))},
                     {QStringLiteral("device_password"), str(deviceInfo(sig), "device_password")}});
    }
    return HttpResponse::error(404, QStringLiteral("工单不存在"));
}

void TestServer::addTicketRoutes() {
    constexpr auto kBearer = RestServer::Auth::Bearer;
    rest_.addRoute(QStringLiteral("GET"), QStringLiteral("/api/v1/ctrl/help-tickets"), kBearer,
                   [this](const HttpRequest& r) {
                       // A missing status query gives an empty string, which matches only tickets
                       // with no status or an empty one.
                       const QString status = r.query.queryItemValue(QStringLiteral("status"));
                       QJsonArray out;
                       for (const QJsonValue& v : tickets()) {
                           if (str(v.toObject(), "status") == status)
                               out.append(v);
                       }
                       return HttpResponse::json(200, out);
                   });
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/help-tickets/(\\d+)/claim"),
                   kBearer, [this](const HttpRequest& r) { return claimTicket(r); });
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/help-tickets/(\\d+)/close"),
                   kBearer, [this](const HttpRequest& r) {
                       // Close has no status check, so a waiting, handled or already closed ticket
                       // is set to "closed" and announced again.
                       return changeTicket(r.captures.value(0),
                                           {{QStringLiteral("status"), QStringLiteral("closed")}});
                   });
}

HttpResponse TestServer::createInvite(const HttpRequest& r) {
    const QJsonObject me = accountOf(r);
    const QString sig = str(r.json, "device_id");
    const QJsonObject info = deviceInfo(sig);
    // Invitations draw from the same counter as tickets and approval requests.
    const qint64 id = nextWorkId();
    QJsonObject invite{{QStringLiteral("invite_id"), double(id)},
                       {QStringLiteral("inviter"), str(me, "username")},
                       {QStringLiteral("inviter_name"), str(me, "name")},
                       {QStringLiteral("mode"), str(r.json, "mode")},
                       {QStringLiteral("cafe_name"), str(info, "cafe_name")},
                       {QStringLiteral("device_name"), str(info, "device_name")},
                       {QStringLiteral("device_sig_id"), sig}};
    const QJsonArray ids = r.json.value(QLatin1String("account_ids")).toArray();
    QJsonObject reply;
    if (ids.isEmpty()) {
        // Only an invitation to nobody in particular gets a code, always six digits. Example: id 3
        // gives 3 * 7919 = 23757, so the code is 123757.
        const QString code = QString::number(100000 + (id * 7919) % 900000);
        invite.insert(QStringLiteral("code"), code);
        reply.insert(QStringLiteral("code"), code);
    } else {
        QJsonArray sent;
        // Goes through every account and invites those listed in account_ids.
        for (const QJsonValue& a : state_.value(QStringLiteral("accounts")).toArray()) {
            const QJsonObject account = a.toObject();
            // QJsonValue comparison is type-sensitive, so an account id 5 is not matched by "5" in
            // account_ids.
            if (!ids.contains(account.value(QLatin1String("id"))))
                continue;
            // online only reports whether the signalling server has a client for ctrl_id. The
            // invitation is pushed either way.
            const bool online = signal_.hasClient(str(account, "ctrl_id"));
            sent.append(QJsonObject{{QStringLiteral("name"), str(account, "name")},
                                    {QStringLiteral("online"), online}});
            notifyAccount(account, withType(invite, "assist_invite"));
        }
        reply.insert(QStringLiteral("sent"), sent);
    }
    // Stored under its id, both for code invitations and for pushed ones. A pushed invitation has
    // no code, so it can be accepted only by invite_id.
    QJsonObject all = state_.value(QStringLiteral("invites")).toObject();
    all.insert(QString::number(id), invite);
    state_.merge({{QStringLiteral("invites"), all}});
    return HttpResponse::json(200, reply);
}

HttpResponse TestServer::acceptInvite(const HttpRequest& r) {
    const QJsonObject all = state_.value(QStringLiteral("invites")).toObject();
    QJsonObject invite;
    // invite_id takes precedence over code when the body has both.
    if (r.json.contains(QLatin1String("invite_id"))) {
        invite =
            all.value(QString::number(qint64(r.json.value(QLatin1String("invite_id")).toDouble())))
                .toObject();
    } else {
        const QString code = str(r.json, "code");
        for (const QJsonValue& v : all) {
            // There is no break, so when several invitations share a code the last one in
            // iteration order wins. An empty code matches nothing.
            if (!code.isEmpty() && str(v.toObject(), "code") == code)
                invite = v.toObject();
        }
    }
    if (invite.isEmpty())
        return HttpResponse::error(404, QStringLiteral("邀请不存在或已失效"));
    // The invitation is not removed from "invites", so it can be accepted again.
    notifyAccount(accountWhere("username", str(invite, "inviter")),
                  {{QStringLiteral("type"), QStringLiteral("assist_invite_result")},
                   {QStringLiteral("result"), QStringLiteral("accepted")},
                   {QStringLiteral("name"), str(accountOf(r), "name")}});
    const QString sig = str(invite, "device_sig_id");
    return HttpResponse::json(
        200,
        QJsonObject{{QStringLiteral("device_sig_id"), sig},
                    {QStringLiteral("device_name"), str(invite, "device_name")},
                    {QStringLiteral("mode"), str(invite, "mode")},
                    {QStringLiteral("inviter_name"), str(invite, "inviter_name")},
                    {QStringLiteral("grant"), mintGrant(QStringLiteral("invite"))},
                    {QStringLiteral("device_password"), str(deviceInfo(sig), "device_password")}});
}

void TestServer::addInviteRoutes() {
    constexpr auto kBearer = RestServer::Auth::Bearer;
    rest_.addRoute(
        QStringLiteral("GET"), QStringLiteral("/api/v1/ctrl/colleagues"), kBearer,
        [this](const HttpRequest& r) {
            // The caller's own account is left out by username.
            const QString me = str(accountOf(r), "username");
            QJsonArray out;
            for (const QJsonValue& a : state_.value(QStringLiteral("accounts")).toArray()) {
                const QJsonObject account = a.toObject();
                // Accounts without an "id" cannot be invited by id, so they are not listed.
                if (str(account, "username") == me || !account.contains(QLatin1String("id")))
                    continue;
                out.append(QJsonObject{
                    {QStringLiteral("id"), account.value(QLatin1String("id"))},
                    {QStringLiteral("name"), str(account, "name")},
                    {QStringLiteral("role"), str(account, "role")},
                    {QStringLiteral("online"), signal_.hasClient(str(account, "ctrl_id"))}});
            }
            return HttpResponse::json(200, out);
        });
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/ctrl/invites"), kBearer,
                   [this](const HttpRequest& r) { return createInvite(r); });
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/ctrl/invites/accept"), kBearer,
                   [this](const HttpRequest& r) { return acceptInvite(r); });
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/ctrl/invites/(\\d+)/decline"),
                   kBearer, [this](const HttpRequest& r) {
                       // The invitation is looked up only by the id in the path; codes are not
                       // accepted here.
                       const QJsonObject invite = state_.value(QStringLiteral("invites"))
                                                      .toObject()
                                                      .value(r.captures.value(0))
                                                      .toObject();
                       if (invite.isEmpty())
                           return HttpResponse::error(404, QStringLiteral("邀请不存在或已失效"));
                       // The inviter gets "declined" and the invitation stays in state.
                       notifyAccount(
                           accountWhere("username", str(invite, "inviter")),
                           {{QStringLiteral("type"), QStringLiteral("assist_invite_result")},
                            {QStringLiteral("result"), QStringLiteral("declined")},
                            {QStringLiteral("name"), str(accountOf(r), "name")}});
                       return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}});
                   });
}

void TestServer::addWorkControlRoutes() {
    // A help request as an agent's user makes it: the ticket (fields as given,
    // "id" and "created_at" filled in when absent) waits and is announced.
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/test/tickets"), RestServer::Auth::None,
                   [this](const HttpRequest& r) {
                       // Every field of the body is kept. A caller-supplied id is used as given,
                       // with no check against existing tickets.
                       QJsonObject t = r.json;
                       if (!t.contains(QLatin1String("id")))
                           t.insert(QStringLiteral("id"), double(nextWorkId()));
                       if (!t.contains(QLatin1String("created_at")))
                           t.insert(QStringLiteral("created_at"),
                                    double(QDateTime::currentSecsSinceEpoch()));
                       // Without a status the ticket starts as "waiting", the only status
                       // claimTicket accepts.
                       if (!t.contains(QLatin1String("status")))
                           t.insert(QStringLiteral("status"), QStringLiteral("waiting"));
                       QJsonArray all = tickets();
                       all.append(t);
                       setTickets(all);
                       // Announced like any change, so operators see the new ticket at once.
                       notifyOperators(withType(t, "help_notify"));
                       return HttpResponse::json(200, t);
                   });
}

}  // namespace vexora::testserver
