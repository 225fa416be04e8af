// The receiving side against crafted messages from a real signalling peer and a
// stranger, through the test server: names, offsets, sizes, unrequested
// announcements, foreign chunks and receipts, incomplete data. And the sending
// side's refusals and its relay without signalling.
#include "core/Signaling.h"
#include "core/transfer/FilePlacement.h"
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "tests/support/FeedReceiver.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <cstdio>

using namespace vexora;
using vexora::test::feedReceiver;

namespace {

constexpr int kWaitMs = 30000;
const QString kPeer = QStringLiteral("VXPEER001");
const QString kStranger = QStringLiteral("VXSTRANGE");
const QString kMe = QStringLiteral("VXRECV001");

QJsonObject start(const QString& name, qint64 size, const QString& destDir = QStringLiteral("$DIR"),
                  qint64 id = 77) {
    return {{QStringLiteral("type"), QStringLiteral("file_xfer_start")},
            {QStringLiteral("xfer_id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("size"), size},
            {QStringLiteral("chunk"), 1024},
            {QStringLiteral("dest_dir"), destDir},
            {QStringLiteral("p2p"), false}};
}

QJsonObject chunk(qint64 offset, const QByteArray& data, qint64 id = 77) {
    return {{QStringLiteral("type"), QStringLiteral("file_xfer_chunk")},
            {QStringLiteral("xfer_id"), id},
            {QStringLiteral("offset"), offset},
            {QStringLiteral("data_b64"), QString::fromLatin1(data.toBase64())}};
}

QJsonObject done(bool ok, qint64 id = 77) {
    return {{QStringLiteral("type"), QStringLiteral("file_xfer_done")},
            {QStringLiteral("xfer_id"), id},
            {QStringLiteral("ok"), ok},
            {QStringLiteral("sent"), 3}};
}

QJsonObject by(const QString& who, QJsonObject msg) {
    msg.insert(QStringLiteral("by"), who);
    return msg;
}

QJsonObject stranger(QJsonObject msg) {
    return by(kStranger, std::move(msg));
}

// A file system of kFullBytes mounted on a folder for the life of the object:
// a disk that fills up. Mounting needs root; mounted() says whether it worked.
constexpr int kFullBytes = 64 * 1024;
class SmallFileSystem {
public:
    explicit SmallFileSystem(const QString& folder) : folder_(folder) {
        mounted_ =
            QProcess::execute(
                QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                 QStringLiteral("size=%1").arg(kFullBytes), QStringLiteral("tmpfs"), folder}) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder_});
    }
    bool mounted() const { return mounted_; }

private:
    QString folder_;
    bool mounted_ = false;
};

}  // namespace

class FileReceiverTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void hostileInput_data();
    void hostileInput();
    void senderRefusals();
    void relayWithoutSignallingFails();
    void refusedAnnouncementEndsTheSenderFailed_data();
    void refusedAnnouncementEndsTheSenderFailed();
    void failedReceiptEndsTheSenderFailed_data();
    void failedReceiptEndsTheSenderFailed();
    void silentSenderEndsTheReceipt();
    void replacesOnlyTheFileTheOperatorAgreedTo_data();
    void replacesOnlyTheFileTheOperatorAgreedTo();

private:
    std::unique_ptr<Signaling> connect(const QString& id);

    test::TestServerFixture server_;
    QTemporaryDir work_;
    std::unique_ptr<Signaling> me_, peer_, stranger_;
};

std::unique_ptr<Signaling> FileReceiverTest::connect(const QString& id) {
    auto s = std::make_unique<Signaling>();
    s->connectTo(server_.signalUrl(), id, QStringLiteral("token"));
    return s;
}

void FileReceiverTest::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.error()));
    server_.trustCa();
    me_ = connect(kMe);
    peer_ = connect(kPeer);
    stranger_ = connect(kStranger);
    QTRY_VERIFY_WITH_TIMEOUT(me_->isConnected() && peer_->isConnected() && stranger_->isConnected(),
                             kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(server_.wsClients().size(), 3, kWaitMs);
}

void FileReceiverTest::cleanupTestCase() {
    me_.reset();
    peer_.reset();
    stranger_.reset();
    server_.stop();
}

