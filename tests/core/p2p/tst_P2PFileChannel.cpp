// The file channel between two channels joined by an in-memory link with
// chosen losses and a simulated clock; the transport-level transfers run in
// tst_P2PTransportFile over the test server's relay.
#include "core/p2p/P2PFileChannel.h"
#include "core/p2p/P2PHeader.h"
#include "tests/support/TestMain.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QHash>
#include <QTest>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>

using namespace vexora;

namespace {

constexpr std::int64_t kMs = 1000000;

QByteArray content(qint64 size) {
    QByteArray d(int(size), '\0');
    std::mt19937 gen{std::uint32_t(size)};
    for (auto& c : d)
        c = char(gen());
    return d;
}

// Sender (0) and receiver (1) joined by a queue; `drop` decides per datagram.
struct Link {
    struct Packet {
        int to;
        QByteArray data;
    };
    std::deque<Packet> queue;
    std::function<bool(int to, const QByteArray&)> drop;
    QList<QByteArray> sentBySender;
    P2PFileChannel sender{[this](const std::uint8_t* d, std::size_t n) { return put(1, d, n); }};
    P2PFileChannel receiver{[this](const std::uint8_t* d, std::size_t n) { return put(0, d, n); }};
    std::int64_t now = 1000 * kMs;

    bool put(int to, const std::uint8_t* d, std::size_t n) {
        const QByteArray data(reinterpret_cast<const char*>(d), int(n));
        if (to == 1)
            sentBySender.append(data);
        if (!drop || !drop(to, data))
            queue.push_back({to, data});
        return true;
    }
    void deliver() {
        while (!queue.empty()) {
            const Packet p = queue.front();
            queue.pop_front();
            P2PHeader h;
            const auto* b = reinterpret_cast<const std::uint8_t*>(p.data.constData());
            QVERIFY(parseHeader(b, std::size_t(p.data.size()), &h));
            if (p.to == 1)
                receiver.onData(h.id, b + 16, h.payloadLength, now);
            else
                sender.onAck(b + 16, h.payloadLength);
        }
    }
    // The sender alone, heard by nobody: a file of `packets` and its first step.
    bool startDeafSender(std::uint64_t packets, int rtt) {
        drop = [](int, const QByteArray&) { return true; };
        if (!sender.sendFile(
                packets * 1024, [](std::uint64_t, std::uint8_t*, std::size_t n) { return n; },
                nullptr, nullptr))
            return false;
        sender.pump(rtt, now);
        return true;
    }
    void ackSender(std::uint32_t next, std::uint32_t bitmap) {
        std::uint8_t ack[8];
        putU32(ack, next);
        putU32(ack + 4, bitmap);
        sender.onAck(ack, 8);
    }
    // The packet numbers that the sender's step `ms` after `now` sends.
    QList<quint32> sentAtStep(int rtt, int ms) {
        sentBySender.clear();
        sender.pump(rtt, now + ms * kMs);
        QList<quint32> numbers;
        for (const QByteArray& d : sentBySender)
            numbers << getU32(reinterpret_cast<const std::uint8_t*>(d.constData()) + 6);
        return numbers;
    }
    // One millisecond of both pump steps and the link; rtt 1 ms.
    void step() {
        now += kMs;
        sender.pump(1, now);
        receiver.pump(1, now);
        deliver();
    }
};

// What a long path adds to each direction on top of its delay: the delay
// varies at random by up to `jitterMs` either way, though a packet never
// leaves before the one ahead of it (the path's queues keep order); a share
// of packets skips the delay and arrives that much early (reordering); a
// share is lost at random.
struct Impairment {
    int jitterMs = 0;
    int reorderPermille = 0;
    int lossPermille = 0;
};

// Sender and receiver joined by a slow link of a home uplink's shape: what
// the sender sends waits in a queue of `queueBytes` that drains at `rate`
// bytes per ms (what does not fit is dropped), then `delayMs` on the way; the
// acknowledgements come back after `delayMs` without a queue. Without a rate
// there is no queue: packets go straight on their way. Time moves in steps
// of a quarter ms; both sides take a step every time it moves, as the
// transport's loop does at least every 4 ms and on every datagram.
struct ShapedLink {
    // Datagrams on their way in one direction, by arrival time (ns).
    struct Lane {
        std::multimap<std::int64_t, QByteArray> due;
        std::int64_t last = 0;  // the latest arrival given so far in order
    };
    const std::int64_t rate;  // bytes per ms, 0: no bottleneck
    const std::int64_t queueBytes;
    const std::int64_t delayNs;
    const Impairment impairment;
    std::mt19937 gen{54};
    std::deque<QByteArray> queue;  // waiting at the bottleneck
    std::int64_t queued = 0;
    std::int64_t credit = 0;  // bytes the bottleneck may still send in this step, x4
    Lane toReceiver, toSender;
    QHash<quint32, int> sendings;  // per packet index, datagrams that left the sender
    std::int64_t wireBytes = 0;    // what left the bottleneck (all that was sent without one)
    std::int64_t now = 1000 * kMs;
    P2PFileChannel sender{[this](const std::uint8_t* d, std::size_t n) {
        const QByteArray data(reinterpret_cast<const char*>(d), int(n));
        ++sendings[getU32(d + 6)];
        if (rate == 0) {
            wireBytes += std::int64_t(n);
            travel(toReceiver, data);
        } else if (queued + std::int64_t(n) <= queueBytes) {
            queue.push_back(data);
            queued += std::int64_t(n);
        }
        return true;
    }};
    P2PFileChannel receiver{[this](const std::uint8_t* d, std::size_t n) {
        travel(toSender, QByteArray(reinterpret_cast<const char*>(d), int(n)));
        return true;
    }};

