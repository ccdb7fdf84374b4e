#include "qvpatch/gen/packagewriter.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/gen/diffwriter.h"
#include "qvpatch/gen/programshaping.h"
#include "qvpatch/package.h"
#include "qvpatch/packageformat_p.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include <cstring>
#include <new>
#include <optional>

namespace qvpatch {

namespace {

bool writeHeader(const uint8_t *content, std::size_t n, uint32_t directive, ByteSink *output)
{
    if (n > 0xFFFFFFFFu) {
        logError("package content too large");
        return false;
    }
    if (!output->writeU32(kPackageMagic) || !output->writeU32(engineChecksum(content, n)) ||
        !output->writeU32(directive)) {
        logError("unable to allocate sink space");
        return false;
    }
    return true;
}

// A stream set of exactly the given streams. ByteSinkSet always writes ten,
// but the directive-2 body counts its streams: all but the last are programs.
bool writeStreamSet(const ByteSink *const *streams, std::size_t count, ByteSink *output)
{
    bool ok = output->writeU32(ByteSourceSet::kVersion) && output->writeSize(count);
    for (std::size_t i = 0; i < count; ++i)
        ok = ok && output->writeSize(streams[i]->length());
    for (std::size_t i = 0; i < count; ++i)
        ok = ok && output->writeBytes(streams[i]->data(), streams[i]->length());
    return ok;
}

// Where the literal bytes lie in a serialized program source, and what kind
// of code they hold.
struct ProgramSourceLayout
{
    std::size_t copyBytesBegin = 0;
    std::size_t copyBytesEnd = 0;
    ProgramShapingStatistics shaping;
};

// The body's literal coding by part (liblzma's lc/lp/pb): the columns of
// varints around the machine code hardly depend on the previous byte or the
// position; the machine code keeps the default on x86, and Thumb-2 and ARM
// code, aligned to 2 and 4 bytes, gain from position bits. On libzstd this
// made the packages 0.2 % (x86) to 1.1 % (Thumb-2) smaller than the default
// throughout; the diff keeps the default.
Lzma2EncoderSettings bodySettings(std::size_t programBegin, std::size_t programLength,
                                  const ProgramSourceLayout &layout)
{
    Lzma2Segment code{programBegin + layout.copyBytesBegin, 3, 0, 2};
    if (layout.shaping.armModeBranches > layout.shaping.thumbBranches)
        code.lc = 2, code.lp = 2, code.pb = 2;
    else if (layout.shaping.thumbBranches != 0)
        code.lp = 1, code.pb = 1;
    const Lzma2Segment segments[] = {
        {0, 1, 0, 0},
        code,
        {programBegin + layout.copyBytesEnd, 1, 0, 0},
        {programBegin + programLength, 3, 0, 2},
    };
    Lzma2EncoderSettings settings;
    for (const Lzma2Segment &segment : segments)
        settings.segments[settings.segmentCount++] = segment;
    return settings;
}

// The program's stream set, reshaped for size (programshaping.h) rather than
// trimmed as an ensemble patch's old element must be: nothing but this
// package's decoder reads it.
bool writeProgramSource(AsmProgram &program, const ProgramShaping &shaping, ByteSink *programSource,
                        ProgramSourceLayout *layout)
{
    const std::optional<EncodedProgram> encoded = encodeProgram(program);
    if (!encoded) {
        logError("could not encode program");
        return false;
    }
    ByteSinkSet streams;
    if (!writeShapedProgram(*encoded, program.kind(), shaping, &streams, &layout->shaping))
        return false;
    std::size_t streamBytes = 0;
    for (std::size_t i = 0; i < ByteSinkSet::kStreamCount; ++i)
        streamBytes += streams.stream(i).length();
    const std::size_t beforeCopyBytes = streams.stream(0).length() + streams.stream(1).length();
    const std::size_t copyBytes = streams.stream(2).length();
    if (!streams.serializeTo(programSource)) {
        logError("unable to allocate sink space");
        return false;
    }
    layout->copyBytesBegin = programSource->length() - streamBytes + beforeCopyBytes;
    layout->copyBytesEnd = layout->copyBytesBegin + copyBytes;
    return true;
}

// The machine code the decoder will assemble from the program source.
bool assembleSource(const ByteSink &programSource, ByteSink *assembly)
{
    ByteSourceSet readBack;
    std::optional<EncodedProgram> decoded;
    if (readBack.initFromBytes(programSource.data(), programSource.length()))
        decoded = readEncodedProgram(&readBack);
    if (!decoded || !assembleProgram(*decoded, assembly)) {
        logError("could not assemble program");
        return false;
    }
    return true;
}

} // namespace

bool writePlainPackage(const uint8_t *content, std::size_t n, ByteSink *output,
                       const ProgressFunction &progress)
{
    if (!writeHeader(content, n, kDirectivePlain, output))
        return false;
    Lzma2EncoderSettings settings;
    settings.progress = progress;
    return writeLzma2Block(content, n, output, settings);
}

std::unique_ptr<AsmProgram> disassembleLeadingExecutable(const uint8_t *content, std::size_t n,
                                                         std::size_t *elementLength)
{
    std::unique_ptr<Disassembler> disassembler = detectDisassembler(content, n);
    if (!disassembler)
        return nullptr;
    std::unique_ptr<AsmProgram> program(new (std::nothrow) AsmProgram(disassembler->kind()));
    if (!program || !disassembler->buildProgram(program.get()))
        return nullptr;
    if (elementLength)
        *elementLength = disassembler->length();
    return program;
}

bool writeDisassembledPackage(const uint8_t *content, std::size_t n, AsmProgram &program,
                              ByteSink *output, const ProgressFunction &progress)
{
    ByteSink programSource;
    ByteSink assembly;
    ProgramSourceLayout layout;
    if (!writeProgramSource(program, ProgramShaping{}, &programSource, &layout) ||
        !assembleSource(programSource, &assembly))
        return false;

    // The diff is compressed again as part of the body, so which of its own
    // forms packs smallest depends on the file. Compressing the body once per
    // form would triple the time on large files; instead each form's share of
    // the package is estimated: the compressed forms (1, 2) pass through the
    // body's compression about unchanged, the stored form (0) costs what it
    // compresses to on its own.
    ByteSink chosenDiff;
    std::size_t chosenCost = 0;
    for (uint8_t method = 0; method <= 2; ++method) {
        ByteSink diff;
        DiffOptions diffOptions;
        diffOptions.method = method;
        if (!writeDiff(assembly.data(), assembly.length(), content, n, &diff, diffOptions))
            return false;
        std::size_t cost = diff.length();
        if (method == 0) {
            ByteSink compressed;
            if (!writeLzma2Block(diff.data(), diff.length(), &compressed))
                return false;
            cost = compressed.length();
        }
        if (method == 0 || cost < chosenCost) {
            chosenDiff.release();
            if (!chosenDiff.appendSink(diff)) {
                logError("unable to allocate sink space");
                return false;
            }
            chosenCost = cost;
        }
    }
    assembly.release();

    ByteSink body;
    const ByteSink *streams[] = {&programSource, &chosenDiff};
    if (!writeStreamSet(streams, 2, &body)) {
        logError("unable to allocate sink space");
        return false;
    }
    const std::size_t programLength = programSource.length();
    const std::size_t programBegin = body.length() - programLength - chosenDiff.length();
    programSource.release();
    chosenDiff.release();
    ByteSink best;
    Lzma2EncoderSettings settings = bodySettings(programBegin, programLength, layout);
    settings.progress = progress;
    if (!writeHeader(content, n, kDirectiveDisassembleAndDiff, &best) ||
        !writeLzma2Block(body.data(), body.length(), &best, settings))
        return false;
    if (!output->appendSink(best)) {
        logError("unable to allocate sink space");
        return false;
    }
    return true;
}

bool writePackage(const uint8_t *content, std::size_t n, ByteSink *output,
                  const PackageOptions &options, uint32_t *directive)
{
    ByteSink plain;
    if (!writePlainPackage(content, n, &plain, options.progress))
        return false;
    ByteSink disassembled;
    if (options.allowDisassembly) {
        std::unique_ptr<AsmProgram> program = disassembleLeadingExecutable(content, n);
        bool usable = program && writeDisassembledPackage(content, n, *program, &disassembled,
                                                          options.progress);
        program.reset();
        if (usable && disassembled.length() < plain.length()) {
            // Only a package that decodes back to the content is worth its size.
            ByteSink decoded;
            usable = decodePackage(disassembled.data(), disassembled.length(), &decoded) &&
                     decoded.length() == n &&
                     (n == 0 || std::memcmp(decoded.data(), content, n) == 0);
        }
        if (!usable)
            disassembled.release();
    }
    const bool useDisassembled =
        disassembled.length() != 0 && disassembled.length() < plain.length();
    if (directive)
        *directive = useDisassembled ? kDirectiveDisassembleAndDiff : kDirectivePlain;
    if (!output->appendSink(useDisassembled ? disassembled : plain)) {
        logError("unable to allocate sink space");
        return false;
    }
    return true;
}

} // namespace qvpatch