void FileReceiverTest::hostileInput_data() {
    QTest::addColumn<QJsonArray>("steps");     // {"by" (default the peer), "type", payload keys}
    QTest::addColumn<QString>("expect");       // "" or "srcPath=folder" (controller mode)
    QTest::addColumn<QString>("line");         // a log line that must appear
    QTest::addColumn<QJsonObject>("files");    // the folder's files afterwards, name -> content
    QTest::addColumn<QByteArray>("existing");  // content of "x" beforehand ("" none)
    // "<dir>": a folder "x"; "<full>": the folder is a file system of kFullBytes
    // Transfers whose senders were told with "file_xfer_ack" ok false (a done
    // that comes after the receipt ended is answered again).
    QTest::addColumn<int>("refusals");

    const QJsonObject abc{{QStringLiteral("x"), QStringLiteral("abc")}};
    const QJsonArray plain{start(QStringLiteral("x"), 3), chunk(0, "abc"), done(true)};
    auto named = [](const QString& name) {
        return QJsonArray{start(name, 3), chunk(0, "abc"), done(true)};
    };
    QTest::newRow("plain") << plain << QString() << QStringLiteral("📥 接收完成 (3/3)") << abc
                           << QByteArray() << 0;
    QTest::newRow("../x reduced") << named(QStringLiteral("../x")) << QString()
                                  << QStringLiteral("只保留 \"x\"") << abc << QByteArray() << 0;
    QTest::newRow("/etc/x reduced") << named(QStringLiteral("/etc/x")) << QString()
                                    << QStringLiteral("只保留 \"x\"") << abc << QByteArray() << 0;
    for (const char* bad : {"", ".", "..", "dir/", "../.."}) {
        QTest::addRow("name \"%s\" refused", bad)
            << named(QString::fromLatin1(bad)) << QString() << QStringLiteral("无效文件名")
            << QJsonObject() << QByteArray() << 1;
    }
    QTest::newRow("offset beyond the size")
        << QJsonArray{start(QStringLiteral("x"), 3), chunk(2, "abc"), done(true)} << QString()
        << QStringLiteral("拒绝越界写入") << QJsonObject() << QByteArray() << 1;
    QTest::newRow("offset at 2^64-1")
        << QJsonArray{start(QStringLiteral("x"), 3), chunk(-1, "a"), chunk(0, "abc"), done(true)}
        << QString() << QStringLiteral("拒绝越界写入") << abc << QByteArray() << 0;
    // JSON numbers that no 64-bit integer holds: the chunk has no place in the file.
    auto chunkAt = [](double offset, const QByteArray& data) {
        QJsonObject c = chunk(0, data);
        c.insert(QStringLiteral("offset"), offset);
        return c;
    };
    // The stray piece comes before the last byte, which completes the receipt.
    QTest::newRow("offset at 2^63")
        << QJsonArray{start(QStringLiteral("x"), 3), chunkAt(9223372036854775808.0, "XYZ"),
                      chunk(0, "abc"), done(true)}
        << QString() << QStringLiteral("拒绝越界写入") << abc << QByteArray() << 0;
    QTest::newRow("offset at 1e300")
        << QJsonArray{start(QStringLiteral("x"), 3), chunkAt(1e300, "XYZ"), chunk(0, "abc"),
                      done(true)}
        << QString() << QStringLiteral("拒绝越界写入") << abc << QByteArray() << 0;
    QTest::newRow("size 2^64-1") << QJsonArray{start(QStringLiteral("x"), -1), chunk(0, "abc"),
                                               done(true)}
                                 << QString() << QStringLiteral("无效传输") << QJsonObject()
                                 << QByteArray() << 1;
    QTest::newRow("packet count beyond 32 bits")
        << QJsonArray{start(QStringLiteral("x"), (qint64(1) << 42) + 1)} << QString()
        << QStringLiteral("无效传输") << QJsonObject() << QByteArray() << 1;
    QTest::newRow("unrequested announcement (controller)")
        << plain << QStringLiteral("/remote/other.bin=$DIR") << QStringLiteral("未请求的文件 x")
        << QJsonObject() << QByteArray() << 1;
    QTest::newRow("requested file goes to the controller's folder")
        << QJsonArray{start(QStringLiteral("x"), 3, QStringLiteral("$DIR/elsewhere")),
                      chunk(0, "abc"), done(true)}
        << QStringLiteral("C:\\remote\\x=$DIR") << QStringLiteral("📥 接收完成") << abc
        << QByteArray() << 0;
    // The controller's request was made when no file of that name was there.
    QTest::newRow("requested file whose name is taken since")
        << plain << QStringLiteral("/remote/x=$DIR") << QStringLiteral("已存在，未替换")
        << QJsonObject{{QStringLiteral("x"), QStringLiteral("old")}} << QByteArray("old") << 1;
    QTest::newRow("requested file from a stranger")
        << QJsonArray{stranger(start(QStringLiteral("x"), 3)), stranger(chunk(0, "abc")),
                      stranger(done(true))}
        << QStringLiteral("/remote/x=$DIR") << QStringLiteral("未请求的文件 x") << QJsonObject()
        << QByteArray() << 1;
    QTest::newRow("chunks and done from a stranger dropped")
        << QJsonArray{start(QStringLiteral("x"), 3), stranger(chunk(0, "XYZ")),
                      stranger(done(true)), chunk(0, "abc"), done(true)}
        << QString() << QStringLiteral("丢弃来自 VXSTRANGE") << abc << QByteArray() << 0;
    QTest::newRow("done of another transfer ends nothing")
        << QJsonArray{start(QStringLiteral("x"), 3), chunk(0, "ab"), done(true, 78), chunk(2, "c"),
                      done(true)}
        << QString() << QStringLiteral("📥 接收完成 (3/3)") << abc << QByteArray() << 0;
    QTest::newRow("done ok with bytes missing keeps the old file")
        << QJsonArray{start(QStringLiteral("x"), 3), chunk(0, "ab"), done(true)} << QString()
        << QStringLiteral("📥 接收中断 (2/3)")
        << QJsonObject{{QStringLiteral("x"), QStringLiteral("old")}} << QByteArray("old") << 1;
    QTest::newRow("done not ok keeps the old file")
        << QJsonArray{start(QStringLiteral("x"), 3), chunk(0, "ab"), done(false)} << QString()
        << QStringLiteral("📥 接收中断 (2/3)")
        << QJsonObject{{QStringLiteral("x"), QStringLiteral("old")}} << QByteArray("old") << 0;
    // Every byte arrived: the file is placed then, and a sender's later word
    // (here that it gave up) does not take it back.
    QTest::newRow("done not ok after every byte keeps the new file")
        << QJsonArray{start(QStringLiteral("x"), 3), chunk(0, "abc"), done(false)} << QString()
        << QStringLiteral("📥 接收完成 (3/3)") << abc << QByteArray("old") << 0;
    QTest::newRow("complete transfer replaces the old file")
        << plain << QString() << QStringLiteral("📥 接收完成") << abc << QByteArray("old") << 0;
    QTest::newRow("invalid base64 dropped")
        << QJsonArray{start(QStringLiteral("x"), 3),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("file_xfer_chunk")},
                                  {QStringLiteral("xfer_id"), 77},
                                  {QStringLiteral("offset"), 0},
                                  {QStringLiteral("data_b64"), QStringLiteral("!!!!")}},
                      done(true)}
        << QString() << QStringLiteral("丢弃无效数据块") << QJsonObject() << QByteArray() << 1;
    QTest::newRow("empty file") << QJsonArray{start(QStringLiteral("x"), 0), done(true)}
                                << QString() << QStringLiteral("📥 接收完成 (0/0)")
                                << QJsonObject{{QStringLiteral("x"), QString()}} << QByteArray()
                                << 0;
    // Sizes that are no whole number in range count as absent: refused, and the
    // file of that name stays as it was.
    auto sized = [](const QJsonValue& size) {
        QJsonObject s = start(QStringLiteral("x"), 0);
        if (size.isUndefined())
            s.remove(QStringLiteral("size"));
        else
            s.insert(QStringLiteral("size"), size);
        return QJsonArray{s, chunk(0, "abc"), done(true)};
    };
    const QJsonObject old{{QStringLiteral("x"), QStringLiteral("old")}};
    const QList<std::pair<const char*, QJsonValue>> sizes{
        {"text", QStringLiteral("18")},
        {"a fraction", 18.5},
        {"a boolean", true},
        {"missing", QJsonValue(QJsonValue::Undefined)},
        {"2^64-1 as written", 18446744073709551615.0},
        {"1e30", 1e30},
        {"negative", -3}};
    for (const auto& [what, size] : sizes)
        QTest::addRow("size %s", what) << sized(size) << QString() << QStringLiteral("无效传输")
                                       << old << QByteArray("old") << 1;
    // Receipts that cannot end with the file: the sender is told each time.
    QTest::newRow("name of 256 characters")
        << named(QString(256, QLatin1Char('n'))) << QString() << QStringLiteral("文件名过长")
        << QJsonObject() << QByteArray() << 1;
    QTest::newRow("name of 4096 characters")
        << named(QString(4096, QLatin1Char('n'))) << QString() << QStringLiteral("文件名过长")
        << QJsonObject() << QByteArray() << 1;
    QTest::newRow("name of an existing folder")
        << plain << QString() << QStringLiteral("同名文件夹已存在") << QJsonObject()
        << QByteArray("<dir>") << 1;
    const QByteArray piece(65536, 'd');
    QJsonArray full{start(QStringLiteral("x"), 4 * 65536)};
    for (int i = 0; i < 4; ++i)
        full.append(chunk(i * 65536, piece));
    full.append(done(true));
    QTest::newRow("disk full") << full << QString() << QStringLiteral("⚠ 写入失败") << QJsonObject()
                               << QByteArray("<full>") << 1;
    QTest::newRow("a second announcement replaces the first")
        << QJsonArray{start(QStringLiteral("y"), 3), chunk(0, "ab"),
                      start(QStringLiteral("x"), 3, QStringLiteral("$DIR"), 78),
                      chunk(0, "abc", 78), done(true, 78)}
        << QString() << QStringLiteral("📥 接收完成 (3/3)") << abc << QByteArray() << 1;
}

