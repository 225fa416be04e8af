/*
 * Wraps a P2PTransport for the session window so that everything the transport reports reaches the
 * window's thread. install() gives the transport callbacks that run on its thread; each copies the
 * matching handler and posts it as a queued call on the window, where an empty handler is skipped.
 * Frames are sorted by their type byte: input messages are parsed as JSON and their stamp
 * recorded, cursor frames are decoded into an id and a hidden flag, and all other frames go to the
 * window's onP2PFrame slot. Video frames are counted in pendingVideoFrames_ until the window takes
 * them. The remaining methods forward straight to the transport.
 */
#include "session/PeerLink.h"

#include "core/JsonWire.h"
#include "core/SteadyClock.h"
#include "core/p2p/P2PTransport.h"
#include "session/PeerNumber.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaObject>

#include <algorithm>
#include <cstdint>

namespace vexora {
namespace {

// Type bytes given to the frame callback; a frame of any other type is passed to the window as
// media.
constexpr std::uint8_t kInputType = 3;
constexpr std::uint8_t kCursorType = 9;
// First byte of a media body that marks video; only such bodies are counted as pending.
constexpr char kVideoKind = 0x02;

}  // namespace

PeerLink::PeerLink(QObject* window, Handlers handlers)
    : window_(window),
      handlers_(std::move(handlers)),
      transport_(std::make_unique<P2PTransport>()) {
    // The callbacks are set here, before start() can be called, so the transport never runs
    // without them.
    install();
}

PeerLink::~PeerLink() {
    transport_->stop();
    transport_.reset();
}

void PeerLink::install() {
    P2PTransport& t = *transport_;
    t.setSignalCallback([this](const QString& kind, const QJsonObject& payload) {
        // The init capture copies the handler into the queued call on the transport thread, so the
        // call does not read handlers_ later.
        post([h = handlers_.signal, kind, payload] {
            if (h)
                h(kind, payload);
        });
    });
    t.setLogCallback([this](const QString& line) {
        post([h = handlers_.log, line] {
            if (h)
                h(line);
        });
    });
    t.setFrameCallback([this](std::uint8_t type, const std::uint8_t* data, std::size_t len) {
        onFrame(type, data, len);
    });
    // Only a lost video frame reaches the window; other losses end here.
    t.setFrameLostCallback([this](bool videoLost) {
        if (videoLost)
            post([h = handlers_.videoLost] {
                if (h)
                    h();
            });
    });
    t.setKeyframeRequestCallback([this](std::uint32_t id) {
        post([h = handlers_.keyframeRequest, id] {
            if (h)
                h(id);
        });
    });
}

void PeerLink::post(std::function<void()> call) const {
    // The queued connection runs the call later, on the thread of window_, through its event loop.
    QMetaObject::invokeMethod(window_, std::move(call), Qt::QueuedConnection);
}

void PeerLink::onFrame(std::uint8_t type, const std::uint8_t* data, std::size_t len) {
    if (type == kInputType) {
        onInputMessage(data, len);
        return;
    }
    if (type == kCursorType) {
        // A cursor frame needs three bytes: flags, then the id's low byte and high byte.
        if (len <= 2)
            return;
        const bool hidden = (data[0] & 0x01) != 0;
        // Little-endian id: bytes 0x00 then 0x7F give 0x7F00, which is 32512.
        const int id = int(data[1]) | (int(data[2]) << 8);
        post([h = handlers_.cursorShape, id, hidden] {
            if (h)
                h(id, hidden);
        });
        return;
    }
    // QByteArray's pointer constructor copies the bytes, so the queued call carries its own data.
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(len));
    // Counted before posting, so when onP2PFrame calls videoFrameTaken() the count includes this
    // frame and any frames queued behind it.
    if (!body.isEmpty() && body.at(0) == kVideoKind)
        pendingVideoFrames_.fetch_add(1);
    QMetaObject::invokeMethod(window_, "onP2PFrame", Qt::QueuedConnection, Q_ARG(QByteArray, body));
}

void PeerLink::onInputMessage(const std::uint8_t* data, std::size_t len) {
    QJsonObject input;
    {
        // The document goes before the object is posted: it would share its data.
        QJsonParseError error{};
        // fromRawData wraps the bytes without copying them, and the parse finishes inside this
        // callback.
        const QJsonDocument doc = JsonWire::read(
            QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(len)), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return;
        input = doc.object();
    }
    // A stamp is recorded, with its steady-clock arrival time, only if it is finite, positive and
    // fits 64 bits; the message is posted either way.
    if (const auto stamp = PeerNumber::positiveStamp(input.value(QLatin1String("t")))) {
        echo_.store(*stamp, steadyMs());
    }
    // Handed on, not shared: the host adds the sender to it without a copy.
    post([h = handlers_.input, input = std::move(input)]() mutable {
        if (h)
            h(std::move(input));
    });
}

bool PeerLink::start() {
    return transport_->start(true);
}

void PeerLink::stop() {
    transport_->stop();
}

void PeerLink::forwardSignal(const QString& kind, const QJsonObject& payload) {
    transport_->onSignal(kind, payload);
}

void PeerLink::setRelay(const QString& host, quint16 port, const QByteArray& token) {
    transport_->setRelay(host, port, token);
}

P2PState PeerLink::state() const {
    return transport_->state();
}

bool PeerLink::isViaRelay() const {
    return transport_->isViaRelay();
}

bool PeerLink::peerOpus() const {
    return transport_->peerOpus();
}

quint16 PeerLink::boundPort() const {
    return transport_->boundPort();
}

int PeerLink::rttMs() const {
    return transport_->rttMs();
}

int PeerLink::peerLossPermille() const {
    return transport_->peerLossPermille();
}

std::int64_t PeerLink::redundancyUntilMs() const {
    return transport_->redundancyUntilMs();
}

bool PeerLink::isLanPath() const {
    return transport_->isLanPath();
}

int PeerLink::pacingBps() const {
    return transport_->pacingBps();
}

void PeerLink::setPacingBps(std::int64_t bps) {
    // Clamped into int range: -5 becomes 0 and 5000000000 becomes 2147483647.
    transport_->setPacingBps(int(std::clamp<std::int64_t>(bps, 0, INT32_MAX)));
}

bool PeerLink::sendMedia(const QByteArray& data) {
    return transport_->sendMedia(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                 std::size_t(data.size()));
}

bool PeerLink::sendControl(const QByteArray& data) {
    return transport_->sendControl(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                   std::size_t(data.size()));
}

bool PeerLink::sendKeyframeRequest(std::uint32_t id) {
    return transport_->sendKeyframeRequest(id);
}

void PeerLink::boostRedundancy() {
    transport_->boostRedundancy();
}

bool PeerLink::sendAux(const QByteArray& data) {
    return transport_->sendAux(reinterpret_cast<const std::uint8_t*>(data.constData()),
                               std::size_t(data.size()));
}

}  // namespace vexora
