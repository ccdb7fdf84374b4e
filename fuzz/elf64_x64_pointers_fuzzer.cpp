// The second ensemble format's x86-64 ELF program over untrusted bytes: the
// pointers found through the R_X86_64_RELATIVE table (or the first format's
// program the build falls back to), encoded and assembled as the second
// format's applier does. A program the engine built must always encode and
// assemble; a pointer must stand for the 8 bytes it replaced.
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
        if (insn.kind == qvpatch::INSN_ABS64 && (!insn.label || insn.label->index < 0))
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
