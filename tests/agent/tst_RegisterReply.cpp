// Reading the server's answer to an enrolment: what counts as success, which
// values are kept and which error text the setup page shows.
#include "agent/RegisterReply.h"
#include "core/RestClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using vexora::RegisterReply;

// Registering RestReply as a metatype lets QTest::addColumn and QFETCH carry whole replies as
// table cells.
Q_DECLARE_METATYPE(vexora::RestReply)

namespace {

// Status 0 with a networkError text stands for a request that never got an HTTP answer, as in the
// "refused" row.
vexora::RestReply reply(int status, const QByteArray& body, const QString& networkError = {}) {
    return vexora::makeRestReply(status, body, networkError);
}

}  // namespace

class TestRegisterReply : public QObject {
    Q_OBJECT
private slots:
    void outcome_data();
    void outcome();
    void keptValues();
};

// In these rows a 200 reply counts as success only when the body is a JSON object whose device_id
// is a string and whose device_token is a non-empty string; anything else gives the generic
// failure text.
void TestRegisterReply::outcome_data() {
    QTest::addColumn<vexora::RestReply>("in");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    const QByteArray good = R"({"device_id":"123456789","device_token":"t"})";
    QTest::newRow("id and token") << reply(200, good) << true << QString();
    QTest::newRow("ok without device_id")
        << reply(200, R"({"device_token":"t"})") << false << "注册失败";
    QTest::newRow("numeric device_id")
        << reply(200, R"({"device_id":123456789,"device_token":"t"})") << false << "注册失败";
    QTest::newRow("device_token absent")
        << reply(200, R"({"device_id":"123456789"})") << false << "注册失败";
    QTest::newRow("device_token empty")
        << reply(200, R"({"device_id":"123456789","device_token":""})") << false << "注册失败";
    QTest::newRow("device_token not a string")
        << reply(200, R"({"device_id":"123456789","device_token":7})") << false << "注册失败";
    QTest::newRow("JSON array") << reply(200, R"([{"device_id":"1"}])") << false << "注册失败";
    QTest::newRow("not JSON") << reply(200, "device_id=1") << false << "注册失败";
    // The server's error string is passed through unchanged, markup included.
    QTest::newRow("500 with error")
        << reply(500, R"({"error":"<b>维护中</b>"})") << false << "<b>维护中</b>";
    // Without an error field the text falls back to the HTTP status, here 500.
    QTest::newRow("500 without error") << reply(500, "{}") << false << "请求失败（500）";
    // A non-200 status fails even when the body carries a valid id and token.
    QTest::newRow("400 with error and an id")
        << reply(400, R"({"error":"部署码无效","device_id":"1","device_token":"t"})") << false
        << "部署码无效";
    // The network error text is shown after a fixed prefix.
    QTest::newRow("refused") << reply(0, {}, QStringLiteral("Connection refused")) << false
                             << "网络错误：Connection refused";
}

// Only ok and error are checked here; the stored fields are covered by keptValues.
void TestRegisterReply::outcome() {
    QFETCH(vexora::RestReply, in);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    const RegisterReply r = RegisterReply::parse(in);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.error, error);
}

void TestRegisterReply::keptValues() {
    const QByteArray body = R"({"device_id":"123456789","device_token":"tok","fixed_password":"pw",
        "cafe":{"name":"一号店"},"ws_url":"wss://h/ws","hide_tray":"true"})";
    RegisterReply r = RegisterReply::parse(reply(200, body));
    QVERIFY(r.ok);
    QCOMPARE(r.deviceId, QStringLiteral("123456789"));
    QCOMPARE(r.deviceToken, QStringLiteral("tok"));
    QCOMPARE(r.fixedPassword, QStringLiteral("pw"));
    QCOMPARE(r.cafeName, QStringLiteral("一号店"));
    QCOMPARE(r.wsUrl, QStringLiteral("wss://h/ws"));
    QVERIFY(!r.hideTray);  // the string "true" is not a bool

    // Optional fields of the wrong type, cafe as a plain string or ws_url as a number, come back
    // empty without making the reply fail, and a missing fixed_password also stays empty.
    r = RegisterReply::parse(reply(
        200,
        R"({"device_id":"1","device_token":"t","hide_tray":true,"cafe":"一号店","ws_url":5})"));
    QVERIFY(r.ok);
    QVERIFY(r.hideTray);
    QVERIFY(r.cafeName.isEmpty());
    QVERIFY(r.wsUrl.isEmpty());
    QVERIFY(r.fixedPassword.isEmpty());
}

QTEST_GUILESS_MAIN(TestRegisterReply)
#include "tst_RegisterReply.moc"
