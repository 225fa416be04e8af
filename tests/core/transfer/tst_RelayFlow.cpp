// The flow control of a relayed file, one side real and the other played by
// the test over its own signalling connection through the test server: the
// receiver's acknowledgements say what it holds, whenever it has taken a step
// more and once the stream pauses; the relaying sender keeps its lead over
// what the receiver reports, and sends again what the receiver reports twice
// while it waits.
#include "core/Signaling.h"
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "tests/support/FeedReceiver.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace vexora;
using vexora::test::feedReceiver;

namespace {

constexpr int kWaitMs = 60000;
// Relayed data move at what a loaded machine under the sanitizers gives them.
constexpr int kMoveMs = 240000;
constexpr qint64 kMiB = 1024 * 1024;
const QString kSender = QStringLiteral("VXFLOWSND");
const QString kReceiver = QStringLiteral("VXFLOWRCV");

// Bytes whose place in the file shows in them.
QByteArray pattern(qint64 offset, qint64 length) {
    QByteArray b(int(length), '\0');
    for (qint64 i = 0; i < length; ++i)
        b[int(i)] = char(((offset + i) * 131 + (offset + i) / 65536) & 0xff);
    return b;
}

// The length of what a base64 text decodes to.
qint64 decodedLength(const QString& b64) {
    const qint64 n = b64.size();
    qint64 pad = 0;
    if (n > 0 && b64.at(n - 1) == QLatin1Char('='))
        ++pad;
    if (n > 1 && b64.at(n - 2) == QLatin1Char('='))
        ++pad;
    return n / 4 * 3 - pad;
}

}  // namespace

class RelayFlowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void receiverReportsWhatItHolds();
    void senderLeadCountsFromReportedBytes();
    void acknowledgementsDuringADirectTransfer();

private:
    std::unique_ptr<Signaling> connect(const QString& id);

    test::TestServerFixture server_;
    QTemporaryDir work_;
    std::unique_ptr<Signaling> sender_, receiver_;
};

std::unique_ptr<Signaling> RelayFlowTest::connect(const QString& id) {
    auto s = std::make_unique<Signaling>();
    // Its connection's story, for a case that waited in vain.
    QObject::connect(s.get(), &Signaling::logLine, s.get(), [id](const QString& line) {
        if (!line.contains(QLatin1String("file_xfer_chunk")))
            qInfo("%s: %s", qPrintable(id), qPrintable(line));
    });
    s->connectTo(server_.signalUrl(), id, QStringLiteral("token"));
    return s;
}

