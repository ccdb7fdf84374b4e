#pragma once

#include "qvxsign/signaturecheck.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The modern release signature: Ed25519 (RFC 8032, pure, over the whole file)
// through OpenSSL's libcrypto, in a companion file of its own beside the
// legacy ".sig". An updater built with modern public keys requires it; the
// legacy check is untouched for updaters built without one.
//
// Companion file: FILE + ".ed25519", one to maxSignatures raw 64-byte
// signatures one after the other. Several signatures let a release be signed
// with the retiring and the new key at once while a key is rolled over; the
// file passes when any signature verifies under any trusted key.
namespace ModernSignature {

constexpr char suffix[] = ".ed25519";
constexpr std::size_t publicKeySize = 32;
constexpr std::size_t signatureSize = 64;
constexpr std::size_t maxSignatures = 4;
// Largest file checked: the signed file is read whole, so this bounds what an
// unverified download can make the check hold in memory.
constexpr std::int64_t maxSignedFileSize = 64 * 1024 * 1024;

using PublicKey = std::array<unsigned char, publicKeySize>;

// How a check ended, for the caller's trace.
struct Outcome
{
    enum Step
    {
        FileUnreadable,      // detail: the file's path
        SignatureUnreadable, // detail: the signature file's path
        SignatureMalformed,  // detail: the signature file's path (wrong length)
        NoKeys,              // nothing to check against
        Verified,            // checked; passed tells the result, keyIndex which key
    };
    Step step = FileUnreadable;
    std::string detail;
    bool passed = false;
    int keyIndex = -1;
};

// True when path + suffix holds a signature of the file's bytes under one of
// the keys. Every failure (unreadable or oversized file, missing or malformed
// signature file, wrong signature) is a failed check; read failures are
// reported through onMessage with the texts of SignatureCheck.
bool check(const std::string &path, const std::vector<PublicKey> &keys,
           const SignatureCheck::MessageSink &onMessage, Outcome *outcome = nullptr);

// The same check over bytes already in memory.
bool verifyBytes(const unsigned char *message, std::size_t length, const unsigned char *signatures,
                 std::size_t signaturesLength, const std::vector<PublicKey> &keys,
                 int *keyIndex = nullptr);

// The raw public key of a DER SubjectPublicKeyInfo holding an Ed25519 key
// (what keygen writes and `openssl pkey -pubout -outform DER` gives).
bool publicKeyFromDer(const std::vector<unsigned char> &der, PublicKey *key);

// Signing, for the release tool. A private key is DER PKCS #8 (what keygen
// writes and `openssl genpkey -algorithm ed25519 -outform DER` gives).
class SigningKey
{
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    // A fresh key from the system's random source.
    bool generate(std::string *error);
    // False (with no error text) when der is no Ed25519 private key, so the
    // caller can try the legacy form.
    bool load(const std::vector<unsigned char> &der);
    bool sign(const unsigned char *message, std::size_t length,
              std::array<unsigned char, signatureSize> *signature, std::string *error) const;
    bool privateDer(std::vector<unsigned char> *der) const;
    bool publicDer(std::vector<unsigned char> *der) const;
    bool publicKey(PublicKey *key) const;

private:
    void *m_Key = nullptr; // EVP_PKEY, kept out of this header
};

} // namespace ModernSignature
