#pragma once

#include "qvpatch/disasm/disassembler_elf64.h"
#include "qvpatch/disasm/typedrva.h"

namespace qvpatch {

// ELF64 executables and shared libraries for x86-64 (e_machine 62). In the
// first ensemble format their relocations are never regenerated: there are
// no absolute references and REL sections stay bytes. In the second, the
// 8-byte pointers that R_X86_64_RELATIVE entries name become absolute
// references and their table is regenerated from them.
class DisassemblerElf64X64 : public DisassemblerElf64
{
public:
    using DisassemblerElf64::DisassemblerElf64;

    ExecutableType kind() const override { return ExecutableType::ELF_64_X64; }
    uint16_t elfMachine() const override { return 62; }
    uint64_t pointerRelocationInfo() const override { return format() >= 2 ? 8 : 0; }
    std::optional<uint32_t> relocationTarget(const Relocation &entry) const override;
    bool handleRelocationSection(const Section &section, AsmProgram *program) override;
    bool scanRel32(const Section &section) override;
};

} // namespace qvpatch
