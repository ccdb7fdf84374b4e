#pragma once

#include "qvpatch/disasm/disassembler_elf.h"

namespace qvpatch {

// The base of the 64-bit ELF disassemblers: 64-byte file header, 64-byte
// section headers, 56-byte program headers, 16-byte REL entries, and 64-bit
// arithmetic on offsets and addresses (references stay 32-bit).
class DisassemblerElf64 : public DisassemblerElf<Elf64Layout>
{
public:
    using DisassemblerElf<Elf64Layout>::DisassemblerElf;
};

} // namespace qvpatch
