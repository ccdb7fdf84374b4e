/*
 * Keeps SHA-512 digests of files from earlier builds in a text file named "digests" in the cache
 * folder, so unchanged files need not be read again. The constructor loads that file when a folder
 * is given. lookup returns a stored digest only when device, inode, size, modification and change
 * times all still match. record adds entries whose times lie far enough before the build start.
 * save rewrites the file with only the entries that still match on disk, then a final line of "end
 * " and the hex SHA-512 of all the text before it. m_Mutex guards the map shared by these calls.
 */
#include "digestindex.h"

#include "commandline.h"

#include "qvxsign/sha512.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Raise when the lines change: an index of another version is not read.
constexpr char firstLine[] = "qvxrelease digest index 1";
// Marks the trailer line; load searches for the last newline followed by this prefix.
constexpr char endPrefix[] = "end ";

std::int64_t nanoseconds(const struct timespec &time)
{
    // For example 3 seconds and 5 nanoseconds give 3000000005.
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool isHexDigest(const std::string &text)
{
    // Accepts only exactly twice digestSize characters, all lowercase hex; an uppercase digit or a
    // wrong length rejects the text.
    if (text.size() != 2 * Sha512::digestSize)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

DigestIndex::DigestIndex(const fs::path &cacheDir)
{
    // With no folder, m_File stays empty; every other method tests that and does nothing, and
    // m_Started stays 0.
    if (cacheDir.empty())
        return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Taken once, at construction; record measures its racy window against this moment.
    m_Started = nanoseconds(now);
    m_File = cacheDir / "digests";
    load();
}

DigestIndex::Entry DigestIndex::entryOf(const struct stat &info)
{
    // The digest is left empty; callers fill it in or compare only the stat fields.
    Entry entry;
    entry.device = std::uint64_t(info.st_dev);
    entry.inode = std::uint64_t(info.st_ino);
    entry.size = std::uint64_t(info.st_size);
    entry.modified = nanoseconds(info.st_mtim);
    entry.changed = nanoseconds(info.st_ctim);
    return entry;
}

// One key for every spelling of a path ("tree/./a", "tree//a"); links are
// not resolved, the inode in the entry tells where they lead.
std::string DigestIndex::keyOf(const fs::path &path)
{
    std::error_code code;
    const fs::path absolute = fs::absolute(path, code);
    // If making the path absolute fails, the path as given is normalized instead; lexically_normal
    // folds "." and doubled separators without consulting the file system.
    return (code ? path : absolute).lexically_normal().string();
}

void DigestIndex::load()
{
    std::ifstream in(m_File, std::ios::binary);
    if (!in)
        return;
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    // rfind takes the last trailer, so it sits after every entry line; keys never hold a newline,
    // because record refuses them.
    const std::size_t endLine = text.rfind(std::string("\n") + endPrefix);
    // Rejects a missing header, a missing trailer, or a digest that differs; the hash covers bytes
    // up to and including the newline before "end ", the same span save hashed.
    if (text.compare(0, sizeof firstLine - 1, firstLine) != 0 || endLine == std::string::npos ||
        text.compare(endLine + 1 + (sizeof endPrefix - 1), 2 * Sha512::digestSize,
                     Sha512::hashHex(text.data(), endLine + 1)) != 0) {
        std::fprintf(stderr, "qvxrelease: warning: %s does not check; every file is hashed\n",
                     m_File.c_str());
        return;
    }
    // Only the checked span is parsed, and the first getline drops the header line.
    std::istringstream lines(text.substr(0, endLine + 1));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Entry entry;
        // Fields are separated by spaces; after the change time, exactly one space must follow,
        // and the rest of the line is the path, so paths with spaces survive.
        fields >> entry.digest >> entry.device >> entry.inode >> entry.size >> entry.modified >>
            entry.changed;
        std::string path;
        // A bad line is skipped rather than failing the load; when a path repeats, the later line
        // overwrites the earlier one.
        if (!fields || fields.get() != ' ' || !std::getline(fields, path) || path.empty() ||
            !isHexDigest(entry.digest))
            continue;
        m_Entries[path] = std::move(entry);
    }
}

std::string DigestIndex::lookup(const fs::path &path, const struct stat &info)
{
    if (m_File.empty())
        return std::string();
    // Built before taking the lock; it reads only the caller's stat data.
    const Entry current = entryOf(info);
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Entries.find(keyOf(path));
    if (it == m_Entries.end())
        return std::string();
    const Entry &entry = it->second;
    // Any one of the five fields differing counts as unknown, so the caller hashes the file again.
    if (entry.device != current.device || entry.inode != current.inode ||
        entry.size != current.size || entry.modified != current.modified ||
        entry.changed != current.changed)
        return std::string();
    ++m_Known;
    return entry.digest;
}

void DigestIndex::record(const fs::path &path, const struct stat &info, const std::string &digest)
{
    if (m_File.empty() || !isHexDigest(digest))
        return;
    Entry entry = entryOf(info);
    // With racyWindowSeconds 2 the window is 2000000000 ns; if the build began at T, a file
    // modified at T-1 s is not recorded, while one modified at T-3 s is.
    const std::int64_t window = std::int64_t(racyWindowSeconds) * 1000000000;
    if (entry.modified > m_Started - window || entry.changed > m_Started - window)
        return;
    const std::string key = keyOf(path);
    // A newline in the key would split the entry across lines that load reads one by one.
    if (key.find('\n') != std::string::npos)
        return;
    entry.digest = digest;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A later record for the same path replaces the earlier entry.
    m_Entries[key] = std::move(entry);
    m_Changed = true;
}

void DigestIndex::save()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_File.empty() || !m_Changed)
        return;
    std::string text = std::string(firstLine) + "\n";
    for (const auto &[path, entry] : m_Entries) {
        struct stat info;
        // Each path is checked again with stat; entries of deleted files are dropped.
        if (::stat(path.c_str(), &info) != 0)
            continue;
        const Entry current = entryOf(info);
        // Entries whose file changed since they were recorded are dropped as well.
        if (current.device != entry.device || current.inode != entry.inode ||
            current.size != entry.size || current.modified != entry.modified ||
            current.changed != entry.changed)
            continue;
        text += entry.digest + " " + std::to_string(entry.device) + " " +
                std::to_string(entry.inode) + " " + std::to_string(entry.size) + " " +
                std::to_string(entry.modified) + " " + std::to_string(entry.changed) + " " + path +
                "\n";
    }
    // The trailer hashes everything written so far, header included, which is exactly the span
    // load checks.
    text += endPrefix + Sha512::hashHex(text.data(), text.size()) + "\n";
    std::error_code code;
    // Its error is ignored; if the folder is still missing, writeOutputFile reports it.
    fs::create_directories(m_File.parent_path(), code);
    std::string error;
    if (!writeOutputFile(m_File.string(), reinterpret_cast<const uint8_t *>(text.data()),
                         text.size(), &error))
        std::fprintf(stderr, "qvxrelease: warning: cache: %s\n", error.c_str());
    // Cleared even after a failed write, so a second save with nothing newly recorded writes
    // nothing.
    m_Changed = false;
}
