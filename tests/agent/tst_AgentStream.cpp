// The real agent program streaming its screen to a scripted controller: the
// H.264 frames that the test server relays are decoded by ffmpeg, carry rising
// frame sequence numbers and show the agent's screen; the controller's "input"
// moves the agent's pointer and toggles Caps Lock; after a "bye" the next call
// streams again.
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "session/RelayEnvelope.h"
#include "tests/agent/AgentDesk.h"
#include "tests/app/ProgramRun.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cmath>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kToken = QStringLiteral("dt-stream-secret-0077");
const QString kCtlId = QStringLiteral("C00000077");
// The corner that the ticker repaints for every capture.
const QRect kTicker(0, 0, 64, 64);

// A known picture over the whole screen, above every window; the ticker in its
// corner changes every 40 ms, so the agent always has a new frame to send.
class ScreenPicture : public QWidget {
public:
    explicit ScreenPicture(const QImage& image)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                               Qt::WindowStaysOnTopHint),
          image_(image) {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        connect(&ticker_, &QTimer::timeout, this, [this] {
            ++ticks_;
            update(kTicker);
        });
        ticker_.start(40);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(rect(), image_);
        p.fillRect(kTicker, QColor::fromHsv((ticks_ * 37) % 360, 255, 255));
    }

private:
    QImage image_;
    QTimer ticker_;
    int ticks_ = 0;
};

// One video frame the server relayed from the agent to the controller.
struct Relayed {
    QByteArray accessUnit;
    QSize size;
    uint64_t sequence = 0;
    bool hasSequence = false;
};

quint32 le32(const uint8_t* p) {
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

bool capsLockOn() {
    QProcess xset;
    xset.start(QStringLiteral("xset"), {QStringLiteral("q")});
    xset.waitForFinished(20000);
    const QString out = QString::fromLocal8Bit(xset.readAllStandardOutput());
    const qsizetype at = out.indexOf(QStringLiteral("Caps Lock:"));
    return at >= 0 && out.mid(at + 10, 8).trimmed().startsWith(QStringLiteral("on"));
}

}  // namespace

class TestAgentStream : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void relayedFramesShowTheScreen();
    void inputMovesThePointerAndTogglesCapsLock();
    void aCallAfterByeStreamsAgain();

private:
    bool startAgent();
    // Calls the agent and waits for its acceptance; the call id.
    QString call(SignalPeer& ctl);
    void input(SignalPeer& ctl, const QString& callId, QJsonObject message);
    // The video frames relayed to the controller so far, in order.
    QList<Relayed> relayed();
    // Waits for at least `count` relayed video frames.
    QList<Relayed> waitFrames(int count);
    // Decodes the frames from the first key frame on; the last picture (null on failure).
    QImage decodeLast(const QList<Relayed>& frames);

    TestServerFixture server_;
    std::unique_ptr<ProgramRun> agent_;
    std::unique_ptr<ScreenPicture> picture_;
    int calls_ = 0;
};

void TestAgentStream::initTestCase() {
    QVERIFY2(!ProgramRun::path(ProgramRun::Role::Agent).isEmpty(), "VEXORA_AGENT_PROGRAM unset");
    QJsonObject seed = AgentDesk::seed();
    seed.insert("devices", QJsonObject{{AgentDesk::kDeviceId, kToken}});
    QVERIFY2(server_.start(seed), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}});
    // No UDP relay in the calls: the scripted controller takes the frames by signalling.
    QVERIFY(server_.setRelayOverride({{"omit", true}}));
    picture_ = std::make_unique<ScreenPicture>(
        knownImage(3, QGuiApplication::primaryScreen()->geometry().size()));
    picture_->show();
    QVERIFY(QTest::qWaitForWindowExposed(picture_.get()));
}

