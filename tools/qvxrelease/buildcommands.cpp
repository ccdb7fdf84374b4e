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
#include "digestindex.h"
#include "publishedforms.h"
#include "signing.h"

#include "productini/productinirules.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/ensemblepatchwriter.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/gen/windowedpatchwriter.h"
#include "qvxsign/sha512.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    std::string path; // the file it was read from; empty when none was given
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
        } else if ((keyword == "plain" || keyword == "gzip" || keyword == "package") &&
                   words.size() == 2) {
            description->rules.push_back({keyword == "plain"  ? Form::Plain
                                          : keyword == "gzip" ? Form::Gzip
                                                              : Form::Package,
                                          words[1]});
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

// *chosen, when given, tells whether a line of the description chose the
// form (rather than the default).
Form formOf(const std::string &relativePath, const Description &description, bool *chosen = nullptr)
{
    for (const FormRule &rule : description.rules) {
        if (fnmatch(rule.pattern.c_str(), relativePath.c_str(), 0) == 0) {
            if (chosen)
                *chosen = true;
            return rule.form;
        }
    }
    if (chosen)
        *chosen = false;
    return Form::Package;
}

// A file of the release: written beside its name and renamed into place,
// but not flushed on its own. Thousands of flushes (file and directory, a few
// ms each) cost more than packing the files that did not change; the files
// reach the disk together, by flushReleaseFiles, before the product ini is
// written, so after a power cut the manifest is either absent or names files
// that are all there.
bool writeBytes(const fs::path &path, const uint8_t *data, std::size_t n, std::string *error)
{
    std::error_code code;
    fs::create_directories(path.parent_path(), code);
    if (code) {
        *error = "cannot create " + path.parent_path().string() + ": " + code.message();
        return false;
    }
    if (!isWritableOutput(path.string(), error))
        return false;
    const std::string temporary = temporaryPathFor(path.string());
    if (qvpatch::writeWholeFile(temporary.c_str(), data, n) != n ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path.string() + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Everything written so far in the file system of the release folder, data
// and names, reaches the disk.
bool flushReleaseFiles(const fs::path &releaseDir, std::string *error)
{
    const int fd = ::open(releaseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (!ok)
        *error = "cannot write " + releaseDir.string() + " to the disk: " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// A file that must be on the disk, name included, when this returns.
bool writeDurable(const fs::path &path, const uint8_t *data, std::size_t n, std::string *error)
{
    std::error_code code;
    fs::create_directories(path.parent_path(), code);
    if (code) {
        *error = "cannot create " + path.parent_path().string() + ": " + code.message();
        return false;
    }
    return writeOutputFile(path.string(), data, n, error);
}

// A file of the release tree.
struct TreeFile
{
    std::string path;                  // relative, "/"-separated
    fs::perms perms = fs::perms::none; // of the file, or of a link's target
    std::string linkTarget;            // as the link names it; empty for a file
    std::uint64_t size = 0;
    bool executable() const { return (perms & fs::perms::owner_exec) != fs::perms::none; }
};

// The folder as the iterator below it spells its entries, so that a path
// relative to it is taken lexically: fs::relative would resolve links and
// name a link by its target. "tree/", "./tree" and "tree" are one folder.
fs::path cleanRoot(const fs::path &root)
{
    fs::path clean = root.lexically_normal();
    if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path())
        clean = clean.parent_path();
    return clean;
}

// A link of the tree is released as a file with its target's content under
// the link's own name: the updater installs regular files only, which keeps
// every installation free of links that could lead outside it. The link
// (after every hop) must reach a regular file inside the tree; one that
// leaves the tree, dangles or names a folder is refused, naming the link.
bool resolveLink(const fs::path &root, const fs::path &link, const std::string &relative,
                 std::string *target, fs::file_status *status, std::string *error)
{
    std::error_code code;
    *target = fs::read_symlink(link, code).string();
    const std::string shown = relative + " -> " + *target;
    const fs::path resolved = fs::canonical(link, code);
    if (code) {
        *error = shown + ": the link leads nowhere (" + code.message() + ")";
        return false;
    }
    const fs::path canonicalRoot = fs::canonical(root, code);
    const fs::path inside = resolved.lexically_relative(canonicalRoot);
    if (code || inside.empty() || *inside.begin() == "..") {
        *error = shown + ": the link leads outside the tree";
        return false;
    }
    *status = fs::status(resolved, code);
    if (code || !fs::is_regular_file(*status)) {
        *error = shown + ": only links to files can be released";
        return false;
    }
    return true;
}

// The tree's regular files, sorted by path, so two builds of the same tree
// write the same manifest.
bool listTree(const fs::path &givenRoot, std::vector<TreeFile> *files, std::string *error)
{
    const fs::path root = cleanRoot(givenRoot);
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
        fs::file_status status = it->symlink_status();
        if (fs::is_directory(status))
            continue;
        const std::string relative = it->path().lexically_relative(root).generic_string();
        std::string linkTarget;
        if (fs::is_symlink(status)) {
            if (!resolveLink(root, it->path(), relative, &linkTarget, &status, error))
                return false;
        } else if (!fs::is_regular_file(status)) {
            *error = relative + ": only regular files, directories and links to files in the "
                                "tree can be released";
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
        if (ProductIniRules::isWorkingName(relative)) {
            *error = relative + ": the updater keeps this name for its own working files (a "
                                "name starting with '_old_' or '_new_' or ending in '_old'); "
                                "it refuses a release that has it";
            return false;
        }
        const std::uint64_t size = fs::file_size(it->path(), code);
        if (code) {
            *error = "cannot read " + relative + ": " + code.message();
            return false;
        }
        files->push_back({relative, status.permissions(), linkTarget, size});
    }
    std::sort(files->begin(), files->end(),
              [](const TreeFile &a, const TreeFile &b) { return a.path < b.path; });
    return true;
}

// Packages and patches an earlier build made, by content: the same bytes
// packed with the same settings give the same package, so a file that did not
// change since the last build is not packed again, nor a patch made again
// between two contents seen before. An entry is named after what it was made
// from (the content's SHA-512, for a patch the earlier content's too) and the
// format settings below; it holds the SHA-512 of its bytes in front of them,
// and one that does not match is made again. Safe for several threads (and
// several builds) at once: entries are written aside and renamed.
class BuildCache
{
public:
    // Raise when a writer or its settings change what it makes from the same
    // input: entries of other settings are then never read.
    static constexpr char formatSettings[] = "pkg1-gzip9-patch1";

    explicit BuildCache(fs::path dir)
        : m_Dir(std::move(dir))
    {
    }
    bool enabled() const { return !m_Dir.empty(); }

    // The entry's bytes and, when asked for, their SHA-512 (the digest a
    // manifest line states for them). Read rather than mapped: most entries
    // are small, and unmapping them from two threads cost more than copying.
    bool load(const std::string &name, std::vector<uint8_t> *bytes,
              std::string *digestHex = nullptr)
    {
        if (!enabled())
            return false;
        const fs::path path = m_Dir / (std::string(formatSettings) + "-" + name);
        std::vector<uint8_t> entry;
        if (!readWhole(path, &entry) || entry.size() < Sha512::digestSize) {
            ++m_Made;
            return false;
        }
        const Sha512::Digest digest =
            Sha512::hash(entry.data() + Sha512::digestSize, entry.size() - Sha512::digestSize);
        if (std::memcmp(digest.data(), entry.data(), Sha512::digestSize) != 0) {
            std::fprintf(stderr, "qvxrelease: warning: cache entry %s is damaged; made again\n",
                         path.c_str());
            ++m_Made;
            return false;
        }
        entry.erase(entry.begin(), entry.begin() + Sha512::digestSize);
        *bytes = std::move(entry);
        if (digestHex != nullptr)
            *digestHex = hexOf(digest);
        ++m_Reused;
        return true;
    }

    // Best effort: a cache that cannot be written only costs the next build
    // its time.
    void store(const std::string &name, const uint8_t *data, std::size_t size)
    {
        if (!enabled())
            return;
        const Sha512::Digest digest = Sha512::hash(data, size);
        std::vector<uint8_t> entry(digest.begin(), digest.end());
        entry.insert(entry.end(), data, data + size);
        std::error_code code;
        fs::create_directories(m_Dir, code);
        std::string error;
        const fs::path path = m_Dir / (std::string(formatSettings) + "-" + name);
        // Not flushed: an entry cut short by a power cut fails its digest
        // and is made again.
        if (!writeBytes(path, entry.data(), entry.size(), &error))
            std::fprintf(stderr, "qvxrelease: warning: cache: %s\n", error.c_str());
    }

    std::size_t reused() const { return m_Reused; }
    std::size_t made() const { return m_Made; }

private:
    static bool readWhole(const fs::path &path, std::vector<uint8_t> *bytes)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat info;
        bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        if (ok) {
            bytes->resize(std::size_t(info.st_size));
            std::size_t done = 0;
            while (ok && done < bytes->size()) {
                const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                ok = n > 0;
                done += ok ? std::size_t(n) : 0;
            }
        }
        ::close(fd);
        return ok;
    }
    static std::string hexOf(const Sha512::Digest &digest)
    {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (const std::uint8_t byte : digest) {
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        return hex;
    }

    fs::path m_Dir;
    std::atomic<std::size_t> m_Reused{0};
    std::atomic<std::size_t> m_Made{0};
};

// A file of a tree: its status now, its digest from the index where the
// file is as it was when hashed, its bytes read only when something needs
// them (packing, a patch to make, a plain copy).
class TreeContent
{
public:
    TreeContent(fs::path path, DigestIndex *index)
        : m_Path(std::move(path))
        , m_Index(index)
    {
    }

    // False, with the error set, when the file cannot be read.
    bool examine(std::string *error)
    {
        if (::stat(m_Path.c_str(), &m_Info) != 0) {
            *error = "cannot read " + m_Path.string() + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(m_Info.st_mode)) {
            *error = "cannot read " + m_Path.string() + ": not a regular file";
            return false;
        }
        m_Digest = m_Index->lookup(m_Path, m_Info);
        return true;
    }
    std::uint64_t size() const { return m_Opened ? m_File.size() : std::uint64_t(m_Info.st_size); }
    // Hashes the file unless the index knew it.
    bool digest(std::string *digest, std::string *error)
    {
        if (m_Digest.empty()) {
            if (!bytes(error))
                return false;
            m_Digest = Sha512::hashHex(m_File.data(), m_File.size());
            // The status taken before the bytes were read: a file written
            // since has another change time and never matches this entry.
            m_Index->record(m_Path, m_Info, m_Digest);
        }
        *digest = m_Digest;
        return true;
    }
    const InputFile *bytes(std::string *error)
    {
        if (!m_Opened) {
            if (!m_File.open(m_Path.string(), error))
                return nullptr;
            m_Opened = true;
        }
        return &m_File;
    }
    bool opened() const { return m_Opened; }
    bool knowsDigest() const { return !m_Digest.empty(); }
    // The digest found some other way (the same bytes as a file hashed).
    void learnDigest(const std::string &digest)
    {
        m_Digest = digest;
        m_Index->record(m_Path, m_Info, m_Digest);
    }

private:
    fs::path m_Path;
    DigestIndex *m_Index;
    struct stat m_Info = {};
    std::string m_Digest;
    InputFile m_File;
    bool m_Opened = false;
};

// The patch lines of one file that changed since the earlier trees: one
// patch per distinct earlier content, named after that content's digest so
// that patches from several earlier releases sit side by side (and two
// earlier releases with the same file share one patch). A patch is published
// only when it is smaller than what the file line would fetch instead.
bool addPatches(const std::vector<fs::path> &previousTrees, BuildCache *cache, DigestIndex *index,
                const std::string &relative, TreeContent *input, const std::string &digest,
                std::size_t packageSize, const fs::path &sectionDir, bool windowed,
                unsigned patchFormat, std::string *lines,
                std::vector<std::pair<std::size_t, std::uint64_t>> *made, std::string *error)
{
    std::vector<std::string> seen{digest};
    for (std::size_t treeIndex = 0; treeIndex < previousTrees.size(); ++treeIndex) {
        const fs::path &previous = previousTrees[treeIndex];
        const fs::path oldPath = previous / relative;
        std::error_code code;
        // Links of an earlier tree were released with their targets' content.
        if (!fs::is_regular_file(fs::status(oldPath, code)))
            continue;
        TreeContent oldFile(oldPath, index);
        if (!oldFile.examine(error))
            return false;
        // Most files did not change. Where the index knows the earlier
        // file, its digest says so without reading it; otherwise, when this
        // file's bytes are at hand, comparing them is several times cheaper
        // than hashing the earlier file.
        if (!oldFile.knowsDigest() && input->opened() && oldFile.size() == input->size()) {
            const InputFile *oldBytes = oldFile.bytes(error);
            const InputFile *newBytes = input->bytes(error);
            if (oldBytes == nullptr || newBytes == nullptr)
                return false;
            if (newBytes->size() == 0 ||
                std::memcmp(oldBytes->data(), newBytes->data(), newBytes->size()) == 0) {
                oldFile.learnDigest(digest);
                continue;
            }
        }
        std::string oldDigest;
        if (!oldFile.digest(&oldDigest, error))
            return false;
        if (std::find(seen.begin(), seen.end(), oldDigest) != seen.end())
            continue;
        seen.push_back(oldDigest);
        // An empty entry: the writer could not patch these two contents.
        // Half of each digest (256 bits) keeps the name within what file
        // systems allow.
        const std::string cacheName = "patch-f" + std::to_string(patchFormat) + "-" +
                                      oldDigest.substr(0, 64) + "-" + digest.substr(0, 64);
        std::vector<uint8_t> cached;
        std::string patchDigest;
        qvpatch::ByteSink patch;
        if (cache->load(cacheName, &cached, &patchDigest)) {
            if (cached.empty()) {
                std::fprintf(stderr, "qvxrelease: warning: no patch for %s from %s\n",
                             relative.c_str(), oldPath.c_str());
                continue;
            }
            if (!patch.writeBytes(cached.data(), cached.size())) {
                *error = "build: out of memory for the patch of " + relative;
                return false;
            }
        } else {
            const InputFile *oldBytes = oldFile.bytes(error);
            const InputFile *newBytes = input->bytes(error);
            if (oldBytes == nullptr || newBytes == nullptr)
                return false;
            qvpatch::EnsemblePatchOptions options;
            options.format = patchFormat;
            Progress progress("patch " + relative);
            options.progress = [&progress](uint64_t done, uint64_t total) {
                progress.update(done, total);
            };
            // The writer applies every patch it makes and fails unless that
            // gives the new file exactly. A file it cannot patch is still
            // released whole, so the release stays complete.
            bool written = false;
            if (windowed) {
                qvpatch::WindowedPatchOptions windowOptions;
                windowOptions.progress = options.progress;
                written = qvpatch::writeWindowedPatch(oldBytes->data(), oldBytes->size(),
                                                      newBytes->data(), newBytes->size(), &patch,
                                                      windowOptions);
            } else {
                written = qvpatch::writeEnsemblePatch(oldBytes->data(), oldBytes->size(),
                                                      newBytes->data(), newBytes->size(), &patch,
                                                      options);
            }
            if (!written) {
                std::fprintf(stderr, "qvxrelease: warning: no patch for %s from %s\n",
                             relative.c_str(), oldPath.c_str());
                cache->store(cacheName, nullptr, 0);
                continue;
            }
            if (!patchGivesBack(oldBytes->data(), oldBytes->size(), patch.data(), patch.length(),
                                newBytes->data(), newBytes->size(), error)) {
                *error = relative + ": patch from " + oldPath.string() + ": " + *error;
                return false;
            }
            cache->store(cacheName, patch.data(), patch.length());
            patchDigest = Sha512::hashHex(patch.data(), patch.length());
        }
        // A cached patch was checked when it was made, and the cache checks
        // every entry against the digest it was stored with.
        if (patch.length() >= packageSize)
            continue;
        const std::string key = relative + "." + oldDigest.substr(0, 16) + "_patch_";
        if (!writeBytes(sectionDir / key, patch.data(), patch.length(), error))
            return false;
        made->emplace_back(treeIndex, patch.length());
        // Field 4: the earlier file's size, which updaters of the first
        // format only log, and the format of a later ensemble patch, by which
        // newer updaters pass over a patch they cannot apply. (Asked for the
        // second format, the writer keeps the first where it is smaller.)
        std::string sizeAndFormat = std::to_string(oldFile.size());
        const unsigned format = qvpatch::ensemblePatchFormat(patch.data(), patch.length());
        if (format > 1)
            sizeAndFormat += ProductIniRules::patchFormatMarker + std::to_string(format);
        *lines += key + "=" + patchDigest + "::" + std::to_string(patch.length()) +
                  "::" + oldDigest + "::" + sizeAndFormat + "::" + relative + "\n";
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
    BuildCache *cache;
    DigestIndex *digests;
};

struct FileResult
{
    bool ok = false;
    std::string lines; // its file line and patch lines
    std::string error;
    std::uint64_t published = 0; // bytes of the file line's download
    // The patches written: the earlier tree's index, the patch's size. An
    // earlier content shared by several trees counts for the first.
    std::vector<std::pair<std::size_t, std::uint64_t>> patches;
};

// How one file is published, settled before any file is packed.
struct FilePlan
{
    Form form = Form::Package;
    bool patches = true;
    bool windowed = false; // patches in the windowed form (files above 2 GiB)
};

// Every file against the limits of its form, before anything is packed, so a
// build never fails on size after hours of work: a package holds at most
// 4 GiB, an ensemble patch takes files of at most 2 GiB. A file that a line
// of the description puts in a form too small for it fails the build, naming
// the file, the form and the limit; one that only the default puts in a
// package is published as gzip, which has no limit, and the build says so. A
// file too large for an ensemble patch (either version) gets windowed
// patches in a client release, none in the updater's own.
bool planForms(const std::vector<TreeFile> &files, const Description &description,
               const std::vector<fs::path> &previousTrees, bool windowedPatches,
               std::vector<FilePlan> *plans, std::string *error)
{
    plans->assign(files.size(), FilePlan());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string &relative = files[i].path;
        FilePlan &plan = (*plans)[i];
        std::error_code code;
        const uint64_t size = files[i].size;
        bool chosen = false;
        plan.form = formOf(relative, description, &chosen);
        if (plan.form == Form::Package && size > kLargestPackageContent) {
            if (chosen) {
                *error = relative + ": " + std::to_string(size) +
                         " bytes, above the limit of a package, " +
                         limitText(kLargestPackageContent);
                return false;
            }
            plan.form = Form::Gzip;
            std::fprintf(stderr,
                         "qvxrelease: note: %s is published as gzip: its %llu bytes are above "
                         "the limit of a package, %s\n",
                         relative.c_str(), static_cast<unsigned long long>(size),
                         limitText(kLargestPackageContent).c_str());
        }
        if (plan.form == Form::Plain)
            continue;
        for (const fs::path &previous : previousTrees) {
            const uint64_t oldSize = fs::file_size(previous / relative, code);
            if (code)
                continue;
            if (size > kLargestPatchInput || oldSize > kLargestPatchInput) {
                if (windowedPatches) {
                    plan.windowed = true;
                    std::fprintf(stderr,
                                 "qvxrelease: note: %s gets windowed patches: it is above the "
                                 "limit of an ensemble patch, %s\n",
                                 relative.c_str(), limitText(kLargestPatchInput).c_str());
                } else {
                    plan.patches = false;
                    std::fprintf(stderr,
                                 "qvxrelease: note: %s gets no patch: it is above the limit of a "
                                 "patch, %s, and the updater's own files keep the patch form "
                                 "every installed updater reads\n",
                                 relative.c_str(), limitText(kLargestPatchInput).c_str());
                }
                break;
            }
        }
    }
    return true;
}

// Publishes one file of the tree in its form, with its patches; safe to run
// for different files at once.
bool releaseFile(const FileRelease &release, const std::string &relative, const FilePlan &plan,
                 FileResult *result)
{
    std::string *error = &result->error;
    TreeContent content(release.tree / relative, release.digests);
    std::string digest;
    if (!content.examine(error) || !content.digest(&digest, error))
        return false;
    const std::string size = std::to_string(content.size());
    const Form form = plan.form;
    if (form == Form::Plain) {
        const InputFile *input = content.bytes(error);
        if (input == nullptr ||
            !writeBytes(release.sectionDir / relative, input->data(), input->size(), error))
            return false;
        result->lines = relative + "=" + digest + "::" + size + "\n";
        result->published = input->size();
        return true;
    }
    const std::string key =
        relative + (form == Form::Gzip ? ".gz" : ProductIniRules::lzma2PackageSuffix);
    const fs::path path = release.sectionDir / key;
    const std::string cacheName = (form == Form::Gzip ? "gzip-" : "package-") + digest;
    std::vector<uint8_t> cached;
    std::string publishedDigest;
    std::uint64_t publishedSize = 0;
    if (release.cache->load(cacheName, &cached, &publishedDigest)) {
        // Checked when it was made; the cache checks it against its digest,
        // which is the digest of the published file.
        if (!writeBytes(path, cached.data(), cached.size(), error))
            return false;
        publishedSize = cached.size();
    } else {
        const InputFile *input = content.bytes(error);
        if (input == nullptr)
            return false;
        if (form == Form::Gzip) {
            // Written a chunk at a time whatever the size, then read back.
            std::error_code code;
            fs::create_directories(path.parent_path(), code);
            InputFile written;
            if (!writeGzipFile(input->data(), input->size(), path.string(), error) ||
                !written.open(path.string(), error) ||
                !gzipGivesBack(written.data(), written.size(), input->data(), input->size(),
                               error)) {
                *error = relative + ": " + *error;
                return false;
            }
            release.cache->store(cacheName, written.data(), written.size());
        } else {
            qvpatch::ByteSink package;
            if (!qvpatch::writePackage(input->data(), input->size(), &package)) {
                *error = "build: could not pack " + relative;
                return false;
            }
            if (!packageGivesBack(package.data(), package.length(), input->data(), input->size(),
                                  error)) {
                *error = relative + ": " + *error;
                return false;
            }
            release.cache->store(cacheName, package.data(), package.length());
            if (!writeBytes(path, package.data(), package.length(), error))
                return false;
        }
        InputFile published;
        if (!published.open(path.string(), error))
            return false;
        publishedDigest = Sha512::hashHex(published.data(), published.size());
        publishedSize = published.size();
    }
    result->lines = key + "=" + publishedDigest + "::" + std::to_string(publishedSize) +
                    "::" + digest + "::" + size + "::" + relative + "\n";
    result->published = publishedSize;
    // Plain files get no patches: the updater looks patches up by the
    // target path of a 5-field line, which a 2-field line does not have.
    if (!plan.patches)
        return true;
    return addPatches(*release.previousTrees, release.cache, release.digests, relative, &content,
                      digest, publishedSize, release.sectionDir, plan.windowed,
                      release.description->patchFormat, &result->lines, &result->patches, error);
}

// One build: what the command line asked for and what each step adds. The
// steps run in the order of runBuild; each reads what the ones before it
// filled in, and a failed step ends the build before anything of the
// manifest is written.
struct Build
{
    std::string product;
    const char *iniName = nullptr;
    long version = 0;
    std::vector<std::string> keyPaths;
    std::string expiryLine; // empty: the release does not expire
    unsigned jobs = 1;
    Description description;
    fs::path tree;
    fs::path releaseDir;
    std::vector<fs::path> previousTrees;

    bool keepRemoved = false;
    bool replace = false;
    fs::path cacheDir; // empty: no cache
    // --shard K/N: this build makes part K of N (files owned by shard K) and
    // no manifest; --merge N: the parts are in the release folder, make the
    // manifest from them.
    unsigned shard = 0;
    unsigned shards = 0;
    bool merge = false;

    std::size_t reused = 0;      // packages and patches taken from the cache
    std::size_t made = 0;        // and those made (and stored there)
    std::size_t hashesSaved = 0; // files the digest index knew unread

    std::vector<TreeFile> files;
    // Delete lines for what earlier trees had and this one has not: path,
    // kind (2 for a folder with its content, 1 for a file).
    std::vector<std::pair<std::string, std::string>> removed;
    std::string fileLines;
    std::vector<FileResult> results;
    std::string ini;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// "; quorvex expires: YYYY-MM-DDTHH:MM:SSZ\n" for a time in UTC given as
// that, or as a date alone (its midnight, UTC). Only a time that exists is
// taken: the updater refuses a manifest whose expiry it cannot read, so a
// release expiring on 2026-02-30 would be refused by every installation.
bool expiryLineFor(const std::string &text, std::string *line, std::string *error)
{
    const std::string stamp = text.size() == 10 ? text + "T00:00:00Z" : text;
    const char *const shape = "dddd-dd-ddTdd:dd:ddZ";
    bool shaped = stamp.size() == std::strlen(shape);
    for (std::size_t i = 0; shaped && i < stamp.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(stamp[i]);
        shaped = shape[i] == 'd' ? std::isdigit(c) != 0 : c == static_cast<unsigned char>(shape[i]);
    }
    if (!shaped) {
        *error =
            "--expires must be a UTC time YYYY-MM-DDTHH:MM:SSZ or a date YYYY-MM-DD, not " + text;
        return false;
    }
    const auto number = [&stamp](std::size_t at, std::size_t digits) {
        return std::stoi(stamp.substr(at, digits));
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int daysInMonth =
        month >= 1 && month <= 12 ? monthDays[month - 1] + (month == 2 && leap ? 1 : 0) : 0;
    if (year < 1970 || daysInMonth == 0 || day < 1 || day > daysInMonth || hour > 23 ||
        minute > 59 || second > 59) {
        *error = "--expires names no such time: " + text +
                 " (a UTC time from 1970 on, with a month of 01 to 12, a day that month has, "
                 "hours up to 23, minutes and seconds up to 59)";
        return false;
    }
    *line = std::string(ProductIniRules::expiryLinePrefix) + stamp + "\n";
    return true;
}

// Returns ExitSuccess, or the status of a rejected command line.
int parseBuildArguments(const Command &command, const std::vector<std::string> &args, Build *build)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 2,
                         {{"--key", true, true},
                          {"--product", true},
                          {"--version", true},
                          {"--input", true},
                          {"--previous", true, true},
                          {"--keep-removed", false},
                          {"--replace", false},
                          {"--cache", true},
                          {"--shard", true},
                          {"--merge", true},
                          {"--jobs", true},
                          {"--expires", true}},
                         &error))
        return usageError(command, error);
    if (!arguments.has("--key") || !arguments.has("--product") || !arguments.has("--version"))
        return usageError(command, "--key, --product and --version are required");

    build->product = arguments.value("--product");
    build->iniName = ProductIniRules::productIniNameOf(build->product);
    if (build->iniName == nullptr)
        return usageError(command, std::string("--product must be '") +
                                       ProductIniRules::clientFlavour + "' or '" +
                                       ProductIniRules::updaterFlavour + "'");
    // The section a release puts its files in unless its description names one.
    build->description.section = build->product;
    // The updater's own patches are applied by the installed updater in
    // step one, which may know only the first patch format; the client's by
    // the updater step one has just installed, which knows the newest.
    build->description.patchFormat =
        build->product == ProductIniRules::clientFlavour ? ProductIniRules::newestPatchFormat : 1;
    const std::string versionText = arguments.value("--version");
    char *end = nullptr;
    errno = 0;
    build->version = std::strtol(versionText.c_str(), &end, 10);
    if (versionText.empty() || *end != '\0' || errno != 0 || build->version <= 0 ||
        build->version > 0x7fffffff)
        return usageError(command, "--version must be a positive decimal number");

    build->jobs = std::max(1u, std::thread::hardware_concurrency());
    if (arguments.has("--jobs")) {
        const std::string text = arguments.value("--jobs");
        char *jobsEnd = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(text.c_str(), &jobsEnd, 10);
        if (text.empty() || *jobsEnd != '\0' || errno != 0 || value == 0 || value > 256)
            return usageError(command, "--jobs must be a number from 1 to 256");
        build->jobs = unsigned(value);
    }

    build->keyPaths = arguments.values("--key");
    if (arguments.has("--expires") &&
        !expiryLineFor(arguments.value("--expires"), &build->expiryLine, &error))
        return usageError(command, error);
    build->tree = arguments.positional(0);
    build->releaseDir = fs::path(arguments.positional(1)) / std::to_string(build->version);
    if (arguments.has("--input"))
        build->description.path = arguments.value("--input");
    for (const std::string &previous : arguments.values("--previous"))
        build->previousTrees.emplace_back(previous);
    build->keepRemoved = arguments.has("--keep-removed");
    build->replace = arguments.has("--replace");
    if (arguments.has("--cache"))
        build->cacheDir = arguments.value("--cache");
    if (arguments.has("--shard") && arguments.has("--merge"))
        return usageError(command, "--shard and --merge exclude each other");
    if (arguments.has("--shard")) {
        const std::string text = arguments.value("--shard");
        unsigned k = 0, n = 0;
        char tail = 0;
        if (std::sscanf(text.c_str(), "%u/%u%c", &k, &n, &tail) != 2 || n == 0 || n > 1000 ||
            k == 0 || k > n)
            return usageError(command, "--shard must be K/N with 1 <= K <= N <= 1000");
        build->shard = k;
        build->shards = n;
    }
    if (arguments.has("--merge")) {
        const std::string text = arguments.value("--merge");
        unsigned n = 0;
        char tail = 0;
        if (std::sscanf(text.c_str(), "%u%c", &n, &tail) != 1 || n == 0 || n > 1000)
            return usageError(command, "--merge must be a number of parts from 1 to 1000");
        build->shards = n;
        build->merge = true;
    }
    return ExitSuccess;
}

// Every path below root (files, folders and anything else), relative.
bool listAllPaths(const fs::path &givenRoot, std::set<std::string> *paths, std::string *error)
{
    const fs::path root = cleanRoot(givenRoot);
    std::error_code code;
    fs::recursive_directory_iterator it(root, code);
    for (; !code && it != fs::recursive_directory_iterator(); it.increment(code))
        paths->insert(it->path().lexically_relative(root).generic_string());
    if (code) {
        *error = "cannot read " + root.string() + ": " + code.message();
        return false;
    }
    return true;
}

// What the earlier trees hold and this one does not. An installation of any
// of those releases may hold it, and the updater skips a path that does not
// exist, so one line per path cleans installations several releases behind
// too. A removed folder is one recursive line; what lies in it needs none.
// A path the new tree has in any form gets no line: deletions run after the
// files are installed and would take the new file away.
bool findRemoved(Build *build, std::string *error)
{
    if (build->previousTrees.empty())
        return true;
    std::set<std::string> current;
    if (!listAllPaths(build->tree, &current, error))
        return false;
    std::map<std::string, bool> gone; // path, is a folder
    for (const fs::path &previous : build->previousTrees) {
        std::set<std::string> paths;
        if (!listAllPaths(previous, &paths, error))
            return false;
        for (const std::string &path : paths) {
            if (current.count(path) != 0)
                continue;
            std::error_code code;
            const bool folder = fs::is_directory(fs::symlink_status(previous / path, code));
            auto [it, added] = gone.emplace(path, folder);
            if (!added)
                it->second = it->second && folder;
        }
    }
    for (auto it = gone.begin(); it != gone.end(); ++it) {
        const std::string &path = it->first;
        // Inside a removed folder (the map is sorted: a folder comes right
        // before its content).
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            const auto parent = gone.find(path.substr(0, slash));
            if (parent != gone.end() && parent->second)
                continue;
        }
        if (!isContainedPath(path)) {
            std::fprintf(stderr,
                         "qvxrelease: warning: %s: removed, but its name cannot go into a "
                         "product ini; it stays in installations\n",
                         path.c_str());
            continue;
        }
        build->removed.emplace_back(path, it->second ? "2" : "1");
    }
    return true;
}

// The release description and the trees: everything read before anything is
// written.
bool readInputs(Build *build, std::string *error)
{
    // Installations may be fetching that release right now, and its earlier
    // content is gone once the new product ini is in place.
    std::error_code code;
    const fs::path existing = build->releaseDir / build->iniName;
    if (!build->replace && fs::exists(existing, code)) {
        *error = existing.string() + " exists: release " + std::to_string(build->version) +
                 " of the " + build->product +
                 " is published already (--replace builds it again; a new version is the safe "
                 "way to change a release)";
        return false;
    }
    if (!build->description.path.empty() &&
        !readDescription(build->description.path, &build->description, error))
        return false;
    if (!ProductIniRules::isFileSectionName(build->description.section)) {
        *error = "'" + build->description.section + "' cannot be a file section";
        return false;
    }
    if (!listTree(build->tree, &build->files, error))
        return false;
    for (const fs::path &previous : build->previousTrees) {
        if (!fs::is_directory(previous, code)) {
            *error = "--previous " + previous.string() + ": not a directory";
            return false;
        }
    }
    return build->keepRemoved || findRemoved(build, error);
}

// Which shard (1..N) makes each file: the largest files first, each to the
// shard with the fewest bytes so far (ties to the lower shard), so the shards
// get about equal work however the sizes fall. Every shard and the merge
// compute the same answer from the same tree.
std::vector<unsigned> shardOwners(const std::vector<TreeFile> &files, unsigned shards)
{
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&files](std::size_t a, std::size_t b) {
        return files[a].size > files[b].size;
    });
    std::vector<std::uint64_t> load(shards);
    std::vector<unsigned> owner(files.size());
    for (const std::size_t i : order) {
        const auto least = std::min_element(load.begin(), load.end()) - load.begin();
        owner[i] = unsigned(least) + 1;
        load[std::size_t(least)] += std::max<std::uint64_t>(files[i].size, 1);
    }
    return owner;
}

