// Media delivery without a network: the fragmenter's datagrams fed to the
// reassembler with chosen losses, and the pacer's clock.
#include "core/p2p/P2PFragmenter.h"
#include "core/p2p/P2PReassembler.h"
#include "tests/support/TestMain.h"

#include <QByteArray>
#include <QList>
#include <QTest>

#include <algorithm>
#include <functional>

using namespace vexora;

namespace {

// Times given to the reassembler and pacer are in nanoseconds, as pacerClock's figures show (744
// us written 744'000).
constexpr std::int64_t kMs = 1000000;

QByteArray pattern(int length, char first = 0x02) {
    QByteArray d(length, '\0');
    for (int i = 0; i < length; ++i)
        d[i] = char((unsigned(i) * 131u + 7u) & 0xFFu);
    if (length > 0)
        d[0] = first;
    return d;
}

QList<QByteArray> fragment(const QByteArray& message, const P2PFragmenter::Plan& plan,
                           quint32 id = 1, int type = 2) {
    QList<QByteArray> out;
    // Each call uses a fresh pacer, and the callback copies every datagram in the order send emits
    // it, so indexes into the result follow send order.
    P2PPacer pacer;
    P2PFragmenter::send(
        std::uint8_t(type), id, reinterpret_cast<const std::uint8_t*>(message.constData()),
        std::size_t(message.size()), plan, pacer, [&](const std::uint8_t* d, std::size_t n) {
            out.append(QByteArray(reinterpret_cast<const char*>(d), int(n)));
        });
    return out;
}

P2PHeader header(const QByteArray& d) {
    P2PHeader h;
    // The parse result is not checked; callers pass only datagrams built by writeHeader.
    parseHeader(reinterpret_cast<const std::uint8_t*>(d.constData()), std::size_t(d.size()), &h);
    return h;
}

struct Fed {
    int completed = 0;
    QByteArray message;
    bool lostAny = false;
    bool videoLost = false;
};

// Feeds datagrams at time `now`, skipping the indexes in `drop`.
Fed feed(P2PReassembler& r, const QList<QByteArray>& datagrams, const QList<int>& drop = {},
         std::int64_t now = 0) {
    Fed f;
    for (int i = 0; i < datagrams.size(); ++i) {
        if (drop.contains(i))
            continue;
        const QByteArray& d = datagrams.at(i);
        // The payload starts right after the 16-byte header.
        const auto o =
            r.onDatagram(header(d), reinterpret_cast<const std::uint8_t*>(d.constData()) + 16, now);
        if (o.complete) {
            ++f.completed;
            // Only the last completed message is kept; completed tells how many there were.
            f.message = o.message;
        }
        f.lostAny |= o.lostAny;
        f.videoLost |= o.videoLost;
    }
    return f;
}

// parityGroup defaults to 16, the group size the datagramCounts rows use unboosted.
P2PFragmenter::Plan plan(int copies, bool parity = false, int group = 16) {
    P2PFragmenter::Plan p;
    p.copies = copies;
    p.parity = parity;
    p.parityGroup = group;
    return p;
}

// A datagram of message `id` that announces `count` fragments and carries
// `payload` bytes at `index`: with no payload, 16 bytes that claim a 72 MB message.
QByteArray announcement(quint32 id, quint16 count = 65535, quint16 index = 0, int payload = 0) {
    // The whole datagram is filled with 0x02 before the header goes in, so any payload's first
    // byte reads as a video frame.
    QByteArray d(16 + payload, '\x02');
    writeHeader(reinterpret_cast<std::uint8_t*>(d.data()), 2, id, index, count,
                std::uint16_t(payload));
    return d;
}

// What one datagram may cost at most in the reassembler: its record, one entry
// and its payload.
std::size_t costBound(int payload) {
    return P2PReassembler::kRecordOverheadBytes + P2PReassembler::kEntryOverheadBytes +
           std::size_t(payload);
}

}  // namespace

