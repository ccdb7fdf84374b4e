// show: what a release folder holds, checked as the updater would find it.
//
// Reads each product ini of the folder (client and updater) as written by
// build, lists its files with their packages and patches, its deletions and
// install commands, and checks that every file it names is in the folder with
// the size and SHA-512 it states, and, given public keys, every signature
// beside it: the legacy one and each of the modern file's, against every key.

#include "commands.h"

#include "signing.h"

#include "productini/productinirules.h"
#include "qvxsign/modernsignature.h"
#include "qvxsign/rsaverifier.h"
#include "qvxsign/sha512.h"
#include "qvxsign/signaturecheck.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Prints each product ini of a release folder and checks it against the files beside it and
// against any public keys given. runShow loads the keys, then calls showProduct for whichever of
// the client and updater inis exist. showProduct parses the ini with readManifest into sections of
// key/value lines and lists deletions, install commands, and files with their patches. It checks
// each published file with checkPublished and finally adds the count from checkSignatures. Every
// check prints its own line and adds to a problem count; a nonzero total makes the command fail.
struct IniLine
{
    std::string key;
    std::string value;
};

// Keeps the text after the first release-line prefix, whether the modes line was seen, the files
// named as executable, and every key/value line under its section name. Lines that come before any
// section header go under the empty name.
struct Manifest
{
    std::string releaseLine;
    bool modesStated = false;
    std::vector<std::string> executable;
    std::map<std::string, std::vector<IniLine>> sections; // in file order within a section
};

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines compare like LF ones;
// text that is all blanks gives an empty string.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Returns false only when the file cannot be opened; lines it does not recognize are dropped, not
// reported.
bool readManifest(const fs::path &path, Manifest *manifest)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    std::string section;
    const std::string releasePrefix = ProductIniRules::releaseLinePrefix;
    const std::string executablePrefix = ProductIniRules::executableLinePrefix;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty())
            continue;
        // The special lines are tested before the comment test, so they are kept whatever
        // character they start with. Only the first release line is kept; a later one falls
        // through to the tests below.
        if (line.rfind(releasePrefix, 0) == 0 && manifest->releaseLine.empty()) {
            manifest->releaseLine = line.substr(releasePrefix.size());
        } else if (line == ProductIniRules::modesStatedLine) {
            manifest->modesStated = true;
        } else if (line.rfind(executablePrefix, 0) == 0) {
            manifest->executable.push_back(line.substr(executablePrefix.size()));
        } else if (line[0] == ';' || line[0] == '#') {
            continue;
        } else if (line[0] == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else {
            const auto equals = line.find('=');
            // A line that matches no known form and has no equals sign is ignored.
            if (equals == std::string::npos)
                continue;
            manifest->sections[section].push_back(
                {trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))});
        }
    }
    return true;
}

// Splits a value at each "::"; it always gives at least one field and keeps empty ones. For
// example "a::b" gives "a" and "b", "a::" gives "a" and an empty field, and text with no "::"
// gives itself.
std::vector<std::string> fieldsOf(const std::string &value)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto at = value.find("::", start);
        fields.push_back(value.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return fields;
        start = at + 2;
    }
}

