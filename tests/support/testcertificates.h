#pragma once

#include <QString>
#include <QStringList>

// A test CA made by openssl in a directory of the test's, and server
// certificates signed by it (or self-signed) for nginx or a test's own TLS
// server on loopback. P-256 keys: made in a few milliseconds each.
//
//   TestCertificates certificates(dir);
//   ASSERT_TRUE(certificates.makeCa());
//   ASSERT_TRUE(certificates.make("good", "IP:127.0.0.1", 2, false));
//   nginx.setTls(certificates.certificateOf("good"), certificates.keyOf("good"));
class TestCertificates
{
public:
    explicit TestCertificates(const QString &dir);

    bool makeCa();
    // The CA's certificate, PEM: what update.ini's cabundle names.
    QString caBundle() const;

    // A server certificate with the subject alternative name given ("IP:..."
    // or "DNS:..."), signed by the test CA for days (negative: expired), or
    // self-signed. Failures are reported as test failures, and false.
    bool make(const QString &name, const QString &altName, int days, bool selfSigned);
    QString certificateOf(const QString &name) const;
    QString keyOf(const QString &name) const;

private:
    QString file(const QString &name) const;
    static bool openssl(const QStringList &args);

    QString m_Dir;
};
