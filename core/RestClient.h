#pragma once

#include "core/RestReply.h"

#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace vexora {

// The program's one HTTP client for the server's REST API. Every call returns at
// once; its callback runs later on the client's thread, exactly once, or never
// when the context object given with the call has been destroyed meanwhile.
// The server's certificate is verified (system CAs plus "ca_file").
class RestClient : public QObject {
    Q_OBJECT
public:
    explicit RestClient(QObject* parent = nullptr);

    void get(const QString& path, QObject* context, RestCallback callback);
    void postJson(const QString& path, const QJsonObject& body, QObject* context,
                  RestCallback callback);
    void post(const QString& path, const QByteArray& body, const QString& contentType,
              QObject* context, RestCallback callback);

    // The request for `path` with identification, credentials and time-out.
    QNetworkRequest buildRequest(const QString& path) const;

    QNetworkAccessManager* nam = nullptr;
    QString baseUrl;      // origin of the REST server; owners set it
    QString bearerToken;  // sent as "Authorization: Bearer" while non-empty
    QString deviceId;     // sends "X-Device-Id" and "X-Device-Token" while non-empty
    QString deviceToken;

    static constexpr int kTransferTimeoutMs = 20000;

private:
    void watchReply(QNetworkReply* reply, QObject* context, RestCallback callback);
    void onReplyFinished(QNetworkReply* reply, const QPointer<QObject>& context, bool hadContext,
                         const RestCallback& callback);
};

// The reply record for a finished network reply (status, body, JSON, error text).
RestReply makeRestReply(int status, const QByteArray& body, const QString& networkError);

}  // namespace vexora
