#include "qvpatch/package.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/base/mappedfile.h"
#include "qvpatch/codec/diff.h"
#include "qvpatch/codec/lzmaioout.h"
#include "qvpatch/packageformat_p.h"
#include "qvpatch/program/encodedprogram.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvpatch {

namespace {

// Reads the encoded program held by one program source and appends its
// assembled machine code to the assembly sink.
bool assembleProgramSource(ByteSourceSet *programSource, ByteSink *assembly)
{
    const std::optional<EncodedProgram> program = readEncodedProgram(programSource);
    if (!program) {
        logError("could not read encoded program");
        return false;
    }
    if (!assembleProgram(*program, assembly)) {
        logError("could not assemble program");
        return false;
    }
    return true;
}

// Directive 2: streams 0 .. k-2 hold encoded programs, stream k-1 a diff from
// their assembled machine code to the content, which may not grow past
// maxContentSize.
bool decodeDisassembledBody(const ByteSink &body, ByteSink *content, uint64_t maxContentSize)
{
    ByteSourceSet disAndDiff;
    if (!disAndDiff.initFromBytes(body.data(), body.length())) {
        logError("could not init dif_and_dis set");
        return false;
    }
    const std::size_t count = disAndDiff.count();
    if (count < 2) {
        logError("dis_and_diff too small");
        return false;
    }
    ByteSink assembly;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        ByteSourceSet programSource;
        if (!programSource.initFromSource(disAndDiff.stream(i))) {
            logError("could not init program_source set");
            return false;
        }
        if (!assembleProgramSource(&programSource, &assembly))
            return false;
    }
    ByteSource old;
    old.initFromSink(assembly);
    if (!applyDiff(old, &disAndDiff.stream(count - 1), content, false, maxContentSize)) {
        logError("could not apply diff");
        return false;
    }
    return true;
}

// The body holds encoded programs about as large as the machine code they
// stand for plus a diff about as large as the content: three times the
// content leaves room for both.
uint64_t disassembledBodyLimit(uint64_t maxContentSize)
{
    constexpr uint64_t slack = 1u << 20;
    if (maxContentSize > (kNoSizeLimit - slack) / 3)
        return kNoSizeLimit;
    return 3 * maxContentSize + slack;
}

// Directive 1: the LZMA2 block at the source's position (continued by `more`)
// is the content; it goes to the writer as it is decoded and its checksum is
// taken on the way. *refused tells a writer's refusal from bad data.
bool streamPlainContent(ByteSource *source, const Lzma2InputFunction &more, uint32_t checksum,
                        const ContentWriter &write, uint64_t maxContentSize, bool *refused)
{
    uint32_t running = 0xFFFFFFFFu; // engineChecksum of no bytes
    *refused = false;
    const auto forward = [&](const uint8_t *bytes, std::size_t count) {
        running = engineChecksumUpdate(running, bytes, count);
        if (write(bytes, count))
            return true;
        *refused = true;
        return false;
    };
    if (!streamLzma2Block(source, more, forward, maxContentSize)) {
        if (!*refused)
            logError("could not decompress file");
        return false;
    }
    if (running != checksum) {
        logError("crc mismatch");
        return false;
    }
    return true;
}

bool readHeader(ByteSource *source, uint32_t *checksum, uint32_t *directive)
{
    uint32_t magic = 0;
    if (!source->readU32(&magic) || !source->readU32(checksum) || !source->readU32(directive)) {
        logError("could not read lzma header");
        return false;
    }
    if (magic != kPackageMagic) {
        logError("not lzma file");
        return false;
    }
    return true;
}

