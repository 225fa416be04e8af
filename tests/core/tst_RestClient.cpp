/*
 * Exercises RestClient against a TestServerFixture that speaks TLS on loopback and is started once
 * with one bearer token and one device credential. Before each case, init restores CA trust,
 * clears canned replies and zeroes the delays, so cases may change these freely. Cases post canned
 * replies, delays or streams to the server's control paths, send through a fresh RestClient, and
 * wait for the callback through fetch or Replies. Results are checked in the reply's status, ok
 * flag, error text, JSON and body, in the server's request log, in the client's log file, and in
 * its ServerClock.
 */
#include "core/Logger.h"
#include "core/RestClient.h"
#include "core/ServerClock.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTest>

#include <limits>
#include <memory>

using namespace vexora;

namespace {

// Collects the replies of one client's callbacks.
struct Replies {
    // Replies in the order the callbacks ran.
    QList<RestReply> got;
    // The callback captures this, so the Replies must stay alive until the client has called or
    // dropped it.
    RestCallback callback() {
        return [this](const RestReply& r) { got.append(r); };
    }
};

// True once the client has handled every reply it sent: each reply is a child of
// the access manager until the client deletes it after its finished signal, so
// no callback of `c` can run any more.
bool allRepliesHandled(const RestClient& c) {
    return c.nam->findChildren<QNetworkReply*>().isEmpty();
}

// Scans the server's log from the newest entry and returns the latest one for path, or an empty
// object. Entries hold path, method, body and lower-case header names.
QJsonObject lastRequest(test::TestServerFixture& server, const QString& path) {
    const QJsonArray log = server.requests();
    for (int i = log.size() - 1; i >= 0; --i) {
        if (log.at(i).toObject().value(QLatin1String("path")).toString() == path)
            return log.at(i).toObject();
    }
    return {};
}

}  // namespace

// Against the real test server over TLS on loopback, trusting its CA through
// "ca_file" unless a case says otherwise.
class RestClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void replies_data();
    void replies();
    void refusedPort();
    void headers_data();
    void headers();
    void postBodies();
    void frameworkAuth_data();
    void frameworkAuth();
    void destroyedContextGetsNoCallback();
    void unknownCaIsRefused();
    void transferTimeoutOnce_data();
    void transferTimeoutOnce();
    void bodyBound_data();
    void bodyBound();
    void totalBoundGrowsWithTheUpload();
    void httpDates_data();
    void httpDates();
    void serverTimeFromReplies();

private:
    RestReply fetch(RestClient& c, const QString& path);

    test::TestServerFixture server_;
};

void RestClientTest::initTestCase() {
    // A failed start stops the run and prints the fixture's error; these are the credentials the
    // header and auth cases send.
    QVERIFY2(server_.start(QJsonObject{{"bearer_tokens", QJsonArray{"op-token"}},
                                       {"devices", QJsonObject{{"VX0000001", "dev-secret"}}}}),
             qPrintable(server_.error()));
}

void RestClientTest::init() {
    // Re-trusting undoes unknownCaIsRefused. The client-version delay is zeroed on its own because
    // transferTimeoutOnce sets a 40 s delay on that path.
    server_.trustCa();
    server_.controlPost("/test/reply/clear");
    server_.controlPost("/test/delay", {{"ms", 0}});
    server_.controlPost("/test/delay", {{"path", "/api/v1/client-version"}, {"ms", 0}});
}

// Waits up to 60 s. If no callback comes, it returns a status -1 reply carrying "no callback", so
// the case fails on its comparisons instead of hanging.
RestReply RestClientTest::fetch(RestClient& c, const QString& path) {
    Replies r;
    c.get(path, nullptr, r.callback());
    if (!QTest::qWaitFor([&] { return !r.got.isEmpty(); }, 60000))
        return RestReply{-1, false, {}, {}, QStringLiteral("no callback")};
    return r.got.first();
}