std::string lowered(std::string text)
{
    for (char &c : text)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// A key is a patch line when it ends with the patch suffix; a key equal to the suffix itself also
// counts.
bool isPatchKey(const std::string &key)
{
    const std::string suffix = ProductIniRules::patchKeySuffix;
    return key.size() >= suffix.size() &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when the published file is there with the size and digest given.
bool checkPublished(const fs::path &file, const std::string &digest, const std::string &size,
                    int *problems)
{
    InputFile input;
    std::string error;
    if (!input.open(file.string(), &error)) {
        std::printf("  MISSING %s\n", file.c_str());
        ++*problems;
        return false;
    }
    // The size is compared as decimal text, so a stated size with leading zeros does not match.
    // The stated digest is lowercased before it is compared with the hex SHA-512 of the file.
    if (std::to_string(input.size()) != size ||
        Sha512::hashHex(input.data(), input.size()) != lowered(digest)) {
        std::printf("  WRONG %s: not the size and SHA-512 the product ini states\n", file.c_str());
        ++*problems;
        return false;
    }
    return true;
}

// The updater holds its legacy key in a block of this size (publickeyblock.h).
constexpr unsigned long keyBlockSize = 2048;

// A public key given with --key: Ed25519 (checks the modern signatures) or
// anything else, taken as the legacy RSA key (checks the ".sig").
struct PublicKeyFile
{
    std::string path;
    bool modern = false;
    ModernSignature::PublicKey modernKey{};
    std::vector<unsigned char> legacyBlock;
};

// Bytes that parse as a modern public key become a modern key. Any other bytes are taken as a
// legacy key and zero-padded to the updater's block size; a file larger than that block is
// refused.
bool loadPublicKey(const std::string &path, PublicKeyFile *key, std::string *error)
{
    std::vector<uint8_t> bytes;
    if (!readKeyFile(path, &bytes, error))
        return false;
    key->path = path;
    key->modern = ModernSignature::publicKeyFromDer(bytes, &key->modernKey);
    if (key->modern)
        return true;
    if (bytes.size() > keyBlockSize) {
        *error = path + " is larger than the updater's key block";
        return false;
    }
    // Laid out as the updater's embedded key block.
    key->legacyBlock.assign(keyBlockSize, 0);
    std::copy(bytes.cbegin(), bytes.cend(), key->legacyBlock.begin());
    return true;
}

// Checks every signature beside the product ini against every key given and
// prints one line for each; returns the number of problems. A key given must
// have made a signature of its kind; a modern signature that none of the keys
// given made is only reported, as while a key is rolled over a release
// carries the signature of a key the caller may not have named.
int checkSignatures(const fs::path &iniPath, const std::vector<PublicKeyFile> &keys)
{
    const std::string ini = iniPath.string();
    const std::string iniName = iniPath.filename().string();
    const std::string legacyName = iniName + ".sig";
    const std::string modernName = iniName + ModernSignature::suffix;
    std::error_code code;
    const bool hasLegacy = fs::exists(ini + ".sig", code);
    const bool hasModern = fs::exists(ini + ModernSignature::suffix, code);
    // With no keys, the signature files present are only named and no problem is counted.
    if (keys.empty()) {
        std::printf("  signature: not checked (no --key); beside it:%s%s%s\n",
                    hasLegacy ? (" " + legacyName).c_str() : "",
                    hasModern ? (" " + modernName).c_str() : "",
                    hasLegacy || hasModern ? "" : " none");
        return 0;
    }
    int problems = 0;
    const SignatureCheck::MessageSink quiet = [](const std::string &) {};
    const auto countOf = [&keys](bool modern) {
        return std::count_if(keys.cbegin(), keys.cend(),
                             [modern](const PublicKeyFile &key) { return key.modern == modern; });
    };

    // A missing .sig counts as a problem only when a legacy key was given, since that key should
    // have made one.
    if (!hasLegacy) {
        if (countOf(false) != 0) {
            std::printf("  signature %s: MISSING\n", legacyName.c_str());
            ++problems;
        } else {
            std::printf("  signature %s: none (no legacy key given)\n", legacyName.c_str());
        }
    } else if (countOf(false) == 0) {
        std::printf("  signature %s: not checked (no legacy key given)\n", legacyName.c_str());
    }
    // Each legacy key is checked on its own against the .sig, so if two legacy keys are given, the
    // one that did not sign shows a failure.
    for (const PublicKeyFile &key : keys) {
        if (key.modern || !hasLegacy)
            continue;
        // A failure to set up the crypto library counts as one problem and skips only this key's
        // check.
        try {
            RsaVerifier::initCrypto();
        } catch (const crypt_exception &e) {
            std::printf("  signature %s: not checked: %s\n", legacyName.c_str(), e.what());
            ++problems;
            continue;
        }
        if (SignatureCheck::checkRsa(ini, key.legacyBlock.data(), keyBlockSize, quiet)) {
            std::printf("  signature %s: verified with %s\n", legacyName.c_str(), key.path.c_str());
        } else {
            std::printf("  signature %s: DOES NOT VERIFY with %s\n", legacyName.c_str(),
                        key.path.c_str());
            ++problems;
        }
    }

    if (!hasModern) {
        if (countOf(true) != 0) {
            std::printf("  signature %s: MISSING\n", modernName.c_str());
            ++problems;
        } else {
            std::printf("  signature %s: none (no modern key given)\n", modernName.c_str());
        }
        return problems;
    }
    std::vector<unsigned char> message;
    std::vector<unsigned char> signatures;
    const std::uintmax_t size = fs::file_size(ini + ModernSignature::suffix, code);
    // The file must hold between one and maxSignatures whole signatures. The size actually read
    // must also equal the size stat reported, so a file that changed between the two is reported
    // as malformed. A file_size error sets code, which this test catches.
    const std::size_t most = ModernSignature::maxSignatures * ModernSignature::signatureSize;
    if (code || size == 0 || size > most || size % ModernSignature::signatureSize != 0 ||
        !SignatureCheck::readWholeFile(ini + ModernSignature::suffix, signatures, quiet) ||
        signatures.size() != size) {
        std::printf("  signature %s: MALFORMED: not 1 to %zu signatures of %zu bytes\n",
                    modernName.c_str(), ModernSignature::maxSignatures,
                    ModernSignature::signatureSize);
        return problems + 1;
    }
    if (!SignatureCheck::readWholeFile(ini, message, quiet)) {
        std::printf("  signature %s: not checked: %s unreadable\n", modernName.c_str(),
                    ini.c_str());
        return problems + 1;
    }
    const std::size_t count = signatures.size() / ModernSignature::signatureSize;
    std::vector<bool> keyUsed(keys.size(), false);
    // Each signature is tried against every modern key, and every key that verifies it is named.
    // keyUsed records which keys signed at least one.
    for (std::size_t i = 0; i < count; ++i) {
        std::string madeWith;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!keys[k].modern || !ModernSignature::verifyBytes(
                                       message.data(), message.size(),
                                       signatures.data() + i * ModernSignature::signatureSize,
                                       ModernSignature::signatureSize, {keys[k].modernKey}))
                continue;
            keyUsed[k] = true;
            madeWith += (madeWith.empty() ? "" : ", ") + keys[k].path;
        }
        // Example: modern keys A and B, and a file of two signatures, the first made by A. The
        // first prints "verified with A"; the second prints "made with none of the keys given",
        // which is no problem; B then fails below and counts as one problem.
        if (!madeWith.empty())
            std::printf("  signature %s %zu of %zu: verified with %s\n", modernName.c_str(), i + 1,
                        count, madeWith.c_str());
        else
            std::printf("  signature %s %zu of %zu: made with none of the keys given\n",
                        modernName.c_str(), i + 1, count);
    }
    // After the signatures are listed, each modern key given that made none of them counts as one
    // problem.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].modern && !keyUsed[k]) {
            std::printf("  signature %s: DOES NOT VERIFY with %s (no signature in it is made "
                        "with that key)\n",
                        modernName.c_str(), keys[k].path.c_str());
            ++problems;
        }
    }
    return problems;
}

