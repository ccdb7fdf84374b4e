#include "qvpatch/patcherx86_32.h"

#include "qvpatch/base/buffers_p.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

namespace qvpatch {

PatcherX86_32::PatcherX86_32(const uint8_t *oldStart, std::size_t oldLength, unsigned format)
    : m_OldStart(oldStart)
    , m_OldLength(oldLength)
    , m_Format(format)
{
}

PatchStatus PatcherX86_32::initParameters(ByteSource *transformations)
{
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!transformations->readU32(&offset) || !transformations->readU32(&length)) {
        logError("ensemble patch: element range cannot be read");
        return C_ELEMENT_OUT_OF_RANGE;
    }
    // Written so that no sum can wrap: an element may end exactly at the end.
    if (offset > m_OldLength || length > m_OldLength - offset) {
        logError("ensemble patch: element range lies outside the old file");
        return C_ELEMENT_OUT_OF_RANGE;
    }
    m_ElementOffset = offset;
    m_ElementLength = length;
    return C_OK;
}

PatchStatus PatcherX86_32::predictParameters(ByteSinkSet *predicted)
{
    (void)predicted;
    return C_OK;
}

namespace {

PatchStatus disassembleInFormat(const uint8_t *bytes, std::size_t length, AsmProgram *program,
                                std::size_t *elementLength, unsigned format)
{
    std::unique_ptr<Disassembler> disassembler = detectDisassembler(bytes, length);
    if (!disassembler) {
        logError("ensemble patch: element is not an executable this engine can read");
        return C_INPUT_NOT_RECOGNIZED;
    }
    if (elementLength)
        *elementLength = disassembler->length();
    program->setKind(disassembler->kind());
    disassembler->setTrimmedBuild(true);
    disassembler->setFormat(format);
    if (!disassembler->buildProgram(program))
        return C_DISASSEMBLY_FAILED;
    if (!program->TrimLabels())
        return C_TRIM_FAILED;
    return C_OK;
}

} // namespace

PatchStatus disassembleElement(const uint8_t *bytes, std::size_t length, AsmProgram *program,
                               std::size_t *elementLength, unsigned format)
{
    if (format >= 2) {
        // A file whose second-format walk fails (pointers that overlap, a
        // table that names bytes the walk does not reach) is still an
        // element: the first format's program, as both sides build it.
        const PatchStatus status =
            disassembleInFormat(bytes, length, program, elementLength, format);
        if (status != C_DISASSEMBLY_FAILED)
            return status;
        program->reset(ExecutableType::UNKNOWN);
    }
    return disassembleInFormat(bytes, length, program, elementLength, 1);
}

PatchStatus PatcherX86_32::transformElement(ByteSourceSet *correctedParameters,
                                            ByteSinkSet *transformed)
{
    if (!correctedParameters->allConsumed()) {
        logError("ensemble patch: element received unexpected parameters");
        return C_APPLY_PATCH_FAILED;
    }
    // The program is discarded as soon as its streams are written; the
    // streams are written straight from it, without the encoded columns.
    AsmProgram program;
    const PatchStatus status = disassembleElement(m_OldStart + m_ElementOffset, m_ElementLength,
                                                  &program, nullptr, m_Format);
    if (status != C_OK)
        return status;
    // The disassembler's candidate lists (many small chunks) are freed by
    // now; handing them back before the streams are allocated keeps the two
    // from being resident together.
    releaseFreedMemory();
    switch (encodeProgramInto(program, transformed)) {
    case ProgramWrite::Written:
        break;
    case ProgramWrite::NotEncoded:
        logError("ensemble patch: could not encode element");
        return C_APPLY_PATCH_FAILED;
    case ProgramWrite::NotWritten:
        logError("ensemble patch: could not write encoded element");
        return C_STREAM_ERROR;
    }
    return C_OK;
}

PatchStatus PatcherX86_32::reformElement(ByteSourceSet *correctedElement, ByteSink *output)
{
    std::optional<EncodedProgram> encoded = readEncodedProgram(correctedElement);
    if (!encoded) {
        logError("ensemble patch: could not read encoded element");
        return C_DESERIALIZATION_FAILED;
    }
    if (!assembleProgram(*encoded, output, m_Format)) {
        logError("ensemble patch: could not assemble element");
        return C_ASSEMBLY_FAILED;
    }
    return C_OK;
}

} // namespace qvpatch
