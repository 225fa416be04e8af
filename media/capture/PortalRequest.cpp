#include "media/capture/PortalRequest.h"

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>

namespace vexora {

PortalRequest::PortalRequest(QObject* parent) : QObject(parent) {
    timeout_.setSingleShot(true);
    connect(&timeout_, &QTimer::timeout, &loop_, &QEventLoop::quit);
}

QDBusMessage PortalRequest::call(const QDBusConnection& bus, const QDBusMessage& message,
                                 int timeoutMs) {
    const QDBusPendingCall pending = bus.asyncCall(message, timeoutMs);
    QDBusPendingCallWatcher watcher(pending);
    connect(&watcher, &QDBusPendingCallWatcher::finished, &loop_, &QEventLoop::quit);
    // D-Bus ends the call with an error reply at its time-out.
    waitUntil([&pending] { return pending.isFinished(); }, -1);
    return pending.reply();
}

void PortalRequest::waitForResponse(int timeoutMs) {
    waitUntil([this] { return answered_; }, timeoutMs);
}

void PortalRequest::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    if (timeoutMs >= 0)
        timeout_.start(timeoutMs);
    // A response that comes while the reply is awaited also quits the loop.
    while (!done() && (timeoutMs < 0 || timeout_.isActive()))
        loop_.exec();
    timeout_.stop();
}

void PortalRequest::onResponse(uint code, const QVariantMap& results) {
    code_ = code;
    results_ = results;
    answered_ = true;
    loop_.quit();
}

}  // namespace vexora
