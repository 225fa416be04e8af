// The session's peer link between two links on loopback: complete messages
// reach the owner as queued calls; input stamps, cursor packets and media
// frames from a hostile or broken peer are judged before anything is used.
#include "session/PeerLink.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace vexora;

namespace {

// Upper limit in milliseconds for each wait, which covers connection setup on loopback as well as
// message delivery.
constexpr int kWaitMs = 20000;

// Stands in for the session window: the link's context, and its slot for media.
class LinkOwner : public QObject {
    Q_OBJECT
public:
    // Each list records what one handler received, in arrival order.
    QList<QJsonObject> inputs;
    QList<QPair<int, bool>> cursors;
    QList<QByteArray> frames;
    QStringList lines;
    // Every handler call and every media frame appends the thread it ran on.
    QList<QThread*> threads;  // where the handlers ran
    std::unique_ptr<PeerLink> link;

    // Builds the link with this object as its context: log, input and cursor handlers record into
    // the lists, while the signalling handler is supplied by the caller.
    void make(const std::function<void(const QString&, const QJsonObject&)>& onSignal) {
        PeerLink::Handlers h;
        h.signal = onSignal;
        h.log = [this](const QString& l) {
            lines << l;
            threads << QThread::currentThread();
        };
        h.input = [this](const QJsonObject& o) {
            inputs << o;
            threads << QThread::currentThread();
        };
        h.cursorShape = [this](int id, bool hidden) {
            cursors << qMakePair(id, hidden);
            threads << QThread::currentThread();
        };
        link = std::make_unique<PeerLink>(this, std::move(h));
    }
    // Resetting in the body drops the link while the owner and its lists are still whole, before
    // any member or the QObject base is destroyed.
    ~LinkOwner() override { link.reset(); }

public slots:
    // Media frames arrive here and are kept whole, together with the thread they were delivered
    // on.
    void onP2PFrame(QByteArray body) {
        frames << body;
        threads << QThread::currentThread();
    }
};

// Wraps text as message bytes without checking it, so malformed JSON can be sent on purpose.
QByteArray json(const char* text) {
    return QByteArray(text);
}

}  // namespace

class TestPeerLink : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void reportsRunQueuedOnTheOwnersThread();
    void inputStampsCountOnlyWhenFiniteAndInRange_data();
    void inputStampsCountOnlyWhenFiniteAndInRange();
    void cursorPackets_data();
    void cursorPackets();
    void mediaFrames();

private:
    // Sends one input message and one well-formed one after it; waits for the latter.
    bool sendInputThenMark(const QByteArray& message);

    std::unique_ptr<LinkOwner> host_;
    std::unique_ptr<LinkOwner> viewer_;
};

// QtTest calls this before every test function and every data row, so each case starts with two
// new links and empty lists.
void TestPeerLink::init() {
    host_ = std::make_unique<LinkOwner>();
    viewer_ = std::make_unique<LinkOwner>();
    // Candidates cross directly, as the hub would carry them over signalling.
    host_->make(
        [this](const QString& k, const QJsonObject& p) { viewer_->link->forwardSignal(k, p); });
    viewer_->make(
        [this](const QString& k, const QJsonObject& p) { host_->link->forwardSignal(k, p); });
    QVERIFY(host_->link->start());
    QVERIFY(viewer_->link->start());
    QVERIFY(QTest::qWaitFor(
        [&] {
            return host_->link->state() == P2PState::Connected &&
                   viewer_->link->state() == P2PState::Connected;
        },
        kWaitMs));
}

void TestPeerLink::cleanup() {
    // The viewer is destroyed before the host.
    viewer_.reset();
    host_.reset();
}

// Counting starts from the inputs already present, so a mark left over from an earlier call cannot
// end this wait.
bool TestPeerLink::sendInputThenMark(const QByteArray& message) {
    const int before = int(host_->inputs.size());
    // Returns false at once if either send fails. Otherwise the wait relies on the control channel
    // keeping order: once the mark has arrived, the earlier message has already been delivered or
    // dropped.
    if (!viewer_->link->sendControl(message) || !viewer_->link->sendControl(json(R"({"mark":1})")))
        return false;
    return QTest::qWaitFor(
        [&] {
            for (qsizetype i = before; i < host_->inputs.size(); ++i) {
                if (host_->inputs.at(i).contains("mark"))
                    return true;
            }
            return false;
        },
        kWaitMs);
}

void TestPeerLink::reportsRunQueuedOnTheOwnersThread() {
    // Needs at least one log line, and requires every recorded handler call to have run on the
    // test thread.
    QVERIFY(sendInputThenMark(json(R"({"type":"mouse_move"})")));
    QVERIFY(!host_->lines.isEmpty());
    for (QThread* t : host_->threads)
        QCOMPARE(t, QThread::currentThread());
}