void TestAgentStream::cleanup() {
    if (agent_)
        agent_->kill();
    agent_.reset();
    QDir(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/VexoraNetBar"))
        .removeRecursively();
    server_.controlPost(QStringLiteral("/test/ws/clear"));
}

bool TestAgentStream::startAgent() {
    const QString dir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/VexoraNetBar");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // Enrolled with the tray hidden: no window of its own covers the screen.
        QSettings ini(dir + QStringLiteral("/agent.ini"), QSettings::IniFormat);
        ini.setValue("Agent/DeviceId", AgentDesk::kDeviceId);
        ini.setValue("Agent/DeviceToken", kToken);
        ini.setValue("Agent/FixedPassword", AgentDesk::kPassword);
        ini.setValue("Agent/WsUrl", server_.signalUrl().toString());
        ini.setValue("Agent/HideTray", true);
    }
    agent_ = std::make_unique<ProgramRun>();
    return agent_->start(ProgramRun::Role::Agent, {}) &&
           QTest::qWaitFor([&] { return !server_.wsClient(AgentDesk::kDeviceId).isEmpty(); },
                           kWaitMs);
}

QString TestAgentStream::call(SignalPeer& ctl) {
    const QString callId = QStringLiteral("17000000770%1").arg(++calls_, 2, 10, QLatin1Char('0'));
    ctl.send("call", AgentDesk::call(AgentDesk::kDeviceId,
                                     QString::fromLatin1(AgentDesk::kPassword), callId));
    const QJsonObject reply = ctl.waitFor("call_response", [&](const QJsonObject& m) {
        return m.value("call_id").toString() == callId;
    });
    return reply.value("accepted").toBool() ? callId : QString();
}

void TestAgentStream::input(SignalPeer& ctl, const QString& callId, QJsonObject message) {
    message.insert("to", QString::fromLatin1(AgentDesk::kDeviceId));
    message.insert("call_id", callId);
    ctl.send("input", message);
}

QList<Relayed> TestAgentStream::relayed() {
    QList<Relayed> out;
    const QJsonArray frames =
        server_.controlGet(QStringLiteral("/test/ws/frames")).value("frames").toArray();
    for (const QJsonValue& v : frames) {
        const QJsonObject f = v.toObject();
        if (f.value("from").toString() != QLatin1String(AgentDesk::kDeviceId) ||
            f.value("to").toString() != kCtlId)
            continue;
        const QByteArray message = QByteArray::fromBase64(f.value("data").toString().toLatin1());
        const QByteArrayView body = RelayEnvelope::unwrap(message);
        const MediaFrame frame(reinterpret_cast<const uint8_t*>(body.data()), size_t(body.size()));
        if (body.isEmpty() || !frame.isVideo())
            continue;
        // The kind's header (u32 width, u32 height) stands just before the access unit.
        Relayed r;
        r.size = QSize(int(le32(frame.payload() - 8)), int(le32(frame.payload() - 4)));
        r.accessUnit = QByteArray(reinterpret_cast<const char*>(frame.payload()),
                                  qsizetype(frame.payloadSize()));
        r.hasSequence = extractFrameSeq(reinterpret_cast<const uint8_t*>(r.accessUnit.constData()),
                                        size_t(r.accessUnit.size()), &r.sequence);
        out.append(r);
    }
    return out;
}

QList<Relayed> TestAgentStream::waitFrames(int count) {
    QList<Relayed> frames;
    // Fewer than asked for when the time runs out; the caller checks the count.
    const bool enough = QTest::qWaitFor(
        [&] {
            frames = relayed();
            return frames.size() >= count;
        },
        kWaitMs);
    Q_UNUSED(enough);
    return frames;
}

QImage TestAgentStream::decodeLast(const QList<Relayed>& frames) {
    QByteArray stream;
    for (const Relayed& r : frames) {
        const auto* au = reinterpret_cast<const uint8_t*>(r.accessUnit.constData());
        if (stream.isEmpty() && !isIdrFrame(au, size_t(r.accessUnit.size())))
            continue;
        stream += r.accessUnit;
    }
    if (stream.isEmpty())
        return {};
    QString error;
    const QList<QImage> pictures = ffmpegDecode(stream, frames.last().size, &error);
    if (pictures.isEmpty())
        qWarning("ffmpeg: %s", qPrintable(error));
    return pictures.isEmpty() ? QImage() : pictures.last();
}

