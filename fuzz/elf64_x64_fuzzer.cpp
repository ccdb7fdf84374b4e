// DisassemblerElf64X64 over untrusted bytes: header check and build.
#include "qvpatch/disasm/disassembler_elf64x64.h"

#include "elffuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    return fuzzElfDisassembler<qvpatch::DisassemblerElf64X64>(data, size);
}
