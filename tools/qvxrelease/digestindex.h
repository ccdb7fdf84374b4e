#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>

// The SHA-512 of files a build read before, by what the file system says of
// them: path, device, inode, size, and the modification and change times in
// nanoseconds. A release tree that changed in 2 % of its files is mostly
// files every earlier build hashed already; with this index a build reads
// only the files that changed (and their earlier versions, when a patch must
// be made), the way make and git's index decide.
//
// Trust: the change time (ctime) is set by the kernel on every write,
// rename and chmod, and no program can set it back, so a file whose entry
// matches has not been written since it was hashed, unless the file system
// was tampered with below the kernel. A file changed within the time stamps'
// granularity after it was hashed would keep its times; such racy entries
// are not recorded: a file is entered only when both of its times lie at
// least `racyWindowSeconds` before the build began, and is hashed again
// otherwise.
//
// The index lives in the build cache's folder, one text file written aside
// and renamed at the end of a build, with the SHA-512 of its lines at the
// end; a file that does not check is ignored (every file is hashed again).
// Safe for several threads; several builds at once only lose each other's
// new entries.
class DigestIndex
{
public:
    static constexpr long racyWindowSeconds = 2;

    // An empty folder: a disabled index that knows nothing and keeps nothing.
    explicit DigestIndex(const std::filesystem::path &cacheDir);
    DigestIndex(const DigestIndex &) = delete;
    DigestIndex &operator=(const DigestIndex &) = delete;

    // The lower-case hex SHA-512 of the file at path whose stat() gave
    // info, or an empty string when the index does not know it as it is.
    std::string lookup(const std::filesystem::path &path, const struct stat &info);
    // Enters the digest of the content read after stat() gave info.
    void record(const std::filesystem::path &path, const struct stat &info,
                const std::string &digest);
    // Writes the index when this build entered anything; entries of files
    // that are gone or changed are dropped. Best effort: on failure the next
    // build hashes again, and the warning says why.
    void save();

    std::size_t known() const { return m_Known; }

private:
    struct Entry
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modified = 0; // ns since the epoch
        std::int64_t changed = 0;  // ns since the epoch
        std::string digest;
    };
    static Entry entryOf(const struct stat &info);
    static std::string keyOf(const std::filesystem::path &path);
    void load();

    std::filesystem::path m_File; // empty: disabled
    std::int64_t m_Started = 0;   // ns since the epoch, when the build began
    std::mutex m_Mutex;
    std::map<std::string, Entry> m_Entries;
    bool m_Changed = false;
    std::size_t m_Known = 0; // lookups answered
};