// Lists and checks one product ini; returns the number of problems found.
int showProduct(const fs::path &releaseDir, const char *iniName,
                const std::vector<PublicKeyFile> &keys)
{
    const fs::path iniPath = releaseDir / iniName;
    Manifest manifest;
    // An ini that cannot be opened prints nothing and adds no problem.
    if (!readManifest(iniPath, &manifest))
        return 0;
    int problems = 0;
    std::printf("%s\n  release: %s\n", iniPath.c_str(),
                manifest.releaseLine.empty() ? "(no release line)" : manifest.releaseLine.c_str());
    std::printf("  modes: %s\n",
                manifest.modesStated
                    ? (std::to_string(manifest.executable.size()) + " executable files").c_str()
                    : "not stated (the updater decides by name)");
    std::size_t published = 0;
    // Sections come in the map's sorted name order, not file order; lines within a section keep
    // their file order.
    for (const auto &[section, lines] : manifest.sections) {
        if (section == ProductIniRules::deleteSection) {
            std::printf("  deletions:\n");
            for (const IniLine &line : lines)
                std::printf("    %s (%s)\n", line.key.c_str(),
                            line.value == "2" ? "folder with its content" : "file");
            continue;
        }
        if (section == ProductIniRules::preInstallSection ||
            section == ProductIniRules::postInstallSection) {
            std::printf("  %s commands:\n", section.c_str());
            for (const IniLine &line : lines)
                std::printf("    %s %s\n", line.key.c_str(), line.value.c_str());
            continue;
        }
        // Patches are gathered before the section's files are listed, so each file line can name
        // the patches that produce it. A patch whose target no line lists is still checked but is
        // not printed.
        std::map<std::string, std::vector<std::string>> patches; // target, "name (size)"
        for (const IniLine &line : lines) {
            if (!isPatchKey(line.key))
                continue;
            const std::vector<std::string> fields = fieldsOf(line.value);
            // A patch line needs five fields: its first two are the patch file's digest and size,
            // and the fifth names the file it produces.
            if (fields.size() != 5) {
                std::printf("  INVALID patch line %s\n", line.key.c_str());
                ++problems;
                continue;
            }
            patches[fields[4]].push_back(fields[1] + " bytes");
            checkPublished(releaseDir / section / line.key, fields[0], fields[1], &problems);
            ++published;
        }
        std::printf("  [%s]\n", section.c_str());
        for (const IniLine &line : lines) {
            if (isPatchKey(line.key))
                continue;
            const std::vector<std::string> fields = fieldsOf(line.value);
            // A file line has two fields (digest and size) when it is published as it is. It has
            // five when published as a package: the package's digest and size first, the content
            // size fourth, and the file name fifth.
            if (fields.size() != 2 && fields.size() != 5) {
                std::printf("    INVALID line %s\n", line.key.c_str());
                ++problems;
                continue;
            }
            // For a package, the key names the published file and the fifth field names the file
            // it installs; for a plain file, the key is both.
            const std::string target = fields.size() == 5 ? fields[4] : line.key;
            std::string text = "    " + target;
            if (fields.size() == 5)
                text += ": " + fields[3] + " bytes, published as " + line.key + " (" + fields[1] +
                        " bytes)";
            else
                text += ": " + fields[1] + " bytes, published as it is";
            const auto found = patches.find(target);
            if (found != patches.end()) {
                text += ", patches:";
                for (const std::string &patch : found->second)
                    text += " " + patch;
            }
            for (const std::string &executable : manifest.executable) {
                if (executable == target)
                    text += ", executable";
            }
            std::printf("%s\n", text.c_str());
            // Both counters grow even when a file is missing or wrong, because checkPublished adds
            // to the problem count itself.
            checkPublished(releaseDir / section / line.key, fields[0], fields[1], &problems);
            ++published;
        }
    }
    std::printf("  %zu published files checked\n", published);
    problems += checkSignatures(iniPath, keys);
    return problems;
}

} // namespace

int runShow(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    // Any number of --key options may be given, including none; with none, signatures are only
    // named.
    if (!arguments.parse(args, 1, {{"--key", true, true}}, &error))
        return usageError(command, error);
    const fs::path releaseDir = arguments.positional(0);
    std::vector<PublicKeyFile> keys;
    // A key that fails to load stops the command before any folder is read.
    for (const std::string &path : arguments.values("--key")) {
        keys.emplace_back();
        if (!loadPublicKey(path, &keys.back(), &error))
            return failure(error);
    }
    int problems = 0;
    int products = 0;
    for (const char *iniName : {ProductIniRules::clientIniName, ProductIniRules::updaterIniName}) {
        std::error_code code;
        if (!fs::exists(releaseDir / iniName, code))
            continue;
        ++products;
        problems += showProduct(releaseDir, iniName, keys);
    }
    // A folder with neither ini fails even though no problem was counted.
    if (products == 0)
        return failure(releaseDir.string() + ": no product ini here; not a release folder");
    if (problems != 0)
        return failure(std::to_string(problems) + " problems in " + releaseDir.string());
    return ExitSuccess;
}
