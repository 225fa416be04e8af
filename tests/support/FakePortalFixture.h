#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// A private D-Bus session bus with a stand-in for the desktop portal's ScreenCast
// interface (tests/support/fake-portal.py), for the portal's failure paths: denial,
// silence, answers on unexpected request paths, errors. The real portal cannot be made
// to take these paths on purpose.
//
// Qt keeps the first session-bus connection of a process, so startBus() must run before
// anything touches QDBusConnection::sessionBus(); the portal itself can be restarted
// with other options on the same bus.
class FakePortalFixture {
public:
    FakePortalFixture() = default;
    ~FakePortalFixture();
    FakePortalFixture(const FakePortalFixture&) = delete;
    FakePortalFixture& operator=(const FakePortalFixture&) = delete;

    // Starts the bus and points DBUS_SESSION_BUS_ADDRESS at it.
    bool startBus();
    // (Re)starts the fake portal with the options of fake-portal.py.
    bool startPortal(const QStringList& options = {});
    void stopPortal();
    void stop();
    QString error() const { return error_; }

    // Every call the fake portal received, oldest first: {"method", "sender", "options"}.
    QJsonArray calls();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> portal_;
    QString error_;
    QByteArray oldAddress_;
    bool hadAddress_ = false;
};

}  // namespace vexora::test