void FileReceiverTest::hostileInput() {
    QFETCH(QJsonArray, steps);
    QFETCH(QString, expect);
    QFETCH(QString, line);
    QFETCH(QJsonObject, files);
    QFETCH(QByteArray, existing);
    QFETCH(int, refusals);
    // The receipt's folder is <case>/in; nothing may appear beside it.
    QString tag = QString::fromUtf8(QTest::currentDataTag());
    for (QChar& c : tag) {
        if (!c.isLetterOrNumber())
            c = QLatin1Char('_');
    }
    const QString root = work_.filePath(tag);
    const QString folder = root + QStringLiteral("/in");
    QVERIFY(QDir().mkpath(folder));
    std::unique_ptr<SmallFileSystem> small;
    if (existing == "<dir>") {
        QVERIFY(QDir(folder).mkdir(QStringLiteral("x")));
    } else if (existing == "<full>") {
        small = std::make_unique<SmallFileSystem>(folder);
        if (!small->mounted())
            QSKIP("no tmpfs can be mounted here (needs root)");
    } else if (!existing.isEmpty()) {
        QFile old(folder + QStringLiteral("/x"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(existing);
    }
    auto fill = [&](QString s) { return s.replace(QStringLiteral("$DIR"), folder); };

    FileReceiver receiver(me_.get());
    QStringList lines;
    QObject::connect(&receiver, &FileReceiver::log, &receiver,
                     [&](const QString& l) { lines << l; });
    if (!expect.isEmpty()) {
        const int eq = expect.indexOf(QLatin1Char('='));
        receiver.setRequestedOnly(true);
        receiver.expectTransfer(kPeer, expect.left(eq), fill(expect.mid(eq + 1)));
    }
    int delivered = 0;
    QObject::connect(me_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         ++delivered;
                         feedReceiver(receiver, type, payload);
                     });
    QSet<QString> refusedIds;  // sender and transfer
    QStringList marks;
    QList<QMetaObject::Connection> heard;
    for (Signaling* s : {peer_.get(), stranger_.get()}) {
        heard << QObject::connect(
            s, &Signaling::messageReceived, &receiver,
            [&, s](const QString& type, const QJsonObject& payload) {
                if (type == QLatin1String("file_xfer_ack") &&
                    !payload.value(QLatin1String("ok")).toBool(true))
                    refusedIds.insert(
                        s->deviceId() + QLatin1Char('/') +
                        QString::number(payload.value(QLatin1String("xfer_id")).toInteger()));
                if (type == QLatin1String("mark"))
                    marks << payload.value(QLatin1String("from")).toString();
            });
    }
    for (int i = 0; i < steps.size(); ++i) {
        QJsonObject msg = steps.at(i).toObject();
        Signaling* from =
            msg.take(QStringLiteral("by")).toString() == kStranger ? stranger_.get() : peer_.get();
        const QString type = msg.take(QStringLiteral("type")).toString();
        if (msg.contains(QLatin1String("dest_dir")))
            msg.insert(QStringLiteral("dest_dir"),
                       fill(msg.value(QLatin1String("dest_dir")).toString()));
        msg.insert(QStringLiteral("to"), kMe);
        msg.insert(QStringLiteral("call_id"), QStringLiteral("c1"));
        from->send(type, msg);
        // One at a time: messages of two connections have no order of their own.
        QTRY_COMPARE_WITH_TIMEOUT(delivered, i + 1, kWaitMs);
    }
    // Whatever the receiver answered has arrived once a later message has.
    QCoreApplication::processEvents();
    me_->send(QStringLiteral("mark"), {{QStringLiteral("to"), kPeer}});
    me_->send(QStringLiteral("mark"), {{QStringLiteral("to"), kStranger}});
    QTRY_COMPARE_WITH_TIMEOUT(marks.size(), 2, kWaitMs);
    for (const QMetaObject::Connection& c : heard)
        QObject::disconnect(c);
    QVERIFY2(lines.join(QLatin1Char('\n')).contains(line), qPrintable(lines.join('\n')));
    QCOMPARE(int(refusedIds.size()), refusals);

    QStringList found = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    QStringList wanted = files.keys();
    QCOMPARE(found, wanted);
    for (const QString& name : wanted) {
        QFile f(folder + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), files.value(name).toString().toLatin1());
    }
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("in")});
    QCOMPARE(QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
             existing == "<dir>" ? QStringList{QStringLiteral("x")} : QStringList());
    QVERIFY(!QFileInfo::exists(QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"))));
}

void FileReceiverTest::senderRefusals() {
    const QString path = work_.filePath(QStringLiteral("send.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'q'));
    }
    FileSender none(nullptr);
    QVERIFY(!none.start(path, kMe, QString(), QString()));

    auto sender = std::make_unique<FileSender>(peer_.get());
    QSignalSpy logs(sender.get(), &FileSender::log);
    QSignalSpy reports(sender.get(), &FileSender::progress);
    QVERIFY(
        !sender->start(work_.filePath(QStringLiteral("missing.bin")), kMe, QString(), QString()));
    QCOMPARE(logs.size(), 1);
    QVERIFY(logs.first().first().toString().startsWith(QStringLiteral("⚠ 打开文件失败：")));
    sender->cancel();  // idle: nothing
    QCOMPARE(reports.size(), 0);

    server_.controlPost(QStringLiteral("/test/ws/clear"));
    QVERIFY(sender->start(path, kMe, QStringLiteral("c9"), QString()));
    QVERIFY(!sender->start(path, kMe, QStringLiteral("c9"), QString()));
    // Destroyed during the transfer: the receiver hears that it failed.
    sender.reset();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QJsonValue& v : server_.wsMessages()) {
                const QJsonObject m = v.toObject().value(QLatin1String("message")).toObject();
                if (m.value(QLatin1String("type")).toString() == QLatin1String("file_xfer_done"))
                    return !m.value(QLatin1String("ok")).toBool(true) &&
                           m.value(QLatin1String("call_id")).toString() == QLatin1String("c9");
            }
            return false;
        }(),
        kWaitMs);
}

