/*
 * Unit tests for candidate classification and equality, the candidate payload format, the probe
 * table and the probe budget. Apart from gatherHost, which reads the host's interfaces, each slot
 * works on plain values with no sockets. Data-driven slots pair an input column with its expected
 * result; the others build one object, drive it with explicit nanosecond timestamps and check its
 * counts and bounds.
 */
#include "core/p2p/P2PCandidate.h"
#include "core/p2p/P2PCandidatePayload.h"
#include "core/p2p/P2PProbeBudget.h"
#include "core/p2p/P2PProbeTable.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <set>

using namespace vexora;

class P2PCandidateTest : public QObject {
    Q_OBJECT
private slots:
    void privateRanges_data() {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<bool>("lan");
        QTest::newRow("10/8") << "10.255.0.1" << true;
        QTest::newRow("172.16") << "172.16.0.1" << true;
        QTest::newRow("172.31") << "172.31.0.1" << true;
        QTest::newRow("172.32") << "172.32.0.1" << false;
        QTest::newRow("172.15") << "172.15.255.255" << false;
        QTest::newRow("192.168") << "192.168.1.1" << true;
        QTest::newRow("192.169") << "192.169.1.1" << false;
        QTest::newRow("169.254") << "169.254.3.4" << true;
        QTest::newRow("loopback") << "127.0.0.1" << false;
        QTest::newRow("public") << "11.0.0.1" << false;
    }
    void privateRanges() {
        QFETCH(QString, ip);
        QFETCH(bool, lan);
        QCOMPARE(P2PCandidate::fromDotted(ip, 1).isPrivate(), lan);
    }

    // Equality compares ip and port only: clearing addr and valid keeps b equal to a, while
    // another port makes them differ.
    void equalityIgnoresAddressAndValidity() {
        P2PCandidate a = P2PCandidate::fromDotted(QStringLiteral("10.0.0.1"), 5);
        P2PCandidate b = a;
        b.valid = false;
        b.addr = {};
        QVERIFY(a == b);
        QVERIFY(a != P2PCandidate::fromDotted(QStringLiteral("10.0.0.1"), 6));
    }

    // Passes with nothing checked on a host with no usable interface; otherwise each gathered
    // candidate must be valid, carry the given port and be neither loopback nor link-local.
    void hostCandidatesSkipLoopbackAndLinkLocal() {
        for (const P2PCandidate& c : P2PCandidate::gatherHost(4321)) {
            QVERIFY(c.valid);
            QCOMPARE(c.port, quint16(4321));
            QVERIFY(!c.ip.startsWith(QLatin1String("127.")));
            QVERIFY(!c.ip.startsWith(QLatin1String("169.254.")));
        }
    }

    // The expected text fixes the order: host candidates as given, then the srflx one, then feat
    // and resend. A default candidate with resend false gives an empty list and no resend key.
    void payloadBuildOrder() {
        const std::vector<P2PCandidate> host = {P2PCandidate::fromDotted("10.0.0.2", 7000),
                                                P2PCandidate::fromDotted("192.168.0.2", 7000)};
        const QJsonObject p =
            P2PCandidatePayload::build(host, P2PCandidate::fromDotted("8.8.4.4", 9000), true);
        const QByteArray expected =
            R"({"candidates":[{"ip":"10.0.0.2","port":7000,"type":"host"},)"
            R"({"ip":"192.168.0.2","port":7000,"type":"host"},)"
            R"({"ip":"8.8.4.4","port":9000,"type":"srflx"}],"feat":"fec1+opus1+key1","resend":true})";
        QCOMPARE(QJsonDocument(p).toJson(QJsonDocument::Compact), expected);
        const QJsonObject plain = P2PCandidatePayload::build({}, P2PCandidate(), false);
        QCOMPARE(plain.value(QLatin1String("candidates")).toArray().size(), 0);
        QVERIFY(!plain.contains(QLatin1String("resend")));
    }

