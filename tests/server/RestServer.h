#pragma once

#include "tests/server/ServerState.h"
#include "tests/server/StreamedReply.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStringList>
#include <QUrlQuery>

#include <functional>
#include <memory>

namespace vexora::testserver {

struct HttpRequest {
    QString method;  // "GET", "POST", ...
    QString path;    // without the query
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
    QJsonObject json;      // the body when it is a JSON object
    QStringList captures;  // groups of the route's pattern
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // Set: the reply is streamed as this says instead (status and body above unused).
    std::shared_ptr<const StreamSpec> stream;

    static HttpResponse json(int status, const QJsonValue& value);
    static HttpResponse error(int status, const QString& text);  // {"error": text}
};

// HTTPS REST under "/api/v1/" and the test-control interface under "/test/".
// Routes carry their authentication; every "/api/" request is logged, and the
// test-control interface can delay replies or replace them with canned ones.
class RestServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    enum class Auth { None, Bearer, Device, BearerOrDevice };
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    RestServer(ServerState* state, QObject* parent = nullptr);

    // `pattern` is a regular expression matched against the whole path.
    void addRoute(const QString& method, const QString& pattern, Auth auth, Handler handler);

    quint16 start(const QHostAddress& address, quint16 port, const QSslConfiguration& tls);

    // Test control.
    QJsonArray requestLog() const { return requestLog_; }
    void clearRequestLog() { requestLog_ = QJsonArray(); }
    void setDelay(const QString& path, int ms);  // empty path: every "/api/" request
    void setCannedReply(const QString& method, const QString& path, const HttpResponse& r);
    void clearCannedReplies() { canned_.clear(); }

    static constexpr int kMaxLoggedRequests = 10000;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Route {
        QString method;
        QRegularExpression pattern;
        Auth auth;
        Handler handler;
    };

    HttpResponse dispatch(HttpRequest& req) const;
    bool authorized(Auth auth, const HttpRequest& req) const;
    void logRequest(const HttpRequest& req);
    void respond(const QHttpServerRequest& request, QTcpSocket* socket, const HttpResponse& r);

    ServerState* state_;
    QList<Route> routes_;
    QJsonArray requestLog_;
    QHash<QString, int> delays_;           // path -> ms
    QHash<QString, HttpResponse> canned_;  // "METHOD path" -> reply
};

}  // namespace vexora::testserver
