#pragma once

#include "core/RestReply.h"
#include "core/ServerClock.h"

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
// A reply body over kMaxBodyBytes is refused as soon as it is announced or has
// come that far, and a request ends after a total time (Qt's transfer time-out
// only counts silence, so a server that trickles would hold it for ever).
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
    // The server's time from the "Date" of every reply that came back.
    ServerClock serverClock;

    static constexpr int kTransferTimeoutMs = 20000;
    // As much as one signalling message may carry; the largest legitimate reply
    // (a café list of thousands of devices) is a few MiB.
    static constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;
    // Whole request, answer included; a request body adds its time at a slow
    // uplink's rate (the agent's log upload is 3.5 MiB).
    static constexpr int kTotalTimeoutMs = 60000;
    static constexpr qint64 kSlowUploadBytesPerSecond = 16 * 1024;
    static int totalTimeoutMs(qint64 requestBytes);

private:
    void watchReply(QNetworkReply* reply, QObject* context, RestCallback callback,
                    qint64 requestBytes = 0);
    // Ends `reply` now; its callback gets status 0 and "网络错误：" with `why`.
    static void refuse(QNetworkReply* reply, const QString& why);
    void onReplyFinished(QNetworkReply* reply, const QPointer<QObject>& context, bool hadContext,
                         const RestCallback& callback);
};

// The reply record for a finished network reply (status, body, JSON, error text).
// Refused replies are built with status 0 and their reason as the network error.
RestReply makeRestReply(int status, const QByteArray& body, const QString& networkError);

}  // namespace vexora