fs::path partPath(const Build &build, unsigned shard)
{
    return build.releaseDir / (".part-" + build.product + "-" + std::to_string(shard) + "-of-" +
                               std::to_string(build.shards));
}

// One shard's lines, for the merge: a header naming the part, then per file
// its index in the tree, path, published size, patches and the size of its
// manifest lines, followed by those lines.
bool writePart(const Build &build, std::string *error)
{
    std::string text = "qvxrelease part " + std::to_string(build.shard) + "/" +
                       std::to_string(build.shards) + " " + build.product + " " +
                       std::to_string(build.version) + "\n";
    const std::vector<unsigned> owner = shardOwners(build.files, build.shards);
    for (std::size_t i = 0; i < build.files.size(); ++i) {
        if (owner[i] != build.shard)
            continue;
        const FileResult &result = build.results[i];
        text += std::to_string(i) + "\t" + build.files[i].path + "\t" +
                std::to_string(result.published) + "\t" + std::to_string(result.patches.size());
        for (const auto &[index, bytes] : result.patches)
            text += "\t" + std::to_string(index) + ":" + std::to_string(bytes);
        text += "\t" + std::to_string(result.lines.size()) + "\n" + result.lines;
    }
    // The part names the shard's files: they are on the disk before it is.
    return flushReleaseFiles(build.releaseDir, error) &&
           writeDurable(partPath(build, build.shard),
                        reinterpret_cast<const uint8_t *>(text.data()), text.size(), error);
}

