/*
 * Disassembles ARM ELF32 files. R_ARM_RELATIVE entries count as absolute references. A REL section
 * becomes raw bytes plus at most one table marker. PROGBITS code is scanned for ARM and Thumb
 * branches: scanRel32 builds each candidate TypedRVAARM and keeps it only when resolveTarget
 * decodes it and a LOAD segment covers its target. Kept locations are emitted later through
 * emitReference, or as plain bytes through emitTrimmed. handleRelocationSection works against the
 * abs32 list that the base class collected.
 */
#include "qvpatch/disasm/disassembler_elf32arm.h"

#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/program/armbranch.h"
#include "qvpatch/program/asmprogram.h"

namespace qvpatch {

namespace {
// r_info is compared whole, so an entry matches only when its symbol index is 0.
constexpr uint32_t kRelocationRelative = 23; // R_ARM_RELATIVE
} // namespace

bool TypedRVAARM::resolveTarget(const ElementReader &bytes)
{
    // Stays empty when the element ends before the instruction does, which makes the resolve fail.
    std::optional<uint32_t> word;
    switch (m_Type) {
    case 0:
    case 1:
        if (const std::optional<uint16_t> half = bytes.read16(0))
            word = *half;
        break;
    case 2:
        word = bytes.read32(0);
        break;
    default: {
        // Thumb-2: the first halfword holds the opcode's high bits.
        const std::optional<uint16_t> first = bytes.read16(0);
        const std::optional<uint16_t> second = bytes.read16(2);
        if (first && second)
            word = (uint32_t{*first} << 16) | *second;
        break;
    }
    }
    uint32_t relativeTarget = 0;
    // compressArm splits the word into the offset-free op kept in m_CompressedOp and a target
    // relative to rva().
    if (!word || !compressArm(m_Type, *word, rva(), &relativeTarget, &m_CompressedOp))
        return false;
    setRelativeTarget(relativeTarget);
    // Holds a pointer into the element rather than the bytes themselves, so the element must
    // outlive this location; it is null when fewer than instructionSize bytes remain.
    m_Bytes = bytes.pointer(0, instructionSize());
    return m_Bytes != nullptr;
}

bool TypedRVAARM::emitReference(AsmProgram *program, uint32_t target) const
{
    return program->emitRel32Arm(m_CompressedOp, program->findOrMakeRel32Label(target), m_Bytes,
                                 instructionSize());
}

bool TypedRVAARM::emitTrimmed(AsmProgram *program) const
{
    return program->emitBytes(m_Bytes, instructionSize());
}

uint16_t TypedRVAARM::instructionSize() const
{
    return static_cast<uint16_t>(armBranchSize(m_Type));
}

std::optional<uint32_t> DisassemblerElf32ARM::relocationTarget(const Relocation &entry) const
{
    if (entry.info != kRelocationRelative)
        return std::nullopt;
    return entry.offset;
}

// Entries before the first absolute reference's stay bytes (R_ARM_RELATIVE
// entries of .init_array and the like come first). Then the entries must be
// exactly the abs32 list for the table marker; the entries compared before a
// mismatch, and the mismatching one, are passed over.
bool DisassemblerElf32ARM::handleRelocationSection(const Section &section, AsmProgram *program)
{
    const GrowableArray<uint32_t> &abs32 = abs32Locations();
    const uint64_t end = uint64_t{section.offset} + section.size;
    // With no absolute references there is nothing to regenerate, so the whole section stays as
    // bytes.
    if (abs32.empty())
        return emitFileBytes(program, section.offset, end);

    const Word count = relocationCount(section);
    Word next = 0;
    // Example: if abs32 begins at 0x2000 and entry 2 names it, entries 0 and 1 go out as 16 bytes
    // and next stops at 2. If no entry names it, next reaches count, and the comparison below
    // fails at once with nothing passed over.
    for (; next < count; ++next) {
        const std::optional<Relocation> entry = relocation(section, next);
        if (!entry) {
            logError("ELF: relocation entries outside the file");
            return false;
        }
        if (entry->offset == abs32[0])
            break;
        // Entries are taken as 8 bytes whatever sh_entsize says, the same size relocation() reads.
        const uint64_t at = uint64_t{section.offset} + uint64_t{next} * 8;
        if (!emitFileBytes(program, at, at + 8))
            return false;
    }
    // A list longer than the table cannot match, so the remaining entries then stay as bytes
    // without being examined.
    if (abs32.size() <= count) {
        const Word compareFrom = next;
        bool matched = true;
        for (std::size_t i = 0; i < abs32.size(); ++i) {
            if (next >= count) {
                matched = false;
                break;
            }
            const std::optional<Relocation> entry = relocation(section, next);
            if (!entry) {
                logError("ELF: relocation entries outside the file");
                return false;
            }
            ++next;
            if (entry->info != kRelocationRelative || entry->offset != abs32[i]) {
                matched = false;
                break;
            }
        }
        // The output of a tallying walk is thrown away, so counting there would count the section
        // twice.
        if (!matched && !tallying())
            m_PassedOverEntries += next - compareFrom;
        if (matched && !program->emitElfArmRelocs()) {
            logError("ELF: out of memory");
            return false;
        }
    }
    // After a match, next sits just past the listed entries; after a mismatch, just past the
    // mismatching entry.
    return emitFileBytes(program, uint64_t{section.offset} + uint64_t{next} * 8, end);
}

bool DisassemblerElf32ARM::scanRel32(const Section &section)
{
    const std::optional<ElementReader> code = reader().slice(section.offset, section.size);
    if (!code)
        return false;
    const std::size_t n = code->length();
    std::size_t p = 0;
    // Whether p is a multiple of 4 from the section's start: ARM-state
    // branches are only looked for there.
    bool aligned = true;
    // Each position is tried first as a 16-bit Thumb branch, then as the 32-bit forms.
    while (p < n) {
        const std::size_t remaining = n - p;
        int type = -1;
        // These length checks keep every read inside the slice, which is why the optionals are
        // dereferenced without checking.
        if (remaining >= 3) {
            const uint16_t h = *code->read16(p);
            if ((h & 0xF000) == 0xD000)
                type = 0;
            else if ((h & 0xF800) == 0xE000)
                type = 1;
        }
        if (type < 0 && remaining >= 5) {
            const uint32_t first = *code->read16(p);
            const uint32_t second = *code->read16(p + 2);
            const uint32_t w = (first << 16) | second;
            // The Thumb-2 pattern is tried before the ARM one, so a word that fits both counts as
            // Thumb-2.
            if ((w & 0xF8008000) == 0xF0008000)
                type = (second & 0x5000) ? 3 : 4;
            else if (aligned && (*code->read32(p) & 0x0E000000) == 0x0A000000)
                type = 2;
        }
        if (type >= 0) {
            // Example: a section at addr 0x8000 with p 6 gives rva 0x8006.
            TypedRVAARM location(static_cast<uint32_t>(section.addr + p),
                                 static_cast<uint8_t>(type));
            const std::optional<ElementReader> bytes = code->slice(p, armBranchSize(type));
            // A candidate whose target no LOAD segment covers is treated as data, and the scan
            // moves on by 2.
            if (bytes && location.resolveTarget(*bytes) &&
                isValidTarget(location.rva() + location.relativeTarget())) {
                if (!addRel32Location(location)) {
                    logError("ELF: out of memory");
                    return false;
                }
                p += location.instructionSize();
                // Alignment is counted afresh from the end of an accepted branch.
                aligned = true;
                continue;
            }
        }
        p += 2;
        // Steps of 2 bytes alternate between 4-byte boundaries and halfway points.
        aligned = !aligned;
    }
    return true;
}

} // namespace qvpatch
