/*
 * Gives the x86-64 ELF disassembler its rel32 handling. Each candidate field the byte scan finds
 * in a section becomes a TypedRVAX64 whose target is read from the field. The location is kept
 * only when that target passes isValidTarget. Relocation sections are emitted as raw file bytes,
 * and no relocation yields a target.
 */
#include "disassembler_elf64x64.h"

#include "asmprogram.h"
#include "enginelog_p.h"
#include "x86rel32scan_p.h"

namespace qvpatch {

bool TypedRVAX64::resolveTarget(const ElementReader &bytes)
{
    const std::optional<int32_t> displacement = bytes.readS32(0);
    if (!displacement)
        return false;
    setRelativeTarget(static_cast<uint32_t>(*displacement) + 4);
    return true;
}

bool TypedRVAX64::emitReference(AsmProgram *program, uint32_t target) const
{
    return program->emitRel32(program->findOrMakeRel32Label(target));
}

std::optional<uint32_t> DisassemblerElf64X64::relocationTarget(const Relocation &) const
{
    return std::nullopt;
}

bool DisassemblerElf64X64::handleRelocationSection(const Section &section, AsmProgram *program)
{
    // The end offset is computed in 64 bits.
    return emitFileBytes(program, section.offset, uint64_t{section.offset} + section.size);
}

bool DisassemblerElf64X64::scanRel32(const Section &section)
{
    const std::optional<ElementReader> code = reader().slice(section.offset, section.size);
    if (!code)
        return false;
    const bool scanned = scanX86Rel32(*code, true, [&](std::size_t field) {
        TypedRVAX64 location(static_cast<uint32_t>(section.addr + field));
        // scanX86Rel32 keeps every field inside the slice, so the 4-byte slice exists. A rejected
        // candidate resumes the scan at the next byte.
        if (!location.resolveTarget(*code->slice(field, 4)) ||
            !isValidTarget(location.rva() + location.relativeTarget()))
            return Rel32Candidate::Rejected;
        return addRel32Location(location) ? Rel32Candidate::Taken : Rel32Candidate::Failed;
    });
    if (!scanned)
        logError("ELF: out of memory");
    return scanned;
}

} // namespace qvpatch
