// A hostile host's video against a live controller: besides the real host's
// picture, a raw signalling client relays the viewer pictures it cannot keep
// up with (4096 x 2304 at 10 fps; a new picture size on every frame at
// 25 fps). The viewer's GUI thread keeps answering throughout, closing the
// window stays prompt while the frames keep coming, and afterwards the host's
// own picture is shown again.
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kMatchDb = 30.0;
// What "answers" means for the probe below: far above a loaded sanitizer
// build's round trip, far below the seconds a busy GUI thread took.
constexpr qint64 kAnswerBoundMs = 5000;

QSize hostSize() {
    return QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
}

struct Unit {
    std::vector<std::uint8_t> au;
    int width = 0;
    int height = 0;
};

// `count` access units of one encoder at `size`, the first a key frame.
QList<Unit> encodeRun(const QSize& size, int count, int variant) {
    QList<Unit> out;
    auto encoder = H264Encoder::create(size.width(), size.height(), 10, 8000);
    if (!encoder)
        return out;
    for (int i = 0; i < count; ++i) {
        const QImage img = knownImage(variant + i, size).convertToFormat(QImage::Format_RGB32);
        EncodedFrame f;
        if (!encoder->encode(img.constBits(), int(img.bytesPerLine()), f) || f.data.empty())
            return {};
        out.append({f.data, size.width(), size.height()});
    }
    return out;
}

qint64 statOf(const QJsonObject& stats, const char* key) {
    return stats.value(QLatin1String("stats")).toObject().value(QLatin1String(key)).toInteger();
}

// Sends the units in a loop, one every `gapMs`, each with a sequence number
// far above the host's own (so the viewer takes each as the newest).
class Attack {
public:
    Attack(SignalPeer& raw, const QString& to, QList<Unit> units, int gapMs)
        : raw_(raw), envelope_(QByteArray(1, char(0xFE)) + to.toUtf8()), units_(std::move(units)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { sendOne(); });
        timer_.setInterval(gapMs);
    }
    void start(int count) {
        limit_ = sent_ + count;
        timer_.start();
    }
    void stop() { timer_.stop(); }
    int sent() const { return sent_; }
    bool done() const { return sent_ >= limit_; }

private:
    void sendOne() {
        if (done()) {
            timer_.stop();
            return;
        }
        const Unit& u = units_.at(sent_ % units_.size());
        std::vector<std::uint8_t> au = u.au;
        embedFrameSeq(au, 1000000 + std::uint64_t(sent_));
        raw_.signaling().sendBinary(envelope_ +
                                    MediaFrame::video(au.data(), au.size(), u.width, u.height));
        ++sent_;
    }

    SignalPeer& raw_;
    QByteArray envelope_;
    QList<Unit> units_;
    QTimer timer_;
    int sent_ = 0;
    int limit_ = 0;
};

}  // namespace

class TestVideoRoadHostile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { VEXORA_SET_UP_OR_SKIP(f_); }
    void cleanupTestCase() { f_.tearDown(); }
    void init() { QVERIFY(f_.peers().beforeCase()); }
    void cleanup() { f_.peers().afterCase(); }
    void hostileVideoDoesNotHoldTheViewer_data();
    void hostileVideoDoesNotHoldTheViewer();

private:
    VideoRoadFixture f_;
};

void TestVideoRoadHostile::hostileVideoDoesNotHoldTheViewer_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("count");
    QTest::newRow("4096x2304 at 10 fps") << "big" << 100 << 60;
    QTest::newRow("new size on every frame at 25 fps") << "sizes" << 40 << 125;
}

void TestVideoRoadHostile::hostileVideoDoesNotHoldTheViewer() {
    QFETCH(QString, kind);
    QFETCH(int, gapMs);
    QFETCH(int, count);
    QList<Unit> units;
    if (kind == QLatin1String("big")) {
        units = encodeRun(QSize(4096, 2304), 10, 40);
    } else {
        for (const QSize& s : {QSize(1920, 1080), QSize(1280, 720), QSize(2560, 1440)})
            units += encodeRun(s, 1, 50 + s.width() / 640);
    }
    QVERIFY2(!units.isEmpty(), "the H.264 encoder did not start (OpenH264 missing?)");

    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(41, hostSize()), false, &agent, &ctl),
             qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs) >= kMatchDb);
    SignalPeer raw(QStringLiteral("Z") + ctl->id().mid(1));
    QVERIFY(raw.connectTo(f_.peers().server()));

    // The attack, with "stats" round trips to the viewer meanwhile: each is
    // answered on its GUI thread.
    const qint64 receivedBefore = statOf(f_.stats(*ctl), "received");
    Attack attack(raw, ctl->id(), units, gapMs);
    attack.start(count);
    qint64 worst = 0;
    QJsonObject last;
    for (;;) {
        QElapsedTimer t;
        t.start();
        last = f_.stats(*ctl);
        worst = std::max(worst, t.elapsed());
        if (last.isEmpty() || (attack.done() && statOf(last, "received") >= receivedBefore + count))
            break;
        QTest::qWait(20);
    }
    qInfo(
        "%d hostile frames: the viewer's longest answer meanwhile %lld ms; %lld decoded, "
        "%lld painted, %lld left out or unshown",
        attack.sent(), worst, statOf(last, "decoded"), statOf(last, "painted"),
        last.value("video_skipped").toInteger());
    QVERIFY2(!last.isEmpty(), "the viewer did not answer");
    QVERIFY2(worst < kAnswerBoundMs, qPrintable(QString::number(worst)));

    // The host's own picture again, from a fresh key frame.
    ctl->command(peerCommand("signal", {{"kind", "nack"}, {"payload", QJsonObject{{"id", 99}}}}));
    QVERIFY2(f_.paint(*agent, knownImage(42, hostSize())), qPrintable(f_.error()));
    const double db = f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs);
    qInfo("the host's picture after the attack: %.1f dB", db);
    QVERIFY2(db >= kMatchDb, qPrintable(QString::number(db)));

    // Closing while the frames keep coming.
    attack.start(count);
    QTest::qWait(1000);
    const int from = ctl->eventCount();
    QElapsedTimer closing;
    closing.start();
    ctl->command(peerCommand("close"));
    const QJsonObject closed = ctl->waitEvent(
        "done", [](const QJsonObject& e) { return e.value("cmd").toString() == "close"; }, from,
        kPeerWaitMs);
    const qint64 closeMs = closing.elapsed();
    attack.stop();
    qInfo("closing the viewer during the attack: %lld ms", closeMs);
    QVERIFY(!closed.isEmpty());
    QVERIFY2(closeMs < kAnswerBoundMs, qPrintable(QString::number(closeMs)));
    QVERIFY(ctl->running());
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestVideoRoadHostile)
#include "tst_VideoRoadHostile.moc"
