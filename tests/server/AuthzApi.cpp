// Approvals in the test server. A device listed in "device_info" with an
// "approver" (a username) is guarded: a connect intent or a call without a
// grant opens an authorisation request, which the approver lists, approves or
// denies; the requester learns the outcome by "authz_result" and by polling.
// Requests live under "authz" by id and expire "expires_in" seconds (default
// 120, 0 for none) after they were opened.
#include "tests/server/TestServer.h"

#include <QDateTime>
#include <QJsonArray>

namespace vexora::testserver {
namespace {

// Reads a string member; a missing or non-string key yields an empty string, which callers treat
// as "none".
QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

// Wall-clock seconds, the same unit as "created_at" and "expires_at", so expiry compares them
// directly.
qint64 now() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

// Assumes the header reads "Bearer <token>" and drops the seven-character prefix. An unknown token
// maps to an empty username, for which accountWhere returns an empty object.
QJsonObject TestServer::accountOf(const HttpRequest& r) const {
    const QString token = QString::fromUtf8(r.headers.value("authorization").mid(7));
    const QString user =
        state_.value(QStringLiteral("bearer_accounts")).toObject().value(token).toString();
    return accountWhere("username", user);
}

// An unknown sig gives an empty object, so the device counts as unguarded and all its fields read
// as empty.
QJsonObject TestServer::deviceInfo(const QString& sig) const {
    return state_.value(QStringLiteral("device_info")).toObject().value(sig).toObject();
}

// A device is guarded only when its "approver" is a non-empty string.
bool TestServer::guarded(const QString& sig) const {
    return !str(deviceInfo(sig), "approver").isEmpty();
}

// Issues ids shared by requests and grants. They start at 1000 when the key is absent and advance
// by one per call (1000, 1001, ...), and the counter is stored as a double, as JSON numbers are.
qint64 TestServer::nextWorkId() {
    const qint64 id = qint64(state_.value(QStringLiteral("next_work_id")).toDouble(1000));
    state_.merge({{QStringLiteral("next_work_id"), double(id + 1)}});
    return id;
}

// Each call appends a new "grant-<what>-<id>" string to "grants"; the ids are never reused, so
// grants never collide.
QString TestServer::mintGrant(const QString& what) {
    const QString grant = QStringLiteral("grant-%1-%2").arg(what).arg(nextWorkId());
    QJsonArray grants = state_.value(QStringLiteral("grants")).toArray();
    grants.append(grant);
    state_.merge({{QStringLiteral("grants"), grants}});
    return grant;
}

// An account without "ctrl_id", including the empty object from a failed lookup, gets nothing, so
// notifying is then a no-op.
void TestServer::notifyAccount(const QJsonObject& account, const QJsonObject& message) {
    const QString ctrl = str(account, "ctrl_id");
    if (!ctrl.isEmpty())
        signal_.sendTo(ctrl, message);
}

// Sends the message to each seeded account that has a control id.
void TestServer::notifyOperators(const QJsonObject& message) {
    for (const QJsonValue& a : state_.value(QStringLiteral("accounts")).toArray())
        notifyAccount(a.toObject(), message);
}

// Opens a "waiting" request for sig and sends the approver an "authz_notify" carrying the whole
// record. With "expires_in" absent the life is 120 seconds, so a request opened at second 5000
// expires at 5120. A value of 0 or less stores expires_at 0, which authzNow treats as never
// expiring.
qint64 TestServer::openAuthz(const QJsonObject& requester, const QString& sig,
                             const QString& mode) {
    const QJsonObject info = deviceInfo(sig);
    const qint64 id = nextWorkId();
    const int life = info.value(QLatin1String("expires_in")).toInt(120);
    QJsonObject record{{QStringLiteral("id"), double(id)},
                       {QStringLiteral("status"), QStringLiteral("waiting")},
                       {QStringLiteral("operator_name"), str(requester, "name")},
                       {QStringLiteral("requester"), str(requester, "username")},
                       {QStringLiteral("approver"), str(info, "approver")},
                       {QStringLiteral("cafe_name"), str(info, "cafe_name")},
                       {QStringLiteral("device_name"), str(info, "device_name")},
                       {QStringLiteral("device_sig_id"), sig},
                       {QStringLiteral("mode"), mode.isEmpty() ? QStringLiteral("control") : mode},
                       {QStringLiteral("created_at"), double(now())},
                       {QStringLiteral("expires_at"), life > 0 ? double(now() + life) : 0.0}};
    // Stored under the decimal id, the same string the routes capture from the URL.
    setAuthz(QString::number(id), record);
    QJsonObject notice = record;
    notice.insert(QStringLiteral("type"), QStringLiteral("authz_notify"));
    notifyAccount(accountWhere("username", str(info, "approver")), notice);
    return id;
}

// Answers a connect intent to a guarded device: it opens the request and replies "pending" with
// its id and the approver's display name. An unknown approver leaves that name empty.
QJsonObject TestServer::pendingIntent(const QJsonObject& requester, const QString& sig,
                                      const QString& mode) {
    const qint64 id = openAuthz(requester, sig, mode);
    const QJsonObject approver = accountWhere("username", str(deviceInfo(sig), "approver"));
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("pending")},
                       {QStringLiteral("authz_id"), double(id)},
                       {QStringLiteral("approver_name"), str(approver, "name")},
                       {QStringLiteral("device_sig_id"), sig}};
}

