// A file relayed over signalling while the server process is frozen
// (SIGSTOP): the sender runs in this process, so its reported backlog and its
// heap can be watched; the receiver is a vexora-file-peer process. Over TLS and
// over plain ws://, the backlog must rise to the sender's limit and stay there,
// the heap must not grow with the file, and after SIGCONT the file must arrive
// whole. And large files relayed at full speed over both, which must arrive
// whole however fast the receiver takes them.
#include "core/Signaling.h"
#include "core/transfer/FileSender.h"
#include "tests/core/transfer/FilePeerProcess.h"
#include "tests/support/FileContent.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace vexora;
using namespace vexora::test;
using vexora::test::FilePeerProcess;
using vexora::test::TestServerFixture;

namespace {

constexpr int kStartMs = 60000;
// 96 MiB through base64 signalling under the sanitizers takes its time.
constexpr int kTransferMs = 300000;
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kFileSize = 96 * kMiB;
// Where the server is frozen: well into the relay, far from its end.
constexpr qint64 kFreezeAt = 8 * kMiB;
// One "file_xfer_chunk" on the wire: base64 of a piece plus the JSON around it
// and the frame and TLS record headers.
constexpr qint64 kChunkMessage = FileSender::kChunkBytes * 4 / 3 + 512;
// The backlog the pump compares with its limit counts what the TLS socket has
// not encrypted yet at its plain size: the socket encrypts in a queued call,
// after the pump's run. Encrypted, each record (at most 16 KiB; the frame
// header and the payload of a message may each start one) gains up to 29 bytes
// of header, nonce and tag. A run that finds the kernel has taken everything
// queues the whole limit in plain text, so the frozen backlog may stand above
// the limit by a message plus the records' growth of the whole limit (over
// 5 kB more was seen on a loaded machine).
constexpr qint64 kTlsRecordGrowth = 29;
constexpr qint64 kTlsGrowthAtLimit =
    (FileSender::kMaxQueuedBytes / (FileSender::kChunkBytes * 4 / 3) + 2) *
    ((kChunkMessage / 16384 + 2) * kTlsRecordGrowth);
// How long the frozen backlog is watched, and how long it must stay over the limit before
// the kernel buffers count as full; at least kMinSamples samples each. By time, not by
// samples: a busy machine runs the sampler late, and the whole freeze must stay well
// inside the receiver's silence bound, past which it rightly gives the file up.
constexpr qint64 kWatchMs = 1500;
constexpr qint64 kSettleMs = 500;
constexpr int kMinSamples = 10;
constexpr int kSampleMs = 5;
// A frozen peer's kernel may still take a step of the backlog now and then (its zero
// window opens a little); the sampler can run between that drain and the pump's next
// tick, which comes before the sampler's. The pump must have refilled within this many
// samples.
constexpr int kRefillSamples = 3;

// Bytes of live heap allocations in this process. Under AddressSanitizer
// mallinfo sees nothing (its allocator replaces malloc), and resident size
// would count its quarantine of freed blocks.
qint64 liveHeap() {
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
#endif
}

struct Sample {
    qint64 atMs;       // since the case began
    qint64 backlog;    // Signaling::bytesToWrite()
    qint64 heap;       // liveHeap()
    quint64 reported;  // the sender's last progress report
};

// The index after the first run of samples, from `begin` on, whose backlog is over the
// limit for kSettleMs and kMinSamples samples; -1 while there is none.
int settledAt(const QList<Sample>& samples, int begin) {
    int runStart = -1;
    for (int i = begin; i < samples.size(); ++i) {
        if (samples.at(i).backlog <= FileSender::kMaxQueuedBytes) {
            runStart = -1;
            continue;
        }
        if (runStart < 0)
            runStart = i;
        if (i + 1 - runStart >= kMinSamples &&
            samples.at(i).atMs - samples.at(runStart).atMs >= kSettleMs)
            return i + 1;
    }
    return -1;
}

// Why a receipt came up short: what the receiver and this side's sender and
// signalling said, and where the data stood still, on the receiver's clock (near
// enough; `senderSaid`, `pausedAt` and `resumedAt` are on a clock started with it).
void printShortReceipt(FilePeerProcess& receiver, const QStringList& senderSaid, qint64 bytes,
                       qint64 pausedAt, qint64 resumedAt) {
    qInfo("received %lld of %lld bytes; server frozen from about %lld to %lld ms", bytes, kFileSize,
          pausedAt, resumedAt);
    double lastProgressMs = 0;
    for (const QJsonObject& e : receiver.events()) {
        const QString ev = e.value(QLatin1String("ev")).toString();
        const double ms = e.value(QLatin1String("ms")).toDouble();
        if (ev == QLatin1String("progress")) {
            if (ms - lastProgressMs > 3000)
                qInfo("  receiver %.0f ms: %lld bytes, %.0f ms after the last", ms,
                      e.value(QLatin1String("bytes")).toInteger(), ms - lastProgressMs);
            lastProgressMs = ms;
        } else if (ev != QLatin1String("ready")) {
            qInfo("  receiver %.0f ms: %s %s", ms, qPrintable(ev),
                  qPrintable(e.value(QLatin1String("line")).toString() +
                             e.value(QLatin1String("reason")).toString()));
        }
    }
    for (const QString& line : senderSaid)
        qInfo("  sender %s", qPrintable(line));
}

}  // namespace

class RelayBacklogTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void frozenServerHoldsBacklogAtLimit_data();
    void frozenServerHoldsBacklogAtLimit();
    void largeRelayArrivesWhole_data();
    void largeRelayArrivesWhole();

private:
    QTemporaryDir work_;
    QString source_;
    QByteArray sourceHash_;
};

void RelayBacklogTest::initTestCase() {
    QVERIFY(work_.isValid());
    source_ = work_.filePath(QStringLiteral("relayed.bin"));
    QVERIFY(writeRandomFile(source_, kFileSize));
    sourceHash_ = sha256(source_);
}

void RelayBacklogTest::frozenServerHoldsBacklogAtLimit_data() {
    QTest::addColumn<bool>("tls");
    QTest::newRow("wss") << true;
    QTest::newRow("ws") << false;
}

void RelayBacklogTest::frozenServerHoldsBacklogAtLimit() {
    QFETCH(bool, tls);
    TestServerFixture server;
    server.setPlainSignalling(!tls);
    QVERIFY2(server.start(), qPrintable(server.error()));
    server.trustCa();
    // Without the peers' candidates the direct path never connects: relay.
    server.controlPost(QStringLiteral("/test/ws/drop-signal"),
                       {{QStringLiteral("kinds"), QJsonArray{QStringLiteral("ice-file")}}});
    const QString url = server.signalUrl().toString();
    const QString rid = QStringLiteral("VXRBL0001"), sid = QStringLiteral("VXSBL0001");

    FilePeerProcess receiver;
    QElapsedTimer receiverAge;  // near the receiver's own clock, for its lines
    receiverAge.start();
    receiver.start({QStringLiteral("--url"), url, QStringLiteral("--id"), rid,
                    QStringLiteral("--peer"), sid, QStringLiteral("--recv")});
    QVERIFY2(receiver.waitReady(kStartMs), qPrintable(receiver.output()));
    // Its hello is out; a start that reached the server before it would go nowhere.
    QTRY_VERIFY_WITH_TIMEOUT(!server.wsClient(rid).isEmpty(), kStartMs);

    // Declared before the sender: a sender still active when a check fails reports
    // from its destructor.
    quint64 reported = 0;
    bool done = false;
    QStringList senderSaid;
    Signaling sig;
    sig.connectTo(server.signalUrl(), sid, QStringLiteral("tok"));
    QTRY_VERIFY_WITH_TIMEOUT(sig.isConnected() && !server.wsClient(sid).isEmpty(), kStartMs);
    FileSender sender(&sig);
    connect(&sender, &FileSender::progress, this,
            [&](const QString&, qulonglong sent, qulonglong, bool last, int channel) {
                if (channel == FileSender::kChannelRelay)
                    reported = sent;
                done = done || last;
            });
    auto say = [&](const QString& line) {
        senderSaid.append(QStringLiteral("%1 ms: %2").arg(receiverAge.elapsed()).arg(line));
    };
    connect(&sender, &FileSender::log, this, say);
    connect(&sig, &Signaling::logLine, this, [say](const QString& line) {
        if (!line.startsWith(QStringLiteral("→ ")) && !line.startsWith(QStringLiteral("← ")))
            say(line);
    });
    QList<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        samples.append({clock.elapsed(), sig.bytesToWrite(), liveHeap(), reported});
        receiver.events();  // keeps its output pipe drained
    });
    const QString dest = work_.filePath(tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    const qint64 baseline = liveHeap();
    sampler.start(kSampleMs);
    QVERIFY(sender.start(source_, rid, QStringLiteral("call-1"), dest));
    QTRY_VERIFY_WITH_TIMEOUT(reported >= quint64(kFreezeAt), kTransferMs);

    QVERIFY(server.pause());
    const qint64 pausedAt = receiverAge.elapsed();
    const int frozenAt = int(samples.size());
    // The kernel buffers of both ends fill first (they still take a few MiB
    // after the backlog first crosses the limit); then the backlog builds here.
    QTRY_VERIFY_WITH_TIMEOUT(settledAt(samples, frozenAt) >= 0, kStartMs);
    const int from = settledAt(samples, frozenAt);
    auto watched = [&] {
        return samples.size() >= from + kMinSamples + kRefillSamples &&
               samples.last().atMs - samples.at(from).atMs >= kWatchMs;
    };
    QTRY_VERIFY_WITH_TIMEOUT(watched(), kStartMs);
    const QList<Sample> frozen = samples.mid(from);
    const qint64 frozenMs = clock.elapsed() - samples.at(frozenAt).atMs;
    QVERIFY(server.resume());
    const qint64 resumedAt = receiverAge.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(done, kTransferMs);
    sampler.stop();

    // low: the least backlog that the pump left standing, each sample taken with the
    // few after it; dips: the samples caught between a drain and the refill.
    qint64 low = FileSender::kMaxQueuedBytes * 2, high = 0, peak = 0, lowest = low;
    int dips = 0;
    for (int i = 0; i < frozen.size(); ++i) {
        const qint64 b = frozen.at(i).backlog;
        high = qMax(high, b);
        lowest = qMin(lowest, b);
        if (b <= FileSender::kMaxQueuedBytes - kChunkMessage)
            ++dips;
        if (i + kRefillSamples >= frozen.size())
            continue;
        qint64 refilled = b;
        for (int k = 1; k <= kRefillSamples; ++k)
            refilled = qMax(refilled, frozen.at(i + k).backlog);
        low = qMin(low, refilled);
    }
    for (const Sample& x : samples)
        peak = qMax(peak, x.heap);
    qInfo(
        "%s: frozen backlog %lld..%lld bytes (limit %lld; %d samples caught before a refill, "
        "lowest %lld) in %lld samples, server frozen %lld ms, %llu bytes reported meanwhile; "
        "sender heap at most +%.1f MiB over the %lld MiB transfer",
        tls ? "wss" : "ws", low, high, FileSender::kMaxQueuedBytes, dips, lowest,
        qint64(frozen.size()), frozenMs, frozen.last().reported - frozen.first().reported,
        double(peak - baseline) / kMiB, kFileSize / kMiB);
    // Little drains, so the pump stops right above the limit and stays there.
    QVERIFY2(low > FileSender::kMaxQueuedBytes - kChunkMessage, qPrintable(QString::number(low)));
    QVERIFY2(high <= FileSender::kMaxQueuedBytes + kChunkMessage + (tls ? kTlsGrowthAtLimit : 0),
             qPrintable(QString::number(high)));
    // Progress moves only by what the kernel still takes in steps, a fraction of its
    // buffers; a pump that ran on past the limit would report the rest of the file.
    QVERIFY2(frozen.last().reported <= frozen.first().reported + FileSender::kMaxQueuedBytes,
             qPrintable(QString::number(frozen.last().reported - frozen.first().reported)));
    // The backlog with its copies in the TLS layer, a piece in hand and the
    // allocator's slack: a few MiB, whatever the size of the file.
    QVERIFY2(peak - baseline < kFileSize / 4, qPrintable(QString::number(peak - baseline)));

    QVERIFY2(receiver.waitExit(kTransferMs), qPrintable(receiver.output()));
    const QList<QJsonObject> got = receiver.finals();
    QCOMPARE(got.size(), 1);
    const qint64 bytes = got.first().value(QLatin1String("bytes")).toInteger();
    if (bytes != kFileSize)
        printShortReceipt(receiver, senderSaid, bytes, pausedAt, resumedAt);
    QCOMPARE(bytes, kFileSize);
    QCOMPARE(sha256(dest + QStringLiteral("/relayed.bin")), sourceHash_);
}

