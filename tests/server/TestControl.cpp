// The test-control interface of TestServer: REST under "/test/", used by the
// fixtures and tests to steer the server and read what it saw.
#include "tests/server/TestServer.h"

#include <QJsonArray>

namespace vexora::testserver {
namespace {

const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");
constexpr auto kNone = RestServer::Auth::None;

HttpResponse okReply(const QJsonObject& extra = {}) {
    QJsonObject o = extra;
    o.insert(QStringLiteral("ok"), true);
    return HttpResponse::json(200, o);
}

HttpResponse foundOr404(bool found) {
    return found ? okReply() : HttpResponse::error(404, QStringLiteral("no such client"));
}

QString str(const HttpRequest& r, const char* key) {
    return r.json.value(QLatin1String(key)).toString();
}

}  // namespace

void TestServer::addControlRoutes() {
    addWorkControlRoutes();
    rest_.addRoute(kGet, QStringLiteral("/test/ports"), kNone,
                   [this](const HttpRequest&) { return HttpResponse::json(200, ports()); });
    rest_.addRoute(kGet, QStringLiteral("/test/requests"), kNone, [this](const HttpRequest&) {
        return HttpResponse::json(200,
                                  QJsonObject{{QStringLiteral("requests"), rest_.requestLog()}});
    });
    rest_.addRoute(kPost, QStringLiteral("/test/requests/clear"), kNone,
                   [this](const HttpRequest&) {
                       rest_.clearRequestLog();
                       return okReply();
                   });
    // {"path": "/api/v1/...", "ms": 25000}; no path: every "/api/" request; ms 0 removes.
    rest_.addRoute(kPost, QStringLiteral("/test/delay"), kNone, [this](const HttpRequest& r) {
        rest_.setDelay(str(r, "path"), r.json.value(QLatin1String("ms")).toInt());
        return okReply();
    });
    // {"method", "path", "status", and "json" (any JSON) or "body" (raw text), "content_type"}
    // or "stream" (StreamSpec::fromJson: a big or trickled body written piece by piece)
    rest_.addRoute(kPost, QStringLiteral("/test/reply"), kNone, [this](const HttpRequest& r) {
        if (r.json.contains(QLatin1String("stream"))) {
            HttpResponse streamed;
            streamed.stream = std::make_shared<const StreamSpec>(
                StreamSpec::fromJson(r.json.value(QLatin1String("stream")).toObject()));
            rest_.setCannedReply(str(r, "method"), str(r, "path"), streamed);
            return okReply();
        }
        HttpResponse canned = r.json.contains(QLatin1String("json"))
                                  ? HttpResponse::json(200, r.json.value(QLatin1String("json")))
                                  : HttpResponse{};
        if (!r.json.contains(QLatin1String("json"))) {
            canned.body = str(r, "body").toUtf8();
            canned.contentType = "text/plain; charset=utf-8";
        }
        canned.status = r.json.value(QLatin1String("status")).toInt(200);
        if (r.json.contains(QLatin1String("content_type")))
            canned.contentType = str(r, "content_type").toUtf8();
        rest_.setCannedReply(str(r, "method"), str(r, "path"), canned);
        return okReply();
    });
    rest_.addRoute(kPost, QStringLiteral("/test/reply/clear"), kNone, [this](const HttpRequest&) {
        rest_.clearCannedReplies();
        return okReply();
    });
    rest_.addRoute(kGet, QStringLiteral("/test/state"), kNone,
                   [this](const HttpRequest&) { return HttpResponse::json(200, state_.data()); });
    rest_.addRoute(kPost, QStringLiteral("/test/state"), kNone, [this](const HttpRequest& r) {
        state_.merge(r.json);
        return okReply();
    });
    // Check the authentication of the REST framework itself.
    rest_.addRoute(kGet, QStringLiteral("/test/whoami/bearer"), RestServer::Auth::Bearer,
                   [](const HttpRequest&) { return okReply(); });
    rest_.addRoute(kGet, QStringLiteral("/test/whoami/device"), RestServer::Auth::Device,
                   [](const HttpRequest&) { return okReply(); });
    // {"qid", "status", "username"}: the state of one QR login, as the phone leaves it.
    rest_.addRoute(kPost, QStringLiteral("/test/qr"), kNone, [this](const HttpRequest& r) {
        setQrState(str(r, "qid"), QJsonObject{{QStringLiteral("status"), str(r, "status")},
                                              {QStringLiteral("username"), str(r, "username")}});
        return okReply();
    });
    addSignalControlRoutes();
    addRelayControlRoutes();
}

void TestServer::addSignalControlRoutes() {
    rest_.addRoute(kGet, QStringLiteral("/test/ws/clients"), kNone, [this](const HttpRequest&) {
        return HttpResponse::json(200, QJsonObject{{QStringLiteral("clients"), signal_.clients()}});
    });
    rest_.addRoute(kGet, QStringLiteral("/test/ws/messages"), kNone, [this](const HttpRequest&) {
        return HttpResponse::json(200,
                                  QJsonObject{{QStringLiteral("messages"), signal_.messages()}});
    });
    rest_.addRoute(kGet, QStringLiteral("/test/ws/frames"), kNone, [this](const HttpRequest&) {
        return HttpResponse::json(200, QJsonObject{{QStringLiteral("frames"), signal_.frames()}});
    });
    rest_.addRoute(kGet, QStringLiteral("/test/ws/log-uploads"), kNone, [this](const HttpRequest&) {
        return HttpResponse::json(
            200, QJsonObject{{QStringLiteral("log_uploads"), signal_.logUploads()}});
    });
    rest_.addRoute(kGet, QStringLiteral("/test/ws/closes"), kNone, [this](const HttpRequest&) {
        return HttpResponse::json(200, QJsonObject{{QStringLiteral("closes"), signal_.closes()}});
    });
    rest_.addRoute(kPost, QStringLiteral("/test/ws/clear"), kNone, [this](const HttpRequest&) {
        signal_.clearCaptures();
        return okReply();
    });
    // {"to": id, "message": {...}} or {"to": id, "raw": "any text"}: a server notice.
    rest_.addRoute(kPost, QStringLiteral("/test/ws/send"), kNone, [this](const HttpRequest& r) {
        const QString to = str(r, "to");
        if (r.json.contains(QLatin1String("raw")))
            return foundOr404(signal_.sendRawTo(to, str(r, "raw")));
        return foundOr404(signal_.sendTo(to, r.json.value(QLatin1String("message")).toObject()));
    });
    // {"to": id, "bytes": n, "binary": bool, "frame_bytes": n, "spread_ms": n}:
    // a message too big to carry in a request, made by the server.
    rest_.addRoute(kPost, QStringLiteral("/test/ws/send-big"), kNone, [this](const HttpRequest& r) {
        return foundOr404(
            signal_.sendBigTo(str(r, "to"), qint64(r.json.value(QLatin1String("bytes")).toDouble()),
                              r.json.value(QLatin1String("binary")).toBool(),
                              qint64(r.json.value(QLatin1String("frame_bytes")).toDouble()),
                              r.json.value(QLatin1String("spread_ms")).toInt()));
    });
    // {"device_id", "mode": "abort"|"close", "code": 1001, "reason": ""}
    rest_.addRoute(kPost, QStringLiteral("/test/ws/drop"), kNone, [this](const HttpRequest& r) {
        return foundOr404(
            signal_.drop(str(r, "device_id"), str(r, "mode") != QLatin1String("close"),
                         r.json.value(QLatin1String("code")).toInt(1001), str(r, "reason")));
    });
    // {"device_id", "paused": bool}: holds the client's traffic both ways.
    rest_.addRoute(kPost, QStringLiteral("/test/ws/pause"), kNone, [this](const HttpRequest& r) {
        return foundOr404(signal_.setPaused(str(r, "device_id"),
                                            r.json.value(QLatin1String("paused")).toBool(true)));
    });
    // {"accepting": false}: new signalling connections wait unanswered; true lets them in.
    rest_.addRoute(kPost, QStringLiteral("/test/ws/accepting"), kNone,
                   [this](const HttpRequest& r) {
                       signal_.setAccepting(r.json.value(QLatin1String("accepting")).toBool(true));
                       return okReply();
                   });
    // {"type": "error"|"err", "code", "message"}; {} lets calls through again.
    rest_.addRoute(kPost, QStringLiteral("/test/ws/refuse-calls"), kNone,
                   [this](const HttpRequest& r) {
                       signal_.setCallRefusal(r.json);
                       return okReply();
                   });
    // {"kinds": ["ice-file", ...]}: "signal" messages of these kinds are not
    // delivered; {} delivers all again.
    rest_.addRoute(kPost, QStringLiteral("/test/ws/drop-signal"), kNone,
                   [this](const HttpRequest& r) {
                       QStringList kinds;
                       for (const QJsonValue& v : r.json.value(QLatin1String("kinds")).toArray())
                           kinds.append(v.toString());
                       signal_.setDroppedSignalKinds(kinds);
                       return okReply();
                   });
    // {} | {"host": h} | {"relay": value} | {"omit": true}: the "relay" of delivered calls.
    rest_.addRoute(kPost, QStringLiteral("/test/ws/relay"), kNone, [this](const HttpRequest& r) {
        signal_.setRelayOverride(r.json);
        return okReply();
    });
}

void TestServer::addRelayControlRoutes() {
    rest_.addRoute(kPost, QStringLiteral("/test/relay/token"), kNone, [this](const HttpRequest&) {
        return okReply(
            QJsonObject{{QStringLiteral("token"), QString::fromLatin1(relay_.issueToken())},
                        {QStringLiteral("host"), relay_.host()},
                        {QStringLiteral("port"), int(relay_.port())}});
    });
    // {"loss", "delay_ms", "jitter_ms", "reorder", "reorder_ms", "seed"}; {} clears.
    rest_.addRoute(kPost, QStringLiteral("/test/relay/impair"), kNone,
                   [this](const HttpRequest& r) {
                       relay_.setImpairment(UdpRelay::impairmentFromJson(r.json));
                       return okReply();
                   });
    rest_.addRoute(kGet, QStringLiteral("/test/relay/stats"), kNone,
                   [this](const HttpRequest&) { return HttpResponse::json(200, relay_.stats()); });
    // {"rules": [{"type", "id", "index", "copy", "keyframe", "twin"}, ...]}; {} clears. Resets the
    // "drop" counts.
    rest_.addRoute(kPost, QStringLiteral("/test/relay/drop"), kNone, [this](const HttpRequest& r) {
        QString error;
        if (!relay_.setDropRules(r.json, &error))
            return HttpResponse::error(400, error);
        return okReply();
    });
}

}  // namespace vexora::testserver
