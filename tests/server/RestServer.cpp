/*
 * Turns each Qt HTTP request into an HttpRequest, answers it from a canned reply or the first
 * registered route whose pattern and method match, and writes the reply at once or after a
 * configured delay. The path runs handleRequest → toRequest → logRequest (for "/api/" paths only)
 * → dispatch → respond. Routes are tried in the order addRoute added them. The canned replies,
 * delays and request log are test-control state that every later request reads.
 */
#include "tests/server/RestServer.h"

#include "core/JsonWire.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QLocale>
#include <QPointer>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

namespace vexora::testserver {
namespace {

// Route keys and canned-reply keys use these names, so a method not listed here becomes "OTHER"
// and gets 404 or 405 unless a route or canned reply names "OTHER".
QString methodName(QHttpServerRequest::Method m) {
    switch (m) {
        case QHttpServerRequest::Method::Get:
            return QStringLiteral("GET");
        case QHttpServerRequest::Method::Post:
            return QStringLiteral("POST");
        case QHttpServerRequest::Method::Put:
            return QStringLiteral("PUT");
        case QHttpServerRequest::Method::Delete:
            return QStringLiteral("DELETE");
        case QHttpServerRequest::Method::Patch:
            return QStringLiteral("PATCH");
        case QHttpServerRequest::Method::Head:
            return QStringLiteral("HEAD");
        default:
            return QStringLiteral("OTHER");
    }
}

HttpRequest toRequest(const QHttpServerRequest& r) {
    HttpRequest req;
    req.method = methodName(r.method());
    req.path = r.url().path();
    req.query = r.query();
    // Names are lower-cased so lookups such as "authorization" work whatever case the client sent;
    // when a header repeats, QHash::insert keeps the last value.
    for (const auto& h : r.headers())
        req.headers.insert(h.first.toLower(), h.second);
    req.body = r.body();
    const QJsonDocument doc = JsonWire::read(req.body);
    // json stays empty when the body is not a JSON object, for example an array or invalid JSON.
    if (doc.isObject())
        req.json = doc.object();
    return req;
}

// The server's own time, as every real HTTP server sends it: clients that
// compare the server's deadlines take the server's time from here.
QByteArray httpDate() {
    // QLocale::c() keeps the English day and month names that HTTP dates need, whatever the
    // machine's locale is; the clock is UTC, which is why " GMT" is appended.
    return QLocale::c()
               .toString(QDateTime::currentDateTimeUtc(),
                         QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
               .toLatin1() +
           " GMT";
}

}  // namespace

HttpResponse HttpResponse::json(int status, const QJsonValue& value) {
    HttpResponse r;
    r.status = status;
    // Scalars and null leave the body empty while the status is kept.
    if (value.isObject())
        r.body = JsonWire::write(value.toObject());
    else if (value.isArray())
        r.body = JsonWire::write(value.toArray());
    return r;
}

HttpResponse HttpResponse::error(int status, const QString& text) {
    return json(status, QJsonObject{{QStringLiteral("error"), text}});
}

RestServer::RestServer(ServerState* state, QObject* parent)
    : QAbstractHttpServer(parent), state_(state) {}

void RestServer::addRoute(const QString& method, const QString& pattern, Auth auth,
                          Handler handler) {
    // anchoredPattern makes the expression match the whole path, so a route for "/api/v1/x" does
    // not also take "/api/v1/x/y".
    routes_.append(Route{method, QRegularExpression(QRegularExpression::anchoredPattern(pattern)),
                         auth, std::move(handler)});
}

quint16 RestServer::start(const QHostAddress& address, quint16 port, const QSslConfiguration& tls) {
    // TLS is set up before listen so that every accepted connection uses it; the result is the
    // port that listen reports.
    sslSetup(tls);
    return listen(address, port);
}

void RestServer::setDelay(const QString& path, int ms) {
    // A delay of zero or less removes the entry, so the path falls back to the empty-path default,
    // or to no delay.
    if (ms <= 0)
        delays_.remove(path);
    else
        delays_.insert(path, ms);
}

void RestServer::setCannedReply(const QString& method, const QString& path, const HttpResponse& r) {
    // The path may carry "?query" in fully encoded form, so the reply answers only that query;
    // dispatch looks for this exact key first.
    canned_.insert(method + QLatin1Char(' ') + path, r);
}

bool RestServer::authorized(Auth auth, const HttpRequest& req) const {
    const QByteArray authz = req.headers.value("authorization");
    // Needs the exact, case-sensitive prefix "Bearer "; the token is everything after its 7
    // characters. Both checks run whatever `auth` asks for.
    const bool bearer =
        authz.startsWith("Bearer ") && state_->bearerValid(QString::fromUtf8(authz.mid(7)));
    const bool device = state_->deviceValid(QString::fromUtf8(req.headers.value("x-device-id")),
                                            QString::fromUtf8(req.headers.value("x-device-token")));
    switch (auth) {
        case Auth::None:
            return true;
        case Auth::Bearer:
            return bearer;
        case Auth::Device:
            return device;
        case Auth::BearerOrDevice:
            return bearer || device;
    }
    // Reached only for a value outside the enum.
    return false;
}

HttpResponse RestServer::dispatch(HttpRequest& req) const {
    // A canned reply for the path with this query wins over one for the bare path.
    const QString key = req.method + QLatin1Char(' ') + req.path;
    const QString query = req.query.toString(QUrl::FullyEncoded);
    // Example: GET /api/v1/a?x=1 tries "GET /api/v1/a?x=1" first, then "GET /api/v1/a".
    auto canned = canned_.constFind(key + QLatin1Char('?') + query);
    if (query.isEmpty() || canned == canned_.constEnd())
        canned = canned_.constFind(key);
    if (canned != canned_.constEnd())
        return *canned;
    bool pathKnown = false;
    for (const Route& route : routes_) {
        const QRegularExpressionMatch m = route.pattern.match(req.path);
        if (!m.hasMatch())
            continue;
        // Set before the method check, so a known path requested with the wrong method gets 405
        // instead of 404.
        pathKnown = true;
        if (route.method != req.method)
            continue;
        // Authentication is checked only after path and method match; the error text depends on
        // whether the route wants a device.
        if (!authorized(route.auth, req)) {
            return HttpResponse::error(401, route.auth == Auth::Device
                                                ? QStringLiteral("设备未授权")
                                                : QStringLiteral("登录已过期，请重新登录"));
        }
        // mid(1) drops the whole match, so handlers see only the pattern's groups.
        req.captures = m.capturedTexts().mid(1);
        return route.handler(req);
    }
    return pathKnown ? HttpResponse::error(405, QStringLiteral("method not allowed"))
                     : HttpResponse::error(404, QStringLiteral("not found"));
}

void RestServer::logRequest(const HttpRequest& req) {
    QJsonObject headers;
    for (auto it = req.headers.begin(); it != req.headers.end(); ++it)
        headers.insert(QString::fromLatin1(it.key()), QString::fromUtf8(it.value()));
    QString path = req.path;
    if (!req.query.isEmpty())
        path += QLatin1Char('?') + req.query.toString(QUrl::FullyEncoded);
    // Dropping the oldest entry keeps the log at no more than kMaxLoggedRequests.
    if (requestLog_.size() >= kMaxLoggedRequests)
        requestLog_.removeFirst();
    requestLog_.append(QJsonObject{{QStringLiteral("method"), req.method},
                                   {QStringLiteral("path"), path},
                                   {QStringLiteral("headers"), headers},
                                   {QStringLiteral("body"), QString::fromUtf8(req.body)}});
}

bool RestServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpRequest req = toRequest(request);
    const bool api = req.path.startsWith(QLatin1String("/api/"));
    if (api)
        logRequest(req);
    // The reply is computed on arrival, so a delayed answer reflects the state at that time and
    // not the state when it is sent.
    const HttpResponse r = dispatch(req);
    // Lookup order is the exact path, then the empty-path default, then 0; requests outside
    // "/api/" are never delayed.
    const int delay = api ? delays_.value(req.path, delays_.value(QString())) : 0;
    if (delay <= 0) {
        respond(request, socket, r);
        // Returning true stops Qt from also calling missingHandler.
        return true;
    }
    // The request object lives as long as its connection, and clients do not
    // pipeline, so it is still valid when the delayed answer goes out.
    const QHttpServerRequest* held = &request;
    // Held as a QPointer so that a socket deleted during the delay is skipped; the reply for a
    // closed connection is dropped.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(delay, this, [this, held, guard, r] {
        if (guard && guard->state() == QAbstractSocket::ConnectedState)
            respond(*held, guard, r);
    });
    return true;
}

void RestServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    respond(request, socket, HttpResponse::error(404, QStringLiteral("not found")));
}

void RestServer::respond(const QHttpServerRequest& request, QTcpSocket* socket,
                         const HttpResponse& r) {
    // Streamed replies skip the responder, so their status and body are not used.
    if (r.stream) {
        StreamedReply::start(socket, *r.stream);
        return;
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    // Every reply that is not streamed carries the server's Date header.
    responder.write(r.body, {{"Content-Type", r.contentType}, {"Date", httpDate()}},
                    static_cast<QHttpServerResponder::StatusCode>(r.status));
}

}  // namespace vexora::testserver
