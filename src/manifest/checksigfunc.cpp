/*
 * Verifies one file by one of three checks: its SHA-512 against an expected digest when one is
 * set, otherwise the Ed25519 signature against the keys built in when there are any, otherwise the
 * RSA signature. Each check hands the path, encoded for the file system, to a shared routine
 * together with a message callback. It then logs the outcome step that routine reports and returns
 * its pass flag. Texts from the shared routines are decoded back and emitted through message.
 */
#include "checksigfunc.h"

#include "manifest/modernkeyblock.h"
#include "manifest/publickeyblock.h"
#include "qvxsign/modernsignature.h"
#include "qvxsign/signaturecheck.h"

#include <QDebug>
#include <QFile>

#include <algorithm>

namespace {

// The checks take paths as the file system does and report in UTF-8.
std::string encodePath(const QString &path)
{
    // encodePath and decodePath are inverses, so a path that goes out through encodePath comes
    // back unchanged in messages and in outcome details.
    return QFile::encodeName(path).toStdString();
}

QString decodePath(const std::string &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::vector<ModernSignature::PublicKey> builtInModernKeys()
{
    // Each row of ModernKeyBlock::keys is copied into a fixed-size key, so every row must hold at
    // least keys[i].size() bytes; a count of zero gives an empty vector.
    std::vector<ModernSignature::PublicKey> keys(std::size_t(ModernKeyBlock::count));
    for (std::size_t i = 0; i < keys.size(); ++i)
        std::copy(ModernKeyBlock::keys[i], ModernKeyBlock::keys[i] + keys[i].size(),
                  keys[i].begin());
    return keys;
}

} // namespace

bool CheckSigFunc::requiresModernSignature()
{
    // A count of zero means the build has no modern keys, so the RSA check is the one used.
    return ModernKeyBlock::count > 0;
}

QString CheckSigFunc::signatureSuffix()
{
    return requiresModernSignature() ? QLatin1String(ModernSignature::suffix)
                                     : QStringLiteral(".sig");
}

CheckSigFunc::CheckSigFunc(const QString &filePath, const QString &expectedSha512)
    : m_FilePath(filePath)
    , m_ExpectedSha512(expectedSha512)
{
}

CheckSigFunc::~CheckSigFunc() = default;

bool CheckSigFunc::run()
{
    // A given digest always takes precedence over the signature checks, whichever keys are built
    // in.
    if (!m_ExpectedSha512.isEmpty())
        return checkSHA512();
    // A modern updater never falls back to the legacy signature: whoever can
    // forge the weaker one must not get past the stronger.
    return requiresModernSignature() ? checkModern() : checkRSA();
}

bool CheckSigFunc::checkModern()
{
    ModernSignature::Outcome outcome;
    const bool pass = ModernSignature::check(encodePath(m_FilePath), builtInModernKeys(),
                                             messageSink(), &outcome);
    // Only a malformed signature file is emitted through message here; every other step is only
    // logged, and the returned pass flag decides the result.
    switch (outcome.step) {
    case ModernSignature::Outcome::FileUnreadable:
    case ModernSignature::Outcome::SignatureUnreadable:
        qDebug() << "Ed25519 check failed, could not read" << decodePath(outcome.detail);
        break;
    case ModernSignature::Outcome::SignatureMalformed:
        qDebug() << "Ed25519 check failed, malformed signature file" << decodePath(outcome.detail);
        emit message(
            QStringLiteral("Signature file %1 is malformed").arg(decodePath(outcome.detail)));
        break;
    case ModernSignature::Outcome::NoKeys:
        qDebug() << "Ed25519 check failed, no key built in";
        break;
    case ModernSignature::Outcome::Verified:
        // outcome.passed is logged as is, and it can be false after a completed verification.
        qDebug() << "Ed25519 check" << outcome.passed << "key" << outcome.keyIndex;
        break;
    }
    return pass;
}

bool CheckSigFunc::checkRSA()
{
    SignatureCheck::RsaOutcome outcome;
    const bool pass = SignatureCheck::checkRsa(encodePath(m_FilePath), PublicKeyBlock::data,
                                               PublicKeyBlock::size, messageSink(), &outcome);
    switch (outcome.step) {
    case SignatureCheck::RsaOutcome::FileUnreadable:
    case SignatureCheck::RsaOutcome::SignatureUnreadable:
        qDebug() << "RSA check failed, could not read" << decodePath(outcome.detail);
        break;
    case SignatureCheck::RsaOutcome::CryptError:
        // detail holds the exception text here rather than a path, so it is logged without
        // decoding.
        qDebug() << "RSA check failed, caught exception" << outcome.detail.c_str();
        break;
    case SignatureCheck::RsaOutcome::Verified:
        qDebug() << "RSA check" << outcome.passed;
        break;
    }
    return pass;
}

bool CheckSigFunc::checkSHA512()
{
    std::string computed;
    const bool equal = SignatureCheck::checkSha512(
        encodePath(m_FilePath), m_ExpectedSha512.toStdString(), messageSink(), &computed);
    // An empty digest means nothing was hashed, for example because the file could not be read, so
    // there is nothing to log.
    if (!computed.empty())
        qDebug() << "SHA512 check:" << m_ExpectedSha512 << QString::fromStdString(computed) << "=>"
                 << equal;
    return equal;
}

bool CheckSigFunc::readWholeFile(const QString &path, QByteArray &out)
{
    std::vector<unsigned char> bytes;
    if (!SignatureCheck::readWholeFile(encodePath(path), bytes, messageSink()))
        return false;
    out = QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
    return true;
}

// The callback captures this, so it must not be kept or called after the object is destroyed.
std::function<void(const std::string &)> CheckSigFunc::messageSink()
{
    // Message texts carry the path as the file system spelled it; decoding
    // the whole text the same way gives back the caller's path.
    return [this](const std::string &text) { emit message(decodePath(text)); };
}
