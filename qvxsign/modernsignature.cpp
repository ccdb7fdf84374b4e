/*
 * Signs and checks files with Ed25519 through libcrypto's EVP interface. check reads a file and
 * its signature file (the path plus suffix), refusing each one when it is larger than its limit,
 * and passes both to verifyBytes. verifyBytes tries every key against every fixed-size signature
 * in the concatenated list. SigningKey owns one EVP_PKEY through an untyped pointer: generate and
 * load replace it only once the new key exists, and the destructor frees it. publicDer and
 * publicKeyFromDer convert between raw public keys and their SubjectPublicKeyInfo form using one
 * fixed prefix.
 */
#include "modernsignature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ModernSignature {

namespace {

// The fixed prefix of an Ed25519 SubjectPublicKeyInfo: SEQUENCE, the
// algorithm identifier 1.3.101.112, a BIT STRING of 33 bytes (no unused bits).
constexpr unsigned char spkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Deleters that let unique_ptr free libcrypto's key and digest context on every return path.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Messages are optional: an empty sink drops them.
void report(const SignatureCheck::MessageSink &onMessage, const std::string &text)
{
    if (onMessage)
        onMessage(text);
}

// Reads at most limit bytes of a regular file; a larger file is refused
// before anything is held.
bool readBounded(const std::string &path, std::int64_t limit, std::vector<unsigned char> &out,
                 const SignatureCheck::MessageSink &onMessage)
{
    // The size is taken from the opened descriptor, so the file checked against the limit is the
    // one that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        report(onMessage, "Could not open file " + path + " for reading");
        return false;
    }
    // A file above the limit is refused before the buffer is sized, so an oversized file costs no
    // memory.
    bool ok = info.st_size <= limit;
    if (ok) {
        out.resize(std::size_t(info.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            // An interrupted read is retried. A zero or failed read stops early and leaves the
            // buffer short, which fails below.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        ok = done == out.size();
    }
    ::close(fd);
    if (!ok)
        report(onMessage, "could not read file " + path + " correctly");
    return ok;
}

// Verifies one signature of signatureSize bytes. Ed25519 takes the whole message in one call and
// no digest, hence the null digest at init.
bool verifyOne(EVP_PKEY *key, const unsigned char *message, std::size_t length,
               const unsigned char *signature)
{
    MdCtx ctx(EVP_MD_CTX_new());
    // libcrypto wants a valid pointer even for an empty message.
    static const unsigned char none = 0;
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature, signatureSize, length ? message : &none,
                            length) == 1;
}

} // namespace

bool verifyBytes(const unsigned char *message, std::size_t length, const unsigned char *signatures,
                 std::size_t signaturesLength, const std::vector<PublicKey> &keys, int *keyIndex)
{
    // The signatures are one concatenated list of fixed-size blocks; three signatures make a
    // length of 3 × signatureSize. An empty list or a partial block fails at once.
    if (signaturesLength == 0 || signaturesLength % signatureSize != 0 ||
        signaturesLength / signatureSize > maxSignatures)
        return false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // A key that libcrypto will not accept is skipped rather than ending the check, so the
        // remaining keys are still tried.
        const Pkey key(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys[k].data(), keys[k].size()));
        if (!key)
            continue;
        // Keys are tried in order, each against every signature. The first match wins, and
        // keyIndex is set only then, to that key's position.
        for (std::size_t at = 0; at < signaturesLength; at += signatureSize) {
            if (verifyOne(key.get(), message, length, signatures + at)) {
                if (keyIndex)
                    *keyIndex = int(k);
                return true;
            }
        }
    }
    return false;
}

