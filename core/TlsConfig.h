#pragma once

#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

// TLS settings shared by the REST and signalling clients.
namespace vexora {

// The default configuration with peer verification on, trusting the system's
// CAs and, when "cafe.json" names one, the PEM bundle of "ca_file". When the
// bundle is set but yields no certificate, `problem` (may be null) receives a
// text for the log and only the system's CAs are trusted.
QSslConfiguration verifiedTlsConfiguration(QString* problem);

// One readable text for a list of TLS errors ("; "-separated).
QString describeSslErrors(const QList<QSslError>& errors);

}  // namespace vexora