void RestClientTest::replies_data() {
    QTest::addColumn<QJsonObject>("canned");  // a /test/reply body without method and path
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("jsonKind");  // "null", "array", "object"
    QTest::addColumn<QString>("error");

    // Each row gives what the server sends, then the status, ok flag, JSON kind and error text the
    // client must report. The error comes from a non-empty JSON "error" string; otherwise 401 gets
    // a fixed text and other failures a text holding the status. Successes leave the error empty.
    QTest::newRow("200 empty array")
        << QJsonObject{{"status", 200}, {"json", QJsonArray()}} << 200 << true << "array"
        << "";
    QTest::newRow("200 object") << QJsonObject{{"status", 200}, {"json", QJsonObject{{"a", 1}}}}
                                << 200 << true << "object"
                                << "";
    // 204 with an empty body must give null JSON and no error.
    QTest::newRow("204 no body") << QJsonObject{{"status", 204}, {"body", ""}} << 204 << true
                                 << "null"
                                 << "";
    QTest::newRow("401 with error")
        << QJsonObject{{"status", 401}, {"json", QJsonObject{{"error", "账号已停用"}}}} << 401
        << false << "object"
        << "账号已停用";
    QTest::newRow("401 without error")
        << QJsonObject{{"status", 401}, {"body", ""}} << 401 << false << "null"
        << "登录已过期，请重新登录";
    QTest::newRow("401 empty error")
        << QJsonObject{{"status", 401}, {"json", QJsonObject{{"error", ""}}}} << 401 << false
        << "object"
        << "登录已过期，请重新登录";
    QTest::newRow("500 with error")
        << QJsonObject{{"status", 500}, {"json", QJsonObject{{"error", "服务器维护中"}}}} << 500
        << false << "object"
        << "服务器维护中";
    QTest::newRow("500 not JSON") << QJsonObject{{"status", 500}, {"body", "oops"}} << 500 << false
                                  << "null"
                                  << "请求失败（500）";
    QTest::newRow("404 array") << QJsonObject{{"status", 404}, {"json", QJsonArray{1}}} << 404
                               << false << "array"
                               << "请求失败（404）";
}

void RestClientTest::replies() {
    QFETCH(QJsonObject, canned);
    QFETCH(int, status);
    QFETCH(bool, ok);
    QFETCH(QString, jsonKind);
    QFETCH(QString, error);

    // Each row gets its own route from its tag, with spaces turned into hyphens: "200 empty array"
    // becomes /api/v1/table/200-empty-array.
    const QString path =
        QStringLiteral("/api/v1/table/%1").arg(QTest::currentDataTag()).replace(' ', '-');
    canned.insert("method", "GET");
    canned.insert("path", path);
    QVERIFY(!server_.controlPost("/test/reply", canned).isEmpty());

    RestClient c;
    c.baseUrl = server_.apiUrl();
    const RestReply r = fetch(c, path);
    QCOMPARE(r.status, status);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.error, error);
    QCOMPARE(r.json.isNull(), jsonKind == "null");
    QCOMPARE(r.json.isArray(), jsonKind == "array");
    QCOMPARE(r.json.isObject(), jsonKind == "object");
    // Rows with a raw "body" must come back byte for byte.
    if (canned.contains("body"))
        QCOMPARE(r.body, canned.value("body").toString().toUtf8());
}

void RestClientTest::refusedPort() {
    // Binds a free loopback port and closes it again, leaving a port with no listener, so the
    // connection is refused.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    RestClient c;
    c.baseUrl = QStringLiteral("https://127.0.0.1:%1").arg(port);
    const RestReply r = fetch(c, "/api/v1/client-version");
    // Transport failures report status 0, the transport's text after a fixed prefix, and null
    // JSON.
    QCOMPARE(r.status, 0);
    QVERIFY(!r.ok);
    QCOMPARE(r.error, QStringLiteral("网络错误：Connection refused"));
    QVERIFY(r.json.isNull());
}

void RestClientTest::headers_data() {
    QTest::addColumn<QString>("base");  // appended to the server's origin
    QTest::addColumn<QString>("bearer");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("deviceToken");

    QTest::newRow("none") << ""
                          << ""
                          << ""
                          << "";
    // "//" checks that trailing slashes on the base URL collapse into one before the path.
    QTest::newRow("bearer, trailing slashes") << "//"
                                              << "op-token"
                                              << ""
                                              << "";
    QTest::newRow("device") << "/"
                            << ""
                            << "VX0000001"
                            << "dev-secret";
    // A device id with an empty token still sends both device headers.
    QTest::newRow("device, empty token") << ""
                                         << ""
                                         << "VX0000001"
                                         << "";
    QTest::newRow("all three") << ""
                               << "op-token"
                               << "VX0000001"
                               << "dev-secret";
}