class P2PMediaTest : public QObject {
    Q_OBJECT
private slots:
    void fragmentSizes_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("sizes");
        // Fragments hold 1100 bytes: 3000 bytes become 1100, 1100 and 800, each plus 16 header
        // bytes, and an empty message still yields one bare header.
        QTest::newRow("empty") << 0 << QList<int>{16};
        QTest::newRow("1100") << 1100 << QList<int>{1116};
        QTest::newRow("1101") << 1101 << QList<int>{1116, 17};
        QTest::newRow("3000") << 3000 << QList<int>{1116, 1116, 816};
    }
    void fragmentSizes() {
        QFETCH(int, length);
        QFETCH(QList<int>, sizes);
        const auto out = fragment(pattern(length), plan(1));
        QList<int> got;
        for (const QByteArray& d : out)
            got << int(d.size());
        QCOMPARE(got, sizes);
        for (int i = 0; i < out.size(); ++i) {
            QCOMPARE(int(header(out[i]).index), i);
            // Every datagram announces the fragment count, not the number of datagrams.
            QCOMPARE(int(header(out[i]).count), sizes.size());
        }
    }

    void datagramCounts_data() {
        QTest::addColumn<int>("fragments");
        QTest::addColumn<int>("copies");
        QTest::addColumn<bool>("parity");
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("data");
        QTest::addColumn<int>("parityPackets");
        QTest::newRow("two copies") << 3 << 2 << false << 16 << 6 << 0;
        QTest::newRow("boosted three copies") << 48 << 3 << false << 16 << 144 << 0;
        // Parity datagrams (type 6) are made per group over one copy only: 17 fragments in groups
        // of 16 give ceil(17/16) = 2 even with two copies, 16 in groups of 6 give 3, and a group
        // of 1 is raised to 2 so 5 fragments give 3.
        QTest::newRow("fec 16: one group") << 16 << 1 << true << 16 << 16 << 1;
        QTest::newRow("fec 17: two copies, two groups") << 17 << 2 << true << 16 << 34 << 2;
        QTest::newRow("fec boosted groups of 6") << 16 << 1 << true << 6 << 16 << 3;
        QTest::newRow("group below 2 counts as 2") << 5 << 1 << true << 1 << 5 << 3;
    }
    void datagramCounts() {
        QFETCH(int, fragments);
        QFETCH(int, copies);
        QFETCH(bool, parity);
        QFETCH(int, group);
        QFETCH(int, data);
        QFETCH(int, parityPackets);
        // fragments × 1100 − 50 bytes fill exactly `fragments` fragments, the last one 1050 bytes
        // long.
        const auto out = fragment(pattern(fragments * 1100 - 50), plan(copies, parity, group));
        int d = 0, p = 0;
        for (const QByteArray& x : out)
            (header(x).type == 6 ? p : d) += 1;
        QCOMPARE(d, data);
        QCOMPARE(p, parityPackets);
        // Copy after copy: the second copy starts only when the first has gone.
        for (int i = 0; i < d; ++i)
            QCOMPARE(int(header(out[i]).index), i % fragments);
    }

    void tooManyFragmentsSendsNothing() {
        P2PPacer pacer;
        int sent = 0;
        // 65536 fragments is one more than the 16-bit count field can announce, so send must
        // refuse and never call the callback.
        const std::size_t length = 65536 * P2PFragmenter::kFragmentBytes;
        QVERIFY(!P2PFragmenter::send(2, 1, nullptr, length, plan(1), pacer,
                                     [&](const std::uint8_t*, std::size_t) { ++sent; }));
        QCOMPARE(sent, 0);
    }

    void reassembly_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("copies");
        QTest::addColumn<bool>("parity");
        QTest::addColumn<QList<int>>("drop");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("lost");  // fragments counted lost
        // 5000 bytes make 5 fragments: indexes 0 to 4 in the first copy and 5 to 9 in the second;
        // with parity the single parity datagram is index 5.
        QTest::newRow("all arrive") << 5000 << 1 << false << QList<int>{} << true << 0;
        QTest::newRow("second copy fills a gap")
            << 5000 << 2 << false << QList<int>{2} << true << 0;
        QTest::newRow("whole first copy lost")
            << 5000 << 2 << false << QList<int>{0, 1, 2, 3, 4} << true << 0;
        // A fragment rebuilt from parity still counts as lost, so lost is 1 while the message
        // completes.
        QTest::newRow("one lost, parity rebuilds")
            << 5000 << 1 << true << QList<int>{2} << true << 1;
        QTest::newRow("last fragment rebuilt to its length")
            << 5000 << 1 << true << QList<int>{4} << true << 1;
        QTest::newRow("two lost in one group")
            << 5000 << 1 << true << QList<int>{1, 3} << false << 2;
        // 22,000 bytes make 20 fragments sent twice (0–39), with parity 40 over fragments 0–15 and
        // 41 over 16–19; dropping fragments 3 and 17 in both copies leaves one gap per group, so
        // both are rebuilt.
        QTest::newRow("one lost per group of two groups")
            << 20 * 1100 << 2 << true << QList<int>{3, 23, 17, 37} << true << 2;
    }
    void reassembly() {
        QFETCH(int, length);
        QFETCH(int, copies);
        QFETCH(bool, parity);
        QFETCH(QList<int>, drop);
        QFETCH(bool, complete);
        QFETCH(int, lost);
        const QByteArray message = pattern(length);
        P2PReassembler r;
        const Fed f = feed(r, fragment(message, plan(copies, parity)), drop);
        QCOMPARE(f.completed, complete ? 1 : 0);  // later copies never deliver twice
        if (complete) {
            QCOMPARE(f.message, message);
        } else {
            // Dropped 251 ms after its first fragment, at the next datagram of any message.
            const Fed later = feed(r, fragment(pattern(10), plan(1), 99), {}, 251 * kMs);
            QVERIFY(later.lostAny);
            QVERIFY(later.videoLost);
        }
        const auto c = r.takeCounters();
        QCOMPARE(int(c.lost), lost);
        // expected counts each message's fragments once, however many copies were sent, at
        // completion or expiry; the extra 1 is the one-fragment message 99.
        QCOMPARE(int(c.expected),
                 int(P2PFragmenter::fragmentCount(std::size_t(length))) + (complete ? 0 : 1));
        // takeCounters resets what it returns.
        QCOMPARE(r.takeCounters().expected, 0u);
    }

    // The datagrams of one message in the order a reordering link hands them
    // over (indexes into what the sender sent); the receive report takes the
    // counters once after `reportAfter` datagrams (-1: only at the end).
    void overtakenFragmentsAreNotLost_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("copies");
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<int>("reportAfter");
        QTest::addColumn<int>("lost");
        // 5 fragments and one parity datagram (index 5).
        QTest::newRow("parity overtakes the last fragment")
            << 5000 << 1 << QList<int>{0, 1, 2, 3, 5, 4} << -1 << 0;
        // Parity rebuilds fragment 4 and completes the message; fragment 4 then arrives late and
        // takes back its lost count, so lost is 0.
        QTest::newRow("parity overtakes the first fragment")
            << 5000 << 1 << QList<int>{1, 2, 3, 4, 5, 0} << -1 << 0;
        // 500 bytes make one fragment and parity index 1; parity arriving before any fragment is
        // dropped, so fragment 0 alone completes the message.
        QTest::newRow("one fragment, its parity first") << 500 << 1 << QList<int>{1, 0} << -1 << 0;
        QTest::newRow("lost, not overtaken") << 5000 << 1 << QList<int>{0, 1, 2, 3, 5} << -1 << 1;
        // A second late copy does not take the count back again.
        QTest::newRow("the late one twice counts once")
            << 5000 << 1 << QList<int>{0, 1, 2, 3, 5, 4, 4} << -1 << 0;
        // Here the report takes lost 1 after five datagrams; the late fragment cannot take back
        // what was reported, so 1 + c.lost must equal 0 + 1.
        QTest::newRow("late after the report")
            << 5000 << 1 << QList<int>{0, 1, 2, 3, 5, 4} << 5 << 0;
        // 20 fragments twice, then two parity datagrams (40 and 41): fragment 3
        // lost in both copies, rebuilt; the second copy of fragment 4 is no
        // late arrival of a rebuilt one.
        QTest::newRow("two copies, one rebuilt for good")
            << 20 * 1100 << 2 << QList<int>{0,  1,  2,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                            14, 15, 16, 17, 18, 19, 40, 41, 20, 21, 22, 24}
            << -1 << 1;
    }
    void overtakenFragmentsAreNotLost() {
        QFETCH(int, length);
        QFETCH(int, copies);
        QFETCH(QList<int>, order);
        QFETCH(int, reportAfter);
        QFETCH(int, lost);
        const QByteArray message = pattern(length);
        const QList<QByteArray> sent = fragment(message, plan(copies, true));
        P2PReassembler r;
        int completed = 0;
        std::uint32_t reported = 0;
        for (int i = 0; i < order.size(); ++i) {
            const QByteArray& d = sent.at(order.at(i));
            // Datagrams arrive 1 ms apart, well inside the 250 ms expiry.
            const auto o =
                r.onDatagram(header(d), reinterpret_cast<const std::uint8_t*>(d.constData()) + 16,
                             std::int64_t(i) * kMs);
            if (o.complete) {
                ++completed;
                QCOMPARE(o.message, message);
            }
            if (i + 1 == reportAfter)
                reported = r.takeCounters().lost;
        }
        QCOMPARE(completed, 1);
        const auto c = r.takeCounters();
        QCOMPARE(int(reported + c.lost), lost + (reportAfter > 0 ? 1 : 0));
        // c.lost is unsigned, so an extra take-back would wrap to a huge value; this bound catches
        // that.
        QVERIFY(c.lost <= std::uint32_t(lost + 1));
    }
    void lostKinds_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<char>("first");
        QTest::addColumn<bool>("dropFirst");
        QTest::addColumn<bool>("videoLost");
        // A lost message counts as video when its first byte is 0x02 or when its first fragment
        // never came; an audio frame (0x10) or an input message (type 3) does not.
        QTest::newRow("video frame") << 2 << char(0x02) << false << true;
        QTest::newRow("audio frame") << 2 << char(0x10) << false << false;
        QTest::newRow("first fragment never came") << 2 << char(0x10) << true << true;
        QTest::newRow("input message") << 3 << char('{') << false << false;
    }
    void lostKinds() {
        QFETCH(int, type);
        QFETCH(char, first);
        QFETCH(bool, dropFirst);
        QFETCH(bool, videoLost);
        P2PReassembler r;
        const auto out = fragment(pattern(3000, first), plan(1), 5, type);
        // 3000 bytes make 3 fragments; dropping index 2 or 0 leaves the message pending.
        feed(r, out, {dropFirst ? 0 : 2});
        QCOMPARE(int(r.pending()), 1);
        // At exactly 250 ms the message is kept; at 251 ms the next datagram expires it.
        QVERIFY(!feed(r, fragment(pattern(10), plan(1), 7), {}, 250 * kMs).lostAny);
        const Fed f = feed(r, fragment(pattern(10), plan(1), 6), {}, 251 * kMs);
        QVERIFY(f.lostAny);
        QCOMPARE(f.videoLost, videoLost);
    }

    void emptyMessageNeverCompletes() {
        P2PReassembler r;
        // The empty message's header-only datagram opens a record that never completes; on expiry
        // its one fragment counts as lost.
        QCOMPARE(feed(r, fragment(QByteArray(), plan(1))).completed, 0);
        QVERIFY(feed(r, fragment(pattern(10), plan(1), 2), {}, 251 * kMs).lostAny);
        const auto c = r.takeCounters();
        QCOMPARE(c.lost, 1u);
    }

    void parityBeforeFragmentsIsDropped() {
        P2PReassembler r;
        const auto out = fragment(pattern(3000), plan(1, true));
        // A lone parity datagram opens no record.
        feed(r, {out.last()});
        QCOMPARE(int(r.pending()), 0);
        // The fragments alone still complete the message.
        QCOMPARE(feed(r, out.mid(0, out.size() - 1)).completed, 1);
    }

    void finishedIdsRememberLast512() {
        P2PReassembler r;
        const auto old = fragment(pattern(10), plan(1), 1);
        QCOMPARE(feed(r, old).completed, 1);
        QCOMPARE(feed(r, old).completed, 0);  // a late copy
        // With ids 2 to 512 the finished ids number 512 including id 1; id 513 pushes id 1 out, so
        // its datagram then starts and completes a fresh message.
        for (quint32 id = 2; id <= 512; ++id)
            feed(r, fragment(pattern(10), plan(1), id));
        QCOMPARE(feed(r, old).completed, 0);  // still among the last 512
        feed(r, fragment(pattern(10), plan(1), 513));
        QCOMPARE(feed(r, old).completed, 1);  // forgotten: starts a new message
    }

    // 2,000 datagrams of 16 bytes each announced 65,535 fragments, and each new
    // message id set aside room for all of them: about 1 GiB for 32 KB received.
    void announcedFragmentCountIsNotSetAside_data() {
        QTest::addColumn<int>("payload");
        QTest::addColumn<int>("index");
        QTest::newRow("16-byte announcements") << 0 << 0;
        QTest::newRow("one byte at the last index") << 1 << 65534;
    }
    void announcedFragmentCountIsNotSetAside() {
        QFETCH(int, payload);
        QFETCH(int, index);
        P2PReassembler r;
        // Each datagram claims 65,535 fragments; memory must grow with what arrived, not with the
        // claim.
        for (quint32 id = 1; id <= 2000; ++id)
            feed(r, {announcement(id, 65535, quint16(index), payload)});
        QCOMPARE(int(r.pending()), 2000);
        QVERIFY2(r.bufferedBytes() <= 2000 * costBound(payload),
                 QByteArray::number(qulonglong(r.bufferedBytes())));
        // They expire as before, counted as lost, and leave nothing behind.
        const Fed f = feed(r, {announcement(5000, 1, 0, 0)}, {}, 251 * kMs);
        QVERIFY(f.lostAny);
        QVERIFY(f.videoLost);
        QCOMPARE(int(r.pending()), 1);
        QCOMPARE(r.bufferedBytes(), P2PReassembler::kRecordOverheadBytes);
        const auto c = r.takeCounters();
        QCOMPARE(c.expected, 2000u * 65535u);
        // An empty fragment still counts as lost, so only nonempty payloads are subtracted: 2000 ×
        // 0 in the first row, 2000 × 1 in the second.
        QCOMPARE(c.lost, 2000u * 65535u - std::uint32_t(2000 * payload));
    }

    void oldestIncompleteMessagesGoFirstAtTheCap() {
        // Room for 44 messages of which one 1100-byte fragment arrived.
        const std::size_t each = costBound(1100);
        // each is the cost of one message holding one 1100-byte fragment, so the cap fits 44 with
        // half a message to spare.
        P2PReassembler r(44 * each + each / 2);
        Fed flood;
        for (quint32 id = 1; id <= 200; ++id) {
            const Fed f = feed(r, {announcement(id, 2, 0, 1100)});
            flood.lostAny |= f.lostAny;
            flood.videoLost |= f.videoLost;
            QVERIFY(r.bufferedBytes() <= r.maxBufferedBytes());
        }
        QVERIFY(flood.lostAny);
        QVERIFY(flood.videoLost);
        QCOMPARE(int(r.pending()), 44);
        const auto c = r.takeCounters();
        // 200 messages minus the 44 kept leaves 156 dropped, each expected 2 fragments of which 1
        // arrived.
        QCOMPARE(c.expected, 156u * 2);  // dropped messages count as lost, like expired ones
        QCOMPARE(c.lost, 156u);
        // The newest are still there; the oldest were dropped and their late
        // fragments are ignored.
        QCOMPARE(feed(r, {announcement(200, 2, 1, 10)}).completed, 1);
        QCOMPARE(feed(r, {announcement(157, 2, 1, 10)}).completed, 1);
        // Message 156 was dropped, so its second fragment neither completes nor opens a record;
        // pending falls from 44 to 42 as 157 and 200 complete.
        QCOMPARE(feed(r, {announcement(156, 2, 1, 10)}).completed, 0);
        QCOMPARE(int(r.pending()), 42);
    }

    void parityCountsTowardTheCap() {
        // A message of 100 fragments of which only the first arrived, and parity
        // over pairs that both miss a fragment: kept, and it rebuilds nothing.
        const auto parityAt = [](quint16 index) {
            QByteArray d(16 + 4 + 1100, '\x5A');
            auto* b = reinterpret_cast<std::uint8_t*>(d.data());
            writeHeader(b, 6, 1, index, 100, 4 + 1100);
            // Two 16-bit values make a 4-byte prefix ahead of 1100 filler bytes, matching the 4 +
            // 1100 payload the header announces.
            putU16(b + 16, 2);
            putU16(b + 18, 1100);
            return d;
        };
        // An 8 KiB cap holds only a handful of 1100-byte entries.
        P2PReassembler r(8 * 1024);
        feed(r, {announcement(1, 100, 0, 1100)});
        const std::size_t one = r.bufferedBytes();
        feed(r, {parityAt(1), parityAt(1)});  // the second copy replaces the first
        // The duplicate takes the first copy's place at the same index, so the cost grows by one
        // entry, not two.
        QCOMPARE(r.bufferedBytes(), one + P2PReassembler::kEntryOverheadBytes + 1100);
        // Parity under ever new indexes fills the cap; then the message is given up.
        Fed f;
        // Odd indexes put each parity at a new position; the loop stops when the cap forces the
        // whole message out, reported as lost.
        for (quint16 index = 3; index < 99 && !f.lostAny; index += 2) {
            f = feed(r, {parityAt(index)});
            QVERIFY(r.bufferedBytes() <= r.maxBufferedBytes());
        }
        QVERIFY(f.lostAny);
        QCOMPARE(int(r.pending()), 0);
        // Giving the message up frees its fragment and all its parity.
        QCOMPARE(r.bufferedBytes(), std::size_t(0));
    }

    void largeMessagesCompleteAmidTheAttack_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("inFlight");  // messages whose fragments interleave
        QTest::addColumn<bool>("parity");
        QTest::newRow("300 KB keyframe") << 300000 << 1 << true;
        QTest::newRow("8 keyframes of 2 MB together") << 2000000 << 8 << false;
        QTest::newRow("largest message the fragmenter allows")
            << int(P2PFragmenter::kMaxFragments * P2PFragmenter::kFragmentBytes) << 1 << false;
    }
    void largeMessagesCompleteAmidTheAttack() {
        QFETCH(int, length);
        QFETCH(int, inFlight);
        QFETCH(bool, parity);
        P2PReassembler r;
        QList<QByteArray> messages, missing;
        QList<QList<QByteArray>> datagrams;
        for (int m = 0; m < inFlight; ++m) {
            messages << pattern(length, char(0x02 + m));
            datagrams << fragment(messages.last(), plan(1, parity), quint32(1 + m));
            // Each message loses one of its first five fragments: with parity it is rebuilt,
            // without it the datagram is fed again at the end.
            missing << datagrams.last().takeAt(m % 5);  // parity rebuilds it, or a copy comes
        }
        QList<QByteArray> completed;
        bool lostAny = false;
        std::size_t most = 0;
        // All datagrams carry time 0, so nothing expires; only the cap could drop a message.
        const auto step = [&](const QByteArray& d) {
            const auto o = r.onDatagram(
                header(d), reinterpret_cast<const std::uint8_t*>(d.constData()) + 16, 0);
            if (o.complete)
                completed << o.message;
            lostAny |= o.lostAny;
            most = std::max(most, r.bufferedBytes());
        };
        // The messages' datagrams round robin, 2,000 attack datagrams spread among them.
        const int every = std::max(1, int(datagrams[0].size()) * inFlight / 2000);
        int attacks = 0, fed = 0;
        for (int i = 0; i < int(datagrams[0].size()); ++i) {
            for (int m = 0; m < inFlight; ++m) {
                step(datagrams[m][i]);
                if (++fed % every == 0 && attacks < 2000)
                    step(announcement(quint32(100000 + attacks++)));
            }
        }
        // Announcements the interleaving did not use are sent after the messages' datagrams.
        while (attacks < 2000)
            step(announcement(quint32(100000 + attacks++)));
        if (!parity) {
            for (const QByteArray& d : missing)
                step(d);
        }
        QVERIFY(!lostAny);
        // The peak, not just the final value, must stay within the cap.
        QVERIFY2(most <= r.maxBufferedBytes(), QByteArray::number(qulonglong(most)));
        QCOMPARE(completed.size(), inFlight);
        for (int m = 0; m < inFlight; ++m)
            QVERIFY(completed[m] == messages[m]);
        // Completed messages free their buffers; only the 2,000 announcement records remain, each
        // within the zero-payload bound.
        QCOMPARE(int(r.pending()), 2000);
        QVERIFY(r.bufferedBytes() <= 2000 * costBound(0));
    }

    void pacerClock() {
        P2PPacer pacer;
        const std::int64_t now = 10'000'000'000;
        // 12 Mbit/s: a 1116-byte datagram costs 744 us; 12288 bytes (8192 us) may burst.
        QCOMPARE(pacer.advance(1116, 12'000'000, now), now - 8'192'000 + 744'000);
        std::int64_t next = 0;
        for (int i = 0; i < 11; ++i)
            next = pacer.advance(1116, 12'000'000, now);
        // Twelve datagrams take 12 × 744 = 8928 us, 736 us past the burst.
        QCOMPARE(next, now - 8'192'000 + 12 * 744'000);  // ahead of now by 736 us: no sleep yet
        QVERIFY(next - now <= 999'999);
        next = pacer.advance(1116, 12'000'000, now);
        // The thirteenth puts the clock 1480 us ahead of now, beyond 999,999 ns.
        QVERIFY(next - now > 999'999);
    }
};

VEXORA_TEST_MAIN(P2PMediaTest)
#include "tst_P2PMedia.moc"
