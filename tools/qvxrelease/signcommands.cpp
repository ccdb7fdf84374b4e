// keygen, sign, verify: the release-signing keys and the signatures of files
// made without `build`. Signing goes through the tool's one signer
// (signing.h); verifying through the updater's own checks, so that `verify`
// decides exactly as the updater does.

#include "commands.h"
#include "signing.h"

#include "qvxsign/modernsignature.h"
#include "qvxsign/rsaverifier.h"
#include "qvxsign/signaturecheck.h"

#include <algorithm>

namespace {

// Makes signing key pairs and signs or checks single files. runKeygen makes a modern key pair by
// default, or an RSA pair with --legacy, and writes both keys as DER. runSign passes one key and
// one file to the shared signer. runVerify chooses the check by the key's form: a key that parses
// as a modern public key checks the modern signatures, and any other key is padded into the
// updater's key block and checked as RSA. The size and exponent below set the RSA pair that keygen
// makes.
constexpr int legacyKeyBits = 1024;
constexpr long legacyPublicExponent = 65537;
// The updater holds its legacy key in a block of this size (publickeyblock.h).
constexpr unsigned long keyBlockSize = 2048;

// The private key is written first and only its owner can read it (0600); the public key is
// world-readable (0644). If the public write fails, the private file already written stays.
bool writeKeys(const std::vector<uint8_t> &privateDer, const std::vector<uint8_t> &publicDer,
               const std::string &privatePath, const std::string &publicPath, std::string *error)
{
    return writeFileWithMode(privatePath, privateDer.data(), privateDer.size(), 0600, error) &&
           writeFileWithMode(publicPath, publicDer.data(), publicDer.size(), 0644, error);
}

// rsa_make_key takes the key size in bytes, so 1024 bits becomes 128. Each key is exported as DER
// into a 4096-byte buffer; rsa_export sets the length, and the buffer is then cut to it. A library
// error arrives through checkCrypt as a crypt_exception and becomes the error text.
bool makeLegacyKeys(std::vector<uint8_t> *privateDer, std::vector<uint8_t> *publicDer,
                    std::string *error)
{
    try {
        RsaVerifier::initCrypto();
        prng_state prng{};
        RsaVerifier::KeyHolder holder;
        RsaVerifier::checkCrypt("rsa_make_key",
                                rsa_make_key(&prng, RsaVerifier::prngIndex(), legacyKeyBits / 8,
                                             legacyPublicExponent, &holder.key));
        // The holder is marked loaded only after the key was made.
        holder.loaded = true;
        for (auto [der, type] : {std::make_pair(privateDer, int(PK_PRIVATE)),
                                 std::make_pair(publicDer, int(PK_PUBLIC))}) {
            der->resize(4096);
            unsigned long length = static_cast<unsigned long>(der->size());
            RsaVerifier::checkCrypt("rsa_export",
                                    rsa_export(der->data(), &length, type, &holder.key));
            der->resize(length);
        }
        return true;
    } catch (const crypt_exception &e) {
        *error = e.what();
        return false;
    }
}

} // namespace

int runKeygen(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    // Takes two positional arguments, the private key path then the public key path; --legacy
    // takes no value.
    if (!arguments.parse(args, 2, {{"--legacy", false}}, &error))
        return usageError(command, error);
    std::vector<uint8_t> privateDer;
    std::vector<uint8_t> publicDer;
    if (arguments.has("--legacy")) {
        if (!makeLegacyKeys(&privateDer, &publicDer, &error))
            return failure(error);
    } else {
        ModernSignature::SigningKey key;
        if (!key.generate(&error))
            return failure(error);
        if (!key.privateDer(&privateDer) || !key.publicDer(&publicDer))
            return failure("cannot encode the new key");
    }
    if (!writeKeys(privateDer, publicDer, arguments.positional(0), arguments.positional(1), &error))
        return failure(error);
    return ExitSuccess;
}

int runSign(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 2, {}, &error))
        return usageError(command, error);
    ReleaseSigner signer;
    if (!signer.addKey(arguments.positional(0), &error) ||
        !signer.signFile(arguments.positional(1), &error))
        return failure(error);
    return ExitSuccess;
}

int runVerify(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 2, {}, &error))
        return usageError(command, error);
    const std::string &keyPath = arguments.positional(0);
    const std::string &filePath = arguments.positional(1);
    std::vector<uint8_t> keyBytes;
    if (!readKeyFile(keyPath, &keyBytes, &error))
        return failure(error);
    // Each message from the checks is printed through failure, and its return value is dropped.
    const SignatureCheck::MessageSink printMessage = [](const std::string &text) { failure(text); };
    ModernSignature::PublicKey modernKey;
    if (ModernSignature::publicKeyFromDer(keyBytes, &modernKey)) {
        if (!ModernSignature::check(filePath, {modernKey}, printMessage))
            return failure("signature check failed for " + filePath);
        return ExitSuccess;
    }
    try {
        RsaVerifier::initCrypto();
    } catch (const crypt_exception &e) {
        return failure(e.what());
    }
    // A legacy key larger than the updater's block is refused; a smaller one is zero-padded to the
    // block's full size.
    if (keyBytes.size() > keyBlockSize)
        return failure(keyPath + " is larger than the updater's key block");
    // Laid out as the updater's embedded key block.
    std::vector<unsigned char> block(keyBlockSize, 0);
    std::copy(keyBytes.cbegin(), keyBytes.cend(), block.begin());
    if (!SignatureCheck::checkRsa(filePath, block.data(), keyBlockSize, printMessage))
        return failure("signature check failed for " + filePath);
    return ExitSuccess;
}
