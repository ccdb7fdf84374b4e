// DisassemblerElf32X86 over untrusted bytes: header check and build.
#include "qvpatch/disasm/disassembler_elf32x86.h"

#include "elffuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    return fuzzElfDisassembler<qvpatch::DisassemblerElf32X86>(data, size);
}