void RelayBacklogTest::largeRelayArrivesWhole_data() {
    QTest::addColumn<bool>("tls");
    QTest::addColumn<qint64>("size");
    for (const qint64 size : {100 * kMiB, 256 * kMiB}) {
        QTest::addRow("wss, %lld MiB", size / kMiB) << true << size;
        QTest::addRow("ws, %lld MiB", size / kMiB) << false << size;
    }
}

// A receiver may take a whole lead's worth of the sender within a second of
// its last acknowledgement (a fast server does it): the transfer goes on to
// the end, with every byte in place.
void RelayBacklogTest::largeRelayArrivesWhole() {
    QFETCH(bool, tls);
    QFETCH(qint64, size);
#if defined(__SANITIZE_ADDRESS__)
    // Five minutes a row under the sanitizers; the 100 MiB rows already pass
    // the 64 MiB lead several times over.
    if (size > 100 * kMiB)
        QSKIP("the rows past 100 MiB run in the optimised build");
#endif
    const QString source = work_.filePath(QStringLiteral("large-%1.bin").arg(size));
    if (!QFileInfo::exists(source))
        QVERIFY(writeRandomFile(source, size));
    TestServerFixture server;
    server.setPlainSignalling(!tls);
    QVERIFY2(server.start(), qPrintable(server.error()));
    server.trustCa();
    server.controlPost(QStringLiteral("/test/ws/drop-signal"),
                       {{QStringLiteral("kinds"), QJsonArray{QStringLiteral("ice-file")}}});
    const QString rid = QStringLiteral("VXRBL0002"), sid = QStringLiteral("VXSBL0002");
    FilePeerProcess receiver;
    receiver.start({QStringLiteral("--url"), server.signalUrl().toString(), QStringLiteral("--id"),
                    rid, QStringLiteral("--peer"), sid, QStringLiteral("--recv")});
    QVERIFY2(receiver.waitReady(kStartMs), qPrintable(receiver.output()));
    QTRY_VERIFY_WITH_TIMEOUT(!server.wsClient(rid).isEmpty(), kStartMs);

    bool done = false;
    bool ok = false;
    QStringList senderSaid;
    QElapsedTimer age;
    age.start();
    Signaling sig;
    sig.connectTo(server.signalUrl(), sid, QStringLiteral("tok"));
    QTRY_VERIFY_WITH_TIMEOUT(sig.isConnected() && !server.wsClient(sid).isEmpty(), kStartMs);
    FileSender sender(&sig);
    connect(&sender, &FileSender::finished, this, [&](const QString&, bool good) {
        ok = good;
        done = true;
    });
    connect(&sender, &FileSender::log, this, [&](const QString& line) {
        senderSaid.append(QStringLiteral("%1 ms: %2").arg(age.elapsed()).arg(line));
    });
    QTimer drain;  // keeps the receiver's output pipe drained
    connect(&drain, &QTimer::timeout, this, [&] { receiver.events(); });
    drain.start(50);
    const QString dest = work_.filePath(QStringLiteral("large-dest"));
    QVERIFY(sender.start(source, rid, QStringLiteral("call-2"), dest));
    QTRY_VERIFY_WITH_TIMEOUT(done, kTransferMs * int(size / kFileSize + 1));
    const qint64 ms = age.elapsed();
    QVERIFY2(receiver.waitExit(kStartMs), qPrintable(receiver.output()));
    QVERIFY2(ok, qPrintable(senderSaid.join(QLatin1Char('\n'))));
    qInfo("%s, %lld MiB relayed in %lld ms", tls ? "wss" : "ws", size / kMiB, ms);
    const QList<QJsonObject> got = receiver.finals();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().value(QLatin1String("bytes")).toInteger(), size);
    const QString arrived = dest + QLatin1Char('/') + QFileInfo(source).fileName();
    QCOMPARE(sha256(arrived), sha256(source));
    QFile::remove(arrived);
}

VEXORA_TEST_MAIN(RelayBacklogTest)
#include "tst_RelayBacklog.moc"
