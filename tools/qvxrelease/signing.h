#pragma once

#include "qvxsign/modernsignature.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The one signer of the release tool: `sign` and `build` both sign through
// it. It holds the release-signing keys given on the command line, each
// recognised by its form: a legacy RSA key (DER PKCS #1, the signature every
// updater checks, ".sig") or a modern Ed25519 key (DER PKCS #8, the signature
// an updater built with modern keys requires, ".ed25519").
class ReleaseSigner
{
public:
    ReleaseSigner();
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner &) = delete;
    ReleaseSigner &operator=(const ReleaseSigner &) = delete;

    // Adds the private key in the file. Fails (error set) when it is no
    // private key of either kind, or a second legacy key, or more modern keys
    // than one signature file carries.
    bool addKey(const std::string &path, std::string *error);

    bool hasLegacyKey() const { return m_HasLegacy; }
    std::size_t modernKeyCount() const { return m_Modern.size(); }

    // The signature files of a message, as the updater reads them: legacy
    // (empty without a legacy key) and modern (one 64-byte signature per
    // modern key, in the order given; empty without one).
    bool sign(const uint8_t *message, std::size_t length, std::vector<uint8_t> *legacy,
              std::vector<uint8_t> *modern, std::string *error) const;

    // Signs the file at path and writes path + ".sig" and/or path + ".ed25519"
    // beside it (each written aside and renamed into place).
    bool signFile(const std::string &path, std::string *error) const;

private:
    bool m_HasLegacy = false;
    std::vector<uint8_t> m_LegacyDer;
    std::vector<std::unique_ptr<ModernSignature::SigningKey>> m_Modern;
};

// Reads a whole key file (at most a few kilobytes).
bool readKeyFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error);

// Writes a file aside with its final mode and renames it into place, so an
// interrupted run leaves no truncated key or signature, and a private key is
// never readable by others even for a moment.
bool writeFileWithMode(const std::string &path, const uint8_t *data, std::size_t length,
                       unsigned mode, std::string *error);