// The merge: every part of the release folder fills the results of the files
// its shard owns; a part that is missing, of another build, or that leaves a
// file out fails the merge.
bool readParts(Build *build, std::string *error)
{
    const std::vector<unsigned> owner = shardOwners(build->files, build->shards);
    build->results.assign(build->files.size(), FileResult());
    for (unsigned k = 1; k <= build->shards; ++k) {
        const fs::path path = partPath(*build, k);
        std::ifstream in(path, std::ios::binary);
        std::string header;
        const std::string expected = "qvxrelease part " + std::to_string(k) + "/" +
                                     std::to_string(build->shards) + " " + build->product + " " +
                                     std::to_string(build->version);
        if (!in || !std::getline(in, header) || header != expected) {
            *error = path.string() + ": not part " + std::to_string(k) + " of this build";
            return false;
        }
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::size_t index = 0, patchCount = 0, length = 0;
            std::string file;
            std::uint64_t published = 0;
            fields >> index;
            fields.ignore(1);
            std::getline(fields, file, '\t');
            fields >> published >> patchCount;
            FileResult result;
            for (std::size_t p = 0; p < patchCount && fields; ++p) {
                std::size_t tree = 0;
                std::uint64_t bytes = 0;
                char colon = 0;
                fields >> tree >> colon >> bytes;
                result.patches.emplace_back(tree, bytes);
            }
            fields >> length;
            if (!fields || index >= build->files.size() || build->files[index].path != file ||
                owner[index] != k || build->results[index].ok) {
                *error = path.string() + ": does not match the tree (" + file + ")";
                return false;
            }
            result.lines.resize(length);
            if (!in.read(&result.lines[0], std::streamsize(length))) {
                *error = path.string() + ": cut short";
                return false;
            }
            result.published = published;
            result.ok = true;
            build->results[index] = std::move(result);
        }
    }
    for (std::size_t i = 0; i < build->files.size(); ++i) {
        if (!build->results[i].ok) {
            *error = build->files[i].path + ": in no part";
            return false;
        }
        build->fileLines += build->results[i].lines;
    }
    return true;
}

