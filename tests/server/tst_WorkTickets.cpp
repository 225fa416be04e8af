// One help ticket as both of its sides see it in the test server: the agent
// that opened it (device headers) and the operators who list and claim it
// (bearer token, "help_notify"), whichever side opened it.
#include "core/Signaling.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

using namespace vexora;

namespace {

constexpr int kWait = 30000;
const QString kDevice = QStringLiteral("223456789");
const QString kOperator = QStringLiteral("C0000000B");

struct Reply {
    int status = 0;
    QJsonDocument json;
};

}  // namespace

class WorkTicketsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void bothSidesSeeOneTicket_data();
    void bothSidesSeeOneTicket();

private:
    enum class As { Agent, Operator };
    Reply request(As as, const QByteArray& method, const QString& path);

    test::TestServerFixture server_;
    Signaling operator_;
    QList<QJsonObject> received_;
};

void WorkTicketsTest::initTestCase() {
    const QJsonObject seed{
        {"accounts", QJsonArray{QJsonObject{
                         {"username", "opb"}, {"name", "B"}, {"id", 2}, {"ctrl_id", kOperator}}}},
        {"bearer_tokens", QJsonArray{"tok-b"}},
        {"bearer_accounts", QJsonObject{{"tok-b", "opb"}}},
        {"devices", QJsonObject{{kDevice, "dt-1"}}},
        {"device_info",
         QJsonObject{{kDevice, QJsonObject{{"cafe_name", "一号店"}, {"device_name", "前台"}}}}}};
    QVERIFY2(server_.start(seed), qPrintable(server_.error()));
    server_.trustCa();
    connect(&operator_, &Signaling::messageReceived, this,
            [this](const QString& type, const QJsonObject& p) {
                if (type == QLatin1String("help_notify"))
                    received_.append(p);
            });
    operator_.connectTo(server_.signalUrl(), kOperator, "t");
    QVERIFY(QTest::qWaitFor([&] { return !server_.wsClient(kOperator).isEmpty(); }, kWait));
}

void WorkTicketsTest::init() {
    server_.controlPost("/test/state", {{"help_tickets", QJsonArray()}});
    received_.clear();
}

Reply WorkTicketsTest::request(As as, const QByteArray& method, const QString& path) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(server_.apiUrl() + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(server_.caPath());
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (as == As::Agent) {
        req.setRawHeader("X-Device-Id", kDevice.toUtf8());
        req.setRawHeader("X-Device-Token", "dt-1");
    } else {
        req.setRawHeader("Authorization", "Bearer tok-b");
    }
    const QByteArray body = R"({"fault_type":"黑屏","description":"开不了机"})";
    QNetworkReply* reply = method == "GET" ? nam.get(req) : nam.post(req, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        done.wait(kWait);
    Reply out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
              QJsonDocument::fromJson(reply->readAll())};
    delete reply;
    return out;
}

void WorkTicketsTest::bothSidesSeeOneTicket_data() {
    QTest::addColumn<bool>("byAgent");
    QTest::newRow("opened by the agent") << true;
    QTest::newRow("opened by test control") << false;
}

// Whoever opened it, the operators are told of it and list it with the
// device's signalling id and names, a claim hands out that id and is told to
// them too, and the agent finds it as its own, first waiting, then being handled.
void WorkTicketsTest::bothSidesSeeOneTicket() {
    QFETCH(bool, byAgent);
    qint64 id = 0;
    if (byAgent) {
        const Reply opened = request(As::Agent, "POST", "/api/v1/agent/help-tickets");
        QCOMPARE(opened.status, 200);
        id = opened.json.object().value("id").toInteger();
    } else {
        id = server_
                 .controlPost("/test/tickets", {{"device_sig_id", kDevice},
                                                {"cafe_name", "一号店"},
                                                {"device_name", "前台"},
                                                {"fault_type", "黑屏"}})
                 .value("id")
                 .toInteger();
    }
    QVERIFY(id > 0);

    QTRY_COMPARE_WITH_TIMEOUT(received_.size(), 1, kWait);
    QCOMPARE(received_.at(0).value("id").toInteger(), id);
    QCOMPARE(received_.at(0).value("device_sig_id").toString(), kDevice);
    const QJsonArray waiting =
        request(As::Operator, "GET", "/api/v1/ctrl/help-tickets?status=waiting").json.array();
    QCOMPARE(waiting.size(), 1);
    const QJsonObject listed = waiting.at(0).toObject();
    QCOMPARE(listed.value("id").toInteger(), id);
    QCOMPARE(listed.value("device_sig_id").toString(), kDevice);
    QCOMPARE(listed.value("device_name").toString(), QStringLiteral("前台"));
    QVERIFY(listed.value("created_at").toDouble() > 0);

    const QString current = QStringLiteral("/api/v1/agent/help-tickets/current");
    QJsonObject mine = request(As::Agent, "GET", current).json.object().value("ticket").toObject();
    QCOMPARE(mine.value("id").toInteger(), id);
    QCOMPARE(mine.value("status").toString(), QStringLiteral("waiting"));

    const Reply claimed =
        request(As::Operator, "POST", QStringLiteral("/api/v1/help-tickets/%1/claim").arg(id));
    QCOMPARE(claimed.status, 200);
    QCOMPARE(claimed.json.object().value("device_sig_id").toString(), kDevice);
    QVERIFY(!claimed.json.object().value("grant").toString().isEmpty());
    // The operators are told of the claim too; waited for here, so that the
    // next case does not take this notice for one of its own.
    QTRY_COMPARE_WITH_TIMEOUT(received_.size(), 2, kWait);
    QCOMPARE(received_.at(1).value("id").toInteger(), id);
    QCOMPARE(received_.at(1).value("status").toString(), QStringLiteral("handling"));
    mine = request(As::Agent, "GET", current).json.object().value("ticket").toObject();
    QCOMPARE(mine.value("status").toString(), QStringLiteral("handling"));
    // The agent's cancel finds it too, and is refused as it is taken.
    QCOMPARE(
        request(As::Agent, "POST", QStringLiteral("/api/v1/agent/help-tickets/%1/cancel").arg(id))
            .status,
        409);
}

VEXORA_TEST_MAIN(WorkTicketsTest)
#include "tst_WorkTickets.moc"
