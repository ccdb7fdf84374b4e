/*
 * Builds small certificate sets with the openssl command-line tool in the given directory: a
 * self-signed P-256 CA valid for two days, and named server certificates that are either signed by
 * that CA or self-signed. Every file is named by its role under m_Dir (ca.key, ca.pem, and
 * name.key, name.pem, name.csr and name.ext), so makeCa() must run before make() for CA-signed
 * certificates. Each failed openssl run adds a gtest failure with openssl's output and returns
 * false, so callers only need to check the boolean.
 */
#include "testcertificates.h"

#include "testprocess.h"
#include "testsandbox.h"

#include <gtest/gtest.h>

TestCertificates::TestCertificates(const QString &dir)
    : m_Dir(dir)
{
}

bool TestCertificates::makeCa()
{
    // -nodes leaves the key unencrypted, so a server can load it without a passphrase.
    return openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                    QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                    QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                    QStringLiteral("-keyout"), file(QStringLiteral("ca.key")),
                    QStringLiteral("-out"), caBundle(), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=Quorvex test CA")});
}

QString TestCertificates::caBundle() const
{
    return file(QStringLiteral("ca.pem"));
}

bool TestCertificates::make(const QString &name, const QString &altName, int days, bool selfSigned)
{
    // Qt also matches the common name, so it names the same host.
    const QString commonName = altName.startsWith(QLatin1String("DNS:"))
                                   ? QStringLiteral("/CN=") + altName.mid(4)
                                   : QStringLiteral("/CN=127.0.0.1");
    // Written on both paths but read only by the CA signing step through -extfile; the self-signed
    // path passes the same name with -addext.
    const QString ext = file(name + QStringLiteral(".ext"));
    if (!TestSandbox::writeFile(ext, "subjectAltName=" + altName.toUtf8() + '\n'))
        return false;
    const QStringList key{QStringLiteral("-newkey"),
                          QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:P-256"),
                          QStringLiteral("-nodes"),
                          QStringLiteral("-keyout"),
                          keyOf(name)};
    // One "req -x509" makes both the key and the self-signed certificate.
    if (selfSigned)
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                       QStringList{QStringLiteral("-out"), certificateOf(name),
                                   QStringLiteral("-days"), QString::number(days),
                                   QStringLiteral("-subj"), commonName, QStringLiteral("-addext"),
                                   QStringLiteral("subjectAltName=") + altName});
    const QString request = file(name + QStringLiteral(".csr"));
    // Two steps: req writes the key and a signing request, then x509 -req signs it with the CA
    // key. The && skips signing when the request failed. -CAcreateserial creates the CA's serial
    // file on first use.
    return openssl(
               QStringList{QStringLiteral("req")} + key +
               QStringList{QStringLiteral("-out"), request, QStringLiteral("-subj"), commonName}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                    QStringLiteral("-CA"), caBundle(), QStringLiteral("-CAkey"),
                    file(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-out"), certificateOf(name), QStringLiteral("-days"),
                    QString::number(days), QStringLiteral("-extfile"), ext});
}

QString TestCertificates::certificateOf(const QString &name) const
{
    return file(name + QStringLiteral(".pem"));
}

QString TestCertificates::keyOf(const QString &name) const
{
    return file(name + QStringLiteral(".key"));
}

QString TestCertificates::file(const QString &name) const
{
    return m_Dir + QLatin1Char('/') + name;
}

bool TestCertificates::openssl(const QStringList &args)
{
    // openssl is looked up on PATH. The output is merged by default, so the failure message
    // carries openssl's error text, or Qt's start error.
    const TestProcess::Result result = TestProcess::run(QStringLiteral("openssl"), args);
    if (!result.succeeded())
        ADD_FAILURE() << result.output.toStdString();
    return result.succeeded();
}