void FileReceiverTest::relayWithoutSignallingFails() {
    // Signalling that never connected: every message is dropped, so the relay
    // must not count the file as sent.
    const QString path = work_.filePath(QStringLiteral("nosig.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(200000, 'z'));
    }
    Signaling offline;
    FileSender sender(&offline);
    QSignalSpy reports(&sender, &FileSender::progress);
    QStringList lines;
    QObject::connect(&sender, &FileSender::log, [&](const QString& l) { lines << l; });
    QVERIFY(sender.start(path, kMe, QString(), QString()));
    QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty() && reports.last().at(3).toBool(),
                             FileSender::kWatchdogMs + kWaitMs);
    QCOMPARE(reports.last().at(1).toULongLong(), 0ull);
    QCOMPARE(reports.last().at(4).toInt(), FileSender::kChannelRelay);
    QVERIFY(lines.contains(QStringLiteral("⚠ 信令未连接，中转失败")));
}

void FileReceiverTest::refusedAnnouncementEndsTheSenderFailed_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("requested");  // a request for another file is registered
    QTest::newRow("unrequested") << QStringLiteral("up.bin") << false;
    QTest::newRow("requested another name") << QStringLiteral("up.bin") << true;
}

void FileReceiverTest::refusedAnnouncementEndsTheSenderFailed() {
    QFETCH(QString, name);
    QFETCH(bool, requested);
    const QString path = work_.filePath(name);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(300000, 'r'));
    }
    const QString folder = work_.filePath(QStringLiteral("refused-in"));
    QVERIFY(QDir().mkpath(folder));
    FileReceiver receiver(me_.get());
    receiver.setRequestedOnly(true);
    if (requested)
        receiver.expectTransfer(kPeer, QStringLiteral("/x/other.bin"), folder);
    QObject::connect(me_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         if (type == QLatin1String("file_xfer_start"))
                             receiver.onStart(payload);
                     });
    FileSender sender(peer_.get());
    QSignalSpy outcome(&sender, &FileSender::finished);
    QSignalSpy reports(&sender, &FileSender::progress);
    QVERIFY(sender.start(path, kMe, QStringLiteral("c5"), folder));
    // Ended by the answer, long before the direct path's watchdog could move data.
    QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 1, kWaitMs);
    QCOMPARE(outcome.first().at(1).toBool(), false);
    QVERIFY(reports.last().at(3).toBool());
    QVERIFY(reports.last().at(1).toULongLong() < 300000ull);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void FileReceiverTest::failedReceiptEndsTheSenderFailed_data() {
    QTest::addColumn<bool>("full");
    QTest::newRow("the receiver's disk is full") << true;
    QTest::newRow("control: room enough") << false;
}

