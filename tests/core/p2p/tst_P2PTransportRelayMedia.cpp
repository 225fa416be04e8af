// Media delivery between two transports that meet only through the test
// server's UDP relay, with the relay's deterministic drop rules: which messages
// arrive byte-equal, which are reported lost, how many datagrams each message
// takes for peers with and without "fec" and while boosted, and what the
// receive reports tell the sender.
#include "tests/core/p2p/P2PTestPeer.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace vexora;
using vexora::test::P2PTestPeer;

namespace {

constexpr int kWaitMs = 20000;

QByteArray pattern(int length) {
    QByteArray d(length, '\0');
    for (int i = 0; i < length; ++i)
        d[i] = char((i * 131 + length) & 0xFF);
    d[0] = 0x02;  // an H.264 media frame
    return d;
}

// Drops packets of `type` at fragment `index` (-1: every fragment) in copy `copy` (-1: all).
QJsonObject drop(int index, int copy = -1, int type = 2) {
    QJsonObject r{{QStringLiteral("type"), type}};
    if (index >= 0)
        r.insert(QStringLiteral("index"), index);
    if (copy >= 0)
        r.insert(QStringLiteral("copy"), copy);
    return r;
}

// What reaches the receiving transport's owner.
struct Inbox {
    mutable std::mutex mutex;
    QList<QPair<int, QByteArray>> frames;
    int lostVideo = 0;
    int lostOther = 0;

    void attach(P2PTransport& t) {
        t.setFrameCallback([this](std::uint8_t type, const std::uint8_t* data, std::size_t len) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.append({type, QByteArray(reinterpret_cast<const char*>(data), int(len))});
        });
        t.setFrameLostCallback([this](bool video) {
            std::lock_guard<std::mutex> lock(mutex);
            ++(video ? lostVideo : lostOther);
        });
    }
    int count(int type) const {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(frames.begin(), frames.end(),
                                 [type](const auto& f) { return f.first == type; }));
    }
};

