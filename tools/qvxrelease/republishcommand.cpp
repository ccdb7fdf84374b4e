// republish: a release's content again under a newer version, the way to take
// back a bad release (updaters refuse to go back to an older version unless
// the user asks). Every file of CHANNEL/FROM/ is copied to CHANNEL/TO/; each
// product ini gets the new version in its release line, is packed and signed
// again. Patch lines stay valid: they name the earlier file by its digest.

#include "commands.h"
#include "signing.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/gen/packagewriter.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Makes a new, higher-numbered release folder from an existing one in the same channel and gives
// it fresh product manifests. runRepublish checks its arguments and loads every signing key before
// it writes anything. It then copies each regular file that isManifestFile does not claim. Last,
// for each product ini present, it rewrites the release line with withVersion, signs the new text,
// and writes the ini with its plain package and signatures. This table pairs each product ini's
// file name with the flavour word written into its release line.
const char *const productInis[][2] = {
    {"qvx_client_linux_amd64.ini", "client"},
    {"update_linux_amd64.ini", "updater"},
};

// True for a product ini and the three files made from it (package, legacy signature, modern
// signature). The copy skips these because the second pass writes them anew. The comparison uses
// the path as generic_string gives it, so only files at the top of the folder match.
bool isManifestFile(const std::string &relative)
{
    for (const auto &ini : productInis) {
        const std::string name = ini[0];
        if (relative == name || relative == name + "._lzma2_" || relative == name + ".sig" ||
            relative == name + ModernSignature::suffix)
            return true;
    }
    return false;
}

// Creates the target's parent folders first, which files in subfolders of the release need; any
// failure leaves its text in error.
bool copyFile(const fs::path &from, const fs::path &to, std::string *error)
{
    InputFile input;
    if (!input.open(from.string(), error))
        return false;
    std::error_code code;
    fs::create_directories(to.parent_path(), code);
    if (code) {
        *error = "cannot create " + to.parent_path().string() + ": " + code.message();
        return false;
    }
    return writeOutputFile(to.string(), input.data(), input.size(), error);
}

// The ini with its release line naming version (added when it had none).
std::string withVersion(const std::string &ini, const std::string &flavour, long version)
{
    const std::string prefix = "; quorvex release: ";
    const std::string line = prefix + flavour + " " + std::to_string(version) + "\n";
    // Only a release line at the very start of the ini is replaced; one found anywhere else stays,
    // and the new line goes in front of the text. If no newline follows the old line, the new line
    // is all that remains.
    if (ini.compare(0, prefix.size(), prefix) == 0) {
        const std::size_t end = ini.find('\n');
        return line + (end == std::string::npos ? std::string() : ini.substr(end + 1));
    }
    return line + ini;
}

// Returns the decimal version, or 0 for anything unusable: empty text, trailing characters,
// overflow, zero, negatives, or values above 0x7fffffff. For example "12" gives 12, while "12a",
// "0" and "-3" all give 0, which runRepublish reports as a usage error.
long parseVersion(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value <= 0 || value > 0x7fffffff)
        return 0;
    return value;
}

} // namespace

int runRepublish(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 3, {{"--key", true, true}}, &error))
        return usageError(command, error);
    if (!arguments.has("--key"))
        return usageError(command, "--key is required");
    const long from = parseVersion(arguments.positional(1));
    const long to = parseVersion(arguments.positional(2));
    if (from == 0 || to == 0)
        return usageError(command, "FROM and TO must be positive decimal numbers");
    if (to <= from)
        return usageError(command, "TO must be newer than FROM");
    // Every key is loaded before the target folder is touched, so a bad key stops the run with
    // nothing written.
    ReleaseSigner signer;
    for (const std::string &key : arguments.values("--key")) {
        if (!signer.addKey(key, &error))
            return failure(error);
    }
    const fs::path channel = arguments.positional(0);
    const fs::path source = channel / std::to_string(from);
    const fs::path target = channel / std::to_string(to);
    std::error_code code;
    if (!fs::is_directory(source, code))
        return failure(source.string() + ": no such release folder");
    if (fs::exists(target, code))
        return failure(target.string() + " exists already; choose a version not yet published");

    // The files first, the manifests last: an interrupted run leaves a folder
    // the updater never takes for a release.
    std::size_t copied = 0;
    // The same error code also collects errors from is_regular_file, so either kind ends the loop
    // and is reported after it.
    for (fs::recursive_directory_iterator it(source, code), end; !code && it != end;
         it.increment(code)) {
        if (!it->is_regular_file(code))
            continue;
        const std::string relative = fs::relative(it->path(), source).generic_string();
        if (isManifestFile(relative))
            continue;
        if (!copyFile(it->path(), target / relative, &error))
            return failure(error);
        ++copied;
    }
    if (code)
        return failure("cannot read " + source.string() + ": " + code.message());

    std::size_t manifests = 0;
    for (const auto &[name, flavour] : productInis) {
        const fs::path iniPath = source / name;
        if (!fs::exists(iniPath, code))
            continue;
        InputFile input;
        if (!input.open(iniPath.string(), &error))
            return failure(error);
        const std::string ini = withVersion(
            std::string(reinterpret_cast<const char *>(input.data()), input.size()), flavour, to);
        const auto *bytes = reinterpret_cast<const uint8_t *>(ini.data());
        std::vector<uint8_t> legacy;
        std::vector<uint8_t> modern;
        qvpatch::ByteSink packed;
        // The signatures cover the rewritten text, so they match the ini exactly as it is written
        // to the target.
        if (!signer.sign(bytes, ini.size(), &legacy, &modern, &error))
            return failure(error);
        if (!qvpatch::writePlainPackage(bytes, ini.size(), &packed))
            return failure("republish: could not pack " + std::string(name));
        const std::string out = (target / name).string();
        // The ini and its package are always written; the .sig only when a legacy key was loaded,
        // and the modern signature file only when at least one modern key was.
        if (!writeOutputFile(out, bytes, ini.size(), &error) ||
            !writeOutputFile(out + "._lzma2_", packed.data(), packed.length(), &error) ||
            (signer.hasLegacyKey() &&
             !writeOutputFile(out + ".sig", legacy.data(), legacy.size(), &error)) ||
            (signer.modernKeyCount() != 0 &&
             !writeOutputFile(out + ModernSignature::suffix, modern.data(), modern.size(), &error)))
            return failure(error);
        ++manifests;
    }
    if (manifests == 0)
        return failure(source.string() + " holds no product ini");
    std::printf("%s: release %ld again as %ld (%zu product ini, %zu files)\n", target.c_str(), from,
                to, manifests, copied);
    return ExitSuccess;
}
