#pragma once

#include "session/viewer/DisplayGeometry.h"

#include <QJsonObject>
#include <QSize>

namespace vexora {

class RemoteSessionWindow;
class SessionToolbar;
class ViewerMedia;

// How the viewer shows the remote desktop and what its toolbar switches:
// display mode and full screen with the auto-hiding toolbar, the window fitted
// to the remote picture, zoom, keyboard take-over, the host's monitors, mute,
// the record flag and the file to send. DisplayGeometry has the numbers.
//
// Threads: GUI thread only; the session window forwards to it.
class ViewerDisplay {
public:
    ViewerDisplay(RemoteSessionWindow* window, SessionToolbar* toolbar, ViewerMedia* media,
                  int displayMode);

    int displayMode() const { return displayMode_; }
    bool fullScreen() const { return fullScreen_; }
    bool takeOver() const { return takeOver_; }
    int zoomPercent() const { return zoomPercent_; }
    bool muted() const { return muted_; }
    bool recording() const { return recording_; }
    const DisplayGeometry::Monitors& monitors() const { return monitors_; }

    void setDisplayMode(bool fullScreen, int mode);
    void updateFullscreenToolbar(int y);
    QSize remoteLogicalSize() const;
    void fitWindowKeepAspect();
    void fitWindowToFrame();
    // After the first shown picture: the first sizing, once, queued.
    void firstPicture();
    void setZoom(int delta);
    void setTakeOver(bool on);
    void toggleMute();
    void toggleRecording();
    void onMonitorsInfo(const QJsonObject& payload);
    void updateMonitorAction();
    void chooseFileToSend();
    // The close sequence lets the keyboard go.
    void closing();

private:
    void status(const QString& text, int ms);
    void relayout();

    RemoteSessionWindow* window_;  // the owner
    SessionToolbar* toolbar_;      // owned by the window
    ViewerMedia* media_;           // owned by the window
    int displayMode_ = 0;
    bool fullScreen_ = false;
    bool takeOver_ = false;
    bool fittedOnce_ = false;
    int zoomPercent_ = 100;
    bool muted_ = false;
    bool recording_ = false;
    DisplayGeometry::Monitors monitors_;
};

}  // namespace vexora
