/*
 * Starts the test server as a child process and drives it over HTTPS. start() passes the
 * certificate from ca_, an optional seed file and optional port flags, then reads the child's
 * stdout for a ready line that carries the bound ports. The control methods send JSON to the REST
 * port, trust only the fixture's CA, and return the parsed reply. restart() chains controlGet,
 * stop and start, handing over the saved state as the seed and the old ports through samePorts_.
 * pause() and resume() send SIGSTOP and SIGCONT, and stop() resumes first so that the child can be
 * ended.
 */
#include "tests/support/TestServerFixture.h"
#include "core/JsonWire.h"
#include "tests/support/StopProcess.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <csignal>

namespace vexora::test {
namespace {

// Prefix of the stdout line on which the server reports its ports, followed by a JSON object with
// "rest", "ws" and "relay".
const QByteArray kReadyMark = "VEXORA_TESTSERVER_READY ";
constexpr int kStartTimeoutMs = 60000;
// Base transfer time-out of a control request; control() adds one second per 256 KiB of body.
constexpr int kControlTimeoutMs = 30000;

}  // namespace

TestServerFixture::TestServerFixture() = default;

// APPIMAGE is restored before the child is stopped, so the environment is back to its old value
// even when trustCa() was never undone.
TestServerFixture::~TestServerFixture() {
    untrustCa();
    stop();
}

bool TestServerFixture::start(const QJsonObject& seed) {
    // On a restart the child is already stopped, and the saved ports must survive; stop() would
    // zero them.
    if (!samePorts_)
        stop();
    const QString program = qEnvironmentVariable("VEXORA_TESTSERVER");
    if (program.isEmpty()) {
        error_ = QStringLiteral("VEXORA_TESTSERVER is not set (see vexora_add_test TESTSERVER)");
        return false;
    }
    // A restart keeps the certificate that the clients already trust.
    if (!samePorts_ && !ca_.generate(QStringLiteral("Vexora Test CA"), certIps_)) {
        // The certificate names the addresses in certIps_ at generation time, so addresses added
        // later are named only after a start() that is not a restart.
        error_ = ca_.error();
        return false;
    }
    QStringList args{QStringLiteral("--cert"), ca_.serverCertPath(), QStringLiteral("--key"),
                     ca_.serverKeyPath()};
    // Without samePorts_ no port flags are passed, and the ports come back in the ready line
    // instead.
    if (samePorts_)
        args << QStringLiteral("--rest-port") << QString::number(restPort_)
             << QStringLiteral("--ws-port") << QString::number(wsPort_)
             << QStringLiteral("--relay-port") << QString::number(relayPort_);
    if (!bindAddress_.isEmpty())
        args << QStringLiteral("--host") << bindAddress_;
    if (plainSignalling_)
        args << QStringLiteral("--plain-ws");
    // The seed file goes in the CA's folder; on a restart it holds the state that restart() saved.
    // An empty seed passes no --seed flag.
    if (!seed.isEmpty()) {
        QFile f(ca_.dir() + QStringLiteral("/seed.json"));
        if (!f.open(QIODevice::WriteOnly)) {
            error_ = QStringLiteral("cannot write the seed file");
            return false;
        }
        f.write(QJsonDocument(seed).toJson());
        args << QStringLiteral("--seed") << f.fileName();
    }
    proc_ = std::make_unique<QProcess>();
    // Only stdout is read below; stderr goes straight to this process's stderr.
    proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*proc_);
    proc_->start(program, args);
    QByteArray out;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // Reads in 200 ms slices until the first full line arrives, the child exits or 60 s pass; the
    // ready mark is searched only in what has arrived by then.
    while (!out.contains('\n') && proc_->state() != QProcess::NotRunning &&
           !deadline.hasExpired()) {
        proc_->waitForReadyRead(200);
        out += proc_->readAllStandardOutput();
    }
    const int at = out.indexOf(kReadyMark);
    // A missing mark or bad JSON gives an empty object, so every port reads 0 below. For example,
    // a ready line ending in {"rest":40001,"ws":40002,"relay":40003} fills all three ports.
    const QJsonObject ports =
        at < 0 ? QJsonObject()
               : QJsonDocument::fromJson(out.mid(at + kReadyMark.size()).trimmed()).object();
    restPort_ = quint16(ports.value(QLatin1String("rest")).toInt());
    wsPort_ = quint16(ports.value(QLatin1String("ws")).toInt());
    relayPort_ = quint16(ports.value(QLatin1String("relay")).toInt());
    // Any zero port counts as a failed start; the error carries all of the child's stdout so far.
    if (restPort_ == 0 || wsPort_ == 0 || relayPort_ == 0) {
        error_ = QStringLiteral("test server did not start: %1").arg(QString::fromUtf8(out));
        stop();
        return false;
    }
    return true;
}