void RestClientTest::headers() {
    QFETCH(QString, base);
    QFETCH(QString, bearer);
    QFETCH(QString, deviceId);
    QFETCH(QString, deviceToken);

    // Clears the request log so that lastRequest can find only this request.
    server_.controlPost("/test/requests/clear");
    RestClient c;
    c.baseUrl = server_.apiUrl() + base;
    c.bearerToken = bearer;
    c.deviceId = deviceId;
    c.deviceToken = deviceToken;
    const RestReply r = fetch(c, "/api/v1/client-version");
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.json.toObject().value("version").toString(), QStringLiteral("1.5.15"));

    const QJsonObject seen = lastRequest(server_, "/api/v1/client-version");
    QVERIFY(!seen.isEmpty());  // also proves the single slash between origin and path
    const QJsonObject h = seen.value("headers").toObject();
    QCOMPARE(h.value("user-agent").toString(), QStringLiteral("vexora-nb-linux/1.5.15"));
    // authorization appears exactly when a bearer is set; both device headers appear exactly when
    // a device id is set, whatever the token.
    QCOMPARE(h.contains("authorization"), !bearer.isEmpty());
    if (!bearer.isEmpty())
        QCOMPARE(h.value("authorization").toString(), "Bearer " + bearer);
    QCOMPARE(h.contains("x-device-id"), !deviceId.isEmpty());
    QCOMPARE(h.contains("x-device-token"), !deviceId.isEmpty());
    if (!deviceId.isEmpty()) {
        QCOMPARE(h.value("x-device-id").toString(), deviceId);
        QCOMPARE(h.value("x-device-token").toString(), deviceToken);
    }
    // A GET carries no body and so no content type.
    QVERIFY(!h.contains("content-type"));
}

void RestClientTest::postBodies() {
    server_.controlPost("/test/requests/clear");
    server_.controlPost(
        "/test/reply",
        {{"method", "POST"}, {"path", "/api/v1/echo"}, {"status", 200}, {"json", QJsonObject()}});
    RestClient c;
    c.baseUrl = server_.apiUrl();
    Replies r;
    // The keys go in as b then a; the server must see compact JSON with its keys sorted.
    c.postJson("/api/v1/echo", QJsonObject{{"b", 2}, {"a", "x y"}}, nullptr, r.callback());
    QTRY_COMPARE_WITH_TIMEOUT(r.got.size(), 1, 60000);
    QJsonObject seen = lastRequest(server_, "/api/v1/echo");
    QCOMPARE(seen.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(seen.value("body").toString(), QStringLiteral(R"({"a":"x y","b":2})"));
    QCOMPARE(seen.value("headers").toObject().value("content-type").toString(),
             QStringLiteral("application/json; charset=utf-8"));

    // No context and no callback: sent all the same.
    server_.controlPost("/test/requests/clear");
    // With no callback, completion is observed in the server's log instead.
    c.post("/api/v1/echo", "line 1\nline 2\n", "text/plain; charset=utf-8", nullptr, {});
    QTRY_VERIFY_WITH_TIMEOUT(!lastRequest(server_, "/api/v1/echo").isEmpty(), 60000);
    seen = lastRequest(server_, "/api/v1/echo");
    QCOMPARE(seen.value("body").toString(), QStringLiteral("line 1\nline 2\n"));
    QCOMPARE(seen.value("headers").toObject().value("content-type").toString(),
             QStringLiteral("text/plain; charset=utf-8"));
}

void RestClientTest::frameworkAuth_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("bearer");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("deviceToken");
    QTest::addColumn<int>("status");

    // Each row sets only the credentials it names; the status tells whether the whoami path
    // accepted them.
    QTest::newRow("bearer ok") << "/test/whoami/bearer"
                               << "op-token"
                               << ""
                               << "" << 200;
    QTest::newRow("bearer missing") << "/test/whoami/bearer"
                                    << ""
                                    << ""
                                    << "" << 401;
    QTest::newRow("bearer wrong") << "/test/whoami/bearer"
                                  << "other"
                                  << ""
                                  << "" << 401;
    QTest::newRow("device ok") << "/test/whoami/device"
                               << ""
                               << "VX0000001"
                               << "dev-secret" << 200;
    QTest::newRow("device wrong token") << "/test/whoami/device"
                                        << ""
                                        << "VX0000001"
                                        << "nope" << 401;
    QTest::newRow("device empty token") << "/test/whoami/device"
                                        << ""
                                        << "VX0000001"
                                        << "" << 401;
    // A valid bearer must not pass the device check.
    QTest::newRow("device by bearer") << "/test/whoami/device"
                                      << "op-token"
                                      << ""
                                      << "" << 401;
}

