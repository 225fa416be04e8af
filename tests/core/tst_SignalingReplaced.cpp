// The signalling client when the test server gives its id to a newer
// connection with the same id (two computers with one enrolment): the waits
// before it comes back, their bound, and what ends the streak.
#include "core/Signaling.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace vexora {
namespace {

constexpr int kWait = 30000;

// What one client reports.
struct Watch {
    explicit Watch(Signaling* s) {
        QObject::connect(s, &Signaling::logLine, [this](const QString& l) { lines << l; });
        QObject::connect(s, &Signaling::connected, [this] { ++connects; });
        QObject::connect(s, &Signaling::disconnected, [this](const QString& r) { reasons << r; });
        QObject::connect(s, &Signaling::replacedElsewhere, [this](int ms) { replaced << ms; });
        QObject::connect(s, &Signaling::replacedSettled, [this] { ++settled; });
    }
    // The waits of the back-off lines, in order.
    QList<int> waits() const {
        static const QRegularExpression re(QStringLiteral("^signaling: 退避 (\\d+)ms 后重连"));
        QList<int> out;
        for (const QString& l : lines) {
            const QRegularExpressionMatch m = re.match(l);
            if (m.hasMatch())
                out << m.captured(1).toInt();
        }
        return out;
    }
    QStringList lines;
    QStringList reasons;
    QList<int> replaced;
    int connects = 0;
    int settled = 0;
};

}  // namespace

class SignalingReplacedTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void secondHelloWithTheSameId();
    void closeReasons_data();
    void closeReasons();
    void waitsGrowToTheBound();
    void streakEnds_data();
    void streakEnds();

private:
    std::unique_ptr<Signaling> connected(const QString& id, std::unique_ptr<Watch>* watch);
    void drop(const QString& id, int code, const QString& reason);
    // Starts the pending attempt now instead of after its wait, and waits for
    // the hello.
    bool retryNow(Signaling& s);
    static bool retryPending(const Signaling& s) { return s.reconnectTimer_.isActive(); }
    static int pendingWait(const Signaling& s) { return s.reconnectTimer_.interval(); }
    static bool settling(const Signaling& s) { return s.settleTimer_.isActive(); }
    static void settleNow(Signaling& s) { s.settleTimer_.start(0); }

    test::TestServerFixture server_;
};

void SignalingReplacedTest::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.error()));
}

void SignalingReplacedTest::init() {
    server_.trustCa();
    server_.controlPost("/test/ws/clear");
}

std::unique_ptr<Signaling> SignalingReplacedTest::connected(const QString& id,
                                                            std::unique_ptr<Watch>* watch) {
    auto s = std::make_unique<Signaling>();
    *watch = std::make_unique<Watch>(s.get());
    const int before = server_.wsHellos(id);
    s->connectTo(server_.signalUrl(), id, "tok-" + id);
    Watch* w = watch->get();
    if (!QTest::qWaitFor([&] { return w->connects > 0 && server_.wsHellos(id) > before; }, kWait))
        qWarning() << "not connected:" << w->lines;
    return s;
}

void SignalingReplacedTest::drop(const QString& id, int code, const QString& reason) {
    server_.controlPost("/test/ws/drop",
                        {{"device_id", id}, {"mode", "close"}, {"code", code}, {"reason", reason}});
}

bool SignalingReplacedTest::retryNow(Signaling& s) {
    const int before = server_.wsHellos(s.deviceId());
    if (!QTest::qWaitFor([&] { return retryPending(s); }, kWait))
        return false;
    s.reconnectTimer_.start(0);
    // Connected as the server sees it, so that the next drop finds it.
    return QTest::qWaitFor(
        [&] { return s.isConnected() && server_.wsHellos(s.deviceId()) > before; }, kWait);
}

// The test server closes the older connection with reason "replaced"; that
// one waits 15 s instead of 1 s, so the newer one stays.
void SignalingReplacedTest::secondHelloWithTheSameId() {
    std::unique_ptr<Watch> wa, wb;
    auto a = connected("DUPL00001", &wa);
    QVERIFY(a->isConnected());
    QVERIFY(!settling(*a));  // nothing to settle before a replacement
    auto b = connected("DUPL00001", &wb);
    QTRY_COMPARE_WITH_TIMEOUT(wa->reasons, QStringList{"replaced"}, kWait);
    QCOMPARE(wa->replaced, QList<int>{Signaling::kReplacedInitialBackoffMs});
    QCOMPARE(wa->waits(), QList<int>{Signaling::kReplacedInitialBackoffMs});
    QVERIFY(wa->lines.contains("⚠ 识别码 DUPL00001 已在另一处连接 (同一份注册信息)，15 秒后再连"));
    QVERIFY(retryPending(*a));
    QCOMPARE(pendingWait(*a), Signaling::kReplacedInitialBackoffMs);
    bool closedAsReplaced = false;
    for (const QJsonValue& v : server_.controlGet("/test/ws/closes").value("closes").toArray())
        closedAsReplaced |= v.toObject().value("code").toInt() == 1008;
    QVERIFY(closedAsReplaced);
    // Longer than the old wait of 1 s: the first one would have come back by now.
    QTest::qWait(3000);
    QCOMPARE(server_.wsHellos("DUPL00001"), 2);
    QVERIFY(b->isConnected());
    QVERIFY(wb->reasons.isEmpty());
    QCOMPARE(wa->connects, 1);
}

