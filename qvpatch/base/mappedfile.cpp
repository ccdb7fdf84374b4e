/*
 * Maps a whole regular file read-only with open, fstat and mmap, keeping the descriptor open
 * beside the mapping. The file also has descriptor helpers that retry writes and reads interrupted
 * by a signal.
 */
#include "qvpatch/base/mappedfile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvpatch {

MappedFile::MappedFile(const char *path)
{
    m_Descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (m_Descriptor < 0)
        return;
    struct stat info;
    // Directories, pipes and empty files are refused, since a zero-length mmap fails; release
    // closes the descriptor again.
    if (::fstat(m_Descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        release();
        return;
    }
    m_Size = static_cast<std::size_t>(info.st_size);
    void *address = ::mmap(nullptr, m_Size, PROT_READ, MAP_SHARED, m_Descriptor, 0);
    if (address == MAP_FAILED) {
        release();
        return;
    }
    m_Address = address;
    m_MappedLength = m_Size;
    ::madvise(m_Address, m_MappedLength, MADV_NORMAL);
}

MappedFile::~MappedFile()
{
    release();
}

void MappedFile::release()
{
    if (m_Address)
        ::munmap(m_Address, m_MappedLength);
    if (m_Descriptor >= 0)
        ::close(m_Descriptor);
    m_Address = nullptr;
    m_MappedLength = 0;
    m_Size = 0;
    // Resetting every field lets the destructor call release again after an explicit call without
    // unmapping or closing twice.
    m_Descriptor = -1;
}

void MappedFile::dropResidentPages() const
{
    if (m_Address)
        ::madvise(m_Address, m_MappedLength, MADV_DONTNEED);
}

std::size_t writeWholeFile(const char *path, const uint8_t *bytes, std::size_t n)
{
    // A link at the path is never followed: the bytes go to a file of that
    // name or nowhere.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    std::FILE *file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        return 0;
    }
    // With n of 0, fwrite is skipped, and the result 0 equals n.
    const std::size_t written = n ? std::fwrite(bytes, 1, n, file) : 0;
    // Data still buffered counts only once it reached the file.
    if (std::fclose(file) != 0)
        return 0;
    return written;
}

bool writeAll(int fd, const uint8_t *bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin forever.
        if (written <= 0)
            return false;
        bytes += written;
        count -= std::size_t(written);
    }
    return true;
}

std::ptrdiff_t readSome(int fd, uint8_t *buffer, std::size_t capacity)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer, capacity);
        // Any result other than an interrupted read returns at once, with -1 leaving errno for the
        // caller.
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

} // namespace qvpatch
