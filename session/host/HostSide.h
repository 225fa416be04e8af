#pragma once

#include "session/host/HostControl.h"
#include "session/host/HostFeedback.h"
#include "session/host/HostInput.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QTimer;

namespace vexora {

class ControllerList;
class HostPipeline;
class PeerLink;
class ScreenCapture;
class Signaling;

// What the host window does for its controllers, besides sending video: their
// input, the control token with the host information, and their reports about
// the picture. Wires the three parts to each other and to the window's
// pipeline, link and capture, which it reaches through the getters below (each
// may return null).
//
// Threads: GUI thread only.
class HostSide {
public:
    struct Env {
        QPointer<Signaling> sig;  // not owned; may be null, or go before this does
        std::function<HostPipeline*()> pipeline;
        std::function<PeerLink*()> link;
        std::function<ScreenCapture*()> capture;
        std::function<QString()> primaryPeer;
        std::function<void(const QString& line)> log;
        // A start-up notice (status bar, log and, for warnings, the primary).
        std::function<void(const QString& text)> notice;
    };

    HostSide(const ControllerList& controllers, Env env);
    ~HostSide();
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

    HostInput& input() { return *input_; }
    HostControl& control() { return *control_; }
    HostFeedback& feedback() { return *feedback_; }
    const HostInput& input() const { return *input_; }
    const HostFeedback& feedback() const { return *feedback_; }

    // Makes the injector (a notice when there is none).
    void startInjector();
    // The capture runs and video goes out: input may use the capture's
    // geometry, and the token goes to the primary unless it only views.
    void started(bool primaryViewOnly);
    // A controller joined, or called again and its entry was replaced.
    void joined();
    // The primary left and the first extra controller took its place.
    void promoted();
    // The "monitors" payload; empty without a capture.
    QJsonObject monitorsInfo();

private:
    void makeInput();
    void makeControl(const ControllerList& controllers);
    void makeFeedback();

    Env env_;
    std::unique_ptr<HostFeedback> feedback_;
    // Ends the keyframe requests' window for the feedback.
    std::unique_ptr<QTimer> keyframeWindow_;
    std::unique_ptr<HostControl> control_;
    std::unique_ptr<HostInput> input_;
};

}  // namespace vexora
