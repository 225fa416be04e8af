#pragma once

#include "media/capture/ScreenCapture.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vexora {

class PortalStream;

// Screen capture through the desktop portal's ScreenCast interface: the portal asks
// the desktop's user for consent and hands out a PipeWire remote, whose stream
// (PortalStream) delivers the frames.
//
// Threads: init() runs the handshake on the caller's thread and blocks it for as long
// as the portal takes, consent included: run it on a worker QThread (see
// ScreenCapture). While a request waits for its response, init() runs an event loop
// on that thread, where the request's receiver lives and the Response signal
// arrives. Frames are delivered on PipeWire's loop thread, which also appends
// diagnostics (under diagnosticsMutex_).
class PortalScreenCapture : public ScreenCapture {
public:
    PortalScreenCapture();
    ~PortalScreenCapture() override;
    PortalScreenCapture(const PortalScreenCapture&) = delete;
    PortalScreenCapture& operator=(const PortalScreenCapture&) = delete;

    bool init() override;
    bool start(int fps, FrameCallback onFrame) override;
    // Returns only when no frame callback runs or can start any more; the stream stays
    // connected.
    void stop() override;
    int width() override;
    int height() override;
    void setMaxResolution(int maxWidth, int maxHeight) override;
    void setIntervalMs(int ms) override;
    void setCursorEnabled(bool) override {}
    std::string takeDiagnostics() override;

    // Time-outs of the portal requests, in milliseconds.
    static constexpr int kCreateSessionTimeoutMs = 30000;
    static constexpr int kUserChoiceTimeoutMs = 120000;

    // The request object path at which the portal answers `token` for a connection
    // with the unique bus name `uniqueName` (":1.42" -> "1_42").
    static QString requestPath(const QString& uniqueName, const QString& token);
    // The "types" sent with SelectSources for the portal's available source types.
    static uint32_t sourceTypesFor(uint32_t available);

    // Test hook: the time-outs above, scaled down so that a silent portal ends quickly.
    void setTimeoutsForTest(int createSessionMs, int userChoiceMs);

private:
    QVariantMap portalRequestCall(const QString& method, const QList<QVariant>& arguments,
                                  QVariantMap options, int timeoutMs, bool* ok);
    uint32_t readPortalProperty(const QString& name);
    bool portalHandshake();
    bool readStreams(const QVariantMap& results);
    bool openRemote();
    void saveRestoreToken(const QVariantMap& results);
    void appendDiagnostic(const std::string& text);

    std::unique_ptr<PortalStream> stream_;
    QString sessionHandle_;
    uint32_t nodeId_ = 0;
    int pipeWireFd_ = -1;  // held until handed to the stream
    int maxWidth_ = 0;
    int maxHeight_ = 0;
    std::mutex diagnosticsMutex_;
    std::string diagnostics_;  // guarded by diagnosticsMutex_
    std::atomic<bool> running_{false};
    std::atomic<int> interval_{kDefaultIntervalMs};
    bool initialised_ = false;
    int createSessionTimeoutMs_ = kCreateSessionTimeoutMs;
    int userChoiceTimeoutMs_ = kUserChoiceTimeoutMs;
};

}  // namespace vexora
