#pragma once

#include "qvpatch/disasm/disassembler_elf32.h"
#include "qvpatch/disasm/typedrva.h"

namespace qvpatch {

// ELF32 executables and shared libraries for x86 (e_machine 3). Absolute
// references are the R_386_RELATIVE entries (type 8) of REL tables; a table
// that starts with exactly those entries becomes one table marker.
class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    using DisassemblerElf32::DisassemblerElf32;

    ExecutableType kind() const override { return ExecutableType::EXE_ELF_32_X86; }
    uint16_t elfMachine() const override { return 3; }
    std::optional<uint32_t> relocationTarget(const Relocation &entry) const override;
    bool handleRelocationSection(const Section &section, AsmProgram *program) override;
    bool scanRel32(const Section &section) override;
};

} // namespace qvpatch
