/*
 * Handles x86 ELF32 files: R_386_RELATIVE entries, compared as the whole r_info, are the absolute
 * references, and code goes through the shared x86 scan without the RIP-relative forms.
 */
#include "qvpatch/disasm/disassembler_elf32x86.h"

#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/program/asmprogram.h"

namespace qvpatch {

namespace {
constexpr uint32_t kRelocationRelative = 8; // R_386_RELATIVE
} // namespace

std::optional<uint32_t> DisassemblerElf32X86::relocationTarget(const Relocation &entry) const
{
    if (entry.info != kRelocationRelative)
        return std::nullopt;
    return entry.offset;
}

bool DisassemblerElf32X86::handleRelocationSection(const Section &section, AsmProgram *program)
{
    const GrowableArray<uint32_t> &abs32 = abs32Locations();
    const Word count = relocationCount(section);
    uint64_t position = section.offset;
    const uint64_t end = uint64_t{section.offset} + section.size;
    // The table matches only when its first abs32.size() entries, starting at entry 0, are
    // R_386_RELATIVE entries naming the abs32 list in order; an empty or longer list never
    // matches.
    bool matches = !abs32.empty() && abs32.size() <= count;
    for (std::size_t i = 0; matches && i < abs32.size(); ++i) {
        const std::optional<Relocation> entry = relocation(section, i);
        if (!entry) {
            logError("ELF: relocation entries outside the file");
            return false;
        }
        matches = entry->info == kRelocationRelative && entry->offset == abs32[i];
    }
    if (matches) {
        if (!program->emitElfRelocs()) {
            logError("ELF: out of memory");
            return false;
        }
        // Example: 5 matched entries skip 40 bytes, which the marker stands for, and the rest
        // stays as bytes.
        position += uint64_t{abs32.size()} * 8;
    }
    return emitFileBytes(program, position, end);
}

bool DisassemblerElf32X86::scanRel32(const Section &section)
{
    return scanX86Rel32Locations(section, false);
}

} // namespace qvpatch
