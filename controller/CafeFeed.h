#pragma once

#include "core/RestReply.h"

#include <QObject>
#include <QString>

namespace vexora {

class CtlWindow;
class DeviceDashboard;

// The café and device feed of the controller window: one cafés request at a
// time, its reply bound to the login it was sent under, and the web console
// opened for a device. CtlWindow::refreshCafes and openWebConsole forward here.
//
// Threads: GUI thread only.
class CafeFeed : public QObject {
    Q_OBJECT
public:
    CafeFeed(CtlWindow* window, DeviceDashboard* dashboard);

    void refresh();
    // Logout: replies of the ended login are dropped, and the next login's
    // first refresh goes out at once.
    void reset();
    void openWebConsole(const QString& sig, const QString& name);

    bool cafesInFlight = false;
    qint64 loginEpoch = 0;

    static constexpr const char* kPath = "/api/v1/ctrl/cafes";

private:
    void onReply(const RestReply& reply, qint64 epoch);

    CtlWindow* w_;
    DeviceDashboard* dashboard_;
};

}  // namespace vexora
