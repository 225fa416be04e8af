// The operator's side of the REST API in the test server: the three logins,
// logout, and the connect intents (a guarded device's opens a request, see
// AuthzApi.cpp). The
// accounts, SMS codes, QR states, intents and approvals are state keys, so
// tests seed and steer them through "/test/state" (see README.md).
#include "tests/server/TestServer.h"

#include "core/JsonWire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace vexora::testserver {
namespace {

// Method names shared by the route registrations below.
const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");

// Missing or non-string values read as an empty string.
QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

}  // namespace

// Scans the seeded "accounts" in order and returns the first whose string field key equals value,
// so the first of any duplicates wins. An empty value matches nothing, so a missing username or
// unknown token never selects an account.
QJsonObject TestServer::accountWhere(const char* key, const QString& value) const {
    if (value.isEmpty())
        return {};
    for (const QJsonValue& v : state_.value(QStringLiteral("accounts")).toArray()) {
        if (str(v.toObject(), key) == value)
            return v.toObject();
    }
    return {};
}

HttpResponse TestServer::loginReply(const QJsonObject& account) {
    // Every login mints a token of its own that logout revokes.
    const QString token = QStringLiteral("tok-%1-%2").arg(str(account, "username")).arg(++logins_);
    QJsonArray tokens = state_.value(QStringLiteral("bearer_tokens")).toArray();
    tokens.append(token);
    // Whose token it is: the work endpoints act for that operator.
    QJsonObject owners = state_.value(QStringLiteral("bearer_accounts")).toObject();
    owners.insert(token, str(account, "username"));
    // Both keys are written in one merge, so a token and its owner appear together.
    state_.merge(
        {{QStringLiteral("bearer_tokens"), tokens}, {QStringLiteral("bearer_accounts"), owners}});
    QJsonObject reply{
        {QStringLiteral("token"), token},
        {QStringLiteral("account"), QJsonObject{{QStringLiteral("name"), str(account, "name")},
                                                {QStringLiteral("role"), str(account, "role")}}},
        {QStringLiteral("ws_url"), str(account, "ws_url")}};
    // Only accounts with a control id get "ctrl_identity", which holds the id and token used on
    // signalling.
    if (account.contains(QLatin1String("ctrl_id"))) {
        reply.insert(QStringLiteral("ctrl_identity"),
                     QJsonObject{{QStringLiteral("device_id"), str(account, "ctrl_id")},
                                 {QStringLiteral("token"), str(account, "ctrl_token")}});
    }
    return HttpResponse::json(200, reply);
}

