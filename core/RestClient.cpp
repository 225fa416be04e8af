/*
 * Sends GET and POST requests to the REST server and hands each finished reply to the caller's
 * callback as a RestReply. buildRequest supplies the address, TLS configuration, transfer time-out
 * and identification headers. watchReply then attaches the guards: a read-buffer bound, size
 * checks on the announced length and on arrived bytes, a single-shot total deadline, and TLS error
 * logging. A guard that trips calls refuse, which records its reason on the reply and aborts it.
 * onReplyFinished reports that reason with status 0, otherwise the HTTP status, body and error
 * text built by makeRestReply.
 */
#include "core/RestClient.h"

#include "core/CafeConfig.h"
#include "core/JsonWire.h"
#include "core/Logger.h"
#include "core/TlsConfig.h"
#include "core/Version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace vexora {
namespace {

// Set on a reply that this client ended; its text is the reason.
constexpr char kRefusedProperty[] = "vexoraRefused";

QString tooLargeText() {
    // With kMaxBodyBytes at 16 MiB the shift gives 16, so the text names the limit in whole MiB.
    return QStringLiteral("服务器回复超过 %1 MiB，已拒绝").arg(RestClient::kMaxBodyBytes >> 20);
}

}  // namespace

int RestClient::totalTimeoutMs(qint64 requestBytes) {
    // Clamped first: the product must not overflow.
    const qint64 bytes = std::clamp<qint64>(requestBytes, 0, qint64(1) << 40);
    // A 3.5 MiB upload (3670016 bytes) adds 3670016 * 1000 / 16384 = 224000 ms, so its total is
    // 284000 ms; a negative size counts as 0 and gives the plain 60000 ms.
    const qint64 uploadMs = bytes * 1000 / kSlowUploadBytesPerSecond;
    // Near the 2^40 clamp the sum exceeds int, so the result is capped at the largest int.
    return int(std::min<qint64>(kTotalTimeoutMs + uploadMs, std::numeric_limits<int>::max()));
}

RestClient::RestClient(QObject* parent)
    : QObject(parent), nam(new QNetworkAccessManager(this)), baseUrl(defaultApiBaseUrl()) {}

QNetworkRequest RestClient::buildRequest(const QString& path) const {
    QString base = baseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QNetworkRequest req(QUrl(base + path, QUrl::TolerantMode));

    QString tlsProblem;
    req.setSslConfiguration(verifiedTlsConfiguration(&tlsProblem));
    // A TLS setup problem is only logged; the request still goes out with whatever configuration
    // was returned.
    if (!tlsProblem.isEmpty())
        Logger::instance().write(QStringLiteral("rest: ") + tlsProblem);

    req.setTransferTimeout(kTransferTimeoutMs);
    req.setHeader(QNetworkRequest::UserAgentHeader,
                  QStringLiteral("vexora-nb-linux/") + QLatin1String(kVersion));
    if (!bearerToken.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + bearerToken.toUtf8());
    if (!deviceId.isEmpty()) {
        req.setRawHeader("X-Device-Id", deviceId.toUtf8());
        // Sent even when empty: the server tells a missing token from a wrong one.
        req.setRawHeader("X-Device-Token", deviceToken.toUtf8());
    }
    return req;
}

void RestClient::get(const QString& path, QObject* context, RestCallback callback) {
    watchReply(nam->get(buildRequest(path)), context, std::move(callback));
}

void RestClient::postJson(const QString& path, const QJsonObject& body, QObject* context,
                          RestCallback callback) {
    post(path, JsonWire::write(body), QStringLiteral("application/json; charset=utf-8"), context,
         std::move(callback));
}

void RestClient::post(const QString& path, const QByteArray& body, const QString& contentType,
                      QObject* context, RestCallback callback) {
    QNetworkRequest req = buildRequest(path);
    req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    watchReply(nam->post(req, body), context, std::move(callback), body.size());
}

void RestClient::refuse(QNetworkReply* reply, const QString& why) {
    // Once a reply has finished or been aborted, later guards leave it alone, so the first reason
    // stays and is logged only once.
    if (!reply->isRunning())
        return;
    Logger::instance().write(
        QStringLiteral("rest: %1: %2")
            .arg(reply->url().toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery), why));
    reply->setProperty(kRefusedProperty, why);
    reply->abort();  // finishes the reply at once
}

