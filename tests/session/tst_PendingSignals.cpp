// The hub's buffer of "ice" signals held before a session window exists:
// bounded in count, bytes and time, candidate lists cut to what a transport
// reads, and a drop reported once until the buffer is taken.
#include "core/p2p/P2PCandidatePayload.h"
#include "session/PendingSignals.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QtTest>

using namespace vexora;

namespace {

const QString kPeer = QStringLiteral("P");
const QString kCall = QStringLiteral("c-P");

// An "ice" payload of `candidates` entries and a pad of `padBytes` characters.
QJsonObject ice(int candidates, int padBytes = 0) {
    QJsonArray list;
    for (int i = 0; i < candidates; ++i)
        list.append(QJsonObject{{QStringLiteral("ip"), QStringLiteral("10.0.0.1")},
                                {QStringLiteral("port"), 40000 + i},
                                {QStringLiteral("type"), QStringLiteral("host")}});
    QJsonObject o{{QStringLiteral("candidates"), list}};
    if (padBytes > 0)
        o.insert(QStringLiteral("pad"), QString(padBytes, QLatin1Char('x')));
    return o;
}

PendingSignal from(const QString& peer, const QJsonObject& payload, int tag = 0) {
    QJsonObject p = payload;
    p.insert(QStringLiteral("tag"), tag);
    return PendingSignal{kCall, QStringLiteral("ice"), p, peer};
}

QList<int> tags(const QList<PendingSignal>& list) {
    QList<int> out;
    for (const PendingSignal& s : list)
        out.append(s.payload.value(QStringLiteral("tag")).toInt());
    return out;
}

}  // namespace

class TestPendingSignals : public QObject {
    Q_OBJECT
private slots:
    void countKeepsTheLast();
    void candidatesCutPerMessage();
    void bytesDropTheOldest();
    void anEntryOverTheByteBoundIsRefused();
    void oldEntriesAreNotReplayed();
    void aDropIsFirstOnceUntilTaken();
};

void TestPendingSignals::countKeepsTheLast() {
    PendingSignals held;
    for (int i = 0; i < PendingSignals::kMax + 1; ++i)
        held.add(from(kPeer, ice(2), i), 0);
    QCOMPARE(held.size(), PendingSignals::kMax);
    const QList<int> got = tags(held.takeFor(kPeer, kCall, 0));
    QCOMPARE(got.size(), PendingSignals::kMax);
    QCOMPARE(got.first(), 1);
    QCOMPARE(held.size(), 0);
    QCOMPARE(held.bytes(), 0);
}

void TestPendingSignals::candidatesCutPerMessage() {
    PendingSignals held;
    const int sent = 3000;
    const PendingSignals::Dropped d = held.add(from(kPeer, ice(sent)), 0);
    QCOMPARE(d.candidates, qint64(sent - P2PCandidatePayload::kMaxEntries));
    QCOMPARE(d.entries, 0);
    QVERIFY(held.bytes() <= PendingSignals::kMaxBytes);
    const QList<PendingSignal> got = held.takeFor(kPeer, kCall, 0);
    QCOMPARE(got.size(), 1);
    // The kept entries are the first ones, as a transport would read them.
    const P2PCandidatePayload::Parsed parsed = P2PCandidatePayload::parse(got.first().payload);
    QCOMPARE(int(parsed.candidates.size()), P2PCandidatePayload::kMaxEntries);
    QCOMPARE(parsed.candidates.front().port, std::uint16_t(40000));
    // A list within the cap is kept whole.
    QCOMPARE(held.add(from(kPeer, ice(P2PCandidatePayload::kMaxEntries)), 0).candidates, 0);
}

void TestPendingSignals::bytesDropTheOldest() {
    PendingSignals held;
    const int pad = int(PendingSignals::kMaxBytes / 3);
    for (int i = 0; i < 4; ++i)
        held.add(from(kPeer, ice(1, pad), i), 0);
    QVERIFY2(held.bytes() <= PendingSignals::kMaxBytes, qPrintable(QString::number(held.bytes())));
    QCOMPARE(tags(held.takeFor(kPeer, kCall, 0)), (QList<int>{2, 3}));
}

void TestPendingSignals::anEntryOverTheByteBoundIsRefused() {
    PendingSignals held;
    held.add(from(kPeer, ice(1), 1), 0);
    const PendingSignals::Dropped d =
        held.add(from(kPeer, ice(1, int(PendingSignals::kMaxBytes)), 2), 0);
    QCOMPARE(d.entries, 1);
    // What was held stays: the refused entry made no room for itself.
    QCOMPARE(tags(held.takeFor(kPeer, kCall, 0)), QList<int>{1});
}

void TestPendingSignals::oldEntriesAreNotReplayed() {
    PendingSignals held;
    held.add(from(kPeer, ice(1), 1), 1000);
    held.add(from(kPeer, ice(1), 2), 1000 + PendingSignals::kMaxAgeMs);
    // The first has expired by the time of the third, and leaves on that add.
    held.add(from(kPeer, ice(1), 3), 1001 + PendingSignals::kMaxAgeMs);
    QCOMPARE(held.size(), 2);
    QCOMPARE(tags(held.takeFor(kPeer, kCall, 1002 + 2 * PendingSignals::kMaxAgeMs)), QList<int>{});
    held.add(from(kPeer, ice(1), 4), 5000);
    QCOMPARE(tags(held.takeFor(kPeer, kCall, 5000 + PendingSignals::kMaxAgeMs)), QList<int>{4});
}

void TestPendingSignals::aDropIsFirstOnceUntilTaken() {
    PendingSignals held;
    QVERIFY(!held.add(from(kPeer, ice(1)), 0).first);
    const PendingSignal flood =
        from(QStringLiteral("X"), ice(P2PCandidatePayload::kMaxEntries + 1));
    QVERIFY(held.add(flood, 0).first);
    QVERIFY(!held.add(flood, 0).first);
    held.takeFor(kPeer, kCall, 0);
    QVERIFY(held.add(flood, 0).first);
}

VEXORA_TEST_MAIN(TestPendingSignals)
#include "tst_PendingSignals.moc"