void RelayFlowTest::initTestCase() {
    QVERIFY(work_.isValid());
    QVERIFY2(server_.start(), qPrintable(server_.error()));
    server_.trustCa();
    sender_ = connect(kSender);
    receiver_ = connect(kReceiver);
    QTRY_VERIFY_WITH_TIMEOUT(sender_->isConnected() && receiver_->isConnected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(server_.wsClients().size(), 2, kWaitMs);
}

// A case that broke a connection fails at once, not the next one after its
// whole wait.
void RelayFlowTest::init() {
    QTRY_VERIFY_WITH_TIMEOUT(sender_->isConnected() && receiver_->isConnected(), kWaitMs);
}

void RelayFlowTest::cleanupTestCase() {
    sender_.reset();
    receiver_.reset();
    server_.stop();
}

// The real receiver is sent the whole file at once by the test: its reports
// rise by at most a step each, and once the chunks stop it reports all it holds,
// and again while nothing comes.
void RelayFlowTest::receiverReportsWhatItHolds() {
    const qint64 size = 3 * qint64(FileReceiver::kAckStepBytes) + 12345;
    const qint64 id = 4711;
    const QString folder = work_.filePath(QStringLiteral("reports"));
    FileReceiver receiver(receiver_.get());
    QObject::connect(receiver_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         feedReceiver(receiver, type, payload);
                     });
    QObject::connect(&receiver, &FileReceiver::log, &receiver,
                     [](const QString& line) { qInfo("receiver: %s", qPrintable(line)); });
    QList<qint64> reports;  // "received" of each ok acknowledgement, -1 without one
    QElapsedTimer lastReport;
    QObject::connect(sender_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         if (type != QLatin1String("file_xfer_ack") ||
                             payload.value(QLatin1String("xfer_id")).toInteger() != id ||
                             !payload.value(QLatin1String("ok")).toBool())
                             return;
                         reports << payload.value(QLatin1String("received")).toInteger(-1);
                         lastReport.start();
                     });
    QSignalSpy outcome(&receiver, &FileReceiver::finished);
    const QJsonObject head{{QStringLiteral("to"), kReceiver},
                           {QStringLiteral("call_id"), QStringLiteral("c1")},
                           {QStringLiteral("xfer_id"), id}};
    QJsonObject start = head;
    start.insert(QStringLiteral("name"), QStringLiteral("reports.bin"));
    start.insert(QStringLiteral("size"), size);
    start.insert(QStringLiteral("dest_dir"), folder);
    sender_->send(QStringLiteral("file_xfer_start"), start);
    QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty(), kWaitMs);
    QCOMPARE(reports.first(), 0);
    // The whole file as fast as the test can write it, faster than the receiver
    // takes it: a MiB at each turn of the event loop. The receiver shares this
    // thread; in one go, a loaded machine kept it from reading for longer than
    // the silence after which it rightly gives up on its sender.
    qint64 offset = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, &receiver, [&] {
        for (int i = 0; i < 16 && offset < size; ++i, offset += FileSender::kChunkBytes) {
            QJsonObject c = head;
            c.insert(QStringLiteral("offset"), offset);
            c.insert(QStringLiteral("data_b64"),
                     QString::fromLatin1(
                         pattern(offset, qMin(FileSender::kChunkBytes, size - offset)).toBase64()));
            sender_->send(QStringLiteral("file_xfer_chunk"), c);
        }
        if (offset >= size)
            pump.stop();
    });
    pump.start(0);
    const auto listed = [&] {
        QStringList l;
        for (qint64 r : reports)
            l << QString::number(r);
        return l.join(QLatin1Char(' '));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(reports.last() == size, qPrintable(listed()), kMoveMs);
    const int all = int(reports.size());
    qInfo("reports: %s", qPrintable(listed()));
    for (int i = 1; i < all; ++i) {
        QVERIFY2(reports.at(i) >= reports.at(i - 1), qPrintable(QString::number(i)));
        // A step more taken is reported, whatever the pace.
        QVERIFY2(reports.at(i) - reports.at(i - 1) <=
                     qint64(FileReceiver::kAckStepBytes) + FileSender::kChunkBytes,
                 qPrintable(QString::number(i)));
    }
    // Nothing more comes: the same count again, so a sender that waits for
    // what got lost can tell.
    QTRY_VERIFY_WITH_TIMEOUT(reports.size() > all, FileReceiver::kIdleAckMs + kWaitMs);
    QCOMPARE(reports.last(), size);

    QJsonObject done = head;
    done.insert(QStringLiteral("ok"), true);
    done.insert(QStringLiteral("sent"), size);
    sender_->send(QStringLiteral("file_xfer_done"), done);
    QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 1, kWaitMs);
    QCOMPARE(outcome.first().at(1).toBool(), true);
    QFile got(folder + QStringLiteral("/reports.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.size(), size);
    QVERIFY(got.readAll() == pattern(0, size));
    // The ended receipt is quiet.
    const qsizetype after = reports.size();
    QTest::qWait(FileReceiver::kPauseAckMs * 4);
    QCOMPARE(reports.size(), after);
}

// The real sender relays to the test, which takes every chunk but reports
// holding only the first MiB, once a second, as a receiver that lost the
// chunk after it would: the sender runs exactly its lead beyond that count
// (not beyond what it had sent when a report came), then, hearing the same
// count while it waits, sends again from there.
void RelayFlowTest::senderLeadCountsFromReportedBytes() {
    const qint64 size = 96 * kMiB;
    const qint64 reported = kMiB;
    const QString path = work_.filePath(QStringLiteral("lead.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(size));  // sparse
    }
    QStringList said;  // the sender's lines; outlives the sender
    FileSender sender(sender_.get());
    qint64 xferId = 0;
    qint64 end = 0;           // the end of the furthest chunk
    qint64 endAtRepeat = -1;  // `end` when a chunk came again
    qint64 repeatedAt = -1;   // the offset of that chunk
    QTimer reports;
    const auto ack = [&](qint64 received) {
        receiver_->send(QStringLiteral("file_xfer_ack"),
                        {{QStringLiteral("to"), kSender},
                         {QStringLiteral("call_id"), QStringLiteral("c2")},
                         {QStringLiteral("xfer_id"), xferId},
                         {QStringLiteral("ok"), true},
                         {QStringLiteral("received"), received}});
    };
    QObject::connect(&reports, &QTimer::timeout, &sender, [&] { ack(reported); });
    QObject::connect(
        receiver_.get(), &Signaling::messageReceived, &sender,
        [&](const QString& type, const QJsonObject& payload) {
            if (type == QLatin1String("file_xfer_start")) {
                xferId = payload.value(QLatin1String("xfer_id")).toInteger();
                ack(0);
            } else if (type == QLatin1String("file_xfer_chunk")) {
                const qint64 offset = payload.value(QLatin1String("offset")).toInteger();
                if (offset < end && endAtRepeat < 0) {
                    endAtRepeat = end;
                    repeatedAt = offset;
                }
                end = qMax(end, offset + decodedLength(
                                             payload.value(QLatin1String("data_b64")).toString()));
                if (end >= reported && !reports.isActive()) {
                    ack(reported);
                    reports.start(1000);
                }
            }
        });
    QObject::connect(&sender, &FileSender::log, &sender, [&](const QString& l) {
        qInfo("sender: %s", qPrintable(l));
        said << l;
    });
    QSignalSpy ended(&sender, &FileSender::finished);
    QVERIFY(sender.start(path, kReceiver, QStringLiteral("c2"), QString()));
    // Either it sends again, or it runs past its lead (or gives up).
    QTRY_VERIFY_WITH_TIMEOUT(endAtRepeat >= 0 ||
                                 end > reported + qint64(FileSender::kRelayAheadBytes) ||
                                 !ended.isEmpty(),
                             FileSender::kWatchdogMs + kMoveMs);
    QVERIFY2(ended.isEmpty(), qPrintable(said.join(QLatin1Char('\n'))));
    reports.stop();
    QCOMPARE(endAtRepeat, reported + qint64(FileSender::kRelayAheadBytes));
    QCOMPARE(repeatedAt, reported);
    QVERIFY2(said.contains(QStringLiteral("↻ 从 %1 bytes 处重发 lead.bin").arg(reported)),
             qPrintable(said.join(QLatin1Char('\n'))));
    // It goes on from there.
    const qint64 from = end;
    end = 0;
    QTRY_VERIFY_WITH_TIMEOUT(end > reported + 4 * FileSender::kChunkBytes, kWaitMs);
    QVERIFY(end < from);
    sender.cancel();
}

// Acknowledgements every 20 ms while the direct path carries the file: the
// sender reads its count of sent bytes, which the transport's thread writes,
// under the same lock (a race that ThreadSanitizer showed); the file arrives.
void RelayFlowTest::acknowledgementsDuringADirectTransfer() {
    const qint64 size = 48 * kMiB;
    const QString path = work_.filePath(QStringLiteral("direct.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (qint64 offset = 0; offset < size; offset += kMiB)
            QVERIFY(f.write(pattern(offset, kMiB)) == kMiB);
    }
    const QString folder = work_.filePath(QStringLiteral("direct-in"));
    FileReceiver receiver(receiver_.get());
    qint64 xferId = 0;
    QObject::connect(receiver_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         if (type == QLatin1String("file_xfer_start"))
                             xferId = payload.value(QLatin1String("xfer_id")).toInteger();
                         feedReceiver(receiver, type, payload);
                     });
    QSignalSpy kept(&receiver, &FileReceiver::finished);
    FileSender sender(sender_.get());
    QSignalSpy reports(&sender, &FileSender::progress);
    QTimer acks;
    int sent = 0;
    QObject::connect(&acks, &QTimer::timeout, &receiver, [&] {
        if (xferId == 0)
            return;
        ++sent;
        receiver_->send(QStringLiteral("file_xfer_ack"),
                        {{QStringLiteral("to"), kSender},
                         {QStringLiteral("call_id"), QStringLiteral("c3")},
                         {QStringLiteral("xfer_id"), xferId},
                         {QStringLiteral("ok"), true},
                         {QStringLiteral("received"), 0}});
    });
    acks.start(20);
    QVERIFY(sender.start(path, kReceiver, QStringLiteral("c3"), folder));
    QTRY_VERIFY_WITH_TIMEOUT(!kept.isEmpty(), kMoveMs);
    acks.stop();
    QCOMPARE(kept.first().at(1).toBool(), true);
    QVERIFY(!reports.isEmpty());
    if (reports.last().at(4).toInt() != FileSender::kChannelDirect)
        QSKIP("the direct path did not connect on this machine's loopback");
    QVERIFY(sent > 0);
    QFile got(folder + QStringLiteral("/direct.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.size(), size);
    for (qint64 offset = 0; offset < size; offset += kMiB)
        QVERIFY(got.read(kMiB) == pattern(offset, kMiB));
}

VEXORA_TEST_MAIN(RelayFlowTest)
#include "tst_RelayFlow.moc"