// The highest loss that the sender's receive reports showed, sampled often
// enough not to miss one report between two others.
class LossSampler {
public:
    explicit LossSampler(const P2PTransport& t)
        : thread_([this, &t] {
              while (!stop_.load()) {
                  max_ = std::max(max_.load(), t.peerLossPermille());
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~LossSampler() {
        stop_ = true;
        thread_.join();
    }
    int max() const { return max_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> max_{0};
    std::thread thread_;
};

}  // namespace

class P2PTransportRelayMediaTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(server_.start(), qPrintable(server_.error())); }
    void cleanup() { server_.setRelayDrops({}); }

    void dropPatterns_data() {
        QTest::addColumn<bool>("fec");
        QTest::addColumn<bool>("boosted");
        QTest::addColumn<int>("fragments");
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<int>("data");    // media datagrams the message takes
        QTest::addColumn<int>("parity");  // parity datagrams
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<bool>("rebuilt");  // a fragment came only from parity

        QTest::newRow("no fec: every fragment twice")
            << false << false << 3 << QJsonArray{} << 6 << 0 << true << false;
        QTest::newRow("no fec: whole first copy lost")
            << false << false << 3 << QJsonArray{drop(-1, 0)} << 6 << 0 << true << false;
        QTest::newRow("no fec: one fragment lost in both copies")
            << false << false << 3 << QJsonArray{drop(1)} << 6 << 0 << false << false;
        QTest::newRow("no fec, boosted: 48 fragments thrice, two copies lost")
            << false << true << 48 << QJsonArray{drop(-1, 0), drop(-1, 1)} << 144 << 0 << true
            << false;
        QTest::newRow("no fec, boosted: 49 fragments twice, first copy lost")
            << false << true << 49 << QJsonArray{drop(-1, 0)} << 98 << 0 << true << false;
        QTest::newRow("fec: 16 fragments once, one lost in the group")
            << true << false << 16 << QJsonArray{drop(5)} << 16 << 1 << true << true;
        QTest::newRow("fec: 17 fragments twice, one lost per group in both copies")
            << true << false << 17 << QJsonArray{drop(5), drop(16)} << 34 << 2 << true << true;
        QTest::newRow("fec: 17 fragments, whole first copy lost")
            << true << false << 17 << QJsonArray{drop(-1, 0)} << 34 << 2 << true << false;
        QTest::newRow("fec: two lost in one group")
            << true << false << 16 << QJsonArray{drop(1), drop(3)} << 16 << 1 << false << false;
        QTest::newRow("fec: a fragment and its group's parity lost")
            << true << false << 16 << QJsonArray{drop(2), drop(0, -1, 6)} << 16 << 1 << false
            << false;
        QTest::newRow("fec, boosted: groups of 6, one lost per group (the last one short)")
            << true << true << 16 << QJsonArray{drop(0), drop(6), drop(15)} << 16 << 3 << true
            << true;
    }
    void dropPatterns() {
        QFETCH(bool, fec);
        QFETCH(bool, boosted);
        QFETCH(int, fragments);
        QFETCH(QJsonArray, rules);
        QFETCH(int, data);
        QFETCH(int, parity);
        QFETCH(bool, delivered);
        QFETCH(bool, rebuilt);

        P2PTestPeer a, b;
        Inbox inbox;
        inbox.attach(b.t);
        if (fec) {
            // Features only: the two never learn each other's address.
            a.t.onSignal(QStringLiteral("ice"), {{QStringLiteral("feat"), QStringLiteral("fec1")}});
            b.t.onSignal(QStringLiteral("ice"), {{QStringLiteral("feat"), QStringLiteral("fec1")}});
        }
        const QByteArray token = server_.relayToken();
        a.t.setRelay(server_.host(), server_.relayPort(), token);
        b.t.setRelay(server_.host(), server_.relayPort(), token);
        QVERIFY(a.t.start(true));
        QVERIFY(b.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(a.state(), P2PState::Connected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(b.state(), P2PState::Connected, kWaitMs);
        QVERIFY(a.t.isViaRelay());
        if (boosted)
            a.t.boostRedundancy();
        QVERIFY(server_.setRelayDrops(rules));
        LossSampler loss(a.t);

        const QByteArray message = pattern(fragments * 1100 - 50);
        QVERIFY(a.t.sendMedia(reinterpret_cast<const std::uint8_t*>(message.constData()),
                              std::size_t(message.size())));
        QTRY_COMPARE_WITH_TIMEOUT(server_.relayTypeCount(2), data, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(server_.relayTypeCount(6), parity, kWaitMs);
        if (delivered)
            QTRY_COMPARE_WITH_TIMEOUT(inbox.count(2), 1, kWaitMs);
        // A message still incomplete is dropped at the first datagram 250 ms on.
        QTest::qWait(300);
        QVERIFY(a.t.sendControl(reinterpret_cast<const std::uint8_t*>("{}"), 2));
        QTRY_COMPARE_WITH_TIMEOUT(inbox.count(3), 1, kWaitMs);
        {
            std::lock_guard<std::mutex> lock(inbox.mutex);
            QCOMPARE(inbox.lostVideo, delivered ? 0 : 1);
            QCOMPARE(inbox.lostOther, 0);
            QCOMPARE(inbox.frames.size(), delivered ? 2 : 1);  // late copies deliver nothing
            if (delivered)
                QCOMPARE(inbox.frames.first().second, message);
        }
        if (!fec) {
            QCOMPARE(a.t.lastRxReportMs(), 0);  // reports only between "fec" peers
        } else if (rebuilt || !delivered) {
            // Fragments rebuilt from parity, or missing, still count as lost in the report.
            QTRY_VERIFY_WITH_TIMEOUT(loss.max() > 0, kWaitMs);
        }
    }

private:
    vexora::test::TestServerFixture server_;
};

VEXORA_TEST_MAIN(P2PTransportRelayMediaTest)
#include "tst_P2PTransportRelayMedia.moc"
