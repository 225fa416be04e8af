#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// A local STUN server: Debian's coturn ("turnserver") in STUN-only mode on one
// address and a free UDP port, with its own temporary folder for the pid file,
// database and log. Ready once it answers a Binding request; stopped when
// destroyed.
class StunServerFixture {
public:
    StunServerFixture() = default;
    ~StunServerFixture();
    StunServerFixture(const StunServerFixture&) = delete;
    StunServerFixture& operator=(const StunServerFixture&) = delete;

    // False with error() set when turnserver is missing or does not answer.
    bool start(const QString& address);
    void stop();

    QString address() const { return address_; }
    quint16 port() const { return port_; }
    QString error() const { return error_; }

private:
    bool answers() const;

    std::unique_ptr<QProcess> proc_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString address_;
    quint16 port_ = 0;
    QString error_;
};

}  // namespace vexora::test
