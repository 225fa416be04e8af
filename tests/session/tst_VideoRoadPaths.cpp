// The video road between two session peer processes, on every path: a known
// picture on the host's own X server reaches the viewer's decoder and canvas
// (compared by PSNR with `xwd` of the host screen), a repaint follows, an
// extra controller gets the picture through the relay, the stream that the
// test server relays decodes with ffmpeg picture by picture, and input over
// the peer link comes back as the latency figure.
#include "core/p2p/P2PState.h"
#include "media/codec/H264Decoder.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kMatchDb = 30.0;
constexpr int kEnvelopeHeader = 10;
constexpr int kMediaHeader = 9;

QSize hostSize() {
    return QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
}

// The relayed envelopes from `from` to `to` that the server saw, in order.
QList<QByteArray> relayedFrames(TestServerFixture& server, const QString& from, const QString& to) {
    QList<QByteArray> out;
    for (const QJsonValue& v : server.wsFrames()) {
        const QJsonObject f = v.toObject();
        if (f.value("from").toString() == from && f.value("to").toString() == to)
            out.append(QByteArray::fromBase64(f.value("data").toString().toLatin1()));
    }
    return out;
}

}  // namespace

class TestVideoRoadPaths : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        VEXORA_SET_UP_OR_SKIP(f_);
    }
    void cleanupTestCase() { f_.tearDown(); }
    void init() {
        QVERIFY(f_.peers().beforeCase());
        QVERIFY(f_.peers().server().setRelayDrops({}));
        QVERIFY(f_.peers().server().controlPost("/test/ws/clear").value("ok").toBool());
    }
    void cleanup() {
        f_.peers().afterCase();
        f_.peers().net().setUdpLoss(f_.peers().net().a(), 0);
        f_.peers().net().setUdpLoss(f_.peers().net().b(), 0);
    }
    void pictureOnEveryPath_data();
    void pictureOnEveryPath();
    void relayedStreamDecodesPictureByPicture();
    void inputLatencyShownOnDirectAndRelayedLink_data();
    void inputLatencyShownOnDirectAndRelayedLink();

private:
    void checkFirstFramePush(SessionPeerProcess& agent, SessionPeerProcess& ctl);
    VideoRoadFixture f_;
};

void TestVideoRoadPaths::pictureOnEveryPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("extra");
    QTest::newRow("direct, with an extra controller") << "direct" << true;
    QTest::newRow("UDP relay, direct link blocked") << "udp-relay" << false;
    QTest::newRow("WebSocket relay, all UDP dropped") << "ws-relay" << false;
}