void RestClientTest::frameworkAuth() {
    QFETCH(QString, path);
    QFETCH(QString, bearer);
    QFETCH(QString, deviceId);
    QFETCH(QString, deviceToken);
    QFETCH(int, status);

    RestClient c;
    c.baseUrl = server_.apiUrl();
    c.bearerToken = bearer;
    c.deviceId = deviceId;
    c.deviceToken = deviceToken;
    const RestReply r = fetch(c, path);
    QCOMPARE(r.status, status);
    // A 401 must carry a non-empty JSON error.
    if (status == 401)
        QVERIFY(!r.json.toObject().value("error").toString().isEmpty());
}

// Sends three requests: slow-a with a context destroyed while it waits, slow-a with a context that
// lives on, and slow-b with no context. Only the destroyed context's callback may be skipped.
void RestClientTest::destroyedContextGetsNoCallback() {
    server_.controlPost("/test/delay", {{"path", "/api/v1/slow-a"}, {"ms", 1000}});
    server_.controlPost("/test/delay", {{"path", "/api/v1/slow-b"}, {"ms", 3000}});
    for (const char* p : {"/api/v1/slow-a", "/api/v1/slow-b"})
        server_.controlPost(
            "/test/reply",
            {{"method", "GET"}, {"path", p}, {"status", 200}, {"json", QJsonObject()}});

    RestClient c;
    c.baseUrl = server_.apiUrl();
    auto gone = std::make_unique<QObject>();
    QObject kept;
    Replies goneReplies, keptReplies, nullReplies;
    c.get("/api/v1/slow-a", gone.get(), goneReplies.callback());
    c.get("/api/v1/slow-a", &kept, keptReplies.callback());
    c.get("/api/v1/slow-b", nullptr, nullReplies.callback());
    // Checked right after sending, so the waits below start with every reply still pending.
    QVERIFY(!allRepliesHandled(c));
    gone.reset();
    // slow-b answers two seconds after slow-a, so slow-a's replies are in by then.
    QTRY_COMPARE_WITH_TIMEOUT(nullReplies.got.size(), 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(keptReplies.got.size(), 1, 60000);
    QVERIFY(nullReplies.got.first().ok);
    // Waiting until every reply is handled makes the zero count below mean that the callback was
    // skipped, not merely late.
    QTRY_VERIFY_WITH_TIMEOUT(allRepliesHandled(c), 60000);
    QCOMPARE(goneReplies.got.size(), 0);
}

void RestClientTest::unknownCaIsRefused() {
    QTemporaryDir dir;
    // The Logger writes to a file in the temporary dir, and its text is checked at the end.
    const QString logPath = dir.path() + "/rest.log";
    Logger::instance().open(logPath);

    // With the test CA no longer trusted, the server's certificate fails verification.
    server_.untrustCa();
    RestClient c;
    c.baseUrl = server_.apiUrl();
    RestReply r = fetch(c, "/api/v1/client-version");
    QCOMPARE(r.status, 0);
    QVERIFY(!r.ok);
    // Only the prefix is compared, because Qt's handshake text follows it.
    QVERIFY2(r.error.startsWith(QStringLiteral("网络错误：SSL handshake failed")),
             qPrintable(r.error));

    // A "ca_file" that holds no certificate changes nothing, and says so.
    QFile empty(dir.path() + "/empty.pem");
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    server_.trustCa({{"ca_file", empty.fileName()}});
    // A fresh client each time: the access manager keeps its connection to a
    // host, with the TLS settings it was opened with.
    RestClient c2;
    c2.baseUrl = server_.apiUrl();
    r = fetch(c2, "/api/v1/client-version");
    // Still refused, because the empty CA file adds nothing to trust.
    QCOMPARE(r.status, 0);

    // With "ca_file" naming the CA, the same server is accepted.
    server_.trustCa();
    RestClient c3;
    c3.baseUrl = server_.apiUrl();
    r = fetch(c3, "/api/v1/client-version");
    QVERIFY2(r.ok, qPrintable(r.error));

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // The client must log TLS errors with the URL, and log the reason the CA file yielded nothing.
    QVERIFY2(text.contains("rest: TLS error for https://127.0.0.1:"), qPrintable(text));
    QVERIFY2(text.contains("no PEM certificate could be read"), qPrintable(text));
}

void RestClientTest::transferTimeoutOnce_data() {
    QTest::addColumn<QJsonObject>("canned");  // a /test/reply body without method and path
    QTest::addColumn<QJsonObject>("delay");   // a /test/delay body
    QTest::addColumn<int>("bound");
    QTest::addColumn<QString>("error");  // "" for the transport's text after "网络错误："
    // Silent: the server waits 40 s before answering, past the transfer time-out, and only the
    // fixed error prefix is checked. Trickled: 1e6 bytes at one byte per 2 s would take about 23
    // days.
    QTest::newRow("silent: transfer time-out")
        << QJsonObject{} << QJsonObject{{"path", "/api/v1/client-version"}, {"ms", 40000}}
        << RestClient::kTransferTimeoutMs << "";
    // One byte every 2 s keeps the transfer time-out from firing; the total
    // bound ends the request.
    QTest::newRow("trickled: total bound")
        << QJsonObject{{"stream", QJsonObject{{"fill", " "},
                                              {"fill_bytes", 1e6},
                                              {"chunk_bytes", 1},
                                              {"interval_ms", 2000}}}}
        << QJsonObject{} << RestClient::kTotalTimeoutMs << "网络错误：请求超过 60 秒未完成";
}

void RestClientTest::transferTimeoutOnce() {
    QFETCH(QJsonObject, canned);
    QFETCH(QJsonObject, delay);
    QFETCH(int, bound);
    QFETCH(QString, error);
    if (!canned.isEmpty()) {
        canned.insert("method", "GET");
        canned.insert("path", "/api/v1/client-version");
        server_.controlPost("/test/reply", canned);
    }
    if (!delay.isEmpty())
        server_.controlPost("/test/delay", delay);
    RestClient c;
    c.baseUrl = server_.apiUrl();
    Replies r;
    QElapsedTimer t;
    t.start();
    c.get("/api/v1/client-version", nullptr, r.callback());
    QVERIFY(!allRepliesHandled(c));
    // Waits up to twice the bound plus 50 s.
    QTRY_COMPARE_WITH_TIMEOUT(r.got.size(), 1, bound * 2 + 50000);
    qInfo("ended after %lld ms", t.elapsed());
    // Ending before 90% of the bound would mean something other than that bound ended the request.
    QVERIFY2(t.elapsed() >= bound * 9 / 10, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(r.got.first().status, 0);
    QVERIFY2(r.got.first().error.startsWith(QStringLiteral("网络错误：")),
             qPrintable(r.got.first().error));
    if (!error.isEmpty())
        QCOMPARE(r.got.first().error, error);
    // Once every reply is handled the count must still be one, since a time-out must not produce a
    // second callback.
    QTRY_VERIFY_WITH_TIMEOUT(allRepliesHandled(c), 60000);
    QCOMPARE(r.got.size(), 1);
}

void RestClientTest::bodyBound_data() {
    QTest::addColumn<qint64>("bytes");  // of the whole body: "[", blanks, "]"
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("refused");
    // bytes counts the whole body, so fill_bytes is bytes - 2 for the brackets; "announced" sets
    // the stream's length flag.
    const qint64 bound = RestClient::kMaxBodyBytes;
    QTest::newRow("the bound, announced") << bound << true << false;
    QTest::newRow("the bound, unannounced") << bound << false << false;
    QTest::newRow("one over, announced") << bound + 1 << true << true;
    QTest::newRow("one over, unannounced") << bound + 1 << false << true;
    QTest::newRow("64 MiB unannounced") << qint64(64) * 1024 * 1024 << false << true;
}

// A body over the bound fails the request as a network error, whether its
// length was announced or not; one at the bound is taken whole.
void RestClientTest::bodyBound() {
    QFETCH(qint64, bytes);
    QFETCH(bool, announced);
    QFETCH(bool, refused);
    server_.controlPost("/test/reply", {{"method", "GET"},
                                        {"path", "/api/v1/client-version"},
                                        {"stream", QJsonObject{{"prefix", "["},
                                                               {"fill", " "},
                                                               {"fill_bytes", double(bytes - 2)},
                                                               {"suffix", "]"},
                                                               {"length", announced}}}});
    RestClient c;
    c.baseUrl = server_.apiUrl();
    const RestReply r = fetch(c, "/api/v1/client-version");
    if (refused) {
        QCOMPARE(r.status, 0);
        QVERIFY(!r.ok);
        QCOMPARE(r.error, QStringLiteral("网络错误：服务器回复超过 16 MiB，已拒绝"));
        QVERIFY(r.body.isEmpty());
    } else {
        QVERIFY2(r.ok, qPrintable(r.error));
        // A body at the bound arrives whole, and "[", blanks, "]" parses as an empty JSON array.
        QCOMPARE(r.body.size(), bytes);
        QVERIFY(r.json.isArray());
    }
    // Every reply must be handled before the client goes out of scope.
    QTRY_VERIFY_WITH_TIMEOUT(allRepliesHandled(c), 60000);
}

// A request body adds its time at a slow uplink's rate: the agent's 3.5 MiB log.
void RestClientTest::totalBoundGrowsWithTheUpload() {
    // A size of zero or less adds nothing to kTotalTimeoutMs.
    QCOMPARE(RestClient::totalTimeoutMs(0), RestClient::kTotalTimeoutMs);
    QCOMPARE(RestClient::totalTimeoutMs(-5), RestClient::kTotalTimeoutMs);
    // 3670016 bytes is 3.5 MiB, and 224000 ms more means 3670016 / 224 = 16384 bytes a second.
    QCOMPARE(RestClient::totalTimeoutMs(3670016), RestClient::kTotalTimeoutMs + 224000);
    // A size whose added time passes int range must clamp to the int maximum rather than wrap.
    QCOMPARE(RestClient::totalTimeoutMs(std::numeric_limits<qint64>::max() / 2000),
             std::numeric_limits<int>::max());
}

void RestClientTest::httpDates_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("secs");  // -1: not a date
    // Only the form ending in GMT parses, with surrounding spaces trimmed.
    QTest::newRow("IMF-fixdate") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << 784111777LL;
    QTest::newRow("spaces around")
        << QByteArray("  Wed, 16 Dec 2026 00:51:16 GMT ") << 1797382276LL;
    // Rejected are empty input, a missing zone, any zone but GMT, the dashed obsolete form, a day
    // the month lacks, and text that is no date.
    QTest::newRow("empty") << QByteArray() << -1LL;
    QTest::newRow("no zone") << QByteArray("Sun, 06 Nov 1994 08:49:37") << -1LL;
    QTest::newRow("another zone") << QByteArray("Sun, 06 Nov 1994 08:49:37 +0800") << -1LL;
    QTest::newRow("obsolete form") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << -1LL;
    QTest::newRow("no such day") << QByteArray("Sun, 31 Feb 1994 08:49:37 GMT") << -1LL;
    QTest::newRow("garbage") << QByteArray("soon GMT") << -1LL;
}

void RestClientTest::httpDates() {
    QFETCH(QByteArray, header);
    QFETCH(qint64, secs);
    // parseHttpDate returns seconds since the epoch, or -1.
    QCOMPARE(ServerClock::parseHttpDate(header), secs);
    ServerClock clock;
    // noteDate must make the clock known only for a header that parses.
    clock.noteDate(header);
    QCOMPARE(clock.known(), secs > 0);
}

// Every reply of the server tells its time; the client keeps it and counts on
// from there, so the server's time stays known between replies.
void RestClientTest::serverTimeFromReplies() {
    RestClient c;
    c.baseUrl = server_.apiUrl();
    // A new client's clock knows nothing until a reply arrives.
    QVERIFY(!c.serverClock.known());
    const RestReply r = fetch(c, "/api/v1/client-version");
    // Any HTTP status will do; status 0 would mean no reply reached the client.
    QVERIFY(r.status > 0);
    QVERIFY(c.serverClock.known());
    // The test server runs on this machine: the same time within a second or two.
    const qint64 diffMs = c.serverClock.nowMs() - QDateTime::currentMSecsSinceEpoch();
    QVERIFY2(std::abs(diffMs) < 2000, qPrintable(QString::number(diffMs)));
    // Control: a note from elsewhere moves it; time then runs on from that note.
    c.serverClock.noteServerSecs(1000000000);
    QTest::qWait(1100);
    QVERIFY2(c.serverClock.nowSecs() >= 1000000001 && c.serverClock.nowSecs() <= 1000000010,
             qPrintable(QString::number(c.serverClock.nowSecs())));
}

VEXORA_TEST_MAIN(RestClientTest)
#include "tst_RestClient.moc"
