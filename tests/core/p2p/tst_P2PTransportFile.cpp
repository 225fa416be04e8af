// Files over a transport pair that meets only through the test server's UDP
// relay on loopback, with the relay's loss; short reads, sizes that cannot be
// numbered, and the channel waiting for a path.
#include "tests/core/p2p/P2PTestPeer.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QTest>

#include <atomic>
#include <cstring>
#include <random>

using namespace vexora;
using vexora::test::P2PTestPeer;
using vexora::test::RawUdp;

namespace {

// Covers connection, the short-read transfer and the path wait; lossy transfers use their own
// 240-second wait, since a 64 MiB file at 10 % loss takes far longer.
constexpr int kWaitMs = 20000;

// Bytes from a Mersenne Twister seeded with the size, so each size always yields the same content,
// and the sender's copy can be compared with what the receiver wrote. Size 0 gives an empty array.
QByteArray content(qint64 size) {
    QByteArray d(int(size), '\0');
    std::mt19937 gen{std::uint32_t(size)};
    for (auto& c : d)
        c = char(gen());
    return d;
}

}  // namespace

class P2PTransportFileTest : public QObject {
    Q_OBJECT
private slots:
    // The relay server is started once for every test in the class; if it fails, its own error
    // message is reported.
    void initTestCase() { QVERIFY2(server_.start(), qPrintable(server_.error())); }
    // Runs after every test function and data row, posting the impairment endpoint with no
    // settings.
    void cleanup() { server_.controlPost(QStringLiteral("/test/relay/impair"), {}); }

