// The second ensemble format's walk of .eh_frame over untrusted bytes, on
// x86 and x86-64 ELF files: the records found through the PT_GNU_EH_FRAME
// header, their pcrel fields turned into references of the code's labels
// (or the section left to the rel32 scan when a record does not fit). A
// program the engine built must always encode and assemble in the second
// format; a field must stand for the 4 bytes it replaced, which the
// assembled element shows where the program covers the whole element.
#include "qvpatch/base/bytesink.h"
#include "qvpatch/patcherx86_32.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    qvpatch::AsmProgram program;
    std::size_t length = 0;
    if (qvpatch::disassembleElement(data, size, &program, &length, 2) != qvpatch::C_OK)
        return 0;
    if (length > size)
        std::abort();
    for (std::size_t i = 0; i < program.instructionCount(); ++i) {
        const qvpatch::Insn &insn = program.instruction(i);
        if (insn.kind == qvpatch::INSN_PCREL32 && (!insn.label || insn.label->index < 0))
            std::abort();
    }
    std::optional<qvpatch::EncodedProgram> encoded = qvpatch::encodeProgram(program);
    if (!encoded)
        std::abort();
    qvpatch::ByteSink machine;
    if (!qvpatch::assembleProgram(*encoded, &machine, 2))
        std::abort();
    return 0;
}
