#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vexora::test {

// A private certificate authority and a server certificate it signed for
// 127.0.0.1, "localhost" and kServerName, made with the openssl command in a
// temporary folder that lives as long as this object.
class TestCa {
public:
    // A name under the reserved ".test" domain, which no name server knows:
    // tests that reach the server by name list it in a namespace's hosts file.
    static constexpr const char* kServerName = "server.vexora.test";

    TestCa() = default;
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // False with error() set when openssl is missing or fails. `extraIps` are
    // further addresses the server certificate is valid for.
    bool generate(const QString& commonName = QStringLiteral("Vexora Test CA"),
                  const QStringList& extraIps = {});

    QString dir() const { return dir_.path(); }
    QString caCertPath() const { return dir() + QStringLiteral("/ca.pem"); }
    QString serverCertPath() const { return dir() + QStringLiteral("/server.pem"); }
    QString serverKeyPath() const { return dir() + QStringLiteral("/server.key"); }
    QString error() const { return error_; }

private:
    bool run(const QStringList& args);

    QTemporaryDir dir_;
    QString error_;
};

}  // namespace vexora::test
