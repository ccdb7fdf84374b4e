// build: a release folder of the update channel from a directory tree.
//
// The folder is written below CHANNEL/VERSION/ and holds, for one product
// flavour, every file of the tree in its section's sub-folder (as a
// "._lzma2_" package, a gzip file or unchanged), the product ini listing them
// with their SHA-512 digests and sizes, the packed product ini and its
// signature. With earlier release trees given (--previous), a file that
// changed since one of them is also published as an ensemble patch from each
// earlier version, when the patch is smaller than the file's package. Files are written aside and
// renamed into place, and the three product ini files come last: a folder whose build was
// interrupted has no manifest and is never taken for a release.

#include "commands.h"

#include "productini/productinirules.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/ensemblepatchwriter.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvxsign/sha512.h"

#include <tomcrypt.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

enum class Form
{
    Package, // "<path>._lzma2_", 5-field line
    Gzip,    // "<path>.gz", 5-field line
    Plain,   // "<path>", 2-field line
};

struct FormRule
{
    Form form;
    std::string pattern;
};

struct InstallLine
{
    std::string command;
    std::string value;
};

// What the release tool writes into patch lines is what the updater built
// from the same tree applies.
static_assert(ProductIniRules::newestPatchFormat == qvpatch::kNewestEnsembleFormat);

// The release description: how files are published and the lines that do
// not come from the tree.
struct Description
{
    std::string section;
    std::vector<FormRule> rules;
    std::vector<std::pair<std::string, std::string>> deletes; // path, kind
    std::vector<InstallLine> preInstalls;
    std::vector<InstallLine> postInstalls;
    // The ensemble patch format asked for (see the product switch).
    unsigned patchFormat = 1;
};

// A file of a release: a plain name (see ProductIniRules::isPlainName) that
// stays below the release folder.
bool isContainedPath(const std::string &path)
{
    return ProductIniRules::isPlainName(path) && ProductIniRules::isContainedPath(path);
}

std::vector<std::string> splitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream stream(line);
    std::string word;
    while (stream >> word)
        words.push_back(word);
    return words;
}

bool readDescription(const std::string &path, Description *description, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::vector<std::string> words = splitWords(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        const std::string &keyword = words[0];
        if (keyword == "section" && words.size() == 2) {
            description->section = words[1];
        } else if ((keyword == "plain" || keyword == "gzip") && words.size() == 2) {
            description->rules.push_back({keyword == "plain" ? Form::Plain : Form::Gzip, words[1]});
        } else if (keyword == "delete" && words.size() == 3) {
            const std::string &kind = words[2];
            if (!ProductIniRules::isPlainName(words[1]) ||
                !std::all_of(kind.begin(), kind.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                *error = where + "delete needs a plain path and a decimal kind";
                return false;
            }
            description->deletes.emplace_back(words[1], kind);
        } else if ((keyword == "preinstall" || keyword == "postinstall") && words.size() == 3) {
            if (!isContainedPath(words[1]) ||
                words[2].find_first_of(";\"\\%") != std::string::npos) {
                *error = where + "install command must be a relative plain path, its value "
                                 "free of ';', '\"', '\\' and '%'";
                return false;
            }
            (keyword == "preinstall" ? description->preInstalls : description->postInstalls)
                .push_back({words[1], words[2]});
        } else {
            *error = where + "not understood: " + line;
            return false;
        }
    }
    return true;
}

Form formOf(const std::string &relativePath, const Description &description)
{
    for (const FormRule &rule : description.rules) {
        if (fnmatch(rule.pattern.c_str(), relativePath.c_str(), 0) == 0)
            return rule.form;
    }
    return Form::Package;
}

std::string sha512Hex(const uint8_t *data, std::size_t n)
{
    // The updater's own hash: the digests it checks are the ones written here.
    const Sha512::Digest digest = Sha512::hash(data, n);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

bool gzipBytes(const uint8_t *data, std::size_t n, std::vector<uint8_t> *out, std::string *error)
{
    z_stream stream{};
    // Window bits 15 + 16: a gzip wrapper with a zero time stamp, so the same
    // input always gives the same bytes.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = "gzip: cannot initialise zlib";
        return false;
    }
    out->resize(deflateBound(&stream, uLong(n)) + 64);
    stream.next_in = const_cast<Bytef *>(data);
    stream.avail_in = uInt(n);
    stream.next_out = out->data();
    stream.avail_out = uInt(out->size());
    const int result = deflate(&stream, Z_FINISH);
    out->resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        *error = "gzip: compression failed";
        return false;
    }
    return true;
}