void FileReceiverTest::failedReceiptEndsTheSenderFailed() {
    QFETCH(bool, full);
    const QString path = work_.filePath(QStringLiteral("fill.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3 * kFullBytes, 'f'));
    }
    const QString folder = work_.filePath(full ? QStringLiteral("full") : QStringLiteral("roomy"));
    QVERIFY(QDir().mkpath(folder));
    std::unique_ptr<SmallFileSystem> small;
    if (full) {
        small = std::make_unique<SmallFileSystem>(folder);
        if (!small->mounted())
            QSKIP("no tmpfs can be mounted here (needs root)");
    }
    FileReceiver receiver(me_.get());
    QObject::connect(me_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         feedReceiver(receiver, type, payload);
                     });
    QSignalSpy kept(&receiver, &FileReceiver::progress);
    FileSender sender(peer_.get());
    QSignalSpy outcome(&sender, &FileSender::finished);
    QVERIFY(sender.start(path, kMe, QStringLiteral("c6"), folder));
    // Either path: the receipt ends when the receiver is done with it.
    QTRY_VERIFY_WITH_TIMEOUT(!kept.isEmpty() && kept.last().at(3).toBool(),
                             FileSender::kWatchdogMs + kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!outcome.isEmpty(), kWaitMs);
    if (full) {
        // The last word on the transfer is that it failed.
        QTRY_COMPARE_WITH_TIMEOUT(outcome.last().at(1).toBool(), false, kWaitMs);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        return;
    }
    // Whatever the receiver says comes before a later message of its own.
    QSignalSpy marks(peer_.get(), &Signaling::messageReceived);
    me_->send(QStringLiteral("mark"), {{QStringLiteral("to"), kPeer}});
    QTRY_VERIFY_WITH_TIMEOUT(
        std::any_of(marks.cbegin(), marks.cend(),
                    [](const QList<QVariant>& m) { return m.at(0).toString() == "mark"; }),
        kWaitMs);
    QCOMPARE(outcome.size(), 1);
    QCOMPARE(outcome.first().at(1).toBool(), true);
}