    ShapedLink(int kbitPerSecond, int queueKiB, int delayMs, Impairment impaired = {})
        : rate(kbitPerSecond / 8),
          queueBytes(std::int64_t(queueKiB) * 1024),
          delayNs(delayMs * kMs),
          impairment(impaired) {}

    bool chance(int permille) { return permille > 0 && int(gen() % 1000) < permille; }
    void travel(Lane& lane, const QByteArray& data) {
        if (chance(impairment.lossPermille))
            return;
        if (chance(impairment.reorderPermille)) {
            lane.due.emplace(now, data);
            return;
        }
        std::int64_t at = now + delayNs;
        if (impairment.jitterMs > 0)
            at += (std::int64_t(gen() % (2 * impairment.jitterMs * 1000 + 1)) -
                   impairment.jitterMs * 1000) *
                  1000;
        lane.last = std::max(lane.last, at);
        lane.due.emplace(lane.last, data);
    }
    // The datagrams of `lane` that have arrived, in order of arrival.
    QList<QByteArray> arrived(Lane& lane) {
        QList<QByteArray> out;
        while (!lane.due.empty() && lane.due.begin()->first <= now) {
            out << lane.due.begin()->second;
            lane.due.erase(lane.due.begin());
        }
        return out;
    }

    void step() {
        now += kMs / 4;
        // The probe's round trip knows nothing of the queue.
        sender.pump(2 * int(delayNs / kMs) + 1, now);
        receiver.pump(2 * int(delayNs / kMs) + 1, now);
        credit = std::min(credit + rate, 4 * std::int64_t(2048));
        while (!queue.empty() && credit >= 4 * queue.front().size()) {
            credit -= 4 * queue.front().size();
            queued -= queue.front().size();
            wireBytes += queue.front().size();
            travel(toReceiver, queue.front());
            queue.pop_front();
        }
        for (const QByteArray& d : arrived(toReceiver)) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(d.constData());
            receiver.onData(getU32(b + 6), b + 16, std::size_t(d.size()) - 16, now);
        }
        for (const QByteArray& d : arrived(toSender))
            sender.onAck(reinterpret_cast<const std::uint8_t*>(d.constData()) + 16, 8);
    }
};

struct Outcome {
    QByteArray written;
    qint64 lastProgress = -1;
    int done = 0;
    bool ok = false;
};

bool transfer(Link& link, const QByteArray& file, Outcome* out, int maxSteps = 2'000'000) {
    out->written = QByteArray(file.size(), '\0');
    const bool started =
        link.receiver.recvFile(
            quint64(file.size()),
            [out](std::uint64_t off, const std::uint8_t* d, std::size_t n) {
                std::memcpy(out->written.data() + off, d, n);
            },
            nullptr, [](bool) { QFAIL("the receiver never finishes by itself"); }, link.now) &&
        link.sender.sendFile(
            quint64(file.size()),
            [&file](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
                std::memcpy(buf, file.constData() + off, n);
                return n;
            },
            [out](std::uint64_t b) { out->lastProgress = qint64(b); },
            [out](bool ok) {
                ++out->done;
                out->ok = ok;
            });
    for (int i = 0; started && out->done == 0 && i < maxSteps; ++i)
        link.step();
    return started && out->done == 1;
}

// `file` over `link` to its end: true when the sender finished with success
// and the file arrived whole.
bool transfer(ShapedLink& link, const QByteArray& file) {
    QByteArray written(file.size(), '\0');
    int done = 0;
    bool ok = false;
    if (!link.receiver.recvFile(
            quint64(file.size()),
            [&](std::uint64_t off, const std::uint8_t* d, std::size_t n) {
                std::memcpy(written.data() + off, d, n);
            },
            nullptr, nullptr, link.now) ||
        !link.sender.sendFile(
            quint64(file.size()),
            [&](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
                std::memcpy(buf, file.constData() + off, n);
                return n;
            },
            nullptr,
            [&](bool o) {
                ++done;
                ok = o;
            }))
        return false;
    // A bound on steps only so that a stalled sender ends the test.
    for (int i = 0; done == 0 && i < 4'000'000; ++i)
        link.step();
    return done == 1 && ok && written == file;
}

}  // namespace