// RSASSA-PSS with SHA-1 and an 8-byte salt, the signature the updater checks.
bool signBytes(const std::string &keyPath, const std::string &message,
               std::vector<uint8_t> *signature, std::string *error)
{
    InputFile keyFile;
    if (!keyFile.open(keyPath, error))
        return false;
    ltc_mp = ltm_desc;
    const int prng = register_prng(&sprng_desc);
    const int sha1 = register_hash(&sha1_desc);
    if (prng < 0 || sha1 < 0) {
        *error = "cannot register the signing algorithms";
        return false;
    }
    rsa_key key;
    if (rsa_import(keyFile.data(), static_cast<unsigned long>(keyFile.size()), &key) != CRYPT_OK) {
        *error = keyPath + " is not a DER RSA key";
        return false;
    }
    bool ok = false;
    if (key.type != PK_PRIVATE) {
        *error = keyPath + " is not a private key";
    } else {
        unsigned char digest[20];
        unsigned long digestLength = sizeof digest;
        signature->resize(1024);
        unsigned long length = static_cast<unsigned long>(signature->size());
        int result = hash_memory(sha1, reinterpret_cast<const unsigned char *>(message.data()),
                                 static_cast<unsigned long>(message.size()), digest, &digestLength);
        if (result == CRYPT_OK)
            result = rsa_sign_hash_ex(digest, digestLength, signature->data(), &length,
                                      LTC_PKCS_1_PSS, nullptr, prng, sha1, 8, &key);
        if (result == CRYPT_OK) {
            signature->resize(length);
            ok = true;
        } else {
            *error = std::string("signing failed: ") + error_to_string(result);
        }
    }
    rsa_free(&key);
    return ok;
}

bool writeBytes(const fs::path &path, const uint8_t *data, std::size_t n, std::string *error)
{
    std::error_code code;
    fs::create_directories(path.parent_path(), code);
    if (code) {
        *error = "cannot create " + path.parent_path().string() + ": " + code.message();
        return false;
    }
    return writeOutputFile(path.string(), data, n, error);
}

bool writeText(const fs::path &path, const std::string &text, std::string *error)
{
    return writeBytes(path, reinterpret_cast<const uint8_t *>(text.data()), text.size(), error);
}

// The tree's regular files as relative paths, sorted, so two builds of the
// same tree write the same manifest.
bool listTree(const fs::path &root, std::vector<std::string> *files, std::string *error)
{
    std::error_code code;
    fs::recursive_directory_iterator it(root, code);
    if (code) {
        *error = "cannot read " + root.string() + ": " + code.message();
        return false;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
        if (code) {
            *error = "cannot read " + root.string() + ": " + code.message();
            return false;
        }
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status))
            continue;
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (!fs::is_regular_file(status)) {
            *error = relative + ": only regular files and directories can be released";
            return false;
        }
        if (!isContainedPath(relative)) {
            *error = relative + ": file names may only use letters, digits and ._+-@~";
            return false;
        }
        // The updater reads any key with this ending as a patch line.
        const std::string patchSuffix = ProductIniRules::patchKeySuffix;
        if (relative.size() >= patchSuffix.size() &&
            relative.compare(relative.size() - patchSuffix.size(), patchSuffix.size(),
                             patchSuffix) == 0) {
            *error = relative + ": a released file name cannot end with '_patch_'";
            return false;
        }
        files->push_back(relative);
    }
    std::sort(files->begin(), files->end());
    return true;
}

