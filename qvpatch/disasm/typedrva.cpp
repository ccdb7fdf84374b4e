/*
 * Implements how each 32-bit reference kind reads its relative target from its own four bytes and
 * emits itself as a rel32 label reference, and the list that owns the locations. append places
 * each location in 64 KiB chunks and keeps its pointer in m_Items. clear destroys the objects
 * before freeing the chunks. sortByRva reorders only the pointers.
 */
#include "qvpatch/disasm/typedrva.h"

#include "qvpatch/program/asmprogram.h"

#include <algorithm>

namespace qvpatch {

namespace {
constexpr std::size_t kChunkSize = 64 * 1024;
} // namespace

bool TypedRVAX86::resolveTarget(const ElementReader &bytes)
{
    const std::optional<int32_t> displacement = bytes.readS32(0);
    if (!displacement)
        return false;
    // Adding 4 makes the target count from the field's start: a displacement of 0x10 at rva 0x1000
    // gives 0x14, so rva plus target is 0x1014.
    setRelativeTarget(static_cast<uint32_t>(*displacement) + 4);
    return true;
}

bool TypedRVAX86::emitReference(AsmProgram *program, uint32_t target) const
{
    return program->emitRel32(program->findOrMakeRel32Label(target));
}

bool TypedRVAPcRel32::resolveTarget(const ElementReader &bytes)
{
    const std::optional<int32_t> value = bytes.readS32(0);
    if (!value)
        return false;
    setRelativeTarget(static_cast<uint32_t>(*value));
    return true;
}

bool TypedRVAPcRel32::emitReference(AsmProgram *program, uint32_t target) const
{
    return program->emitPcRel32(program->findOrMakeRel32Label(target));
}

bool TypedRVADataRel32::resolveTarget(const ElementReader &bytes)
{
    const std::optional<int32_t> value = bytes.readS32(0);
    if (!value)
        return false;
    // Rebased to count from the field like the other kinds: base 0x2000, value 0x30 and rva 0x2010
    // give 0x20.
    setRelativeTarget(m_Base + static_cast<uint32_t>(*value) - rva());
    return true;
}

bool TypedRVADataRel32::emitReference(AsmProgram *program, uint32_t target) const
{
    return program->emitDataRel32(program->findOrMakeRel32Label(target));
}

TypedRVAList::~TypedRVAList()
{
    clear();
}

void TypedRVAList::clear()
{
    // Objects were placement-constructed, so only destructors run; chunk storage is freed below.
    for (TypedRVA *location : m_Items)
        location->~TypedRVA();
    m_Items.clear();
    for (unsigned char *chunk : m_Chunks)
        detail::freeArrayStorage(chunk);
    m_Chunks.clear();
    m_UsedInLast = 0;
}

void *TypedRVAList::allocate(std::size_t size, std::size_t alignment)
{
    // Rounds up to a power-of-two alignment: 40 used with alignment 16 gives 48.
    std::size_t at = (m_UsedInLast + alignment - 1) & ~(alignment - 1);
    // A new chunk starts when none exists or the slot overruns the last one, whose tail is
    // abandoned.
    if (m_Chunks.empty() || at > kChunkSize || kChunkSize - at < size) {
        void *block = nullptr;
        std::size_t capacity = 0;
        if (!m_Chunks.reserve(m_Chunks.size() + 1) ||
            !detail::growArrayStorage(&block, &capacity, kChunkSize, 1, kChunkSize))
            return nullptr;
        m_Chunks.append(static_cast<unsigned char *>(block));
        at = 0;
    }
    void *slot = m_Chunks.back() + at;
    m_UsedInLast = at + size;
    return slot;
}

void TypedRVAList::sortByRva()
{
    const auto before = [](const TypedRVA *a, const TypedRVA *b) {
        if (a->rva() != b->rva())
            return a->rva() < b->rva();
        if (a->relativeTarget() != b->relativeTarget())
            return a->relativeTarget() < b->relativeTarget();
        return a->instructionSize() < b->instructionSize();
    };
    // Sections are scanned in table order, which is nearly always address
    // order: the list usually arrives sorted.
    if (!std::is_sorted(m_Items.begin(), m_Items.end(), before))
        std::sort(m_Items.begin(), m_Items.end(), before);
}

} // namespace qvpatch