class P2PFileChannelTest : public QObject {
    Q_OBJECT
private slots:
    void transfersSurviveLoss_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("lossPercent");
        for (qint64 size : {qint64(0), qint64(1), qint64(1024), qint64(1025), qint64(5) << 20,
                            qint64(64) << 20}) {
            for (int loss : {0, 1, 5, 10})
                QTest::addRow("%lld bytes, %d%% loss", size, loss) << size << loss;
        }
    }
    void transfersSurviveLoss() {
        QFETCH(qint64, size);
        QFETCH(int, lossPercent);
        Link link;
        std::mt19937 gen{std::uint32_t(size + lossPercent)};
        link.drop = [&](int, const QByteArray&) { return int(gen() % 100) < lossPercent; };
        const QByteArray file = content(size);
        Outcome out;
        QVERIFY(transfer(link, file, &out));
        QVERIFY(out.ok);
        QCOMPARE(out.lastProgress, size);
        QCOMPARE(QCryptographicHash::hash(out.written, QCryptographicHash::Sha256),
                 QCryptographicHash::hash(file, QCryptographicHash::Sha256));
        QVERIFY(!link.sender.active());
    }

    void packetSizes_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<int>>("payloads");
        QTest::newRow("empty: no packet") << qint64(0) << QList<int>{};
        QTest::newRow("1024: one") << qint64(1024) << QList<int>{1024};
        QTest::newRow("1025: two") << qint64(1025) << QList<int>{1024, 1};
    }
    void packetSizes() {
        QFETCH(qint64, size);
        QFETCH(QList<int>, payloads);
        Link link;
        Outcome out;
        QVERIFY(transfer(link, content(size), &out));
        QList<int> got;
        for (const QByteArray& d : link.sentBySender)
            got << int(d.size()) - 16;
        QCOMPARE(got, payloads);
    }

    void acknowledgementsEveryFourPacketsAndWhenComplete() {
        Link link;
        QList<quint32> acks;
        link.drop = [&](int to, const QByteArray& d) {
            if (to == 0)
                acks << getU32(reinterpret_cast<const std::uint8_t*>(d.constData()) + 16);
            return to == 0;  // the sender hears nothing
        };
        QVERIFY(link.receiver.recvFile(10 * 1024, nullptr, nullptr, nullptr, link.now));
        QByteArray packet(1024, 'x');
        const auto* p = reinterpret_cast<const std::uint8_t*>(packet.constData());
        for (std::uint32_t n = 0; n < 10; ++n)
            link.receiver.onData(n, p, 1024, link.now);
        QCOMPARE(acks, (QList<quint32>{4, 8, 10}));
        link.receiver.onData(3, p, 1024, link.now);  // complete: every packet is answered
        QCOMPARE(acks.size(), 4);
        // And every 30 ms on its own.
        link.now += 29 * kMs;
        link.receiver.pump(1, link.now);
        QCOMPARE(acks.size(), 4);
        link.now += kMs;
        link.receiver.pump(1, link.now);
        QCOMPARE(acks.size(), 5);
    }

    // Held acknowledgements go out in one batch, each as it was when due; the
    // one that completes the file goes at once, after those held before it.
    void heldAcknowledgementsGoTogetherUnchanged() {
        struct Recorder {
            QList<QByteArray> one;             // sent one by one, in order
            QList<QList<QByteArray>> batches;  // sent together
            QList<QByteArray> all;             // both, in order
            P2PFileChannel channel{
                [this](const std::uint8_t* d, std::size_t n) {
                    one << QByteArray(reinterpret_cast<const char*>(d), int(n));
                    all << one.last();
                    return true;
                },
                [this](const std::uint8_t* const* d, const std::size_t* n, std::size_t count) {
                    QList<QByteArray> b;
                    for (std::size_t i = 0; i < count; ++i)
                        b << QByteArray(reinterpret_cast<const char*>(d[i]), int(n[i]));
                    batches << b;
                    all += b;
                    return true;
                }};
        };
        Recorder plain, held;
        const std::int64_t now = 1000 * kMs;
        QVERIFY(plain.channel.recvFile(21 * 1024, nullptr, nullptr, nullptr, now));
        QVERIFY(held.channel.recvFile(21 * 1024, nullptr, nullptr, nullptr, now));
        QByteArray packet(1024, 'x');
        const auto* p = reinterpret_cast<const std::uint8_t*>(packet.constData());
        // Two holes, so the acknowledgements carry selective bits.
        const QList<std::uint32_t> order{0,  1,  2,  4,  5,  6,  7,  9,  10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20};
        held.channel.holdAcks();
        for (std::uint32_t n : order) {
            plain.channel.onData(n, p, 1024, now);
            held.channel.onData(n, p, 1024, now);
        }
        QVERIFY(held.all.isEmpty());
        held.channel.sendHeldAcks();
        QCOMPARE(held.batches.size(), 1);
        QCOMPARE(held.batches[0], plain.one);
        QVERIFY(held.one.isEmpty());
        // The last packets: one acknowledgement is held, then the file is complete.
        held.channel.holdAcks();
        for (std::uint32_t n : {3u, 8u}) {
            plain.channel.onData(n, p, 1024, now);
            held.channel.onData(n, p, 1024, now);
        }
        QCOMPARE(held.batches.size(), 2);
        QCOMPARE(held.batches[1].size(), 1);
        QCOMPARE(held.all, plain.one);
        QCOMPARE(getU32(reinterpret_cast<const std::uint8_t*>(held.one.last().constData()) + 16),
                 21u);
        held.channel.sendHeldAcks();
        QCOMPARE(held.all, plain.one);
    }

    void duplicatesWrittenOnceProgressRepeated() {
        Link link;
        int writes = 0;
        QList<quint64> progress;
        QVERIFY(link.receiver.recvFile(
            2000, [&](std::uint64_t, const std::uint8_t*, std::size_t) { ++writes; },
            [&](std::uint64_t b) { progress << b; }, nullptr, link.now));
        QByteArray packet(1024, 'x');
        const auto* p = reinterpret_cast<const std::uint8_t*>(packet.constData());
        link.receiver.onData(0, p, 1024, link.now);
        link.receiver.onData(0, p, 1024, link.now);
        QCOMPARE(writes, 1);
        QCOMPARE(progress, (QList<quint64>{1024, 1024}));
        // Outside the file, or not the packet's exact share: not written.
        link.receiver.onData(2, p, 1024, link.now);
        link.receiver.onData(1, p, 1024, link.now);  // the last packet holds 976 bytes
        link.receiver.onData(1, p, 975, link.now);
        QCOMPARE(writes, 1);
        link.receiver.onData(1, p, 976, link.now);
        QCOMPARE(writes, 2);
    }

    void retransmissionTimeout_data() {
        QTest::addColumn<int>("rtt");
        QTest::addColumn<int>("timeoutMs");
        QTest::newRow("rtt 5") << 5 << 20;
        QTest::newRow("rtt 30") << 30 << 90;
        QTest::newRow("not measured") << -1 << 60;
    }
    void retransmissionTimeout() {
        QFETCH(int, rtt);
        QFETCH(int, timeoutMs);
        Link link;
        link.drop = [](int, const QByteArray&) { return true; };
        QVERIFY(link.sender.sendFile(
            1024, [](std::uint64_t, std::uint8_t*, std::size_t n) { return n; }, nullptr, nullptr));
        link.sender.pump(rtt, link.now);
        QCOMPARE(link.sentBySender.size(), 1);
        link.sender.pump(rtt, link.now + (timeoutMs - 1) * kMs);
        QCOMPARE(link.sentBySender.size(), 1);
        link.sender.pump(rtt, link.now + timeoutMs * kMs);
        QCOMPARE(link.sentBySender.size(), 2);
    }

    // Bits 0 and 2: 11 and 13 arrived. 10 and 12 lie behind 13, so they are
    // lost once they have had the round trip (1 ms, as packets 0-9 took) and
    // the reorder window (1 ms on a path not seen to reorder) to arrive; the
    // rest wait for the time-out (20 ms at a probe round trip of 5 ms, counted
    // from the acknowledgement's news).
    void selectiveAcknowledgement() {
        Link link;
        QVERIFY(link.startDeafSender(20, 5));
        QCOMPARE(link.sentBySender.size(), 20);
        link.ackSender(10, 5);
        QCOMPARE(link.sentAtStep(5, 1), QList<quint32>{});
        QCOMPARE(link.sentAtStep(5, 2), (QList<quint32>{10, 12}));
        QCOMPARE(link.sentAtStep(5, 20), QList<quint32>{});
        QCOMPARE(link.sentAtStep(5, 21), (QList<quint32>{14, 15, 16, 17, 18, 19}));
    }

    // A hole that the acknowledgement shows behind packets sent after it is
    // repeated once the round trip and the reorder window have passed, once,
    // without copies. Packets beyond the last one seen are not counted lost
    // by it: they may be waiting in a queue. The time-out runs from the last
    // acknowledgement that brought news.
    void holesRepeatedBeforeTheTimeout() {
        Link link;
        QVERIFY(link.startDeafSender(40, 30));
        QCOMPARE(link.sentBySender.size(), 40);
        const auto repeatedAfter = [&](std::uint32_t next, std::uint32_t bitmap, int ms) {
            link.ackSender(next, bitmap);
            return link.sentAtStep(30, ms);
        };
        // 5 and 8 missing behind 6, 7, 9..12; 12 is the last seen. 0-4 took
        // 1 ms there and back.
        QCOMPARE(repeatedAfter(5, 0x7Bu, 1), QList<quint32>{});
        QCOMPARE(repeatedAfter(5, 0x7Bu, 2), (QList<quint32>{5, 8}));
        // 14 arrived: 13, sent before it, is lost too.
        QCOMPARE(repeatedAfter(5, 0x7Bu | (1u << 8), 3), QList<quint32>{13});
        // The time-out (90 ms at 30 ms round trip) from the news at 3 ms
        // repeats every packet unacknowledged.
        QCOMPARE(link.sentAtStep(30, 92), QList<quint32>{});
        QList<quint32> all{5, 8, 13};
        for (quint32 n = 15; n < 40; ++n)
            all << n;
        QCOMPARE(link.sentAtStep(30, 93), all);
    }

    // A hole behind packets that arrived, and a run shown missing. With no
    // round trip of the packets yet, the probe's (5 ms) and the reorder
    // window (1 ms) pass before either counts lost; acknowledgements that
    // only show them still missing do not repeat them: on a slow link they
    // come while they wait in the queue. Three in a row without news tell of
    // packets arriving beyond the 32 they show, sent after the first sendings
    // they show missing: those are lost. The time-out repeats what is left.
    void lostRepeatWaitsForEvidenceOrTimeout() {
        Link link;
        QVERIFY(link.startDeafSender(300, 5));
        QCOMPARE(link.sentBySender.size(), 256);
        const auto repeatsAt = [&](int ms) {
            link.ackSender(0, 0xFFFF);  // 1-16 arrived, 0 did not
            return link.sentAtStep(5, ms);
        };
        const auto range = [](quint32 from, quint32 to) {
            QList<quint32> r;
            for (quint32 n = from; n <= to; ++n)
                r << n;
            return r;
        };
        QCOMPARE(repeatsAt(1), QList<quint32>{});
        QCOMPARE(repeatsAt(3), QList<quint32>{});
        QCOMPARE(repeatsAt(5), QList<quint32>{});
        QCOMPARE(repeatsAt(7), QList<quint32>{0} + range(17, 32));
        QCOMPARE(link.sentAtStep(5, 20), QList<quint32>{});
        // 20 ms from the news at 1 ms; without a queue the window stays whole.
        QCOMPARE(link.sentAtStep(5, 21), range(33, 255));
        QCOMPARE(link.sender.window(), P2PFileChannel::kWindow);
    }

    // A run lost together, with no packet after it seen: only the time-out
    // repeats it, counted from the last news and doubled while nothing is heard.
    void stalledRunRepeatedAfterTheTimeout() {
        Link link;
        QVERIFY(link.startDeafSender(100, 30));  // time-out 90 ms
        const auto range = [](quint32 from, quint32 to) {
            QList<quint32> r;
            for (quint32 n = from; n <= to; ++n)
                r << n;
            return r;
        };
        link.ackSender(5, 0);  // 0-4 arrived at their first sending
        QCOMPARE(link.sentAtStep(30, 1), QList<quint32>{});
        link.ackSender(5, 0);
        QCOMPARE(link.sentAtStep(30, 5), QList<quint32>{});
        QCOMPARE(link.sentAtStep(30, 90), QList<quint32>{});
        QCOMPARE(link.sentAtStep(30, 91), range(5, 99));
        link.ackSender(13, 0);
        QCOMPARE(link.sentAtStep(30, 92), QList<quint32>{});
        QCOMPARE(link.sentAtStep(30, 181), QList<quint32>{});
        QCOMPARE(link.sentAtStep(30, 182), range(13, 99));
        QCOMPARE(link.sentAtStep(30, 182 + 179), QList<quint32>{});
        QCOMPARE(link.sentAtStep(30, 182 + 180), range(13, 99));
    }

    void shortReadFails() {
        Link link;
        int done = 0;
        bool ok = true;
        QVERIFY(link.sender.sendFile(
            4096, [](std::uint64_t off, std::uint8_t*, std::size_t n) { return off ? n - 1 : n; },
            [](std::uint64_t) { QFAIL("no progress on failure"); },
            [&](bool o) {
                ++done;
                ok = o;
            }));
        link.sender.pump(1, link.now);
        QCOMPARE(done, 1);
        QVERIFY(!ok);
        QVERIFY(!link.sender.active());
        QCOMPARE(link.sentBySender.size(), 1);  // nothing after the short packet's offset
    }

    void cancelCallsNothingAndAllowsAnother() {
        Link link;
        QVERIFY(link.sender.sendFile(
            8192, [](std::uint64_t, std::uint8_t*, std::size_t n) { return n; },
            [](std::uint64_t) { QFAIL("cancelled"); }, [](bool) { QFAIL("cancelled"); }));
        QVERIFY(!link.sender.sendFile(1, nullptr, nullptr, nullptr));
        QVERIFY(!link.sender.recvFile(1, nullptr, nullptr, nullptr, 0));
        link.sender.cancel();
        link.sender.pump(1, link.now);
        QVERIFY(link.sender.recvFile(1, nullptr, nullptr, nullptr, 0));
    }

    void sizesBeyondThirtyTwoBitPacketsRefused_data() {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<bool>("taken");
        const quint64 limit = quint64(0xFFFFFFFF) * 1024;
        QTest::newRow("the largest") << limit << true;
        QTest::newRow("one byte more") << limit + 1 << false;
        // Sizes whose rounding up to whole packets passes 2^64.
        QTest::newRow("2^64-1") << ~quint64(0) << false;
        QTest::newRow("2^64-1023") << ~quint64(0) - 1022 << false;
        QTest::newRow("2^63") << (quint64(1) << 63) << false;
    }

    void sizesBeyondThirtyTwoBitPacketsRefused() {
        QFETCH(quint64, size);
        QFETCH(bool, taken);
        Link link;
        QCOMPARE(link.receiver.recvFile(size, nullptr, nullptr, nullptr, 0), taken);
        QCOMPARE(link.sender.sendFile(size, nullptr, nullptr, nullptr), taken);
        QCOMPARE(P2PFileChannel::packetCount(size) <= 0xFFFFFFFFu, taken);
    }

    // A receive of 4 TiB set aside a bitmap of 512 MiB before one byte arrived.
    void announcedSizeSetsNothingAside() {
        Link link;
        QList<QByteArray> acks;
        link.drop = [&](int to, const QByteArray& d) {
            if (to == 0)
                acks << d;
            return true;
        };
        const quint64 size = quint64(0xFFFFFFFF) * 1024;
        QVERIFY(link.receiver.recvFile(size, nullptr, nullptr, nullptr, link.now));
        QCOMPARE(link.receiver.receivedRanges(), std::size_t(0));
        QByteArray packet(1024, 'x');
        const auto* p = reinterpret_cast<const std::uint8_t*>(packet.constData());
        for (std::uint32_t n : {0xFFFFFFFEu, 5u, 7u, 6u, 0u})
            link.receiver.onData(n, p, 1024, link.now);
        QCOMPARE(link.receiver.receivedRanges(), std::size_t(2));  // 5-7 and the last
        link.now += 30 * kMs;
        link.receiver.pump(1, link.now);
        QCOMPARE(acks.size(), 2);  // after the fourth packet, then the periodic one
        const auto* ack = reinterpret_cast<const std::uint8_t*>(acks.last().constData());
        QCOMPARE(getU32(ack + 16), 1u);
        QCOMPARE(getU32(ack + 20), 0x38u);  // packets 5, 6, 7
    }

    // Every acknowledgement, byte for byte, against a plain model of the packets
    // received; and the ranges held against the runs of received packets beyond
    // the first missing one.
    void acknowledgementsFollowTheReceivedPackets_data() {
        QTest::addColumn<QList<int>>("order");
        const int packets = 300;  // the last one short
        QList<int> inOrder, reverse, everyOther, shuffled;
        for (int n = 0; n < packets; ++n) {
            inOrder << n;
            reverse.prepend(n);
        }
        for (int n = 0; n < packets; n += 2)
            everyOther << n;
        for (int n = 1; n < packets; n += 2)
            everyOther << n;
        std::mt19937 gen{7};
        for (int n = 0; n < 3 * packets; ++n)
            shuffled << int(gen() % packets);  // duplicates, and some never come
        QTest::newRow("in order") << inOrder;
        QTest::newRow("reverse") << reverse;
        QTest::newRow("every other, then the gaps") << everyOther;
        QTest::newRow("random with duplicates") << shuffled;
        QTest::newRow("tail first") << (QList<int>{299, 297, 298, 290, 0, 1, 291, 296});
    }
    void acknowledgementsFollowTheReceivedPackets() {
        QFETCH(QList<int>, order);
        const qint64 size = 299 * 1024 + 100;
        const int packets = 300;
        Link link;
        QList<QByteArray> acks;
        link.drop = [&](int to, const QByteArray& d) {
            if (to == 0)
                acks << d;
            return true;
        };
        QVERIFY(link.receiver.recvFile(quint64(size), nullptr, nullptr, nullptr, link.now));
        QByteArray packet(1024, 'x');
        const auto* p = reinterpret_cast<const std::uint8_t*>(packet.constData());
        std::vector<bool> got(packets, false);
        for (int n : order) {
            link.receiver.onData(std::uint32_t(n), p, n == packets - 1 ? 100 : 1024, link.now);
            got[std::size_t(n)] = true;
            link.now += 30 * kMs;
            acks.clear();
            link.receiver.pump(1, link.now);
            QCOMPARE(acks.size(), 1);
            std::uint32_t next = 0;
            while (next < std::uint32_t(packets) && got[next])
                ++next;
            std::uint32_t bitmap = 0;
            for (std::uint32_t k = 0; k < 32; ++k) {
                if (next + 1 + k < std::uint32_t(packets) && got[next + 1 + k])
                    bitmap |= 1u << k;
            }
            QByteArray expected(24, '\0');
            auto* e = reinterpret_cast<std::uint8_t*>(expected.data());
            writeHeader(e, 5, next, 0, 1, 8);
            putU32(e + 16, next);
            putU32(e + 20, bitmap);
            QCOMPARE(acks.last().toHex(), expected.toHex());
            std::size_t runs = 0;
            for (std::uint32_t i = next + 1; i < std::uint32_t(packets); ++i)
                runs += got[i] && !got[i - 1];
            QCOMPARE(link.receiver.receivedRanges(), runs);
        }
    }

    // Loss while the round trip shows a queue (acknowledgements ever later
    // than the least round trip) halves the window once per round trip; the
    // same loss without a queue leaves it whole. Behind a queue the repeats
    // wait until the flight fits the smaller window.
    void windowHalvesOnlyForLossBehindAQueue_data() {
        QTest::addColumn<bool>("queue");
        QTest::addColumn<quint32>("window");
        QTest::addColumn<QList<quint32>>("later");
        QTest::newRow("round trip grows by a queue") << true << quint32(128) << QList<quint32>{};
        QTest::newRow("round trip steady") << false << quint32(256) << QList<quint32>{15};
    }
    void windowHalvesOnlyForLossBehindAQueue() {
        QFETCH(bool, queue);
        QFETCH(quint32, window);
        QFETCH(QList<quint32>, later);
        Link link;
        QVERIFY(link.startDeafSender(300, 1));
        // Packets 0-4 acknowledged one by one 1, 2, 3, 20 and 30 ms after
        // their sending, or 1-5 ms after it.
        const QList<int> ackedAfter =
            queue ? QList<int>{1, 2, 3, 20, 30} : QList<int>{1, 2, 3, 4, 5};
        for (std::uint32_t n = 1; n <= 5; ++n) {
            link.ackSender(n, 0);
            link.sentAtStep(1, ackedAfter[int(n) - 1]);
        }
        QCOMPARE(link.sender.window(), P2PFileChannel::kWindow);
        // 5 and 6 lost behind 7-14: repeated, and the window follows the queue.
        link.ackSender(5, 0x1FEu);
        QCOMPARE(link.sentAtStep(1, queue ? 31 : 6),
                 queue ? QList<quint32>{} : (QList<quint32>{5, 6}));
        QCOMPARE(link.sender.window(), window);
        // Another loss from the same round trip does not halve it again.
        link.ackSender(5, 0x1FEu | (3u << 10));  // 16 and 17 arrived, 15 lost
        QCOMPARE(link.sentAtStep(1, queue ? 32 : 7), later);
        QCOMPARE(link.sender.window(), window);
    }

    // A slow uplink with a queue, no random loss: what the window puts in the
    // queue delays the acknowledgements far beyond the probe's round trip, and
    // the queue drops what does not fit. The file arrives whole, and no packet
    // goes out more than a few times: repeats answer loss, not delay.
    void slowLinkWithoutRepeatStorm_data() {
        QTest::addColumn<int>("kbit");
        QTest::addColumn<int>("queueKiB");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("fileKiB");
        QTest::newRow("4 Mbit/s, 256 KB queue, 2 MiB") << 4000 << 256 << 0 << 2048;
        QTest::newRow("10 Mbit/s, 1 MB queue, 4 MiB") << 10000 << 1024 << 0 << 4096;
        QTest::newRow("20 Mbit/s, 64 KB queue, 4 MiB") << 20000 << 64 << 0 << 4096;
        QTest::newRow("4 Mbit/s, 256 KB queue, 20 ms away, 2 MiB") << 4000 << 256 << 10 << 2048;
    }
    void slowLinkWithoutRepeatStorm() {
        QFETCH(int, kbit);
        QFETCH(int, queueKiB);
        QFETCH(int, delayMs);
        QFETCH(int, fileKiB);
        ShapedLink link(kbit, queueKiB, delayMs);
        const QByteArray file = content(qint64(fileKiB) * 1024);
        QVERIFY(transfer(link, file));
        int most = 0;
        qint64 total = 0;
        for (int n : std::as_const(link.sendings)) {
            most = std::max(most, n);
            total += n;
        }
        const int packets = fileKiB;
        qInfo(
            "%lld datagrams for %d packets, at most %d of one packet, %.2fx the file on the "
            "wire, %.2f s",
            total, packets, most, double(link.wireBytes) / double(file.size()),
            double(link.now - 1000 * kMs) / 1e9);
        QVERIFY2(most <= 4, qPrintable(QStringLiteral("a packet went out %1 times").arg(most)));
        QVERIFY2(total <= packets + packets / 4,
                 qPrintable(QStringLiteral("%1 datagrams for %2 packets").arg(total).arg(packets)));
    }

    // A long path of 80 ms each way whose delay varies by up to 30 ms, with
    // reordering and random loss as on mobile and long DSL links, 4 MiB. A
    // packet that arrives early is no sign that those sent before it are
    // lost; they were repeated by the dozen (half the file again at 5 %
    // reordering, a minute for the file), and the early packets' short round
    // trips looked like a queue, so every loss halved the window (18 s for
    // the file with 1 % loss). Repeats answer loss, and the file takes a few
    // times what the window allows on the path at most (16 windows of 256
    // packets, each a round trip of 160-220 ms; the clock is simulated, so
    // the bounds are firm). The file on the wire counts the datagrams'
    // headers (1.6 %). The controls held before as they do now.
    void longReorderingPathRepeatsLittle_data() {
        QTest::addColumn<int>("jitterMs");
        QTest::addColumn<int>("reorderPermille");
        QTest::addColumn<int>("lossPermille");
        QTest::addColumn<double>("mostOnWire");
        QTest::addColumn<double>("mostSeconds");
        QTest::newRow("80+-30 ms, 5 % reordering") << 30 << 50 << 0 << 1.1 << 5.0;
        QTest::newRow("80+-30 ms, 5 % reordering, 1 % loss") << 30 << 50 << 10 << 1.2 << 12.0;
        QTest::newRow("80+-30 ms, 20 % reordering, 1 % loss") << 30 << 200 << 10 << 1.2 << 12.0;
        QTest::newRow("control: 80 ms, 1 % loss") << 0 << 0 << 10 << 1.2 << 15.0;
        QTest::newRow("control: 80+-30 ms, clean") << 30 << 0 << 0 << 1.1 << 5.0;
        QTest::newRow("control: 80 ms, 5 % loss") << 0 << 0 << 50 << 1.4 << 30.0;
    }
    void longReorderingPathRepeatsLittle() {
        QFETCH(int, jitterMs);
        QFETCH(int, reorderPermille);
        QFETCH(int, lossPermille);
        QFETCH(double, mostOnWire);
        QFETCH(double, mostSeconds);
        ShapedLink link(0, 0, 80, {jitterMs, reorderPermille, lossPermille});
        const QByteArray file = content(qint64(4) << 20);
        const std::int64_t start = link.now;
        QVERIFY(transfer(link, file));
        const int packets = int(file.size() / 1024);
        qint64 total = 0;
        for (int n : std::as_const(link.sendings))
            total += n;
        const double seconds = double(link.now - start) / 1e9;
        const double onWire = double(link.wireBytes) / double(file.size());
        qInfo("%lld datagrams for %d packets, %.2fx the file on the wire, %.2f s", total, packets,
              onWire, seconds);
        QVERIFY2(onWire <= mostOnWire, qPrintable(QStringLiteral("%1x the file").arg(onWire)));
        QVERIFY2(seconds <= mostSeconds, qPrintable(QStringLiteral("%1 s").arg(seconds)));
    }

    // An acknowledgement of packets never sent: taken, a cumulative point
    // beyond what was sent wrapped the window (the sender stalled for good) or
    // ended the transfer as a success with most of the file never sent. It is
    // ignored, logged once, and the transfer goes on to the whole file. One up
    // to what was sent is taken (the control).
    void acknowledgementBeyondWhatWasSent_data() {
        QTest::addColumn<int>("packets");
        QTest::addColumn<int>("next");
        QTest::addColumn<bool>("taken");
        QTest::newRow("500 of 1000 after 256 sent") << 1000 << 500 << false;
        QTest::newRow("the file's end after 256 sent") << 1000 << 1000 << false;
        QTest::newRow("one beyond what was sent") << 1000 << 257 << false;
        QTest::newRow("beyond the file") << 4 << 1000 << false;
        QTest::newRow("control: all that was sent") << 1000 << 256 << true;
    }
    void acknowledgementBeyondWhatWasSent() {
        QFETCH(int, packets);
        QFETCH(int, next);
        QFETCH(bool, taken);
        Link link;
        QStringList lines;
        link.sender.setLog([&](const std::string& line) { lines << QString::fromStdString(line); });
        const QByteArray file = content(qint64(packets) * 1024);
        QByteArray written(file.size(), '\0');
        int done = 0;
        bool ok = false;
        qint64 progress = -1;
        link.drop = [](int, const QByteArray&) { return true; };
        QVERIFY(link.receiver.recvFile(
            quint64(file.size()),
            [&](std::uint64_t off, const std::uint8_t* d, std::size_t n) {
                std::memcpy(written.data() + off, d, n);
            },
            nullptr, nullptr, link.now));
        QVERIFY(link.sender.sendFile(
            quint64(file.size()),
            [&](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
                std::memcpy(buf, file.constData() + off, n);
                return n;
            },
            [&](std::uint64_t b) { progress = qint64(b); },
            [&](bool o) {
                ++done;
                ok = o;
            }));
        link.sender.pump(1, link.now);
        QCOMPARE(link.sentBySender.size(), std::min(packets, 256));
        link.ackSender(std::uint32_t(next), 0);
        link.ackSender(std::uint32_t(next), 0);
        link.sender.pump(1, link.now + kMs);
        QCOMPARE(done, 0);
        if (taken) {
            QCOMPARE(progress, qint64(next) * 1024);
            QVERIFY(lines.isEmpty());
            return;
        }
        QCOMPARE(progress, qint64(-1));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QStringLiteral("ignored")), qPrintable(lines[0]));
        // The link clears: the file arrives whole, the end is a success.
        link.drop = nullptr;
        for (int i = 0; done == 0 && i < 100000; ++i)
            link.step();
        QCOMPARE(done, 1);
        QVERIFY(ok);
        QVERIFY(written == file);
        QCOMPARE(lines.size(), 1);
    }
};

VEXORA_TEST_MAIN(P2PFileChannelTest)
#include "tst_P2PFileChannel.moc"
