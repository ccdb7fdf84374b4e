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

#include <optional>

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

} // namespace

bool decodePackage(const uint8_t *package, std::size_t size, ByteSink *content,
                   uint64_t maxContentSize)
{
    ByteSource source(package, size);
    const std::size_t start = content->length();
    uint32_t magic = 0;
    uint32_t checksum = 0;
    uint32_t directive = 0;
    if (!source.readU32(&magic) || !source.readU32(&checksum) || !source.readU32(&directive)) {
        logError("could not read lzma header");
        return false;
    }
    if (magic != kPackageMagic) {
        logError("not lzma file");
        return false;
    }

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