// Files done of the total, bytes, the file being packed: one line kept up to
// date on a terminal, a line per finished file otherwise (logs of a job
// runner). Standard error, like every other progress of the tool.
class BuildProgress
{
public:
    explicit BuildProgress(const std::vector<TreeFile> &files)
        : m_Terminal(::isatty(STDERR_FILENO) == 1)
        , m_Files(files.size())
    {
        for (const TreeFile &file : files)
            m_Bytes += file.size;
    }
    ~BuildProgress()
    {
        if (m_Terminal && m_Shown)
            std::fprintf(stderr, "\n");
    }

    void started(const TreeFile &file)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Terminal)
            show(file.path);
    }
    void finished(const TreeFile &file)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_FilesDone;
        m_BytesDone += file.size;
        if (m_Terminal)
            show(file.path);
        else
            std::fprintf(stderr, "[%zu/%zu] %s\n", m_FilesDone, m_Files, file.path.c_str());
    }

private:
    void show(const std::string &current)
    {
        std::fprintf(stderr, "\r\033[K[%zu/%zu files, %.1f of %.1f MB] %s", m_FilesDone, m_Files,
                     double(m_BytesDone) / 1e6, double(m_Bytes) / 1e6, current.c_str());
        std::fflush(stderr);
        m_Shown = true;
    }

    std::mutex m_Mutex;
    const bool m_Terminal;
    const std::size_t m_Files;
    std::uint64_t m_Bytes = 0;
    std::size_t m_FilesDone = 0;
    std::uint64_t m_BytesDone = 0;
    bool m_Shown = false;
};

