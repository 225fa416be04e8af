#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <functional>

namespace vexora {

// One desktop-portal exchange: sends a call and waits for its reply, and for a
// request collects its Response signal. Both waits run the event loop of the
// calling thread, where this object lives: D-Bus hands replies and signals to
// their receivers through it.
//
// Threads: made, used and destroyed on one worker thread; the portal's
// handshake never runs on a GUI thread (see ScreenCapture).
class PortalRequest : public QObject {
    Q_OBJECT
public:
    explicit PortalRequest(QObject* parent = nullptr);

    // Sends `message` and returns its reply, an error reply once `timeoutMs`
    // has passed (below 0: D-Bus's default).
    QDBusMessage call(const QDBusConnection& bus, const QDBusMessage& message, int timeoutMs = -1);
    // Returns once the Response came or `timeoutMs` has passed.
    void waitForResponse(int timeoutMs);

    // 2 ("failed") until a response arrives.
    uint code() const { return code_; }
    QVariantMap results() const { return results_; }
    bool answered() const { return answered_; }

public slots:
    void onResponse(uint code, const QVariantMap& results);

private:
    // Runs the thread's loop until `done` or the time-out (below 0: none).
    void waitUntil(const std::function<bool()>& done, int timeoutMs);

    uint code_ = 2;
    QVariantMap results_;
    bool answered_ = false;
    QEventLoop loop_;
    QTimer timeout_;
};

}  // namespace vexora