void FileReceiverTest::silentSenderEndsTheReceipt() {
    const QString folder = work_.filePath(QStringLiteral("silent-in"));
    QVERIFY(QDir().mkpath(folder));
    FileReceiver receiver(me_.get());
    QObject::connect(me_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         if (type == QLatin1String("file_xfer_start"))
                             receiver.onStart(payload);
                         else if (type == QLatin1String("file_xfer_chunk"))
                             receiver.onChunk(payload);
                     });
    QStringList lines;
    QObject::connect(&receiver, &FileReceiver::log, &receiver,
                     [&](const QString& l) { lines << l; });
    QSignalSpy answers(peer_.get(), &Signaling::messageReceived);
    QJsonObject s = start(QStringLiteral("x"), 1 << 20, folder, 91);
    s.remove(QStringLiteral("type"));
    s.insert(QStringLiteral("to"), kMe);
    peer_->send(QStringLiteral("file_xfer_start"), s);
    QJsonObject c = chunk(0, QByteArray(4096, 's'), 91);
    c.remove(QStringLiteral("type"));
    c.insert(QStringLiteral("to"), kMe);
    peer_->send(QStringLiteral("file_xfer_chunk"), c);
    QTRY_COMPARE_WITH_TIMEOUT(
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1, kWaitMs);
    // The sender says nothing more.
    QTRY_VERIFY_WITH_TIMEOUT(lines.join('\n').contains(QStringLiteral("无响应，接收中止")),
                             FileReceiver::kSilenceMs + kWaitMs);
    QVERIFY(lines.contains(QStringLiteral("📥 接收中断 (4096/1048576)")));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(answers.cbegin(), answers.cend(),
                                         [](const QList<QVariant>& m) {
                                             const QJsonObject p = m.at(1).toJsonObject();
                                             return m.at(0).toString() == "file_xfer_ack" &&
                                                    p.value(QLatin1String("xfer_id")).toInteger() ==
                                                        91 &&
                                                    !p.value(QLatin1String("ok")).toBool(true);
                                         }),
                             kWaitMs);
}