// Publishes every file of the tree with its patches, on build->jobs threads,
// and collects their lines in the order of the tree.
bool releaseFiles(Build *build, std::string *error)
{
    BuildCache cache(build->cacheDir);
    // Kept with the cache: a build without one hashes every file, as a
    // build on a fresh machine must.
    DigestIndex digests(build->cacheDir);
    const FileRelease release{build->tree,
                              build->releaseDir / build->description.section,
                              &build->description,
                              &build->previousTrees,
                              &cache,
                              &digests};
    const std::vector<TreeFile> &files = build->files;
    std::vector<FileResult> &results = build->results;
    results.assign(files.size(), FileResult());
    std::vector<FilePlan> plans;
    // The updater's own product ini is read by the installed updater, which
    // may predate the windowed form: its files never get windowed patches.
    if (!planForms(files, build->description, build->previousTrees,
                   build->product == ProductIniRules::clientFlavour, &plans, error))
        return false;
    BuildProgress progress(files);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // Each file is read, packed and written by one thread; its lines wait in
    // its own slot, so the manifest lists the files in sorted order whatever
    // order they finish in. After a failure no further file is started; the
    // files before it were all started and are finished, so the failure
    // reported is that of the first file that fails, as in a build on one
    // thread.
    std::vector<unsigned> owner;
    if (build->shard != 0)
        owner = shardOwners(files, build->shards);
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
            if (!owner.empty() && owner[i] != build->shard) {
                results[i].ok = true;
                continue;
            }
            progress.started(files[i]);
            results[i].ok = releaseFile(release, files[i].path, plans[i], &results[i]);
            progress.finished(files[i]);
            if (!results[i].ok)
                failed = true;
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < std::min<std::size_t>(build->jobs, files.size()); ++i)
        workers.emplace_back(work);
    work();
    for (std::thread &worker : workers)
        worker.join();
    digests.save();
    build->hashesSaved = digests.known();
    build->reused = cache.reused();
    build->made = cache.made();
    for (const FileResult &result : results) {
        if (!result.ok) {
            *error = result.error;
            return false;
        }
        build->fileLines += result.lines;
    }
    return true;
}

