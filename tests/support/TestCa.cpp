/*
 * Builds a throwaway CA and a server certificate with three openssl runs in the temporary folder:
 * a self-signed CA, then a server key and request, then the CA's signature over that request with
 * the extensions from server.ext. Each run happens only if the one before succeeded, and the first
 * failure leaves its stderr in error_.
 */
#include "tests/support/TestCa.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace vexora::test {

bool TestCa::run(const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir());
    p.start(QStringLiteral("openssl"), args);
    // A failure is a timeout after 60 s, a crash or a non-zero exit; the message names the
    // subcommand, e.g. "openssl req failed: …".
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = QStringLiteral("openssl %1 failed: %2")
                     .arg(args.value(0), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

bool TestCa::generate(const QString& commonName, const QStringList& extraIps) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        error_ = QStringLiteral("openssl not found (scripts/deps installs it)");
        return false;
    }
    QFile ext(dir() + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    QByteArray names = QByteArray("IP:127.0.0.1,DNS:localhost,DNS:") + kServerName;
    for (const QString& ip : extraIps)
        names += ",IP:" + ip.toLatin1();
    ext.write("subjectAltName=" + names + "\n");
    ext.write(
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n");
    ext.close();
    // Both the CA and the server certificate are valid for two days.
    const QString days = QStringLiteral("2");
    return run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                "ca.pem", "-days", days, "-subj", "/CN=" + commonName, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"}) &&
           run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                "server.csr", "-subj", "/CN=127.0.0.1"}) &&
           run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", days, "-extfile", "server.ext"});
}

}  // namespace vexora::test