void TestAgentStream::relayedFramesShowTheScreen() {
    QVERIFY(startAgent());
    SignalPeer ctl(kCtlId);
    QVERIFY(ctl.connectTo(server_));
    QVERIFY(!call(ctl).isEmpty());
    const QList<Relayed> frames = waitFrames(15);
    QVERIFY2(frames.size() >= 15, qPrintable(QString::number(frames.size())));
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    uint64_t last = 0;
    for (int i = 0; i < frames.size(); ++i) {
        QVERIFY2(frames[i].hasSequence, qPrintable(QStringLiteral("frame %1").arg(i)));
        QVERIFY2(
            i == 0 || frames[i].sequence > last,
            qPrintable(
                QStringLiteral("frame %1: %2 after %3").arg(i).arg(frames[i].sequence).arg(last)));
        last = frames[i].sequence;
        QCOMPARE(frames[i].size, screen);
    }
    const QImage decoded = decodeLast(frames);
    QVERIFY(!decoded.isNull());
    const QImage shown = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
    decoded.save(qEnvironmentVariable("VEXORA_SCREENSHOT_DIR") +
                 QStringLiteral("/relayed-decoded.png"));
    const double db = psnr(decoded, shown, kTicker);
    QVERIFY2(db >= 30, qPrintable(QStringLiteral("%1 dB").arg(db)));
}

void TestAgentStream::inputMovesThePointerAndTogglesCapsLock() {
    QVERIFY(startAgent());
    SignalPeer ctl(kCtlId);
    QVERIFY(ctl.connectTo(server_));
    const QString callId = call(ctl);
    QVERIFY(!callId.isEmpty());
    // The host injects once its pipeline runs, which the first frame shows.
    QVERIFY(!waitFrames(1).isEmpty());
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    const QPoint expected(int(std::trunc(0.25 * (screen.width() - 1))),
                          int(std::trunc(0.75 * (screen.height() - 1))));
    input(ctl, callId, {{"kind", "mouse_move"}, {"x", 0.25}, {"y", 0.75}});
    QVERIFY2(QTest::qWaitFor([&] { return QCursor::pos() == expected; }, kWaitMs),
             qPrintable(QStringLiteral("%1,%2").arg(QCursor::pos().x()).arg(QCursor::pos().y())));

    const bool before = capsLockOn();
    input(ctl, callId, {{"kind", "key"}, {"vk", 0x14}, {"down", true}});
    input(ctl, callId, {{"kind", "key"}, {"vk", 0x14}, {"down", false}});
    QVERIFY(QTest::qWaitFor([&] { return capsLockOn() != before; }, kWaitMs));
    // And back, so the desktop is left as it was found.
    input(ctl, callId, {{"kind", "key"}, {"vk", 0x14}, {"down", true}});
    input(ctl, callId, {{"kind", "key"}, {"vk", 0x14}, {"down", false}});
    QVERIFY(QTest::qWaitFor([&] { return capsLockOn() == before; }, kWaitMs));
}

void TestAgentStream::aCallAfterByeStreamsAgain() {
    QVERIFY(startAgent());
    SignalPeer ctl(kCtlId);
    QVERIFY(ctl.connectTo(server_));
    const QString first = call(ctl);
    QVERIFY(!first.isEmpty());
    QVERIFY(waitFrames(3).size() >= 3);
    ctl.send("bye", {{"to", QString::fromLatin1(AgentDesk::kDeviceId)},
                     {"call_id", first},
                     {"reason", "controller_closed"}});
    // The stream stops: no frame arrives for a while after the bye.
    QTest::qWait(1500);
    server_.controlPost(QStringLiteral("/test/ws/clear"));
    QTest::qWait(1500);
    QCOMPARE(relayed().size(), 0);

    const QString second = call(ctl);
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    const QList<Relayed> frames = waitFrames(5);
    QVERIFY(frames.size() >= 5);
    const QImage decoded = decodeLast(frames);
    QVERIFY(!decoded.isNull());
    const QImage shown = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
    const double db = psnr(decoded, shown, kTicker);
    QVERIFY2(db >= 30, qPrintable(QStringLiteral("%1 dB").arg(db)));
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentStream)
#include "tst_AgentStream.moc"
