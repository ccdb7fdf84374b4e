#pragma once

#include <cstddef>
#include <cstdint>

namespace qvpatch {

// A read-only, shared mapping of a whole file. Not valid when the file cannot
// be opened or mapped; an empty file cannot be mapped either.
class MappedFile
{
public:
    explicit MappedFile(const char *path);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool valid() const { return m_Address != nullptr; }
    const uint8_t *data() const { return static_cast<const uint8_t *>(m_Address); }
    std::size_t size() const { return m_Size; }

    void release();
    // Drops the mapping's resident pages; the bytes stay readable (a later
    // read faults them in from the file again). For the phases of a long
    // operation that do not read the file.
    void dropResidentPages() const;

private:
    int m_Descriptor = -1;
    std::size_t m_Size = 0;
    void *m_Address = nullptr;
    std::size_t m_MappedLength = 0;
};

// Creates or truncates the file and writes the bytes. Returns how many bytes
// were written, 0 when the file cannot be created (a symbolic link at the path
// counts as that); callers compare with n.
std::size_t writeWholeFile(const char *path, const uint8_t *bytes, std::size_t n);

// Writes all count bytes to the descriptor, going on after an interrupted or
// partial write; false when a write fails or writes nothing.
bool writeAll(int fd, const uint8_t *bytes, std::size_t count);

// One read of at most capacity bytes, repeated only when interrupted: the
// count read, 0 at the end of the file, -1 on an error (errno tells).
std::ptrdiff_t readSome(int fd, uint8_t *buffer, std::size_t capacity);

} // namespace qvpatch