// The patch lines of one file that changed since the earlier trees: one
// patch per distinct earlier content, named after that content's digest so
// that patches from several earlier releases sit side by side (and two
// earlier releases with the same file share one patch). A patch is published
// only when it is smaller than what the file line would fetch instead.
bool addPatches(const std::vector<fs::path> &previousTrees, const std::string &relative,
                const InputFile &input, const std::string &digest, std::size_t packageSize,
                const fs::path &sectionDir, unsigned patchFormat, std::string *lines,
                std::string *error)
{
    std::vector<std::string> seen{digest};
    for (const fs::path &previous : previousTrees) {
        const fs::path oldPath = previous / relative;
        std::error_code code;
        if (!fs::is_regular_file(fs::symlink_status(oldPath, code)))
            continue;
        InputFile oldFile;
        if (!oldFile.open(oldPath.string(), error))
            return false;
        const std::string oldDigest = sha512Hex(oldFile.data(), oldFile.size());
        if (std::find(seen.begin(), seen.end(), oldDigest) != seen.end())
            continue;
        seen.push_back(oldDigest);
        qvpatch::ByteSink patch;
        qvpatch::EnsemblePatchOptions options;
        options.format = patchFormat;
        qvpatch::EnsemblePatchStatistics statistics;
        {
            Progress progress("patch " + relative);
            options.progress = [&progress](uint64_t done, uint64_t total) {
                progress.update(done, total);
            };
            // The writer applies every patch it makes and fails unless that
            // gives the new file exactly. A file it cannot patch is still
            // released whole, so the release stays complete.
            if (!qvpatch::writeEnsemblePatch(oldFile.data(), oldFile.size(), input.data(),
                                             input.size(), &patch, options, &statistics)) {
                std::fprintf(stderr, "qvxrelease: warning: no patch for %s from %s\n",
                             relative.c_str(), oldPath.c_str());
                continue;
            }
        }
        if (patch.length() >= packageSize)
            continue;
        const std::string key = relative + "." + oldDigest.substr(0, 16) + "_patch_";
        if (!writeBytes(sectionDir / key, patch.data(), patch.length(), error))
            return false;
        // Field 4: the earlier file's size, which updaters of the first
        // format only log, and the format of a later patch, by which newer
        // updaters pass over a patch they cannot apply.
        std::string sizeAndFormat = std::to_string(oldFile.size());
        if (statistics.format != 1)
            sizeAndFormat += ProductIniRules::patchFormatMarker + std::to_string(statistics.format);
        *lines += key + "=" + sha512Hex(patch.data(), patch.length()) +
                  "::" + std::to_string(patch.length()) + "::" + oldDigest + "::" + sizeAndFormat +
                  "::" + relative + "\n";
    }
    return true;
}

// What one file of the tree adds to the release.
struct FileRelease
{
    fs::path tree;
    fs::path sectionDir;
    const Description *description;
    const std::vector<fs::path> *previousTrees;
};

struct FileResult
{
    bool ok = false;
    std::string lines; // its file line and patch lines
    std::string error;
};

// Publishes one file of the tree in its form, with its patches; safe to run
// for different files at once.
bool releaseFile(const FileRelease &release, const std::string &relative, FileResult *result)
{
    std::string *error = &result->error;
    InputFile input;
    if (!input.open((release.tree / relative).string(), error))
        return false;
    const std::string digest = sha512Hex(input.data(), input.size());
    const std::string size = std::to_string(input.size());
    const Form form = formOf(relative, *release.description);
    if (form == Form::Plain) {
        if (!writeBytes(release.sectionDir / relative, input.data(), input.size(), error))
            return false;
        result->lines = relative + "=" + digest + "::" + size + "\n";
        return true;
    }
    std::vector<uint8_t> gzip;
    qvpatch::ByteSink package;
    const uint8_t *published = nullptr;
    std::size_t publishedSize = 0;
    std::string key;
    if (form == Form::Gzip) {
        if (!gzipBytes(input.data(), input.size(), &gzip, error)) {
            *error = relative + ": " + *error;
            return false;
        }
        published = gzip.data();
        publishedSize = gzip.size();
        key = relative + ".gz";
    } else {
        if (!qvpatch::writePackage(input.data(), input.size(), &package)) {
            *error = "build: could not pack " + relative;
            return false;
        }
        published = package.data();
        publishedSize = package.length();
        key = relative + ProductIniRules::lzma2PackageSuffix;
    }
    if (!writeBytes(release.sectionDir / key, published, publishedSize, error))
        return false;
    result->lines = key + "=" + sha512Hex(published, publishedSize) +
                    "::" + std::to_string(publishedSize) + "::" + digest + "::" + size +
                    "::" + relative + "\n";
    // Plain files get no patches: the updater looks patches up by the
    // target path of a 5-field line, which a 2-field line does not have.
    return addPatches(*release.previousTrees, relative, input, digest, publishedSize,
                      release.sectionDir, release.description->patchFormat, &result->lines, error);
}

} // namespace