void SignalingReplacedTest::closeReasons_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("wait");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("replaced") << 1008 << "replaced" << Signaling::kReplacedInitialBackoffMs << true;
    QTest::newRow("replaced, other code")
        << 4000 << "replaced" << Signaling::kReplacedInitialBackoffMs << true;
    QTest::newRow("policy, other reason") << 1008 << "unknown path" << 1000 << false;
    QTest::newRow("going away") << 1001 << "" << 1000 << false;
    QTest::newRow("text containing it") << 1008 << "not replaced" << 1000 << false;
}

void SignalingReplacedTest::closeReasons() {
    QFETCH(int, code);
    QFETCH(QString, reason);
    QFETCH(int, wait);
    QFETCH(bool, replaced);
    std::unique_ptr<Watch> w;
    auto s = connected("DUPL00002", &w);
    QVERIFY(s->isConnected());
    drop("DUPL00002", code, reason);
    QTRY_COMPARE_WITH_TIMEOUT(w->reasons.size(), 1, kWait);
    QCOMPARE(w->reasons.first(), reason);
    QCOMPARE(w->waits(), QList<int>{wait});
    QCOMPARE(w->replaced.size(), replaced ? 1 : 0);
    QVERIFY(retryPending(*s));
    QCOMPARE(pendingWait(*s), wait);
}

// 15 s doubling up to 5 min; a drop for another reason in between waits the
// short back-off and does not end the streak. That drop is an abort: the
// reason of the close before it must not be taken for its own.
void SignalingReplacedTest::waitsGrowToTheBound() {
    std::unique_ptr<Watch> w;
    auto s = connected("DUPL00003", &w);
    QList<int> expected;
    for (int wait : {15000, 30000, 60000, 120000, 240000, 300000, 300000}) {
        drop("DUPL00003", 1008, "replaced");
        QVERIFY(retryNow(*s));
        expected << wait;
        QCOMPARE(w->replaced, expected);
        QVERIFY(settling(*s));
    }
    QCOMPARE(w->waits(), expected);

    const int before = server_.wsHellos("DUPL00003");
    server_.controlPost("/test/ws/drop", {{"device_id", "DUPL00003"}, {"mode", "abort"}});
    QTRY_COMPARE_WITH_TIMEOUT(w->waits().size(), expected.size() + 1, kWait);
    QCOMPARE(w->waits().last(), 1000);
    // Back after 1 s, by itself.
    QTRY_VERIFY_WITH_TIMEOUT(s->isConnected() && server_.wsHellos("DUPL00003") > before, kWait);
    QVERIFY(settling(*s));
    drop("DUPL00003", 1008, "replaced");
    QTRY_COMPARE_WITH_TIMEOUT(w->replaced.size(), expected.size() + 1, kWait);
    QCOMPARE(w->replaced.last(), Signaling::kReplacedMaxBackoffMs);
    QCOMPARE(w->settled, 0);
}

void SignalingReplacedTest::streakEnds_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("settled");
    QTest::newRow("connection stays up") << "settle" << 1;
    QTest::newRow("connectTo again") << "connectTo" << 0;
}

void SignalingReplacedTest::streakEnds() {
    QFETCH(QString, how);
    QFETCH(int, settled);
    std::unique_ptr<Watch> w;
    auto s = connected("DUPL00004", &w);
    for (int i = 0; i < 3; ++i) {
        drop("DUPL00004", 1008, "replaced");
        QVERIFY(retryNow(*s));
    }
    QCOMPARE(w->replaced, (QList<int>{15000, 30000, 60000}));
    QVERIFY(settling(*s));
    QCOMPARE(s->settleTimer_.interval(), Signaling::kReplacedSettleMs);
    if (how == "settle") {
        settleNow(*s);
        QTRY_COMPARE_WITH_TIMEOUT(w->settled, 1, kWait);
        QVERIFY(w->lines.contains("signaling: 连接已稳定 10 分钟，识别码未再被另一处占用"));
    } else {
        const int before = server_.wsHellos("DUPL00004");
        s->connectTo(server_.signalUrl(), "DUPL00004", "tok-DUPL00004");
        QTRY_VERIFY_WITH_TIMEOUT(s->isConnected() && server_.wsHellos("DUPL00004") > before, kWait);
    }
    QVERIFY(!settling(*s));  // nothing left to settle
    drop("DUPL00004", 1008, "replaced");
    QTRY_COMPARE_WITH_TIMEOUT(w->replaced.size(), 4, kWait);
    QCOMPARE(w->replaced.last(), Signaling::kReplacedInitialBackoffMs);
    QCOMPARE(w->settled, settled);
}

}  // namespace vexora

VEXORA_TEST_GUI_MAIN(vexora::SignalingReplacedTest)
#include "tst_SignalingReplaced.moc"
