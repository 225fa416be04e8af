/*
 * Builds the TLS configuration that verifies the server's certificate against the system CAs plus
 * an optional PEM bundle, and joins a list of TLS errors into one text.
 */
#include "core/TlsConfig.h"

#include "core/CafeConfig.h"

#include <QSslCertificate>
#include <QStringList>

namespace vexora {

QSslConfiguration verifiedTlsConfiguration(QString* problem) {
    // Read once: the system store does not change while the program runs, and
    // parsing it costs milliseconds.
    static const QList<QSslCertificate> systemCas = QSslConfiguration::systemCaCertificates();

    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // The local list is extended, so the cached system list stays as it was read.
    QList<QSslCertificate> cas = systemCas;
    const QString extra = caFile();
    if (!extra.isEmpty()) {
        const QList<QSslCertificate> own = QSslCertificate::fromPath(extra, QSsl::Pem);
        // A bundle that parses to nothing is reported but not fatal: adding the empty list below
        // leaves only the system CAs trusted.
        if (own.isEmpty()) {
            if (problem)
                *problem =
                    QStringLiteral("ca_file %1: no PEM certificate could be read").arg(extra);
        }
        cas += own;
    }
    conf.setCaCertificates(cas);
    return conf;
}

QString describeSslErrors(const QList<QSslError>& errors) {
    QStringList texts;
    for (const QSslError& e : errors)
        texts << e.errorString();
    return texts.join(QStringLiteral("; "));
}

}  // namespace vexora