bool check(const std::string &path, const std::vector<PublicKey> &keys,
           const SignatureCheck::MessageSink &onMessage, Outcome *outcome)
{
    // Without an outcome pointer, the results go to a local copy. Either way the outcome is reset
    // first, so no field carries over from an earlier call.
    Outcome local;
    Outcome &result = outcome ? *outcome : local;
    result = Outcome{};
    if (keys.empty()) {
        result.step = Outcome::NoKeys;
        return false;
    }
    std::vector<unsigned char> message;
    if (!readBounded(path, maxSignedFileSize, message, onMessage)) {
        result.step = Outcome::FileUnreadable;
        result.detail = path;
        return false;
    }
    const std::string sigPath = path + suffix;
    std::vector<unsigned char> signatures;
    // The signature file may hold at most maxSignatures blocks, so its read limit is that many
    // signature sizes.
    if (!readBounded(sigPath, std::int64_t(signatureSize * maxSignatures), signatures, onMessage)) {
        result.step = Outcome::SignatureUnreadable;
        result.detail = sigPath;
        return false;
    }
    // An empty or ragged signature file is reported as malformed, distinct from a signature that
    // does not verify.
    if (signatures.empty() || signatures.size() % signatureSize != 0) {
        result.step = Outcome::SignatureMalformed;
        result.detail = sigPath;
        return false;
    }
    // Verified records that verification ran; passed holds its answer.
    result.step = Outcome::Verified;
    result.passed = verifyBytes(message.data(), message.size(), signatures.data(),
                                signatures.size(), keys, &result.keyIndex);
    return result.passed;
}

bool publicKeyFromDer(const std::vector<unsigned char> &der, PublicKey *key)
{
    // Only the exact prefix followed by exactly one raw key's length is accepted; the raw key is
    // then the trailing bytes.
    if (der.size() != sizeof spkiPrefix + publicKeySize ||
        !std::equal(std::begin(spkiPrefix), std::end(spkiPrefix), der.begin()))
        return false;
    std::copy(der.end() - publicKeySize, der.end(), key->begin());
    return true;
}

SigningKey::SigningKey() = default;

SigningKey::~SigningKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_Key));
}

// error must point to a string. The old key is freed only after the new one exists, so a failure
// leaves the held key in place.
bool SigningKey::generate(std::string *error)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) {
        *error = "cannot generate an Ed25519 key";
        return false;
    }
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_Key));
    m_Key = key;
    return true;
}

bool SigningKey::load(const std::vector<unsigned char> &der)
{
    const unsigned char *p = der.data();
    // d2i_AutoPrivateKey advances p past what it parsed; p is compared below to detect trailing
    // bytes.
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
    if (!key)
        return false;
    // Keys of other types and DER with trailing bytes are refused, and the parsed key is freed
    // before returning.
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 || p != der.data() + der.size()) {
        EVP_PKEY_free(key);
        return false;
    }
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_Key));
    m_Key = key;
    return true;
}

bool SigningKey::sign(const unsigned char *message, std::size_t length,
                      std::array<unsigned char, signatureSize> *signature, std::string *error) const
{
    MdCtx ctx(EVP_MD_CTX_new());
    static const unsigned char none = 0;
    // written starts as the buffer's capacity and comes back as the length produced, which must
    // equal signatureSize.
    std::size_t written = signature->size();
    // Fails when no key is held; every failing step gives the same message.
    if (!m_Key || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY *>(m_Key)) !=
            1 ||
        EVP_DigestSign(ctx.get(), signature->data(), &written, length ? message : &none, length) !=
            1 ||
        written != signatureSize) {
        *error = "Ed25519 signing failed";
        return false;
    }
    return true;
}

bool SigningKey::privateDer(std::vector<unsigned char> *der) const
{
    if (!m_Key)
        return false;
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(static_cast<EVP_PKEY *>(m_Key));
    if (!info)
        return false;
    unsigned char *bytes = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &bytes);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0)
        return false;
    der->assign(bytes, bytes + length);
    // The encoding holds private key material, so it is cleared before it is freed; der keeps the
    // only copy.
    OPENSSL_clear_free(bytes, std::size_t(length));
    return true;
}

bool SigningKey::publicDer(std::vector<unsigned char> *der) const
{
    PublicKey raw;
    if (!publicKey(&raw))
        return false;
    // The inverse of publicKeyFromDer: the fixed prefix, then the raw key.
    der->assign(std::begin(spkiPrefix), std::end(spkiPrefix));
    der->insert(der->end(), raw.begin(), raw.end());
    return true;
}

bool SigningKey::publicKey(PublicKey *key) const
{
    // length goes in as the buffer's size and comes back as the key's size, which must be
    // publicKeySize.
    std::size_t length = key->size();
    return m_Key &&
           EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY *>(m_Key), key->data(), &length) == 1 &&
           length == publicKeySize;
}

} // namespace ModernSignature