void TestServerFixture::stop() {
    // The network manager is dropped so that the next control() builds a new one with no
    // connection to the old server.
    nam_.reset();
    if (!proc_)
        return;
    resume();  // a stopped process would only end by SIGKILL
    stopProcess(*proc_);
    proc_.reset();
    // Zero ports mark the fixture as having no server, which is why restart() saves the ports
    // before calling stop().
    restPort_ = wsPort_ = relayPort_ = 0;
}

bool TestServerFixture::restart(const std::function<void()>& whileDown) {
    if (!running()) {
        error_ = QStringLiteral("restart: the server is not running");
        return false;
    }
    // Taken before stop(). If this request fails, the state is empty and the new server starts
    // with no seed.
    const QJsonObject state = controlGet(QStringLiteral("/test/state"));
    const quint16 rest = restPort_, ws = wsPort_, relay = relayPort_;
    stop();
    if (whileDown)
        whileDown();
    restPort_ = rest;
    wsPort_ = ws;
    relayPort_ = relay;
    // Makes start() keep the current CA and bind the saved ports; the flag is cleared again
    // whatever start() returns.
    samePorts_ = true;
    const bool ok = start(state);
    samePorts_ = false;
    return ok;
}

bool TestServerFixture::running() const {
    return proc_ && proc_->state() == QProcess::Running;
}

bool TestServerFixture::pause() {
    // paused_ is set only when the signal was delivered.
    if (!running() || ::kill(pid_t(proc_->processId()), SIGSTOP) != 0)
        return false;
    paused_ = true;
    return true;
}

bool TestServerFixture::resume() {
    if (!paused_)
        return true;
    // paused_ is cleared before signalling, so a failed SIGCONT still leaves the fixture marked as
    // not paused.
    paused_ = false;
    return running() && ::kill(pid_t(proc_->processId()), SIGCONT) == 0;
}

QString TestServerFixture::apiUrl() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(restPort_);
}

QUrl TestServerFixture::signalUrl() const {
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/ws")
                    .arg(plainSignalling_ ? QStringLiteral("ws") : QStringLiteral("wss"))
                    .arg(wsPort_));
}

void TestServerFixture::trustCa(const QJsonObject& extra) {
    // Any earlier call is undone first, so the APPIMAGE value saved below is the one from before
    // the fixture changed it.
    untrustCa();
    trustDir_ = std::make_unique<QTemporaryDir>();
    QJsonObject cafe = extra;
    // A "ca_file" key in extra wins over the fixture's own CA path.
    if (!cafe.contains(QLatin1String("ca_file")))
        cafe.insert(QStringLiteral("ca_file"), caPath());
    QFile f(trustDir_->path() + QStringLiteral("/cafe.json"));
    if (f.open(QIODevice::WriteOnly))
        f.write(QJsonDocument(cafe).toJson());
    hadAppImage_ = qEnvironmentVariableIsSet("APPIMAGE");
    oldAppImage_ = qgetenv("APPIMAGE");
    // Only the variable is set and no file is made at this path; cafe.json sits in the same
    // folder.
    qputenv("APPIMAGE", (trustDir_->path() + QStringLiteral("/vexora-test.AppImage")).toUtf8());
}

void TestServerFixture::untrustCa() {
    if (!trustDir_)
        return;
    if (hadAppImage_)
        qputenv("APPIMAGE", oldAppImage_);
    else
        qunsetenv("APPIMAGE");
    // Deleting the folder also removes cafe.json.
    trustDir_.reset();
}