void appendSection(std::string *ini, const char *name, const std::string &lines)
{
    if (!lines.empty())
        *ini += std::string("\n[") + name + "]\n" + lines;
}

// The updater reproduces two modes: 0755 less its umask for an executable
// file, and for any other one the mode a new file gets (0644 less the umask)
// or the one the replaced file had, without execute permissions. The
// updater's own product ini is read in step one by the updater that is
// installed, which may not know the modes lines and decides by name alone.
void warnAboutModes(const Build &build)
{
    const bool byNameOnly = build.product == ProductIniRules::updaterFlavour;
    for (const TreeFile &file : build.files) {
        const unsigned mode = unsigned(file.perms) & 0777u;
        const bool executable = file.executable();
        if (mode != 0644 && mode != 0755)
            std::fprintf(stderr,
                         "qvxrelease: warning: %s has mode %04o; the updater installs it as %s\n",
                         file.path.c_str(), mode,
                         executable ? "0755 less the umask" : "0644 less the umask");
        if (byNameOnly && executable != ProductIniRules::isExecutableByName(file.path))
            std::fprintf(stderr,
                         "qvxrelease: warning: %s is %sexecutable, but an installed updater "
                         "decides the updater's modes by name and makes it %sexecutable\n",
                         file.path.c_str(), executable ? "" : "not ", executable ? "not " : "");
    }
}