void RestClient::watchReply(QNetworkReply* reply, QObject* context, RestCallback callback,
                            qint64 requestBytes) {
    // The body waits in the reply until it is complete; the access manager's
    // thread stops reading once a little more than the bound waits there, so
    // an endless body costs no more than that before it is refused.
    reply->setReadBufferSize(kMaxBodyBytes + 1);
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply] {
        bool known = false;
        const qint64 length =
            reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // A missing or unreadable Content-Length leaves known false; such a body is then bounded
        // only by the readyRead check.
        if (known && length > kMaxBodyBytes)
            refuse(reply, tooLargeText());
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply] {
        // The read buffer holds kMaxBodyBytes + 1 bytes, so a single byte past the bound is enough
        // to trip this.
        if (reply->bytesAvailable() > kMaxBodyBytes)
            refuse(reply, tooLargeText());
    });
    // Parenting the timer to the reply deletes it with the reply, and using the reply as the
    // connection context means a late time-out never touches a deleted reply.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    const int totalMs = totalTimeoutMs(requestBytes);
    connect(deadline, &QTimer::timeout, reply, [reply, totalMs] {
        refuse(reply, QStringLiteral("请求超过 %1 秒未完成").arg(totalMs / 1000));
    });
    deadline->start(totalMs);

    // A null guard alone cannot tell a context that was never given from one destroyed meanwhile;
    // hadContext separates the two, so only the destroyed case skips the callback.
    const QPointer<QObject> guard(context);
    const bool hadContext = context != nullptr;
    // Certificate errors are never ignored: the reply then fails with the
    // transport's text, and the details go to the process log.
    connect(reply, &QNetworkReply::sslErrors, this, [reply](const QList<QSslError>& errors) {
        Logger::instance().write(QStringLiteral("rest: TLS error for %1: %2")
                                     .arg(reply->url().toDisplayString(QUrl::RemoveUserInfo),
                                          describeSslErrors(errors)));
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, guard, hadContext, callback = std::move(callback)] {
                onReplyFinished(reply, guard, hadContext, callback);
            });
}

void RestClient::onReplyFinished(QNetworkReply* reply, const QPointer<QObject>& context,
                                 bool hadContext, const RestCallback& callback) {
    // Deferred deletion keeps the reply readable for the rest of this function.
    reply->deleteLater();
    // Status 0 means no HTTP answer arrived, so there is no Date worth noting; a reply that did
    // arrive updates the clock even when its caller is gone.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 0)
        serverClock.noteDate(reply->rawHeader("Date"));
    if (hadContext && !context)
        return;
    // A refused reply reports its own reason instead of the abort's error text, with an empty
    // body.
    const QString refused = reply->property(kRefusedProperty).toString();
    if (!refused.isEmpty()) {
        if (callback)
            callback(makeRestReply(0, QByteArray(), refused));
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply (time-out) is closed and has no body to read.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const RestReply r = makeRestReply(status, body, reply->errorString());
    if (callback)
        callback(r);
}

RestReply makeRestReply(int status, const QByteArray& body, const QString& networkError) {
    RestReply r;
    r.status = status;
    r.body = body;
    QJsonParseError perr;
    const QJsonDocument doc = JsonWire::read(body, &perr);
    if (perr.error == QJsonParseError::NoError) {
        if (doc.isObject())
            r.json = doc.object();
        else if (doc.isArray())
            r.json = doc.array();
    }
    // Each 2xx status counts as success; the error text is then left empty.
    r.ok = status >= 200 && status <= 299;
    if (r.ok)
        return r;
    // The server's "error" field comes first, then 401, then any other status; for example 500
    // without that field gives "请求失败（500）", and status 0 gives the network error text.
    const QString serverText =
        doc.isObject() ? doc.object().value(QLatin1String("error")).toString() : QString();
    if (!serverText.isEmpty())
        r.error = serverText;
    else if (status == 401)
        r.error = QStringLiteral("登录已过期，请重新登录");
    else if (status != 0)
        r.error = QStringLiteral("请求失败（%1）").arg(status);
    else
        r.error = QStringLiteral("网络错误：") + networkError;
    return r;
}

}  // namespace vexora
