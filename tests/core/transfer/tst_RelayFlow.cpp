// The flow control of a relayed file, one side real and the other played by
// the test over its own signalling connection through the test server: the
// receiver's acknowledgements say what it holds, whenever it has taken a step
// more and once the stream pauses; the relaying sender keeps its lead over
// what the receiver reports, and sends again what the receiver reports twice
// while it waits, but not for ever to one whose reports never rise.
#include "core/Signaling.h"
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "tests/support/FeedReceiver.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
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
    void receiverWithoutProgressEndsTheRelay_data();
    void receiverWithoutProgressEndsTheRelay();
    void receiverThatLosesDataStillGetsTheFile();

private:
    std::unique_ptr<Signaling> connect(const QString& id);
    // A file of `size` bytes of pattern() in the work folder.
    QString writePattern(const QString& name, qint64 size);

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

QString RelayFlowTest::writePattern(const QString& name, qint64 size) {
    const QString path = work_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    for (qint64 offset = 0; offset < size; offset += kMiB) {
        const qint64 n = qMin(kMiB, size - offset);
        if (f.write(pattern(offset, n)) != n)
            return {};
    }
    return path;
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
    int saved = 0;          // of those, the ones that say the file is in place
    QElapsedTimer lastReport;
    QObject::connect(sender_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         if (type != QLatin1String("file_xfer_ack") ||
                             payload.value(QLatin1String("xfer_id")).toInteger() != id ||
                             !payload.value(QLatin1String("ok")).toBool())
                             return;
                         reports << payload.value(QLatin1String("received")).toInteger(-1);
                         if (payload.value(QLatin1String("saved")).toBool())
                             ++saved;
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
    // The whole file but its last piece as fast as the test can write it,
    // faster than the receiver takes it: a MiB at each turn of the event loop.
    // The receiver shares this thread; in one go, a loaded machine kept it from
    // reading for longer than the silence after which it rightly gives up on
    // its sender.
    const qint64 allButLast = size - 12345;
    const auto sendPiece = [&](qint64 offset) {
        QJsonObject c = head;
        c.insert(QStringLiteral("offset"), offset);
        c.insert(QStringLiteral("data_b64"),
                 QString::fromLatin1(
                     pattern(offset, qMin(FileSender::kChunkBytes, size - offset)).toBase64()));
        sender_->send(QStringLiteral("file_xfer_chunk"), c);
    };
    qint64 offset = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, &receiver, [&] {
        for (int i = 0; i < 16 && offset < allButLast; ++i, offset += FileSender::kChunkBytes)
            sendPiece(offset);
        if (offset >= allButLast)
            pump.stop();
    });
    pump.start(0);
    const auto listed = [&] {
        QStringList l;
        for (qint64 r : reports)
            l << QString::number(r);
        return l.join(QLatin1Char(' '));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(reports.last() == allButLast, qPrintable(listed()), kMoveMs);
    int all = int(reports.size());
    // Nothing more comes: the same count again, so a sender that waits for
    // what got lost can tell.
    QTRY_VERIFY_WITH_TIMEOUT(reports.size() > all, FileReceiver::kIdleAckMs + kWaitMs);
    QCOMPARE(reports.last(), allButLast);
    QCOMPARE(outcome.size(), 0);
    // The last piece: every byte is here, and the receipt ends with the file in
    // place without waiting for the sender's done; its last word says so.
    sendPiece(allButLast);
    QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 1, kWaitMs);
    QCOMPARE(outcome.first().at(1).toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(saved, 1, kWaitMs);
    QCOMPARE(reports.last(), size);
    all = int(reports.size());
    qInfo("reports: %s", qPrintable(listed()));
    for (int i = 1; i < all; ++i) {
        QVERIFY2(reports.at(i) >= reports.at(i - 1), qPrintable(QString::number(i)));
        // A step more taken is reported, whatever the pace.
        QVERIFY2(reports.at(i) - reports.at(i - 1) <=
                     qint64(FileReceiver::kAckStepBytes) + FileSender::kChunkBytes,
                 qPrintable(QString::number(i)));
    }
    QFile got(folder + QStringLiteral("/reports.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.size(), size);
    QVERIFY(got.readAll() == pattern(0, size));
    // The sender's done, however late it comes, is answered with the same word
    // (its first may have been lost on the way).
    QJsonObject done = head;
    done.insert(QStringLiteral("ok"), true);
    done.insert(QStringLiteral("sent"), size);
    sender_->send(QStringLiteral("file_xfer_done"), done);
    QTRY_COMPARE_WITH_TIMEOUT(saved, 2, kWaitMs);
    QCOMPARE(reports.last(), size);
    QCOMPARE(outcome.size(), 1);
    // The ended receipt is otherwise quiet.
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
    const QString path = writePattern(QStringLiteral("direct.bin"), size);
    QVERIFY(!path.isEmpty());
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
    QVERIFY(!reports.isEmpty());
    // On the relay, these reports of 0 would be a receiver that never gains
    // anything, which the sender rightly gives up on.
    if (reports.last().at(4).toInt() != FileSender::kChannelDirect)
        QSKIP("the direct path did not connect on this machine's loopback");
    QCOMPARE(kept.first().at(1).toBool(), true);
    QVERIFY(sent > 0);
    QFile got(folder + QStringLiteral("/direct.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.size(), size);
    for (qint64 offset = 0; offset < size; offset += kMiB)
        QVERIFY(got.read(kMiB) == pattern(offset, kMiB));
}

// The test plays a receiver that takes every piece but reports a count that
// never rises past its highest: 0 for ever (the fault: the file went again and
// again from its start, 1.2 GB in a minute), a count short of the end, or half
// the file and then 0. The sender sends it back while the count stands still;
// once it has done so kMaxRewindsWithoutProgress times and the count has stood
// still for the no-progress bound (shortened here), it ends the transfer as
// failed, says so and tells the receiver. The controls: the same receiver
// tells the truth after more rewinds than that, within a longer bound (as one
// reading a long message ahead of the pieces does), and gets the file.
void RelayFlowTest::receiverWithoutProgressEndsTheRelay_data() {
    QTest::addColumn<qint64>("first");     // the count of the first report after all arrived
    QTest::addColumn<qint64>("then");      // the count of every report after it
    QTest::addColumn<bool>("everyPiece");  // a report with every piece, else once a second
    QTest::addColumn<int>("boundMs");      // the sender's no-progress bound
    // After this many rewinds the whole file is reported; -1 never.
    QTest::addColumn<int>("truthAfterRewinds");
    const qint64 size = 640 * 1024 + 1000;
    const int shortBound = 4000;
    const int longBound = 60000;
    const int more = FileSender::kMaxRewindsWithoutProgress + 2;
    QTest::newRow("0 for ever, with every piece")
        << qint64(0) << qint64(0) << true << shortBound << -1;
    QTest::newRow("0 for ever, once a second")
        << qint64(0) << qint64(0) << false << shortBound << -1;
    QTest::newRow("stuck short of the end")
        << qint64(256 * 1024) << qint64(256 * 1024) << false << shortBound << -1;
    QTest::newRow("half, then 0") << size / 2 << qint64(0) << false << shortBound << -1;
    QTest::newRow("control: 0 with every piece, the truth within the bound")
        << qint64(0) << qint64(0) << true << longBound << more;
    QTest::newRow("control: stuck once a second, the truth within the bound")
        << qint64(256 * 1024) << qint64(256 * 1024) << false << longBound << more;
}

void RelayFlowTest::receiverWithoutProgressEndsTheRelay() {
    QFETCH(qint64, first);
    QFETCH(qint64, then);
    QFETCH(bool, everyPiece);
    QFETCH(int, boundMs);
    QFETCH(int, truthAfterRewinds);
    const qint64 size = 640 * 1024 + 1000;
    const QString path = writePattern(QStringLiteral("liar.bin"), size);
    QVERIFY(!path.isEmpty());
    const qint64 from = qMin(first, then);
    const QString rewound = QStringLiteral("↻ 从 %1 bytes 处重发 liar.bin").arg(from);
    QStringList said;  // the sender's lines; outlives the sender
    FileSender sender(sender_.get());
    sender.setNoProgressBoundMs(boundMs);
    qint64 xferId = 0;
    qint64 bytes = 0;  // every piece that reached the test, repeats and all
    bool allArrived = false;
    int reportsAfterAll = 0;
    QElapsedTimer onRelay;  // since the sender fell back to the relay
    QList<bool> doneOk;     // "ok" of each "file_xfer_done"
    QTimer everySecond;
    const auto ack = [&](qint64 received) {
        receiver_->send(QStringLiteral("file_xfer_ack"),
                        {{QStringLiteral("to"), kSender},
                         {QStringLiteral("call_id"), QStringLiteral("c4")},
                         {QStringLiteral("xfer_id"), xferId},
                         {QStringLiteral("ok"), true},
                         {QStringLiteral("received"), received}});
    };
    // Nothing until the whole file is here: an early 0 would send the
    // sender back before the count under test.
    const auto report = [&] {
        if (!allArrived)
            return;
        if (reportsAfterAll++ == 0)
            ack(first);
        else if (truthAfterRewinds >= 0 && said.count(rewound) >= truthAfterRewinds)
            ack(size);
        else
            ack(then);
    };
    QObject::connect(&everySecond, &QTimer::timeout, &sender, report);
    QObject::connect(
        receiver_.get(), &Signaling::messageReceived, &sender,
        [&](const QString& type, const QJsonObject& payload) {
            if (payload.value(QLatin1String("xfer_id")).toInteger() != xferId &&
                type != QLatin1String("file_xfer_start"))
                return;
            if (type == QLatin1String("file_xfer_start")) {
                xferId = payload.value(QLatin1String("xfer_id")).toInteger();
                ack(0);
                if (!everyPiece)
                    everySecond.start(1000);
            } else if (type == QLatin1String("file_xfer_chunk")) {
                const qint64 length =
                    decodedLength(payload.value(QLatin1String("data_b64")).toString());
                bytes += length;
                allArrived = allArrived ||
                             payload.value(QLatin1String("offset")).toInteger() + length == size;
                if (everyPiece)
                    report();
            } else if (type == QLatin1String("file_xfer_done")) {
                doneOk << payload.value(QLatin1String("ok")).toBool(true);
            }
        });
    QObject::connect(&sender, &FileSender::log, &sender, [&](const QString& l) {
        qInfo("sender: %s", qPrintable(l));
        said << l;
        // Said just before the sender starts its own clock.
        if (l.contains(QStringLiteral("回退 WS 中转")))
            onRelay.start();
    });
    QSignalSpy ended(&sender, &FileSender::finished);
    QVERIFY(sender.start(path, kReceiver, QStringLiteral("c4"), QString()));
    QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), FileSender::kWatchdogMs + kMoveMs);
    const qint64 endedAfterMs = onRelay.isValid() ? onRelay.elapsed() : -1;
    everySecond.stop();
    const QString story = said.join(QLatin1Char('\n'));
    QCOMPARE(ended.size(), 1);
    // Not the silence bound: this receiver talks all the time.
    QVERIFY2(!story.contains(QStringLiteral("无响应")), qPrintable(story));
    const qsizetype rewinds = said.count(rewound);
    if (truthAfterRewinds >= 0) {
        // Sent back more often than the bound's count, and yet not given up.
        QVERIFY2(ended.first().at(1).toBool(), qPrintable(story));
        QVERIFY2(rewinds >= truthAfterRewinds, qPrintable(story));
        QTRY_COMPARE_WITH_TIMEOUT(doneOk, QList<bool>{true}, kWaitMs);
        return;
    }
    QCOMPARE(ended.first().at(1).toBool(), false);
    QVERIFY2(rewinds >= FileSender::kMaxRewindsWithoutProgress, qPrintable(story));
    QVERIFY2(said.contains(QStringLiteral("⚠ 重发 %1 次后对端仍无进展（报告 %2 bytes），停止发送 "
                                          "liar.bin")
                               .arg(rewinds)
                               .arg(from)),
             qPrintable(story));
    // Not before the count had stood still for the bound on the relay.
    QVERIFY2(endedAfterMs >= boundMs, qPrintable(QString::number(endedAfterMs)));
    // The receiver hears that the transfer failed, after every piece that went.
    QTRY_COMPARE_WITH_TIMEOUT(doneOk, QList<bool>{false}, kWaitMs);
    // The whole file once, then the rest from where it was sent back to each
    // time; at most a piece more for each keep-alive while the sender waited.
    const qint64 repeats = rewinds * (size - from);
    qInfo("%lld bytes went for a file of %lld, %lld rewinds", bytes, size, qlonglong(rewinds));
    QVERIFY(bytes >= size + repeats);
    QVERIFY(bytes <= 2 * size + repeats);
}

// The control: the real receiver behind a link that lets through only the
// first piece after each step back (as a receiver whose connection keeps
// breaking would see): its count rises a piece at a time, so the sender goes
// back many more times than the bound, and the file arrives whole.
void RelayFlowTest::receiverThatLosesDataStillGetsTheFile() {
    const qint64 size = 8 * FileSender::kChunkBytes + 1000;
    const QString path = writePattern(QStringLiteral("lossy.bin"), size);
    QVERIFY(!path.isEmpty());
    // The relay, not the direct path, is under test.
    server_.controlPost(QStringLiteral("/test/ws/drop-signal"),
                        {{QStringLiteral("kinds"), QJsonArray{QStringLiteral("ice-file")}}});
    const auto restore = qScopeGuard([&] {
        server_.controlPost(QStringLiteral("/test/ws/drop-signal"),
                            {{QStringLiteral("kinds"), QJsonArray()}});
    });
    const QString folder = work_.filePath(QStringLiteral("lossy-in"));
    FileReceiver receiver(receiver_.get());
    QObject::connect(&receiver, &FileReceiver::log, &receiver,
                     [](const QString& line) { qInfo("receiver: %s", qPrintable(line)); });
    qint64 lastOffset = -1;
    int passedThisRound = 0;
    int lost = 0;
    QObject::connect(receiver_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         if (type == QLatin1String("file_xfer_chunk")) {
                             const qint64 offset =
                                 payload.value(QLatin1String("offset")).toInteger();
                             if (offset < lastOffset)
                                 passedThisRound = 0;
                             lastOffset = offset;
                             if (passedThisRound++ > 0) {
                                 ++lost;
                                 return;
                             }
                         }
                         feedReceiver(receiver, type, payload);
                     });
    QSignalSpy kept(&receiver, &FileReceiver::finished);
    QStringList said;
    FileSender sender(sender_.get());
    QObject::connect(&sender, &FileSender::log, &sender, [&](const QString& l) {
        qInfo("sender: %s", qPrintable(l));
        said << l;
    });
    QSignalSpy ended(&sender, &FileSender::finished);
    QVERIFY(sender.start(path, kReceiver, QStringLiteral("c5"), folder));
    QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), FileSender::kWatchdogMs + kMoveMs);
    const QString story = said.join(QLatin1Char('\n'));
    QVERIFY2(ended.first().at(1).toBool(), qPrintable(story));
    QTRY_VERIFY_WITH_TIMEOUT(!kept.isEmpty(), kWaitMs);
    QVERIFY(kept.first().at(1).toBool());
    const qsizetype rewinds = said.filter(QStringLiteral("↻ ")).size();
    qInfo("%lld steps back, %d pieces lost", qlonglong(rewinds), lost);
    QVERIFY2(rewinds > FileSender::kMaxRewindsWithoutProgress, qPrintable(story));
    QFile got(folder + QStringLiteral("/lossy.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QVERIFY(got.readAll() == pattern(0, size));
}

VEXORA_TEST_MAIN(RelayFlowTest)
#include "tst_RelayFlow.moc"
