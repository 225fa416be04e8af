#pragma once

#include "tests/session/HubTestEnv.h"
#include "tests/session/SignalPeer.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QAction;
class QMenu;
class QPoint;
class QWidget;

namespace vexora {
class RemoteSessionWindow;
}

namespace vexora::test {

inline constexpr int kToolbarWaitMs = 20000;

// A viewer session for the toolbar suites: a controller's hub whose call a
// bare signalling peer (the host) accepted, so that the hub made, routes to
// and shows the viewer window. Real X input drives the toolbar and its menus.
class ToolbarSession {
public:
    explicit ToolbarSession(HubTestEnv& env) : env_(env) {}

    // Empty when the viewer is up and active; else what failed.
    QString open();
    void close();

    RemoteSessionWindow* window() const;
    CtlWindow& controller() { return *ctl_; }
    SignalPeer* host() { return host_.get(); }
    QString callId() const { return callId_; }
    // The host goes offline.
    void dropHost() { host_.reset(); }

    // A "signal" of `kind` from the host to the viewer.
    void hostSignal(const QString& kind, const QJsonObject& payload);
    // What the host received as "input" or as "signal" of `kind`.
    QList<QJsonObject> hostInputs() const;
    QList<QJsonObject> hostSignals(const QString& kind) const;

    // Moves the pointer to a global position and clicks the left button there.
    static bool clickAt(const QPoint& global);
    static bool pointerTo(const QPoint& global);
    // Clicks the tool button of `action`.
    bool click(QAction* action);
    // Clicks `opener`, then the entry `entry` of the menu it opens; `checked`
    // gets the texts of the entries that were checked.
    bool chooseFromMenu(QAction* opener, const QString& entry, QStringList* checked = nullptr,
                        QStringList* entries = nullptr);

private:
    HubTestEnv& env_;
    ProgramWindow<CtlWindow> ctl_;
    std::unique_ptr<SignalPeer> host_;
    QString callId_;
};

}  // namespace vexora::test