int runBuild(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 2,
                         {{"--key", true},
                          {"--product", true},
                          {"--version", true},
                          {"--input", true},
                          {"--previous", true, true},
                          {"--jobs", true}},
                         &error))
        return usageError(command, error);
    if (!arguments.has("--key") || !arguments.has("--product") || !arguments.has("--version"))
        return usageError(command, "--key, --product and --version are required");

    const std::string product = arguments.value("--product");
    std::string iniName;
    Description description;
    // The updater's own patches are applied by the installed updater in
    // step one, which may know only the first patch format; the client's by
    // the updater step one has just installed, which knows the newest.
    if (product == "client") {
        iniName = "qvx_client_linux_amd64.ini";
        description.section = "client";
        description.patchFormat = ProductIniRules::newestPatchFormat;
    } else if (product == "updater") {
        iniName = "update_linux_amd64.ini";
        description.section = "updater";
        description.patchFormat = 1;
    } else {
        return usageError(command, "--product must be 'client' or 'updater'");
    }
    const std::string versionText = arguments.value("--version");
    char *end = nullptr;
    errno = 0;
    const long version = std::strtol(versionText.c_str(), &end, 10);
    if (versionText.empty() || *end != '\0' || errno != 0 || version <= 0 || version > 0x7fffffff)
        return usageError(command, "--version must be a positive decimal number");

    if (arguments.has("--input") &&
        !readDescription(arguments.value("--input"), &description, &error))
        return failure(error);
    const std::string &section = description.section;
    if (!ProductIniRules::isFileSectionName(section))
        return failure("'" + section + "' cannot be a file section");

    const fs::path tree = arguments.positional(0);
    const fs::path releaseDir = fs::path(arguments.positional(1)) / std::to_string(version);
    std::vector<std::string> files;
    if (!listTree(tree, &files, &error))
        return failure(error);
    std::vector<fs::path> previousTrees;
    for (const std::string &previous : arguments.values("--previous")) {
        std::error_code code;
        if (!fs::is_directory(previous, code))
            return failure("--previous " + previous + ": not a directory");
        previousTrees.emplace_back(previous);
    }

    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    if (arguments.has("--jobs")) {
        const std::string text = arguments.value("--jobs");
        char *jobsEnd = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(text.c_str(), &jobsEnd, 10);
        if (text.empty() || *jobsEnd != '\0' || errno != 0 || value == 0 || value > 256)
            return usageError(command, "--jobs must be a number from 1 to 256");
        jobs = unsigned(value);
    }

    const FileRelease release{tree, releaseDir / section, &description, &previousTrees};
    std::vector<FileResult> results(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // Each file is read, packed and written by one thread; its lines wait in
    // its own slot, so the manifest lists the files in sorted order whatever
    // order they finish in. After a failure no further file is started; the
    // files before it were all started and are finished, so the failure
    // reported is that of the first file that fails, as in a build on one
    // thread.
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
            results[i].ok = releaseFile(release, files[i], &results[i]);
            if (!results[i].ok)
                failed = true;
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < std::min<std::size_t>(jobs, files.size()); ++i)
        workers.emplace_back(work);
    work();
    for (std::thread &worker : workers)
        worker.join();
    std::string fileLines;
    for (const FileResult &result : results) {
        if (!result.ok)
            return failure(result.error);
        fileLines += result.lines;
    }

    // The signature covers the content only; this line binds the manifest to
    // its flavour and version, and INI readers skip it as a comment.
    std::string ini = "; quorvex release: " + product + " " + std::to_string(version) + "\n";
    if (!fileLines.empty())
        ini += "[" + section + "]\n" + fileLines;
    if (!description.deletes.empty()) {
        ini += std::string("\n[") + ProductIniRules::deleteSection + "]\n";
        for (const auto &line : description.deletes)
            ini += line.first + "=" + line.second + "\n";
    }
    for (const auto &[name, lines] :
         {std::make_pair(ProductIniRules::preInstallSection, &description.preInstalls),
          std::make_pair(ProductIniRules::postInstallSection, &description.postInstalls)}) {
        if (lines->empty())
            continue;
        ini += std::string("\n[") + name + "]\n";
        for (const InstallLine &line : *lines)
            ini += line.command + "=" + line.value + "\n";
    }

    std::vector<uint8_t> signature;
    if (!signBytes(arguments.value("--key"), ini, &signature, &error))
        return failure(error);
    qvpatch::ByteSink packedIni;
    if (!qvpatch::writePlainPackage(reinterpret_cast<const uint8_t *>(ini.data()), ini.size(),
                                    &packedIni))
        return failure("build: could not pack the product ini");
    if (!writeText(releaseDir / iniName, ini, &error) ||
        !writeBytes(releaseDir / (iniName + "._lzma2_"), packedIni.data(), packedIni.length(),
                    &error) ||
        !writeBytes(releaseDir / (iniName + ".sig"), signature.data(), signature.size(), &error))
        return failure(error);
    std::size_t patches = 0;
    for (std::size_t at = fileLines.find("_patch_="); at != std::string::npos;
         at = fileLines.find("_patch_=", at + 1))
        ++patches;
    std::printf("%s: %zu files and %zu patches in section [%s]\n", (releaseDir / iniName).c_str(),
                files.size(), patches, section.c_str());
    return ExitSuccess;
}