void TestPeerLink::inputStampsCountOnlyWhenFiniteAndInRange_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<bool>("stamped");
    QTest::newRow("t positive") << json(R"({"type":"key","t":1234.9})") << true << true;
    QTest::newRow("t 0") << json(R"({"type":"key","t":0})") << true << false;
    QTest::newRow("t -1") << json(R"({"type":"key","t":-1})") << true << false;
    QTest::newRow("t a string") << json(R"({"type":"key","t":"x"})") << true << false;
    QTest::newRow("t 1e300") << json(R"({"type":"key","t":1e300})") << true << false;
    QTest::newRow("no t") << json(R"({"type":"key"})") << true << false;
    QTest::newRow("not JSON") << json(R"({"type":"key","t":5)") << false << false;
    QTest::newRow("an array") << json(R"([1,2,3])") << false << false;
    QTest::newRow("empty") << QByteArray() << false << false;
}

void TestPeerLink::inputStampsCountOnlyWhenFiniteAndInRange() {
    QFETCH(QByteArray, message);
    QFETCH(bool, delivered);
    QFETCH(bool, stamped);
    // A known stamp first, which the case may replace.
    QVERIFY(sendInputThenMark(json(R"({"t":777})")));
    QCOMPARE(host_->link->echoTs(), std::uint64_t(777));
    const std::int64_t arrival = host_->link->echoArrivalMs();
    QVERIFY(arrival > 0);
    // After clearing, only two counts are possible: 2 when the case is delivered, or 1 for the
    // mark alone.
    host_->inputs.clear();
    QVERIFY(sendInputThenMark(message));
    QCOMPARE(host_->inputs.size(), delivered ? 2 : 1);
    if (delivered)
        QCOMPARE(host_->inputs.first(), QJsonDocument::fromJson(message).object());
    // 1234.9 is kept as 1234. Any stamp that is not accepted must leave both the stamp and its
    // arrival time as they were.
    QCOMPARE(host_->link->echoTs(), stamped ? std::uint64_t(1234) : std::uint64_t(777));
    if (!stamped)
        QCOMPARE(host_->link->echoArrivalMs(), arrival);
}

void TestPeerLink::cursorPackets_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("id");  // -1: dropped
    QTest::addColumn<bool>("hidden");
    // Bit 0 of the first byte means hidden, and bytes 1 and 2 give the shape id in little-endian
    // order: 00 7f is 0x7f00, that is 32512.
    QTest::newRow("3 bytes, hidden") << QByteArray::fromHex("01007f") << 0x7f00 << true;
    QTest::newRow("arrow, shown") << QByteArray::fromHex("00007f") << 32512 << false;
    // The flag byte fe has bit 0 clear, so the cursor is shown, and 89 7f gives 32649.
    QTest::newRow("flags beyond bit 0 ignored") << QByteArray::fromHex("fe897f") << 32649 << false;
    QTest::newRow("longer packet") << QByteArray::fromHex(
                                          "0103"
                                          "7f"
                                          "aabb")
                                   << 0x7f03 << true;
    // Packets shorter than 3 bytes are dropped, so only the mark reaches the host.
    QTest::newRow("2 bytes") << QByteArray::fromHex("0100") << -1 << false;
    QTest::newRow("1 byte") << QByteArray::fromHex("01") << -1 << false;
}

void TestPeerLink::cursorPackets() {
    QFETCH(QByteArray, packet);
    QFETCH(int, id);
    QFETCH(bool, hidden);
    QVERIFY(viewer_->link->sendAux(packet));
    // The mark reads as 01 7f, giving 32513, shown. The wait ends only once it has arrived after
    // the packet under test.
    QVERIFY(viewer_->link->sendAux(QByteArray::fromHex("00017f")));  // the mark: 32513
    QVERIFY(QTest::qWaitFor(
        [&] { return !host_->cursors.isEmpty() && host_->cursors.last().first == 32513; },
        kWaitMs));
    if (id < 0) {
        QCOMPARE(host_->cursors.size(), 1);
    } else {
        QCOMPARE(host_->cursors.size(), 2);
        QCOMPARE(host_->cursors.first(), qMakePair(id, hidden));
    }
}

void TestPeerLink::mediaFrames() {
    const QByteArray video = QByteArray::fromHex("02800700003804000000000001650011");
    const QByteArray audio = QByteArray::fromHex("1180bb000001") + QByteArray(200, 'a');
    QVERIFY(host_->link->sendMedia(video));
    QVERIFY(host_->link->sendMedia(audio));
    // The two frames may arrive in either order, so each is checked by content and not by
    // position.
    QVERIFY(QTest::qWaitFor([&] { return viewer_->frames.size() == 2; }, kWaitMs));
    QVERIFY(viewer_->frames.contains(video));
    QVERIFY(viewer_->frames.contains(audio));
    // Only the video frame waits to be painted.
    QCOMPARE(viewer_->link->pendingVideoFrames(), 1);
    viewer_->link->videoFrameTaken();
    QCOMPARE(viewer_->link->pendingVideoFrames(), 0);
}

VEXORA_TEST_MAIN(TestPeerLink)
#include "tst_PeerLink.moc"