    // 6 sizes times 4 loss rates gives 24 rows. 1024 bytes is exactly one packet and 1025 needs
    // two; 5 MiB and 64 MiB are given as shifts.
    void filesThroughLossyRelay_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<double>("loss");
        for (qint64 size : {qint64(0), qint64(1), qint64(1024), qint64(1025), qint64(5) << 20,
                            qint64(64) << 20}) {
            for (double loss : {0.0, 0.01, 0.05, 0.10})
                QTest::addRow("%lld bytes, %g loss", size, loss) << size << loss;
        }
    }
    void filesThroughLossyRelay() {
        QFETCH(qint64, size);
        QFETCH(double, loss);
        P2PTestPeer a, b;
        startViaRelay(a, b);
        // Preallocated to the full size, so the receive callback can copy each chunk to its offset
        // in any order of arrival.
        QByteArray written(int(size), '\0');
        QVERIFY(b.t.recvFile(
            quint64(size),
            [&](std::uint64_t off, const std::uint8_t* d, std::size_t n) {
                std::memcpy(written.data() + off, d, n);
            },
            nullptr, nullptr));
        // Loss is set only once the relay path is Connected, so the connection is made without
        // impairment and only the transfer sees it.
        waitForRelayPath(a);
        server_.controlPost(QStringLiteral("/test/relay/impair"),
                            {{QStringLiteral("loss"), loss}, {QStringLiteral("seed"), 7}});
        const QByteArray file = content(size);
        std::atomic<int> done{0};
        std::atomic<bool> ok{false};
        // Starts at -1 so the zero-byte row proves the final progress report of 0 is actually
        // made.
        std::atomic<qint64> progress{-1};
        QVERIFY(a.t.sendFile(
            quint64(size),
            [&](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
                std::memcpy(buf, file.constData() + off, n);
                return n;
            },
            [&](std::uint64_t bytes) { progress = qint64(bytes); },
            [&](bool o) {
                ok = o;
                ++done;
            }));
        // Packet count is the size rounded up to 1024-byte packets: 1025 gives (1025+1023)/1024 =
        // 2, and 0 gives 0.
        QVERIFY(a.logged(
            QStringLiteral("[P2P] file send %1 pkts (%2 B)").arg((size + 1023) / 1024).arg(size)));
        QTRY_COMPARE_WITH_TIMEOUT(done.load(), 1, 240000);
        QVERIFY(ok.load());
        QCOMPARE(progress.load(), size);
        // Compares SHA-256 digests rather than the arrays themselves, which can be 64 MiB each.
        QCOMPARE(QCryptographicHash::hash(written, QCryptographicHash::Sha256),
                 QCryptographicHash::hash(file, QCryptographicHash::Sha256));
    }

    // A file that reads short (it shrank, or a read failed) ends the transfer
    // with failure rather than sending less than the file.
    void shortReadEndsInFailure() {
        std::atomic<int> controls{0};
        P2PTestPeer a, b;
        // Counts type-3 frames reaching b, the type a control message arrives as.
        b.t.setFrameCallback([&](std::uint8_t type, const std::uint8_t*, std::size_t) {
            controls += type == 3 ? 1 : 0;
        });
        startViaRelay(a, b);
        const quint64 size = 40 * 1024;
        std::atomic<quint64> written{0};
        QVERIFY(b.t.recvFile(
            size, [&](std::uint64_t, const std::uint8_t*, std::size_t n) { written += n; }, nullptr,
            nullptr));
        waitForRelayPath(a);
        std::atomic<int> done{0};
        std::atomic<bool> ok{true};
        std::atomic<qint64> progress{0};
        QVERIFY(a.t.sendFile(
            size,
            [](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
                std::memset(buf, 'x', n);
                // Reads at offsets below 20480 return n; the read at offset 20480 (packet 20 of
                // 40) returns n/2, which ends the transfer.
                return off >= 20 * 1024 ? n / 2 : n;
            },
            [&](std::uint64_t bytes) { progress = qint64(bytes); },
            [&](bool o) {
                ok = o;
                ++done;
            }));
        QTRY_COMPARE_WITH_TIMEOUT(done.load(), 1, kWaitMs);
        QVERIFY(!ok.load());
        QVERIFY(progress.load() < qint64(size));
        // A message sent now arrives after every file packet sent before it.
        QVERIFY(a.t.sendControl(reinterpret_cast<const std::uint8_t*>("{}"), 2));
        QTRY_COMPARE_WITH_TIMEOUT(controls.load(), 1, kWaitMs);
        QVERIFY(written.load() <= 20 * 1024);  // nothing from the short packet on
        QCOMPARE(done.load(), 1);
        // The channel is free again.
        QVERIFY(a.t.sendFile(
            0, [](std::uint64_t, std::uint8_t*, std::size_t n) { return n; }, nullptr, nullptr));
    }

    // A size of more than 2^32 packets cannot be numbered: refused on both sides.
    void sizeBeyondThirtyTwoBitPacketsRefused() {
        P2PTestPeer p;
        // 0xFFFFFFFF packets of 1024 bytes is 4398046510080 bytes; one byte more would need a
        // 2^32nd packet.
        const quint64 limit = quint64(0xFFFFFFFF) * 1024;
        QVERIFY(!p.t.recvFile(limit + 1, nullptr, nullptr, nullptr));
        QVERIFY(!p.t.sendFile(limit + 1, nullptr, nullptr, nullptr));
        // Refused sizes must leave no "[P2P] file" line in the log.
        QVERIFY(!p.logged(QStringLiteral("[P2P] file")));
        QVERIFY(p.t.recvFile(limit, nullptr, nullptr, nullptr));
        QVERIFY(p.logged(QStringLiteral("[P2P] file recv %1 pkts").arg(0xFFFFFFFFu)));
        p.t.cancelFile();
    }

    // No FileData leaves before the path is connected; the transfer then runs.
    void sendingWaitsForThePath() {
        RawUdp peer;
        P2PTestPeer p;
        p.t.onSignal(QStringLiteral("ice"),
                     QJsonObject{{QStringLiteral("candidates"),
                                  QJsonArray{QJsonObject{{QStringLiteral("ip"), peer.ip()},
                                                         {QStringLiteral("port"), peer.port()}}}}});
        QVERIFY(p.t.start(false));
        // Accepted while the path is still probing; the packets wait for Connected.
        QVERIFY(p.t.sendFile(
            4096, [](std::uint64_t, std::uint8_t*, std::size_t n) { return n; }, nullptr, nullptr));
        std::optional<RawUdp::Datagram> probe;
        // For 600 ms, byte 5 of each datagram of at least 16 bytes is its type. No type 4
        // (FileData) may appear, and the last probe (type 0) is kept so it can be answered.
        const QDeadlineTimer quiet(600);
        while (!quiet.hasExpired()) {
            const auto d = peer.receive(20);
            if (d && d->data.size() >= 16) {
                QVERIFY(d->data.at(5) != 4);
                if (d->data.at(5) == 0)
                    probe = d;
            }
        }
        QVERIFY(probe);
        // A type-1 reply carrying the probe's id lets the transport connect, after which FileData
        // has to arrive.
        peer.send(RawUdp::probe(1, RawUdp::idOf(probe->data)), peer.ip(), p.t.boundPort());
        QVERIFY(peer.receiveType(4, kWaitMs));
    }

private:
    // Two transports that meet only through the relay (no candidates exchanged).
    void startViaRelay(P2PTestPeer& a, P2PTestPeer& b) {
        // Both sides get the same relay and token and no candidates, so the relay is the only way
        // they can meet.
        const QByteArray token = server_.relayToken();
        a.t.setRelay(server_.host(), server_.relayPort(), token);
        b.t.setRelay(server_.host(), server_.relayPort(), token);
        QVERIFY(a.t.start(true));
        QVERIFY(b.t.start(false));
    }
    void waitForRelayPath(P2PTestPeer& a) {
        QTRY_COMPARE_WITH_TIMEOUT(a.state(), P2PState::Connected, kWaitMs);
        // Confirms that the Connected path is the relay and not some direct route.
        QVERIFY(a.t.isViaRelay());
    }

    vexora::test::TestServerFixture server_;
};

VEXORA_TEST_MAIN(P2PTransportFileTest)
#include "tst_P2PTransportFile.moc"
