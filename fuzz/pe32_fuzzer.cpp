// The header check and disassembly of untrusted PE32 images: the whole
// input is the element.
#include "qvpatch/disasm/disassembler_win32.h"
#include "qvpatch/program/asmprogram.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    qvpatch::DisassemblerWin32X86 disassembler(data, size);
    if (!disassembler.checkHeader())
        return 0;
    qvpatch::AsmProgram program(disassembler.kind());
    disassembler.buildProgram(&program);
    return 0;
}
