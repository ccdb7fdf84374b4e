#pragma once

#include "qvpatch/disasm/disassembler_elf.h"

namespace qvpatch {

// The base of the 32-bit ELF disassemblers (x86 and ARM): 52-byte file
// header, 40-byte section headers, 32-byte program headers, 8-byte REL
// entries, and 32-bit arithmetic on offsets and addresses.
class DisassemblerElf32 : public DisassemblerElf<Elf32Layout>
{
public:
    using DisassemblerElf<Elf32Layout>::DisassemblerElf;
};

} // namespace qvpatch