void FileReceiverTest::replacesOnlyTheFileTheOperatorAgreedTo_data() {
    // The operator agreed to replace "x" as it was when asked; then `change`
    // happens, before the announcement or while the data arrive.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("after");  // what "x" holds at the end
    QTest::addColumn<bool>("kept");         // the receipt ends with the file
    QTest::newRow("another file took its place before the announcement")
        << "swap before" << QByteArray("theirs") << false;
    QTest::newRow("another file took its place during the receipt")
        << "swap during" << QByteArray("theirs") << false;
    QTest::newRow("the agreed file went during the receipt")
        << "remove during" << QByteArray("abc") << true;
    QTest::newRow("control: the agreed file is still there") << "" << QByteArray("abc") << true;
}

void FileReceiverTest::replacesOnlyTheFileTheOperatorAgreedTo() {
    QFETCH(QString, change);
    QFETCH(QByteArray, after);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    const QString x = dir.filePath(QStringLiteral("x"));
    const auto put = [](const QString& path, const QByteArray& data) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    };
    // Another program saves "x" as editors do: written aside, renamed over it.
    const auto swap = [&] {
        return put(x + QStringLiteral(".new"), "theirs") &&
               std::rename(QFile::encodeName(x + QStringLiteral(".new")).constData(),
                           QFile::encodeName(x).constData()) == 0;
    };
    QVERIFY(put(x, "agreed"));
    const std::optional<FilePlacement::Entry> agreed =
        FilePlacement::entryOf(AT_FDCWD, QFile::encodeName(x));
    QVERIFY(agreed);
    if (change == "swap before")
        QVERIFY(swap());

    FileReceiver receiver(me_.get());
    receiver.setRequestedOnly(true);
    receiver.expectTransfer(kPeer, QStringLiteral("/remote/x"), dir.path(), agreed);
    QSignalSpy finished(&receiver, &FileReceiver::finished);
    QSignalSpy ended(&receiver, &FileReceiver::expectationEnded);
    QObject::connect(me_.get(), &Signaling::messageReceived, &receiver,
                     [&](const QString& type, const QJsonObject& payload) {
                         feedReceiver(receiver, type, payload);
                     });
    const auto send = [&](QJsonObject msg) {
        const QString type = msg.take(QStringLiteral("type")).toString();
        if (msg.contains(QLatin1String("dest_dir")))
            msg.insert(QStringLiteral("dest_dir"), dir.path());
        msg.insert(QStringLiteral("to"), kMe);
        msg.insert(QStringLiteral("call_id"), QStringLiteral("c1"));
        peer_->send(type, msg);
    };
    send(start(QStringLiteral("x"), 3));
    if (change == "swap before") {
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, kWaitMs);
    } else {
        // The last byte completes the receipt: the change comes before it.
        send(chunk(0, "ab"));
        QTRY_VERIFY_WITH_TIMEOUT(
            QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size() == 2, kWaitMs);
        if (change == "swap during")
            QVERIFY(swap());
        if (change == "remove during")
            QVERIFY(QFile::remove(x));
        send(chunk(2, "c"));
        send(done(true));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
        QCOMPARE(finished.at(0).at(1).toBool(), kept);
    }
    QFile f(x);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), after);
    // Nothing beside it: no partial file, nothing moved aside.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("x")});
}

VEXORA_TEST_MAIN(FileReceiverTest)
#include "tst_FileReceiver.moc"
