#pragma once

#include <QList>
#include <QSslError>
#include <QString>

// HTTPS for the channel, the version query and the banner: certificates are
// checked against the system's store, plus the certificates of a CA bundle
// that update.ini names, for private deployments (and the tests):
//
//     [update]
//     cabundle=/etc/quorvex/ca.pem    ; PEM certificates, added to the system's
//
// The update.ini in the configuration directory is looked up first, then the
// one next to the executable (the latter is removed after each session).
namespace TlsSettings {

// Adds the bundle's certificates to the process-wide default TLS
// configuration, before any request is made. Returns the number added; a
// named bundle that cannot be read or holds no certificate is logged and adds
// none (every HTTPS attempt then fails its check, with a message).
int applyCaBundle();

// The bundle path update.ini names, empty for none.
QString caBundlePath();

// "TLS certificate check failed for URL: reasons", the text every failed
// check reports.
QString describeFailure(const QString &url, const QList<QSslError> &errors);

} // namespace TlsSettings