// The modes lines: every executable file by name, so the manifest says the
// mode of each file without any line an older updater would read.
std::string modesLines(const std::vector<TreeFile> &files)
{
    std::string lines = std::string(ProductIniRules::modesStatedLine) + "\n";
    for (const TreeFile &file : files) {
        if (file.executable())
            lines += ProductIniRules::executableLinePrefix + file.path + "\n";
    }
    return lines;
}

// The manifest text: the release line, the modes, the file section, the
// deletions and the install commands.
void composeProductIni(Build *build)
{
    const Description &description = build->description;
    std::string &ini = build->ini;
    ini = ProductIniRules::releaseLine(build->product, build->version);
    ini += build->expiryLine;
    ini += modesLines(build->files);
    if (!build->fileLines.empty())
        ini += "[" + description.section + "]\n" + build->fileLines;
    // The description's own lines first: where both name a path, its kind
    // wins.
    std::string deletes;
    std::set<std::string> deleted;
    for (const auto &line : description.deletes) {
        if (deleted.insert(line.first).second)
            deletes += line.first + "=" + line.second + "\n";
    }
    for (const auto &line : build->removed) {
        if (deleted.insert(line.first).second)
            deletes += line.first + "=" + line.second + "\n";
    }
    appendSection(&ini, ProductIniRules::deleteSection, deletes);
    for (const auto &[name, lines] :
         {std::make_pair(ProductIniRules::preInstallSection, &description.preInstalls),
          std::make_pair(ProductIniRules::postInstallSection, &description.postInstalls)}) {
        std::string text;
        for (const InstallLine &line : *lines)
            text += line.command + "=" + line.value + "\n";
        appendSection(&ini, name, text);
    }
}

