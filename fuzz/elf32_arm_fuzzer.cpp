// DisassemblerElf32ARM over untrusted bytes: header check and build.
#include "qvpatch/disasm/disassembler_elf32arm.h"

#include "elffuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    return fuzzElfDisassembler<qvpatch::DisassemblerElf32ARM>(data, size);
}