// A fresh file in the directory of the path, created by this call (never an
// existing file or link), with the modes a newly written file gets. Its name
// is hidden and unlike any name a caller gives, so it is never taken for a
// file of theirs.
int createBeside(const std::string &path, std::string *created)
{
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *created = directory + ".qvpackage-" + std::to_string(::getpid()) + "-" +
                   std::to_string(counter++) + ".part";
        const int fd = ::open(created->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Anything but a regular file (or nothing) at the destination stays: a link
// there is not ours to replace, as writing through it was never ours either.
bool isReplaceable(const char *path)
{
    struct stat info;
    if (::lstat(path, &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode);
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_Fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_Fd; }
    // Closes now; false when data still in flight could not be written.
    bool close()
    {
        const int fd = m_Fd;
        m_Fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_Fd;
};

// Directive 1 from a file: the package is read and the content written in
// pieces, so neither is ever held whole.
bool streamPlainPackageFile(int packageFd, ByteSource *head, uint32_t checksum,
                            const char *destinationPath, uint64_t maxContentSize)
{
    std::string temporary;
    FileDescriptor out(isReplaceable(destinationPath) ? createBeside(destinationPath, &temporary)
                                                      : -1);
    if (out.get() < 0) {
        logError("could not write output file");
        return false;
    }
    bool refused = false;
    const auto more = [packageFd](uint8_t *buffer, std::size_t capacity) {
        return readSome(packageFd, buffer, capacity);
    };
    const auto write = [&out](const uint8_t *bytes, std::size_t count) {
        return writeAll(out.get(), bytes, count);
    };
    bool ok = streamPlainContent(head, more, checksum, write, maxContentSize, &refused);
    if (!out.close() && ok) {
        refused = true;
        ok = false;
    }
    if (ok && std::rename(temporary.c_str(), destinationPath) != 0) {
        refused = true;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        if (refused)
            logError("could not write output file");
    }
    return ok;
}

} // namespace

bool decodePackageTo(const uint8_t *package, std::size_t size, const ContentWriter &write,
                     uint64_t maxContentSize)
{
    ByteSource source(package, size);
    uint32_t checksum = 0;
    uint32_t directive = 0;
    if (!readHeader(&source, &checksum, &directive))
        return false;
    if (directive == kDirectivePlain) {
        bool refused = false;
        return streamPlainContent(&source, {}, checksum, write, maxContentSize, &refused);
    }
    ByteSink content;
    return decodePackage(package, size, &content, maxContentSize) &&
           write(content.data(), content.length());
}

bool decodePackage(const uint8_t *package, std::size_t size, ByteSink *content,
                   uint64_t maxContentSize)
{
    ByteSource source(package, size);
    const std::size_t start = content->length();
    uint32_t checksum = 0;
    uint32_t directive = 0;
    if (!readHeader(&source, &checksum, &directive))
        return false;

    if (directive == kDirectivePlain) {
        if (!readLzma2Block(&source, content, maxContentSize)) {
            logError("could not decompress file");
            return false;
        }
    } else if (directive == kDirectiveDisassembleAndDiff) {
        ByteSink body;
        if (!readLzma2Block(&source, &body, disassembledBodyLimit(maxContentSize))) {
            logError("could not decompress file");
            return false;
        }
        if (!decodeDisassembledBody(body, content, maxContentSize))
            return false;
    } else {
        logError("Unknown preprocessing dirrective");
        return false;
    }
    if (content->length() - start > maxContentSize) {
        logError("package content exceeds its limit");
        return false;
    }

    if (engineChecksum(content->data() + start, content->length() - start) != checksum) {
        logError("crc mismatch");
        return false;
    }
    return true;
}

bool decodePackageFile(const char *packagePath, const char *destinationPath,
                       uint64_t maxContentSize)
{
    {
        // The header decides: a plain package streams from the file, without
        // mapping it (mapped pages read once would still count against the
        // process while the file is gigabytes).
        FileDescriptor in(::open(packagePath, O_RDONLY | O_CLOEXEC));
        uint8_t head[1u << 16];
        const std::ptrdiff_t got = in.get() < 0 ? -1 : readSome(in.get(), head, sizeof head);
        if (got <= 0) {
            logError("could not open lzma file");
            return false;
        }
        ByteSource source(head, std::size_t(got));
        uint32_t checksum = 0;
        uint32_t directive = 0;
        if (!readHeader(&source, &checksum, &directive))
            return false;
        if (directive == kDirectivePlain)
            return streamPlainPackageFile(in.get(), &source, checksum, destinationPath,
                                          maxContentSize);
    }
    MappedFile package(packagePath);
    if (!package.valid()) {
        logError("could not open lzma file");
        return false;
    }
    ByteSink content;
    if (!decodePackage(package.data(), package.size(), &content, maxContentSize))
        return false;
    package.release();
    if (writeWholeFile(destinationPath, content.data(), content.length()) != content.length()) {
        logError("could not write output file");
        return false;
    }
    return true;
}

} // namespace qvpatch
