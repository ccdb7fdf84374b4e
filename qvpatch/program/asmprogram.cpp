#include "qvpatch/program/asmprogram.h"

#include "qvpatch/base/enginelog_p.h"

#include <algorithm>
#include <new>
#include <string>

namespace qvpatch {

namespace {

constexpr unsigned kFirstSlotBits = 6;

// Fibonacci hashing: rvas of one executable share their high bits and
// cluster in steps of 4 or 16, which a plain mask would pile into few slots.
std::size_t slotOf(uint32_t rva, unsigned bits)
{
    return static_cast<std::size_t>((static_cast<uint64_t>(rva) * 0x9E3779B97F4A7C15ull) >>
                                    (64 - bits));
}

} // namespace

AsmLabel *AsmLabelTable::find(uint32_t rva) const
{
    if (m_SlotBits == 0)
        return nullptr;
    const std::size_t mask = m_Slots.size() - 1;
    for (std::size_t slot = slotOf(rva, m_SlotBits);; slot = (slot + 1) & mask) {
        AsmLabel *label = m_Slots[slot];
        if (!label || label->rva == rva)
            return label;
    }
}

bool AsmLabelTable::insertSlot(AsmLabel *label)
{
    const std::size_t mask = m_Slots.size() - 1;
    std::size_t slot = slotOf(label->rva, m_SlotBits);
    while (m_Slots[slot])
        slot = (slot + 1) & mask;
    m_Slots[slot] = label;
    return true;
}

bool AsmLabelTable::growSlots()
{
    const unsigned bits = m_SlotBits == 0 ? kFirstSlotBits : m_SlotBits + 1;
    if (bits >= 8 * sizeof(std::size_t) - 4)
        return false;
    GrowableArray<AsmLabel *> slots(std::size_t{1} << bits);
    if (!slots.resize(std::size_t{1} << bits, nullptr))
        return false;
    m_Slots = std::move(slots);
    m_SlotBits = bits;
    for (AsmLabel *label : m_Labels)
        insertSlot(label);
    return true;
}

AsmLabel *AsmLabelTable::findOrMake(uint32_t rva)
{
    AsmLabel *label = find(rva);
    if (!label) {
        // At most half full, so probe runs stay short and a free slot exists.
        if ((m_Labels.size() + 1) * 2 > m_Slots.size() && !growSlots())
            return nullptr;
        if (!m_Labels.reserve(m_Labels.size() + 1))
            return nullptr;
        AsmLabel fresh;
        fresh.rva = rva;
        label = m_Pool.make(fresh);
        if (!label)
            return nullptr;
        if (!m_Labels.empty() && m_Labels.back()->rva > rva)
            m_Sorted = false;
        m_Labels.append(label);
        insertSlot(label);
    }
    ++label->count;
    return label;
}

const GrowableArray<AsmLabel *> &AsmLabelTable::ascending()
{
    if (!m_Sorted) {
        std::sort(m_Labels.begin(), m_Labels.end(),
                  [](const AsmLabel *a, const AsmLabel *b) { return a->rva < b->rva; });
        m_Sorted = true;
    }
    return m_Labels;
}

void AsmLabelTable::removeRarerThan(int32_t minimumCount)
{
    std::size_t kept = 0;
    for (AsmLabel *label : m_Labels) {
        if (label->count >= minimumCount)
            m_Labels[kept++] = label;
    }
    if (kept == m_Labels.size())
        return;
    m_Labels.truncate(kept);
    // Rebuilt rather than deleted from: open addressing cannot simply empty a
    // slot, and the table keeps its size, so this allocates nothing.
    for (AsmLabel *&slot : m_Slots)
        slot = nullptr;
    for (AsmLabel *label : m_Labels)
        insertSlot(label);
}

AsmProgram::AsmProgram(ExecutableType kind)
    : m_Kind(kind)
{
}

bool AsmProgram::emitOrigin(uint32_t rva)
{
    Insn insn;
    insn.kind = INSN_ORIGIN;
    insn.rva = rva;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitByte(uint8_t value)
{
    Insn insn;
    insn.kind = INSN_BYTE;
    insn.byteValue = value;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitBytes(const uint8_t *bytes, std::size_t length)
{
    // Disassemblers emit an executable's literal bytes piece by piece (a
    // byte at a time between references in PE and Mach-O images); one run
    // per stretch keeps the program small. Empty runs stay apart: the
    // encoding gives them an operation of their own.
    if (length != 0 && !m_Instructions.empty()) {
        Insn &last = m_Instructions.back();
        if (last.kind == INSN_BYTES && last.length != 0 && last.bytes + last.length == bytes &&
            length <= UINT32_MAX - last.length) {
            last.length += static_cast<uint32_t>(length);
            return true;
        }
    }
    do {
        const std::size_t piece = length < UINT32_MAX ? length : UINT32_MAX;
        Insn insn;
        insn.kind = INSN_BYTES;
        insn.bytes = bytes;
        insn.length = static_cast<uint32_t>(piece);
        if (!m_Instructions.append(insn))
            return false;
        bytes += piece;
        length -= piece;
    } while (length != 0);
    return true;
}

bool AsmProgram::emitRel32(AsmLabel *label)
{
    if (!label)
        return false;
    Insn insn;
    insn.kind = INSN_REL32;
    insn.label = label;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitAbs32(AsmLabel *label)
{
    if (!label)
        return false;
    Insn insn;
    insn.kind = INSN_ABS32;
    insn.label = label;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitRel32Arm(uint16_t compressedOp, AsmLabel *label, const uint8_t *bytes,
                              uint16_t size)
{
    if (!label)
        return false;
    Insn insn;
    insn.kind = INSN_REL32_ARM;
    insn.armOp = compressedOp;
    insn.label = label;
    insn.bytes = bytes;
    insn.length = size;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitPeRelocs()
{
    Insn insn;
    insn.kind = INSN_MAKE_PE_RELOCS;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitElfRelocs()
{
    Insn insn;
    insn.kind = INSN_MAKE_ELF_RELOCS;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitElfArmRelocs()
{
    Insn insn;
    insn.kind = INSN_MAKE_ELF_ARM_RELOCS;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitAbs64(AsmLabel *label)
{
    if (!label)
        return false;
    Insn insn;
    insn.kind = INSN_ABS64;
    insn.label = label;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitPcRel32(AsmLabel *label)
{
    if (!label)
        return false;
    Insn insn;
    insn.kind = INSN_PCREL32;
    insn.label = label;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitDataRel32(AsmLabel *label)
{
    if (!label)
        return false;
    Insn insn;
    insn.kind = INSN_DATAREL32;
    insn.label = label;
    return m_Instructions.append(insn);
}

bool AsmProgram::emitElf64RelativeRelocs()
{
    Insn insn;
    insn.kind = INSN_MAKE_ELF64_RELATIVE_RELOCS;
    return m_Instructions.append(insn);
}

void AsmProgram::reset(ExecutableType kind)
{
    // The label tables own pools that hand out stable addresses; a fresh
    // object is the one sure way to drop them all.
    this->~AsmProgram();
    new (this) AsmProgram(kind);
}

void AsmProgram::assignLabelIndexes(const uint32_t *droppedRel32, std::size_t droppedCount)
{
    m_DroppedRel32Labels = droppedCount;
    for (AsmLabelTable *table : {&m_Abs32Labels, &m_Rel32Labels}) {
        const bool rel32 = table == &m_Rel32Labels;
        std::size_t dropped = 0;
        int32_t index = 0;
        for (AsmLabel *label : table->ascending()) {
            if (rel32) {
                while (dropped < droppedCount && droppedRel32[dropped] < label->rva) {
                    ++dropped;
                    ++index;
                }
            }
            if (label->index != -1)
                logError("REACHED UNREACHABLE");
            label->index = index++;
        }
    }
}

bool AsmProgram::TrimLabels()
{
    // ARM branches referenced more often keep their labels; rarer ones cost
    // more as label entries than as literal bytes.
    if (!trimsLabels(m_Kind))
        return true;
    LogBase::logMessage("TrimLabels: threshold " + std::to_string(kTrimThreshold), LogLevel_DEBUG,
                        "", 0);
    m_Rel32Labels.removeRarerThan(kTrimThreshold + 1);
    for (Insn &insn : m_Instructions) {
        if (insn.kind != INSN_REL32_ARM || insn.label->count > kTrimThreshold)
            continue;
        if (insn.length == 0) {
            logError("TrimLabels: ARM reference without instruction bytes");
            return false;
        }
        insn.kind = INSN_BYTES;
        insn.label = nullptr;
    }
    return true;
}

} // namespace qvpatch
