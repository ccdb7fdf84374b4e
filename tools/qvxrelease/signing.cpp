/*
 * Signs release files with at most one legacy RSA key and a capped number of Ed25519 keys, then
 * writes the signature files. addKey sorts each key file by trying the modern loader first and
 * falling back to an RSA private-key import. sign makes a PSS signature from m_LegacyDer and
 * appends one fixed-size signature per modern key, in the order the keys were added. signFile
 * reads the whole input, calls sign, and writes each kind of signature that has a key through
 * writeFileWithMode, which writes to a temporary file, forces its mode and replaces the target.
 */
#include "signing.h"

#include "commandline.h"

#include "qvxsign/rsaverifier.h"
#include "qvxsign/signaturecheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t outputMode()
{
    // Same mode a new file gets from the user's umask, as for any other output.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// RSASSA-PSS with SHA-1, MGF1-SHA-1 and an 8-byte salt: the legacy signature.
bool signLegacy(const std::vector<uint8_t> &keyDer, const uint8_t *message, std::size_t length,
                std::vector<uint8_t> *signature, std::string *error)
{
    try {
        RsaVerifier::initCrypto();
        unsigned char digest[SignatureCheck::sha1Size];
        unsigned long digestLength = sizeof digest;
        // hash_memory gets a real address even for an empty message, so a zero-length file still
        // hashes without passing a null pointer.
        static const unsigned char none = 0;
        RsaVerifier::checkCrypt(
            "hash_memory", hash_memory(RsaVerifier::sha1Index(), length ? message : &none,
                                       static_cast<unsigned long>(length), digest, &digestLength));
        RsaVerifier::KeyHolder holder;
        RsaVerifier::importKey(keyDer.data(), static_cast<unsigned long>(keyDer.size()),
                               &holder.key);
        holder.loaded = true;
        // The buffer is oversized on purpose; rsa_sign_hash_ex writes the real length into
        // signatureLength, and the vector is trimmed to that length afterwards.
        signature->resize(4096);
        unsigned long signatureLength = static_cast<unsigned long>(signature->size());
        prng_state prng{};
        RsaVerifier::checkCrypt("rsa_sign_hash",
                                rsa_sign_hash_ex(digest, digestLength, signature->data(),
                                                 &signatureLength, LTC_PKCS_1_PSS, &prng,
                                                 RsaVerifier::prngIndex(), RsaVerifier::sha1Index(),
                                                 RsaVerifier::saltLength, &holder.key));
        signature->resize(signatureLength);
        return true;
    } catch (const crypt_exception &e) {
        *error = e.what();
        return false;
    }
}

// True when the bytes are a private RSA key libtomcrypt can sign with.
bool isLegacyPrivateKey(const std::vector<uint8_t> &der)
{
    try {
        RsaVerifier::initCrypto();
        RsaVerifier::KeyHolder holder;
        RsaVerifier::importKey(der.data(), static_cast<unsigned long>(der.size()), &holder.key);
        holder.loaded = true;
        // A public key imports too, so only the key type tells whether this key can sign.
        return holder.key.type == PK_PRIVATE;
    } catch (const crypt_exception &) {
        return false;
    }
}

} // namespace

bool readKeyFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error)
{
    std::string message;
    // readWholeFile reports failures through a callback, and the last text it passes becomes the
    // error.
    if (!SignatureCheck::readWholeFile(path, *bytes,
                                       [&message](const std::string &text) { message = text; })) {
        *error = message;
        return false;
    }
    if (bytes->empty()) {
        *error = path + " is empty";
        return false;
    }
    return true;
}

bool writeFileWithMode(const std::string &path, const uint8_t *data, std::size_t length,
                       unsigned mode, std::string *error)
{
    const std::string temporary = temporaryPathFor(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // open applies the umask to its mode argument, so fchmod sets exactly the mode asked for; the
    // data goes to the temporary name, never straight to path.
    bool ok = fd >= 0 && ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        // An interrupted write is retried, and a write of zero bytes counts as failure, so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += std::size_t(n);
    }
    // errno is captured here because the close below may overwrite it.
    int code = ok ? 0 : errno;
    // A failed close also fails the write, but it does not replace the code of an earlier error.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(code);
        // The temporary file exists only if open succeeded.
        if (fd >= 0)
            std::remove(temporary.c_str());
        return false;
    }
    return replaceFile(temporary, path, error);
}

ReleaseSigner::ReleaseSigner() = default;
ReleaseSigner::~ReleaseSigner() = default;

bool ReleaseSigner::addKey(const std::string &path, std::string *error)
{
    std::vector<uint8_t> der;
    if (!readKeyFile(path, &der, error))
        return false;
    auto modern = std::make_unique<ModernSignature::SigningKey>();
    // Modern keys are tried first; anything the modern loader rejects is then checked as an RSA
    // private key.
    if (modern->load(der)) {
        // The cap is checked before appending, so once maxSignatures keys are held, the next
        // modern key fails.
        if (m_Modern.size() == ModernSignature::maxSignatures) {
            *error = "at most " + std::to_string(ModernSignature::maxSignatures) +
                     " modern keys sign one release";
            return false;
        }
        // The order of insertion here is the order of the signatures in the modern output.
        m_Modern.push_back(std::move(modern));
        return true;
    }
    if (!isLegacyPrivateKey(der)) {
        *error = path + " is not a private release-signing key (Ed25519 or RSA)";
        return false;
    }
    if (m_HasLegacy) {
        *error = path + ": only one legacy RSA key signs a release";
        return false;
    }
    m_HasLegacy = true;
    m_LegacyDer = std::move(der);
    return true;
}

bool ReleaseSigner::sign(const uint8_t *message, std::size_t length, std::vector<uint8_t> *legacy,
                         std::vector<uint8_t> *modern, std::string *error) const
{
    // Both outputs are cleared first, so a signer without a legacy or a modern key returns that
    // output empty.
    legacy->clear();
    modern->clear();
    if (m_HasLegacy && !signLegacy(m_LegacyDer, message, length, legacy, error))
        return false;
    for (const auto &key : m_Modern) {
        std::array<unsigned char, ModernSignature::signatureSize> signature;
        if (!key->sign(message, length, &signature, error))
            return false;
        // Each signature is appended whole, so two modern keys give 2 × signatureSize bytes, first
        // key first.
        modern->insert(modern->end(), signature.begin(), signature.end());
    }
    return true;
}

bool ReleaseSigner::signFile(const std::string &path, std::string *error) const
{
    // The signed file is read whole, as the updater's check reads it.
    InputFile input;
    if (!input.open(path, error))
        return false;
    std::vector<uint8_t> legacy;
    std::vector<uint8_t> modern;
    if (!sign(input.data(), input.size(), &legacy, &modern, error))
        return false;
    const mode_t mode = outputMode();
    // The files are written one after the other, so if the modern write fails, the .sig file has
    // already been replaced.
    if (m_HasLegacy && !writeFileWithMode(path + ".sig", legacy.data(), legacy.size(), mode, error))
        return false;
    if (!m_Modern.empty() && !writeFileWithMode(path + ModernSignature::suffix, modern.data(),
                                                modern.size(), mode, error))
        return false;
    return true;
}