void TestVideoRoadPaths::pictureOnEveryPath() {
    QFETCH(QString, path);
    QFETCH(bool, extra);
    TestServerFixture& server = f_.peers().server();
    QVERIFY(f_.usePath(path));
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(1, hostSize()), false, &agent, &ctl),
             qPrintable(f_.error()));
    const QImage host = f_.xwd();
    QCOMPARE(host.size(), hostSize());
    const double decoded = f_.waitPicture(*ctl, host, kPeerWaitMs);
    qInfo("%s: decoded picture %.1f dB", qPrintable(path), decoded);
    QVERIFY2(decoded >= kMatchDb, qPrintable(QString::number(decoded)));

    // The path the session settled on.
    auto onPath = [&](const QJsonObject& s) { return VideoRoadFixture::onPath(path, s); };
    QVERIFY(onPath(ctl->waitState(onPath, kPeerWaitMs)));
    QVERIFY(onPath(agent->waitState(onPath, kPeerWaitMs)));

    // The canvas shows the picture as the X server draws it.
    const QImage shot = f_.grab(*ctl);
    QVERIFY(!shot.isNull());
    const double canvas =
        psnr(shot, host.scaled(shot.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    qInfo("%s: canvas screenshot %.1f dB (%dx%d)", qPrintable(path), canvas, shot.width(),
          shot.height());
    QVERIFY2(canvas >= kMatchDb, qPrintable(QString::number(canvas)));
    f_.peers().shot(*ctl, path + "-canvas");

    // A repaint on the host reaches the viewer by the path in use.
    QVERIFY(server.setRelayDrops({}));  // restarts the relay's datagram counts
    const int wsBefore = int(relayedFrames(server, agent->id(), ctl->id()).size());
    QVERIFY2(f_.paint(*agent, knownImage(2, hostSize())), qPrintable(f_.error()));
    const QImage repainted = f_.xwd();
    QElapsedTimer shown;
    shown.start();
    // How soon it comes is the video road benchmark's figure: here each look at
    // the viewer's picture is a round trip to its process, which a loaded
    // machine can stretch to seconds.
    const double again = f_.waitPicture(*ctl, repainted, kPeerWaitMs);
    qInfo("%s: repaint %.1f dB after %lld ms", qPrintable(path), again, shown.elapsed());
    QVERIFY2(again >= kMatchDb, qPrintable(QString::number(again)));
    const int wsAfter = int(relayedFrames(server, agent->id(), ctl->id()).size());
    if (path == "ws-relay")
        QVERIFY(wsAfter > wsBefore);
    else
        QCOMPARE(wsAfter, wsBefore);
    QCOMPARE(server.relayTypeCount(2) > 0, path == "udp-relay");
    checkFirstFramePush(*agent, *ctl);
    QVERIFY(!QTest::currentTestFailed());

    if (!extra)
        return;
    auto joined = f_.peers().startPeer("ctl", "a");
    QVERIFY(joined);
    QVERIFY(f_.peers().joinPeers(*joined, *agent));
    const double extraDb = f_.waitPicture(*joined, repainted, kPeerWaitMs);
    qInfo("%s: extra controller %.1f dB", qPrintable(path), extraDb);
    QVERIFY2(extraDb >= kMatchDb, qPrintable(QString::number(extraDb)));
    QVERIFY(!relayedFrames(server, agent->id(), joined->id()).isEmpty());
    f_.peers().keep(std::move(joined));
}

// The host's first frame goes through the relay, and its first 16 bytes reach
// the operator as text, exactly as the server relayed them.
void TestVideoRoadPaths::checkFirstFramePush(SessionPeerProcess& agent, SessionPeerProcess& ctl) {
    const QList<QByteArray> frames = relayedFrames(f_.peers().server(), agent.id(), ctl.id());
    QVERIFY(!frames.isEmpty());
    const QString hex = QString::fromLatin1(frames.first().left(16).toHex(' '));
    QStringList pushed;
    for (const QJsonObject& m : serverReceived(f_.peers().server(), agent.id(), "push_msg")) {
        if (m.value("text").toString().contains(QStringLiteral("📦")))
            pushed << m.value("text").toString();
    }
    QCOMPARE(pushed, QStringList{QStringLiteral("[屏幕共享] 📦 pkt hex: ") + hex});
    QVERIFY(hex.startsWith(QStringLiteral("fe ") +
                           QString::fromLatin1(ctl.id().toUtf8().toHex(' ')) + " 02"));
}

// Every relayed access unit is one picture for ffmpeg and for our decoder at
// once (no picture held back): with a corner that changes on every capture,
// our picture after access unit i shows the corner of ffmpeg's picture i.
void TestVideoRoadPaths::relayedStreamDecodesPictureByPicture() {
    NetnsFixture& net = f_.peers().net();
    TestServerFixture& server = f_.peers().server();
    QVERIFY(net.setUdpLoss(net.a(), 1000) && net.setUdpLoss(net.b(), 1000));
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(3, hostSize()), true, &agent, &ctl),
             qPrintable(f_.error()));
    const QRect ticker = VideoRoadFixture::tickerRect();
    const QImage host = f_.xwd();
    QVERIFY(f_.waitPicture(*ctl, host, kPeerWaitMs, ticker) >= kMatchDb);
    QVERIFY(QTest::qWaitFor(
        [&] { return relayedFrames(server, agent->id(), ctl->id()).size() >= 40; }, kPeerWaitMs));
    QVERIFY2(f_.paint(*agent, knownImage(3, hostSize())), qPrintable(f_.error()));
    const QList<QByteArray> frames = relayedFrames(server, agent->id(), ctl->id());
    QByteArray stream;
    QList<QByteArray> units;
    for (const QByteArray& f : frames) {
        QCOMPARE(f.at(kEnvelopeHeader), char(0x02));
        units.append(f.mid(kEnvelopeHeader + kMediaHeader));
        stream += units.last();
    }
    QString error;
    const QList<QImage> reference = ffmpegDecode(stream, hostSize(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(reference.size(), units.size());
    double worst = 99.0;
    for (const QImage& picture : reference)
        worst = std::min(worst, psnr(picture, host, ticker));
    qInfo("ws-relay: %lld access units, %lld ffmpeg pictures, worst %.1f dB", qint64(units.size()),
          qint64(reference.size()), worst);
    QVERIFY2(worst >= kMatchDb, qPrintable(QString::number(worst)));

    auto decoder = H264Decoder::create();
    QVERIFY(decoder);
    int changes = 0;
    for (int i = 0; i < units.size(); ++i) {
        std::vector<std::uint8_t> bgra;
        int w = 0, h = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(units[i].constData());
        QVERIFY2(decoder->decode(data, int(units[i].size()), bgra, w, h, false),
                 qPrintable(QString::number(i)));
        QCOMPARE(QSize(w, h), hostSize());
        const QImage ours = QImage(bgra.data(), w, h, w * 4, QImage::Format_RGB32).copy(ticker);
        const QImage own = reference[i].copy(ticker);
        QVERIFY2(psnr(ours, own) >= kMatchDb, qPrintable(QString::number(i)));
        if (i > 0 && psnr(own, reference[i - 1].copy(ticker)) < 20.0) {
            ++changes;
            QVERIFY2(psnr(ours, own) > psnr(ours, reference[i - 1].copy(ticker)),
                     qPrintable(QString::number(i)));
        }
    }
    qInfo("ws-relay: the corner changed on %d of %lld pictures", changes, qint64(units.size()));
    QVERIFY(changes >= 10);
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

void TestVideoRoadPaths::inputLatencyShownOnDirectAndRelayedLink_data() {
    QTest::addColumn<bool>("udpRelay");
    QTest::newRow("direct") << false;
    QTest::newRow("UDP relay, direct link blocked") << true;
}

// The operator's input carries the viewer's clock over the peer link, the
// host echoes it in the next frame, and the viewer shows the time from input
// to picture in its statistics and reports it to the host.
void TestVideoRoadPaths::inputLatencyShownOnDirectAndRelayedLink() {
    QFETCH(bool, udpRelay);
    NetnsFixture& net = f_.peers().net();
    if (udpRelay)
        QVERIFY(net.blockDirect(true));
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(4, hostSize()), true, &agent, &ctl),
             qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, VideoRoadFixture::tickerRect()) >=
            kMatchDb);
    auto onLink = [&](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected) &&
               peerWindow(s).value("relay").toBool() == udpRelay;
    };
    QVERIFY(onLink(ctl->waitState(onLink, kPeerWaitMs)));

    // Pointer moves five times a second; the statistics text sampled once a
    // second, as the toolbar shows it.
    constexpr int kSamples = 12;
    int shown = 0;
    QString last;
    for (int i = 0; i < kSamples * 5; ++i) {
        const double x = 0.2 + 0.01 * (i % 40);
        ctl->command(peerCommand(
            "p2p_input", {{"msg", QJsonObject{{"kind", "mouse_move"}, {"x", x}, {"y", 0.5}}}}));
        QTest::qWait(200);
        if (i % 5 == 4) {
            last = f_.stats(*ctl).value("stats_text").toString();
            shown += last.contains(QStringLiteral(" · 延迟 ")) ? 1 : 0;
        }
    }
    qInfo("latency shown in %d of %d samples; last: %s", shown, kSamples, qPrintable(last));
    QVERIFY2(shown > kSamples / 2, qPrintable(last));
    QVERIFY(onLink(ctl->state()));
    // The viewer's report reaches the host's log with its samples.
    static const QRegularExpression report(
        QStringLiteral("⏱ 控制端实测 操作→画面 平均 (\\d+)ms 最大 (\\d+)ms（(\\d+) 样本）"));
    const QJsonObject line = agent->waitEvent(
        QStringLiteral("log"),
        [](const QJsonObject& e) { return report.match(e.value("line").toString()).hasMatch(); }, 0,
        kPeerWaitMs);
    const QRegularExpressionMatch m = report.match(line.value("line").toString());
    QVERIFY2(m.hasMatch(), "no latency report reached the host");
    QVERIFY(m.captured(3).toInt() > 0);
    QVERIFY(m.captured(2).toInt() >= m.captured(1).toInt());
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestVideoRoadPaths)
#include "tst_VideoRoadPaths.moc"