bool TestServerFixture::requestsAuthorized(const QString& path, const QString& prefix) {
    // Returns false at the first logged request to path whose authorization header is missing or
    // does not start with prefix. When no request to path is logged, the result is true.
    for (const QJsonValue& v : requests()) {
        const QJsonObject r = v.toObject();
        if (r.value(QLatin1String("path")).toString() == path &&
            !r.value(QLatin1String("headers"))
                 .toObject()
                 .value(QLatin1String("authorization"))
                 .toString()
                 .startsWith(prefix))
            return false;
    }
    return true;
}

QJsonObject TestServerFixture::controlGet(const QString& path) {
    return control("GET", path, {});
}

QJsonObject TestServerFixture::controlPost(const QString& path, const QJsonObject& body) {
    return control("POST", path, body);
}

QJsonObject TestServerFixture::control(const QByteArray& method, const QString& path,
                                       const QJsonObject& body) {
    // The manager is made on first use and kept until stop().
    if (!nam_)
        nam_ = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest req(QUrl(apiUrl() + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so only the fixture's CA is trusted on the control connection.
    tls.setCaCertificates(QSslCertificate::fromPath(caPath()));
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The body is serialised first because its size sets the time-out. For example, a 1 MiB body
    // gives 30000 + 4 × 1000 = 34000 ms.
    const QByteArray json = JsonWire::write(body);
    // A large body (a message over the client's limit) takes the server a while
    // to read, parse and pass on, under the sanitizers on a loaded machine more
    // than the plain bound.
    req.setTransferTimeout(kControlTimeoutMs + int(json.size() / 256 / 1024) * 1000);
    QNetworkReply* reply = method == "GET" ? nam_->get(req) : nam_->post(req, json);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit finished again, so the loop runs only while
    // the reply is still pending.
    if (!reply->isFinished())
        loop.exec();
    const QByteArray data = reply->readAll();
    const bool ok = reply->error() == QNetworkReply::NoError;
    if (!ok)
        error_ = QStringLiteral("control %1 %2: %3")
                     .arg(QString::fromLatin1(method), path, reply->errorString());
    delete reply;
    // Any network or HTTP error gives an empty object, with error_ set above.
    return ok ? JsonWire::read(data).object() : QJsonObject();
}

QJsonObject TestServerFixture::wsClient(const QString& deviceId) {
    // Returns the first client whose device_id matches. A failed request gives an empty list, and
    // so an empty object.
    for (const QJsonValue& v : wsClients()) {
        if (v.toObject().value(QLatin1String("device_id")).toString() == deviceId)
            return v.toObject();
    }
    return {};
}

int TestServerFixture::wsHellos(const QString& deviceId) {
    int n = 0;
    for (const QJsonValue& v : wsMessages()) {
        // Each captured entry wraps the signalling message under "message"; the bool result of the
        // match adds 1 or 0 to n.
        const QJsonObject m = v.toObject().value(QLatin1String("message")).toObject();
        n += m.value(QLatin1String("type")).toString() == QLatin1String("hello") &&
             m.value(QLatin1String("device_id")).toString() == deviceId;
    }
    return n;
}

QByteArray TestServerFixture::relayToken() {
    return controlPost(QStringLiteral("/test/relay/token"))
        .value(QLatin1String("token"))
        .toString()
        .toLatin1();
}

bool TestServerFixture::setRelayDrops(const QJsonArray& rules) {
    return controlPost(QStringLiteral("/test/relay/drop"), {{QStringLiteral("rules"), rules}})
        .value(QLatin1String("ok"))
        .toBool();
}

qint64 TestServerFixture::relayTypeCount(int packetType) {
    // Reads drop.types.<packetType> from the stats; a missing key counts as 0.
    return controlGet(QStringLiteral("/test/relay/stats"))
        .value(QLatin1String("drop"))
        .toObject()
        .value(QLatin1String("types"))
        .toObject()
        .value(QString::number(packetType))
        .toInteger();
}

}  // namespace vexora::test