    // A port given as text reads as 0, 70000 wraps to 70000 - 65536 = 4464 and -1 wraps to 65535;
    // entries without ip or port, or whose ip is not four-part dotted IPv4, are dropped.
    void payloadParse_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("expected");  // "ip:port", or empty when skipped
        QTest::newRow("plain") << QByteArray(R"({"ip":"10.1.2.3","port":4000})") << "10.1.2.3:4000";
        QTest::newRow("type not read")
            << QByteArray(R"({"ip":"10.1.2.3","port":1,"type":"x"})") << "10.1.2.3:1";
        QTest::newRow("port as text")
            << QByteArray(R"({"ip":"10.1.2.3","port":"4000"})") << "10.1.2.3:0";
        QTest::newRow("port modulo 65536")
            << QByteArray(R"({"ip":"10.1.2.3","port":70000})") << "10.1.2.3:4464";
        QTest::newRow("negative port")
            << QByteArray(R"({"ip":"10.1.2.3","port":-1})") << "10.1.2.3:65535";
        QTest::newRow("no ip") << QByteArray(R"({"port":4000})") << "";
        QTest::newRow("no port") << QByteArray(R"({"ip":"10.1.2.3"})") << "";
        QTest::newRow("host name") << QByteArray(R"({"ip":"example.org","port":1})") << "";
        QTest::newRow("short form") << QByteArray(R"({"ip":"10.1","port":1})") << "";
        QTest::newRow("IPv6") << QByteArray(R"({"ip":"::1","port":1})") << "";
        QTest::newRow("not an object") << QByteArray(R"("10.1.2.3:4")") << "";
    }
    void payloadParse() {
        QFETCH(QByteArray, entry);
        QFETCH(QString, expected);
        // Each entry is wrapped in a one-element candidates array; hasCandidates must hold even
        // when the entry itself is dropped.
        const QJsonDocument doc = QJsonDocument::fromJson("{\"candidates\":[" + entry + "]}");
        const auto parsed = P2PCandidatePayload::parse(doc.object());
        QVERIFY(parsed.hasCandidates);
        if (expected.isEmpty()) {
            QCOMPARE(int(parsed.candidates.size()), 0);
        } else {
            QCOMPARE(int(parsed.candidates.size()), 1);
            QCOMPARE(parsed.candidates.front().toString(), expected);
        }
    }

    // take succeeds only for the id together with the endpoint it was sent to, returns the stored
    // send time and removes the entry.
    void probeTableChecksTheAnsweringEndpoint() {
        P2PProbeTable table;
        const auto target = P2PCandidate::fromDotted("10.0.0.9", 9);
        const std::uint32_t id = table.add(target, 1000);
        QVERIFY(!table.take(id, P2PCandidate::fromDotted("10.0.0.8", 9)));
        QVERIFY(!table.take(id + 1, target));
        const auto r = table.take(id, target);
        QVERIFY(r);
        QCOMPARE(r->sentNs, qint64(1000));
        QVERIFY(!table.take(id, target));  // answered once only
    }

    // 201 ids are drawn for one target; all 200 in the loop must differ and none may equal the one
    // before plus 1.
    void probeIdsAreUnpredictable() {
        P2PProbeTable table;
        const auto target = P2PCandidate::fromDotted("10.0.0.9", 9);
        std::set<std::uint32_t> ids;
        std::uint32_t previous = table.add(target, 0);
        int sequential = 0;
        for (int i = 0; i < 200; ++i) {
            const std::uint32_t id = table.add(target, 0);
            sequential += id == previous + 1 ? 1 : 0;
            ids.insert(id);
            previous = id;
        }
        QCOMPARE(int(ids.size()), 200);
        QCOMPARE(sequential, 0);
    }

    // After kMaxEntries + 100 adds the table must stay at its cap with the first entry evicted. In
    // aged, the add at kMaxAgeNs + 1 comes more than the age limit after the entry added at 0, so
    // only the new entry remains.
    void probeTableIsBounded() {
        P2PProbeTable table;
        const auto target = P2PCandidate::fromDotted("10.0.0.9", 9);
        const std::uint32_t old = table.add(target, 0);
        for (std::size_t i = 0; i < P2PProbeTable::kMaxEntries + 100; ++i)
            table.add(target, 1);
        QVERIFY(table.size() <= P2PProbeTable::kMaxEntries);
        QVERIFY(!table.take(old, target));
        // Entries older than the age limit go at the next add.
        P2PProbeTable aged;
        const std::uint32_t first = aged.add(target, 0);
        aged.add(target, P2PProbeTable::kMaxAgeNs + 1);
        QCOMPARE(int(aged.size()), 1);
        QVERIFY(!aged.take(first, target));
    }

    void payloadParseReadsOnlyTheFirstEntries() {
        QJsonArray list;
        for (int i = 0; i < 40000; ++i)
            list.append(
                QJsonObject{{"ip", QStringLiteral("10.0.%1.%2").arg(i / 256 % 256).arg(i % 256)},
                            {"port", 1000 + i % 60000}});
        const auto parsed = P2PCandidatePayload::parse(QJsonObject{{"candidates", list}});
        QCOMPARE(int(parsed.candidates.size()), P2PCandidatePayload::kMaxEntries);
        QCOMPARE(parsed.candidates.front().toString(), QStringLiteral("10.0.0.0:1000"));
    }

    // 10000 takes at time 1 must yield exactly kBurst. Then every millisecond for ten seconds 50
    // takes are tried, so the total may exceed kBurst + 10 * kPerSecond by at most one and must
    // reach at least 10 * kPerSecond - 1.
    void probeBudgetBoundsTheRate() {
        P2PProbeBudget budget;
        constexpr std::int64_t kSecondNs = 1000000000;
        int sent = 0;
        // A burst at once, then no more than the rate over ten seconds.
        for (int i = 0; i < 10000; ++i)
            sent += budget.take(1) ? 1 : 0;
        QCOMPARE(sent, P2PProbeBudget::kBurst);
        for (std::int64_t t = 1; t <= 10 * kSecondNs; t += kSecondNs / 1000) {
            for (int i = 0; i < 50; ++i)
                sent += budget.take(t) ? 1 : 0;
        }
        QVERIFY(sent <= P2PProbeBudget::kBurst + 10 * P2PProbeBudget::kPerSecond + 1);
        QVERIFY(sent >= 10 * P2PProbeBudget::kPerSecond - 1);
        // After a pause the bucket is full again, and reset() fills it too.
        int later = 0;
        // The last take was near 10 s, so 20 s follows a gap of about ten seconds; the count is
        // still capped at kBurst, and reset() lets a take at the same time succeed again.
        for (int i = 0; i < 10000; ++i)
            later += budget.take(20 * kSecondNs) ? 1 : 0;
        QCOMPARE(later, P2PProbeBudget::kBurst);
        budget.reset();
        QVERIFY(budget.take(20 * kSecondNs));
    }
};

VEXORA_TEST_MAIN(P2PCandidateTest)
#include "tst_P2PCandidate.moc"