// Rewrites the whole "authz" map, overwriting any record already stored under this id.
void TestServer::setAuthz(const QString& id, const QJsonObject& record) {
    QJsonObject all = state_.value(QStringLiteral("authz")).toObject();
    all.insert(id, record);
    state_.merge({{QStringLiteral("authz"), all}});
}

// Reads a request and applies expiry lazily: a waiting request whose nonzero expires_at has passed
// becomes "timeout", is saved, and its requester gets an "authz_result". Expiry happens only when
// a route reads the request. An unknown id gives an empty object.
QJsonObject TestServer::authzNow(const QString& id) {
    QJsonObject a = state_.value(QStringLiteral("authz")).toObject().value(id).toObject();
    const double expires = a.value(QLatin1String("expires_at")).toDouble();
    // expires > 0 leaves out records that never expire; a request with expires_at 5120 times out
    // at the first read at or after second 5120.
    if (str(a, "status") == QLatin1String("waiting") && expires > 0 && now() >= expires) {
        a.insert(QStringLiteral("status"), QStringLiteral("timeout"));
        setAuthz(id, a);
        notifyAccount(accountWhere("username", str(a, "requester")),
                      {{QStringLiteral("type"), QStringLiteral("authz_result")},
                       {QStringLiteral("id"), a.value(QLatin1String("id"))},
                       {QStringLiteral("status"), QStringLiteral("timeout")}});
    }
    return a;
}

void TestServer::addAuthzRoutes() {
    constexpr auto kBearer = RestServer::Auth::Bearer;
    const QString get = QStringLiteral("GET");
    // An empty string means the callee is unguarded. Otherwise a request is opened for the caller,
    // found by its control id, and its id is returned as text.
    signal_.setCallGuard([this](const QString& caller, const QString& callee, const QString& mode) {
        if (!guarded(callee))
            return QString();
        return QString::number(openAuthz(accountWhere("ctrl_id", caller), callee, mode));
    });
    rest_.addRoute(
        get, QStringLiteral("/api/v1/authz/pending"), kBearer, [this](const HttpRequest& r) {
            const QString me = str(accountOf(r), "username");
            QJsonArray out;
            // Iterates a copy of the map, so authzNow can rewrite entries during the loop.
            const QJsonObject all = state_.value(QStringLiteral("authz")).toObject();
            for (auto it = all.begin(); it != all.end(); ++it) {
                // Each request passes through authzNow, so expired ones drop out of the list and
                // their requesters are notified as a side effect.
                const QJsonObject a = authzNow(it.key());
                if (str(a, "approver") == me && str(a, "status") == QLatin1String("waiting"))
                    out.append(a);
            }
            return HttpResponse::json(200, out);
        });
    rest_.addRoute(get, QStringLiteral("/api/v1/authz/(\\d+)"), kBearer,
                   [this](const HttpRequest& r) {
                       const QJsonObject a = authzNow(r.captures.value(0));
                       if (a.isEmpty())
                           return HttpResponse::error(404, QStringLiteral("授权申请不存在"));
                       return HttpResponse::json(200, a);
                   });
    rest_.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/authz/(\\d+)/(approve|deny)"),
                   kBearer, [this](const HttpRequest& r) {
                       // The first capture is the numeric id and the second is the verb that the
                       // route pattern allows.
                       const QString id = r.captures.value(0);
                       QJsonObject a = authzNow(id);
                       if (a.isEmpty())
                           return HttpResponse::error(404, QStringLiteral("授权申请不存在"));
                       // Only the approver named in the request may decide it; anyone else gets
                       // 403.
                       if (str(a, "approver") != str(accountOf(r), "username"))
                           return HttpResponse::error(403, QStringLiteral("无权审批该申请"));
                       // Checked after authzNow, so a request that has just expired answers 409
                       // instead of being approved.
                       if (str(a, "status") != QLatin1String("waiting"))
                           return HttpResponse::error(409, QStringLiteral("申请已处理或已超时"));
                       const bool approve = r.captures.value(1) == QLatin1String("approve");
                       a.insert(QStringLiteral("status"),
                                approve ? QStringLiteral("approved") : QStringLiteral("denied"));
                       // An approval mints a grant, hands over the device password from
                       // device_info, and logs the authorisation with method "staff" and the
                       // approver's display name.
                       if (approve) {
                           a.insert(QStringLiteral("grant"), mintGrant(QStringLiteral("authz")));
                           a.insert(QStringLiteral("device_password"),
                                    str(deviceInfo(str(a, "device_sig_id")), "device_password"));
                           recordAuthorisation(str(a, "requester"), a, QStringLiteral("staff"),
                                               str(accountOf(r), "name"), str(a, "mode"));
                       }
                       // Saved before notifying, so a requester that polls on receiving
                       // "authz_result" reads the final status.
                       setAuthz(id, a);
                       notifyAccount(accountWhere("username", str(a, "requester")),
                                     {{QStringLiteral("type"), QStringLiteral("authz_result")},
                                      {QStringLiteral("id"), a.value(QLatin1String("id"))},
                                      {QStringLiteral("status"), str(a, "status")}});
                       return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}});
                   });
}

}  // namespace vexora::testserver
