// The transport's socket on loopback: what one side sends in batches arrives
// at the other as the same datagrams in the same order, whether or not the
// kernel hands a run of them over as one read.
#include "core/p2p/P2PSocket.h"
#include "tests/support/TestMain.h"

#include <QTest>

#include <arpa/inet.h>

#include <memory>
#include <vector>

using namespace vexora;

namespace {

P2PCandidate loopbackTo(const P2PSocket& s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.port());
    return P2PCandidate::fromSockaddr(a);
}

// Datagram `i` of `length` bytes; every byte tells which datagram it belongs to.
std::vector<std::uint8_t> datagram(int i, std::size_t length) {
    std::vector<std::uint8_t> d(length);
    for (std::size_t k = 0; k < length; ++k)
        d[k] = std::uint8_t(i * 7 + int(k % 251));
    return d;
}

}  // namespace

class P2PSocketTest : public QObject {
    Q_OBJECT
private slots:
    void batchesArriveAsSent_data() {
        QTest::addColumn<QList<int>>("lengths");
        QTest::addColumn<bool>("coalesce");
        QTest::addColumn<bool>("oneReadHoldsSeveral");
        const QList<int> run(40, 1040);
        QList<int> shortLast = run;
        shortLast.append(300);
        QList<int> mixed = run;
        mixed += QList<int>{24, 32, 32, 1500, 1040, 1040};
        QTest::newRow("equal run, coalesced") << run << true << true;
        QTest::newRow("equal run, shorter last, coalesced") << shortLast << true << true;
        QTest::newRow("run then other sizes, coalesced") << mixed << true << true;
        QTest::newRow("equal run, one by one") << run << false << false;
        QTest::newRow("small acknowledgement-sized run") << QList<int>(64, 32) << true << true;
    }
    void batchesArriveAsSent() {
        QFETCH(QList<int>, lengths);
        QFETCH(bool, coalesce);
        QFETCH(bool, oneReadHoldsSeveral);
        P2PSocket tx, rx;
        QCOMPARE(tx.open(), P2PSocket::OpenResult::Ok);
        QCOMPARE(rx.open(), P2PSocket::OpenResult::Ok);
        if (coalesce)
            rx.coalesceReads();
        std::vector<std::vector<std::uint8_t>> sent;
        std::vector<const std::uint8_t*> pointers;
        std::vector<std::size_t> sizes;
        for (int i = 0; i < lengths.size(); ++i)
            sent.push_back(datagram(i, std::size_t(lengths[i])));
        for (const auto& d : sent) {
            pointers.push_back(d.data());
            sizes.push_back(d.size());
        }
        tx.sendMany(pointers.data(), sizes.data(), sent.size(), loopbackTo(rx));

        auto batch = std::make_unique<P2PSocket::Batch>();
        std::size_t got = 0;
        bool several = false;
        for (int turn = 0; turn < 50 && got < sent.size(); ++turn) {
            const std::size_t n = rx.receiveMany(*batch, 100);
            for (std::size_t i = 0; i < n; ++i, ++got) {
                QVERIFY(got < sent.size());
                QCOMPARE(batch->length[i], sent[got].size());
                QVERIFY(std::equal(sent[got].begin(), sent[got].end(), batch->data[i]));
                QCOMPARE(ntohs(batch->from[i].sin_port), tx.port());
                // Reads go to buffers far apart: back to back means one read.
                if (i > 0 && batch->data[i] == batch->data[i - 1] + batch->length[i - 1])
                    several = true;
            }
        }
        QCOMPARE(got, sent.size());
        QCOMPARE(several, oneReadHoldsSeveral);
    }

    // A datagram longer than a read of one datagram takes is cut as that read
    // would cut it, also when reads may hold several.
    void longDatagramIsCut() {
        P2PSocket tx, rx;
        QCOMPARE(tx.open(), P2PSocket::OpenResult::Ok);
        QCOMPARE(rx.open(), P2PSocket::OpenResult::Ok);
        rx.coalesceReads();
        const std::vector<std::uint8_t> d = datagram(3, 3000);
        tx.sendTo(d.data(), d.size(), loopbackTo(rx));
        auto batch = std::make_unique<P2PSocket::Batch>();
        QCOMPARE(rx.receiveMany(*batch, 1000), std::size_t(1));
        QCOMPARE(batch->length[0], P2PSocket::Batch::kBytes);
        QVERIFY(std::equal(d.begin(), d.begin() + P2PSocket::Batch::kBytes, batch->data[0]));
    }
};

VEXORA_TEST_MAIN(P2PSocketTest)
#include "tst_P2PSocket.moc"