// The product ini, packed and signed. These are written last: a folder
// without them is never taken for a release.
bool publishProductIni(const Build &build, const ReleaseSigner &signer, std::string *error)
{
    std::vector<uint8_t> legacySignature;
    std::vector<uint8_t> modernSignature;
    if (!signer.sign(reinterpret_cast<const uint8_t *>(build.ini.data()), build.ini.size(),
                     &legacySignature, &modernSignature, error))
        return false;
    qvpatch::ByteSink packedIni;
    if (!qvpatch::writePlainPackage(reinterpret_cast<const uint8_t *>(build.ini.data()),
                                    build.ini.size(), &packedIni)) {
        *error = "build: could not pack the product ini";
        return false;
    }
    const std::string iniName = build.iniName;
    // A signature of a kind not made this time would be one of an earlier
    // build of the folder, over other content: it goes before the new files.
    const fs::path legacyPath = build.releaseDir / (iniName + ".sig");
    const fs::path modernPath = build.releaseDir / (iniName + ModernSignature::suffix);
    std::error_code removeError;
    if (!signer.hasLegacyKey())
        fs::remove(legacyPath, removeError);
    if (signer.modernKeyCount() == 0)
        fs::remove(modernPath, removeError);
    return flushReleaseFiles(build.releaseDir, error) &&
           writeDurable(build.releaseDir / iniName,
                        reinterpret_cast<const uint8_t *>(build.ini.data()), build.ini.size(),
                        error) &&
           writeDurable(build.releaseDir / (iniName + ProductIniRules::lzma2PackageSuffix),
                        packedIni.data(), packedIni.length(), error) &&
           (!signer.hasLegacyKey() ||
            writeDurable(legacyPath, legacySignature.data(), legacySignature.size(), error)) &&
           (signer.modernKeyCount() == 0 ||
            writeDurable(modernPath, modernSignature.data(), modernSignature.size(), error));
}

void printSummary(const Build &build)
{
    for (const TreeFile &file : build.files) {
        if (!file.linkTarget.empty())
            std::printf("link %s -> %s: released as a file with its target's content\n",
                        file.path.c_str(), file.linkTarget.c_str());
    }
    for (const auto &[path, kind] : build.removed)
        std::printf("removed since an earlier release, deleted by the update: %s%s\n", path.c_str(),
                    kind == "2" ? "/ (folder)" : "");
    std::uint64_t whole = 0, published = 0;
    for (const TreeFile &file : build.files)
        whole += file.size;
    // Per earlier tree: patches, their bytes, and the bytes of the file lines
    // they stand in for.
    std::vector<std::uint64_t> patchCount(build.previousTrees.size()),
        patchBytes(build.previousTrees.size()), replacedBytes(build.previousTrees.size());
    std::size_t patches = 0;
    for (const FileResult &result : build.results) {
        published += result.published;
        for (const auto &[index, bytes] : result.patches) {
            ++patchCount[index];
            patchBytes[index] += bytes;
            replacedBytes[index] += result.published;
            ++patches;
        }
    }
    for (std::size_t i = 0; i < build.previousTrees.size(); ++i)
        std::printf("patches from %s: %llu, %llu bytes for %llu bytes of packages\n",
                    build.previousTrees[i].c_str(), (unsigned long long)patchCount[i],
                    (unsigned long long)patchBytes[i], (unsigned long long)replacedBytes[i]);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - build.started).count();
    std::printf("%zu files, %llu bytes, published as %llu bytes; %zu deletions; %.1f s\n",
                build.files.size(), (unsigned long long)whole, (unsigned long long)published,
                build.removed.size() + build.description.deletes.size(), seconds);
    if (!build.cacheDir.empty())
        std::printf("cache: %zu packages and patches reused, %zu made; %zu files known unread\n",
                    build.reused, build.made, build.hashesSaved);
    std::printf("%s: %zu files and %zu patches in section [%s]\n",
                (build.releaseDir / build.iniName).c_str(), build.files.size(), patches,
                build.description.section.c_str());
}

} // namespace

int runBuild(const Command &command, const std::vector<std::string> &args)
{
    Build build;
    const int parsed = parseBuildArguments(command, args, &build);
    if (parsed != ExitSuccess)
        return parsed;
    std::string error;
    // The keys first: a wrong key fails before any file is packed. A shard
    // signs nothing and never opens them.
    ReleaseSigner signer;
    for (const std::string &key : build.keyPaths) {
        if (build.shard == 0 && !signer.addKey(key, &error))
            return failure(error);
    }
    if (!readInputs(&build, &error) ||
        !(build.merge ? readParts(&build, &error) : releaseFiles(&build, &error)))
        return failure(error);
    if (build.shard != 0) {
        if (!writePart(build, &error))
            return failure(error);
        std::uint64_t bytes = 0;
        std::size_t count = 0;
        const std::vector<unsigned> owner = shardOwners(build.files, build.shards);
        for (std::size_t i = 0; i < build.files.size(); ++i) {
            if (owner[i] == build.shard) {
                bytes += build.files[i].size;
                ++count;
            }
        }
        std::printf("shard %u/%u: %zu files, %llu bytes; %s written\n", build.shard, build.shards,
                    count, (unsigned long long)bytes, partPath(build, build.shard).c_str());
        return ExitSuccess;
    }
    warnAboutModes(build);
    composeProductIni(&build);
    if (!publishProductIni(build, signer, &error))
        return failure(error);
    // The parts served no one once the manifest is there.
    for (unsigned k = 1; build.merge && k <= build.shards; ++k) {
        std::error_code code;
        fs::remove(partPath(build, k), code);
    }
    printSummary(build);
    return ExitSuccess;
}
