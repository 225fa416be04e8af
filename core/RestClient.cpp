#include "core/RestClient.h"

#include "core/CafeConfig.h"
#include "core/Logger.h"
#include "core/TlsConfig.h"
#include "core/Version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

namespace vexora {

RestClient::RestClient(QObject* parent)
    : QObject(parent), nam(new QNetworkAccessManager(this)), baseUrl(defaultApiBaseUrl()) {}

QNetworkRequest RestClient::buildRequest(const QString& path) const {
    QString base = baseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QNetworkRequest req(QUrl(base + path, QUrl::TolerantMode));

    QString tlsProblem;
    req.setSslConfiguration(verifiedTlsConfiguration(&tlsProblem));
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
    post(path, QJsonDocument(body).toJson(QJsonDocument::Compact),
         QStringLiteral("application/json; charset=utf-8"), context, std::move(callback));
}

void RestClient::post(const QString& path, const QByteArray& body, const QString& contentType,
                      QObject* context, RestCallback callback) {
    QNetworkRequest req = buildRequest(path);
    req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    watchReply(nam->post(req, body), context, std::move(callback));
}

void RestClient::watchReply(QNetworkReply* reply, QObject* context, RestCallback callback) {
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
    reply->deleteLater();
    if (hadContext && !context)
        return;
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
    const QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
    if (perr.error == QJsonParseError::NoError) {
        if (doc.isObject())
            r.json = doc.object();
        else if (doc.isArray())
            r.json = doc.array();
    }
    r.ok = status >= 200 && status <= 299;
    if (r.ok)
        return r;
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
