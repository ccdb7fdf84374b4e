/*
 * Supplies the x86-64 ELF64 hooks: relocation entries yield no target, relocation sections are
 * emitted as their raw file bytes, and sections are scanned for x86 rel32 fields.
 */
#include "qvpatch/disasm/disassembler_elf64x64.h"

#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/program/asmprogram.h"

namespace qvpatch {

std::optional<uint32_t> DisassemblerElf64X64::relocationTarget(const Relocation &) const
{
    return std::nullopt;
}

bool DisassemblerElf64X64::handleRelocationSection(const Section &section, AsmProgram *program)
{
    return emitFileBytes(program, section.offset, uint64_t{section.offset} + section.size);
}

bool DisassemblerElf64X64::scanRel32(const Section &section)
{
    return scanX86Rel32Locations(section, true);
}

} // namespace qvpatch