void TestServer::addOperatorRoutes() {
    constexpr auto kNone = RestServer::Auth::None;
    constexpr auto kBearer = RestServer::Auth::Bearer;
    rest_.addRoute(kPost, QStringLiteral("/api/v1/auth/login"), kNone,
                   [this](const HttpRequest& r) {
                       const QJsonObject a = accountWhere("username", str(r.json, "username"));
                       // An unknown user and a wrong password give the same 401.
                       if (a.isEmpty() || str(a, "password") != str(r.json, "password"))
                           return HttpResponse::error(401, QStringLiteral("用户名或密码错误"));
                       return loginReply(a);
                   });
    rest_.addRoute(kPost, QStringLiteral("/api/v1/auth/sms/send"), kNone,
                   [this](const HttpRequest& r) {
                       // Only checks that the phone is registered; no code is generated, and the
                       // expected code is whatever tests seed under "sms_codes".
                       if (accountWhere("phone", str(r.json, "phone")).isEmpty())
                           return HttpResponse::error(400, QStringLiteral("手机号未注册"));
                       return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}});
                   });
    rest_.addRoute(
        kPost, QStringLiteral("/api/v1/auth/sms/login"), kNone, [this](const HttpRequest& r) {
            const QString phone = str(r.json, "phone");
            const QJsonValue code =
                state_.value(QStringLiteral("sms_codes")).toObject().value(phone);
            const QJsonObject a = accountWhere("phone", phone);
            // The seeded code must be a JSON string; a number seeded there never matches.
            if (a.isEmpty() || !code.isString() || code.toString() != str(r.json, "code"))
                return HttpResponse::error(400, QStringLiteral("验证码错误"));
            return loginReply(a);
        });
    rest_.addRoute(
        kPost, QStringLiteral("/api/v1/auth/wechat/qr"), kNone, [this](const HttpRequest&) {
            // Tests can fix the next qid by seeding "qr_next"; otherwise qids count up as "qr-1",
            // "qr-2". "qr_next" is not cleared, so every request reuses it and resets that code to
            // waiting.
            QString qid = state_.value(QStringLiteral("qr_next")).toString();
            if (qid.isEmpty())
                qid = QStringLiteral("qr-%1").arg(++qrCodes_);
            setQrState(qid, QJsonObject{{QStringLiteral("status"), "waiting"}});
            // The qid is percent-encoded into the URL so that reserved characters survive; the
            // poll route decodes it fully.
            const QString url = QStringLiteral("https://login.test/qr?qid=") +
                                QString::fromLatin1(QUrl::toPercentEncoding(qid));
            return HttpResponse::json(
                200, QJsonObject{{QStringLiteral("url"), url}, {QStringLiteral("qid"), qid}});
        });
    rest_.addRoute(
        kGet, QStringLiteral("/api/v1/auth/wechat/poll"), kNone, [this](const HttpRequest& r) {
            const QString qid = r.query.queryItemValue(QStringLiteral("qid"), QUrl::FullyDecoded);
            const QJsonObject qr =
                state_.value(QStringLiteral("qr_codes")).toObject().value(qid).toObject();
            if (qr.isEmpty())
                return HttpResponse::error(404, QStringLiteral("二维码不存在"));
            // Any status other than "done" is answered with the stored object as it stands, so
            // tests can steer intermediate states.
            if (str(qr, "status") != QLatin1String("done"))
                return HttpResponse::json(200, qr);
            const QJsonObject a = accountWhere("username", str(qr, "username"));
            if (a.isEmpty())
                return HttpResponse::error(400, QStringLiteral("账号不存在"));
            // A finished scan logs in as the named account; the login reply is parsed again and
            // gets "status":"done". The QR state is not cleared, so each poll of a done code mints
            // a fresh token.
            HttpResponse reply = loginReply(a);
            QJsonObject body = JsonWire::read(reply.body).object();
            body.insert(QStringLiteral("status"), QStringLiteral("done"));
            return HttpResponse::json(200, body);
        });
    rest_.addRoute(
        kPost, QStringLiteral("/api/v1/auth/logout"), kBearer, [this](const HttpRequest& r) {
            const QString token = QString::fromUtf8(r.headers.value("authorization").mid(7));
            QJsonArray tokens = state_.value(QStringLiteral("bearer_tokens")).toArray();
            // Walks backwards so that removeAt never skips an element, removing every copy of the
            // token. The token's owner in "bearer_accounts" is left in place.
            for (qsizetype i = tokens.size() - 1; i >= 0; --i) {
                if (tokens.at(i).toString() == token)
                    tokens.removeAt(i);
            }
            state_.merge({{QStringLiteral("bearer_tokens"), tokens}});
            return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}});
        });
    addIntentRoutes();
}

void TestServer::addIntentRoutes() {
    constexpr auto kBearer = RestServer::Auth::Bearer;
    // One entry per device id; {"http": 404} (or no entry) answers 404, any
    // other entry is the reply object itself.
    rest_.addRoute(kPost, QStringLiteral("/api/v1/ctrl/connect-intents"), kBearer,
                   [this](const HttpRequest& r) {
                       const QString device = str(r.json, "device_id");
                       // A guarded device always gets a pending reply, whatever intent is seeded
                       // for it.
                       if (guarded(device))
                           return HttpResponse::json(
                               200, pendingIntent(accountOf(r), device, str(r.json, "mode")));
                       const QJsonObject intent = state_.value(QStringLiteral("connect_intents"))
                                                      .toObject()
                                                      .value(str(r.json, "device_id"))
                                                      .toObject();
                       // A missing "http" means 200.
                       const int http = intent.value(QLatin1String("http")).toInt(200);
                       if (intent.isEmpty() || http == 404)
                           return HttpResponse::error(404, QStringLiteral("设备不在授权体系内"));
                       // Any other status is answered as an error carrying the seeded "error"
                       // text.
                       if (http != 200)
                           return HttpResponse::error(http, str(intent, "error"));
                       // The seeded object is returned whole, including an "http" key if one is
                       // present.
                       return HttpResponse::json(200, intent);
                   });
    addAuthzRoutes();
}

// Rewrites the "qr_codes" map, replacing the whole state stored for qid.
void TestServer::setQrState(const QString& qid, const QJsonObject& qr) {
    QJsonObject codes = state_.value(QStringLiteral("qr_codes")).toObject();
    codes.insert(qid, qr);
    state_.merge({{QStringLiteral("qr_codes"), codes}});
}

}  // namespace vexora::testserver
