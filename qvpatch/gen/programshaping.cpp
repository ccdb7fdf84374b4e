/*
 * Rewrites an encoded program as a new set of streams that assemble to the same machine code,
 * sized for compression. parseProgram first flattens the op column and its side columns into
 * Items, each with the address it assembles at. ImageExtent is built from those Items, and
 * findReferences uses it to split x86-64 literal runs at RIP-relative displacements. shape then
 * counts the uses of each label and keeps only references whose labels pass their threshold,
 * turning the rest back into literal bytes. ColumnWriter rebuilds the columns as it goes and
 * writes them to the streams in one final pass.
 */
#include "qvpatch/gen/programshaping.h"

#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/program/armbranch.h"
#include "qvpatch/program/encodedprogram.h"
#include "qvpatch/program/encodedstreams_p.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

namespace qvpatch {

namespace {

// Items hold values that are already resolved from the side columns, so later passes can regroup
// references without re-reading the column indexes.
enum ItemType : uint8_t
{
    ITEM_ORIGIN, // a: rva
    ITEM_COPY,   // a: offset in the copy bytes, b: length
    ITEM_REL32,  // a: target
    ITEM_ABS32,  // a: label rva (the value minus the image base's low half)
    ITEM_ARM,    // a: compressed op, b: target
    ITEM_TABLE,  // a: operation code
};

struct Item
{
    ItemType type;
    uint32_t a = 0;
    uint32_t b = 0;
    // Taken from the running address before the op advances it, so it is the item's first byte;
    // zero-sized table items share the address of the next item.
    uint32_t rva = 0; // where the item assembles
};

uint32_t readLe32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool isX64(ExecutableType kind)
{
    return kind == ExecutableType::ELF_64_X64 || kind == ExecutableType::WIN_32_X64 ||
           kind == ExecutableType::MACHO_X64;
}

// The program as a list of items, with the address each assembles at; the
// same walk as assembly, so a program that parses here assembles.
bool parseProgram(const EncodedProgram &program, std::vector<Item> *items)
{
    // One cursor for each side column; every op consumes entries from the columns it names, in the
    // same order as assembly.
    std::size_t origin = 0, count = 0, copy = 0, abs32 = 0, rel32 = 0;
    uint32_t rva = 0;
    const auto &ops = program.ops();
    items->reserve(ops.size());
    for (uint32_t op : ops) {
        Item item{ITEM_COPY};
        item.rva = rva;
        switch (op) {
        case OP_ORIGIN:
            if (origin >= program.origins().size())
                return false;
            item.type = ITEM_ORIGIN;
            rva = item.a = program.origins()[origin++];
            break;
        case OP_COPY:
        case OP_COPY1: {
            // A COPY with no counts left gets UINT32_MAX, so the length check below rejects it
            // unless that many copy bytes remain.
            const uint32_t n = op == OP_COPY1                        ? 1
                               : count < program.copyCounts().size() ? program.copyCounts()[count++]
                                                                     : UINT32_MAX;
            if (n > program.copyBytes().size() - copy)
                return false;
            item.a = static_cast<uint32_t>(copy);
            item.b = n;
            copy += n;
            rva += n;
            break;
        }
        case OP_REL32:
            if (rel32 >= program.rel32Indexes().size() ||
                program.rel32Indexes()[rel32] >= program.rel32Rvas().size())
                return false;
            item.type = ITEM_REL32;
            item.a = program.rel32Rvas()[program.rel32Indexes()[rel32++]];
            rva += 4;
            break;
        case OP_ABS32:
            if (abs32 >= program.abs32Indexes().size() ||
                program.abs32Indexes()[abs32] >= program.abs32Rvas().size())
                return false;
            item.type = ITEM_ABS32;
            item.a = program.abs32Rvas()[program.abs32Indexes()[abs32++]];
            rva += 4;
            break;
        case OP_PE_RELOCS:
        case OP_ELF_RELOCS:
        case OP_ELF_ARM_RELOCS:
        case OP_PE64_RELOCS:
            item.type = ITEM_TABLE;
            item.a = op;
            break;
        // Ops from 0x1000 to 0x5FFF carry an ARM branch type, plus one, in their bits from 12 up;
        // an armBranchSize of zero rejects the op. An ARM branch draws its target from the rel32
        // columns.
        default: {
            const unsigned size = op >= 0x1000 && op <= 0x5FFF ? armBranchSize((op >> 12) - 1) : 0;
            if (size == 0 || rel32 >= program.rel32Indexes().size() ||
                program.rel32Indexes()[rel32] >= program.rel32Rvas().size())
                return false;
            item.type = ITEM_ARM;
            item.a = op;
            item.b = program.rel32Rvas()[program.rel32Indexes()[rel32++]];
            rva += size;
            break;
        }
        }
        items->push_back(item);
    }
    // Every copy count, copy byte and reference index must be consumed; leftovers would make the
    // item list differ from what the decoder assembles.
    return count == program.copyCounts().size() && copy == program.copyBytes().size() &&
           abs32 == program.abs32Indexes().size() && rel32 == program.rel32Indexes().size();
}

// Opcodes that take a ModRM operand and no immediate, so that a RIP-relative
// displacement is the last field of the instruction: one-byte opcodes, and
// the second byte of 0F opcodes.
bool endsWithModRm(uint8_t opcode)
{
    switch (opcode) {
    case 0x01:
    case 0x03:
    case 0x09:
    case 0x0B:
    case 0x11:
    case 0x13:
    case 0x19:
    case 0x1B:
    case 0x21:
    case 0x23:
    case 0x29:
    case 0x2B:
    case 0x31:
    case 0x33:
    case 0x39:
    case 0x3B:
    case 0x63:
    case 0x84:
    case 0x85:
    case 0x87:
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8D:
    case 0xFF:
        return true;
    default:
        return false;
    }
}

bool endsWithModRmAfter0F(uint8_t opcode)
{
    switch (opcode) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x17:
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F:
    case 0x51:
    case 0x54:
    case 0x57:
    case 0x58:
    case 0x59:
    case 0x5C:
    case 0x5E:
    case 0x6E:
    case 0x6F:
    case 0x7E:
    case 0x7F:
    case 0xAF:
    case 0xB6:
    case 0xB7:
    case 0xBE:
    case 0xBF:
    case 0xD6:
    case 0xEF:
        return true;
    default:
        return opcode >= 0x40 && opcode <= 0x4F; // cmov
    }
}

// The addresses the program's bytes occupy, as sorted disjoint ranges, and
// the zero-initialised data after them.
class ImageExtent
{
public:
    // Example: spans [0x1000,0x1800) and [0x2000,0x2100) merge into [0x1000,0x2100), because
    // 0x2000 is within kHole of 0x1800. Table items and spans that would wrap past UINT32_MAX add
    // no span.
    explicit ImageExtent(const std::vector<Item> &items)
    {
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        uint64_t covered = 0;
        for (const Item &item : items) {
            const uint32_t size = item.type == ITEM_COPY                               ? item.b
                                  : item.type == ITEM_REL32 || item.type == ITEM_ABS32 ? 4
                                  : item.type == ITEM_ARM ? armBranchSize((item.a >> 12) - 1)
                                                          : 0;
            if (size != 0 && item.rva <= UINT32_MAX - size) {
                spans.emplace_back(item.rva, item.rva + size);
                covered += size;
            }
        }
        std::sort(spans.begin(), spans.end());
        for (const auto &span : spans) {
            // Alignment padding between sections is not emitted; closing
            // such small holes keeps targets there valid.
            if (!m_Ranges.empty() && span.first <= m_Ranges.back().second + kHole)
                m_Ranges.back().second = std::max(m_Ranges.back().second, span.second);
            else
                m_Ranges.push_back(span);
        }
        // Zero-initialised data lies past the last bytes of the file; a
        // quarter of the bytes again covers it on every executable seen.
        if (!m_Ranges.empty()) {
            // Example: with 0x10000 bytes covered, the last range grows by 0x4000. Overlapping
            // spans are each counted in covered.
            const uint64_t end = uint64_t{m_Ranges.back().second} + covered / 4;
            m_Ranges.back().second = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
        }
    }

    bool contains(uint32_t rva) const
    {
        // The pair (rva, UINT32_MAX) sorts after every range starting at or before rva, so the
        // element before the bound is the last such range. rva is inside only when it lies below
        // that range's end.
        auto it =
            std::upper_bound(m_Ranges.begin(), m_Ranges.end(), std::make_pair(rva, UINT32_MAX));
        return it != m_Ranges.begin() && rva < (it - 1)->second;
    }

private:
    static constexpr uint32_t kHole = 4096;
    std::vector<std::pair<uint32_t, uint32_t>> m_Ranges;
};

// Splits each literal run at the references found in it.
void findReferences(const EncodedProgram &program, ExecutableType kind,
                    const ProgramShaping &shaping, const ImageExtent &image,
                    std::vector<Item> *items, ProgramShapingStatistics *statistics)
{
    // Outside x86-64, or with ripReferences off, the items are left as parsed.
    const bool rip = shaping.ripReferences && isX64(kind);
    if (!rip)
        return;
    const uint8_t *bytes = program.copyBytes().data;
    std::vector<Item> out;
    out.reserve(items->size());
    for (const Item &item : *items) {
        if (item.type != ITEM_COPY) {
            out.push_back(item);
            continue;
        }
        const uint8_t *run = bytes + item.a;
        const uint32_t n = item.b;
        // Besides marking the bytes already emitted, this keeps a match from taking its opcode or
        // ModRM from bytes that already belong to an emitted reference.
        uint32_t emitted = 0; // bytes of the run already in out
        // Emits the literal bytes before the field, then the reference at the field's address, and
        // moves past the 4-byte displacement.
        const auto split = [&](uint32_t field, ItemType type, uint32_t target) {
            if (field > emitted)
                out.push_back(
                    Item{ITEM_COPY, item.a + emitted, field - emitted, item.rva + emitted});
            out.push_back(Item{type, target, 0, item.rva + field});
            emitted = field + 4;
        };
        uint32_t p = 0;
        while (p + 4 <= n) {
            // The mask keeps the ModRM mod and rm fields, and 0x05 is mod 00 with rm 101, the
            // RIP-relative form. The ModRM byte sits just before the displacement.
            if (rip && p >= emitted + 2 && (run[p - 1] & 0xC7) == 0x05) {
                const uint8_t opcode = run[p - 2];
                const bool form =
                    endsWithModRm(opcode) ||
                    (p >= emitted + 3 && run[p - 3] == 0x0F && endsWithModRmAfter0F(opcode));
                // The displacement is the instruction's last field, so the next instruction starts
                // at p + 4. Example: run at 0x1000, p = 3, displacement 0x20 gives target 0x1027.
                const uint32_t target = item.rva + p + 4 + readLe32(run + p);
                // Requiring a target inside the image filters out byte patterns that only look
                // like RIP-relative operands.
                if (form && image.contains(target)) {
                    split(p, ITEM_REL32, target);
                    ++statistics->ripReferences;
                    p += 4;
                    continue;
                }
            }
            ++p;
        }
        // The tail after the last reference, or the whole run when none was found.
        if (emitted < n)
            out.push_back(Item{ITEM_COPY, item.a + emitted, n - emitted, item.rva + emitted});
    }
    items->swap(out);
}

class ColumnWriter
{
public:
    // Only the low 32 bits of imageBase reach the stream, in write.
    explicit ColumnWriter(uint64_t imageBase)
        : m_ImageBase(imageBase)
    {
    }

    void origin(uint32_t rva)
    {
        m_Ops.push_back(OP_ORIGIN);
        m_Origins.push_back(rva);
    }
    // Merges only with the op just before it. Example: copy(1 byte) pushes OP_COPY1; a following
    // copy(4 bytes) turns it into OP_COPY with count 1 and raises the count to 5.
    void copy(const uint8_t *bytes, std::size_t n)
    {
        if (n == 0)
            return;
        if (!m_Ops.empty() && m_Ops.back() == OP_COPY1) {
            m_Ops.back() = OP_COPY;
            m_CopyCounts.push_back(1);
        }
        if (!m_Ops.empty() && m_Ops.back() == OP_COPY) {
            m_CopyCounts.back() += static_cast<uint32_t>(n);
        } else if (n == 1) {
            m_Ops.push_back(OP_COPY1);
        } else {
            m_Ops.push_back(OP_COPY);
            m_CopyCounts.push_back(static_cast<uint32_t>(n));
        }
        m_CopyBytes.insert(m_CopyBytes.end(), bytes, bytes + n);
    }
    void copy32(uint32_t value)
    {
        const uint8_t bytes[] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16),
                                 static_cast<uint8_t>(value >> 24)};
        copy(bytes, 4);
    }
    void operation(uint32_t op) { m_Ops.push_back(op); }
    // The index pushed here must line up with the reference op, because the decoder reads one
    // index per reference op, in op order.
    void reference(uint32_t op, std::vector<uint32_t> *indexes, uint32_t index)
    {
        m_Ops.push_back(op);
        indexes->push_back(index);
    }

    // Each `call && ok` runs the call first, so every stream is written even after an earlier
    // failure, and any failure makes the whole write fail. The origins stream holds the image base
    // word before the origin list.
    bool write(const std::vector<uint32_t> &abs32Rvas, const std::vector<uint32_t> &rel32Rvas,
               ByteSinkSet *streams) const
    {
        ByteSink &origins = streams->stream(kOriginsStream);
        bool ok = origins.writeU32(static_cast<uint32_t>(m_ImageBase));
        ok = writeVarintDeltas(streams->stream(kAbs32RvaStream), abs32Rvas) && ok;
        ok = writeVarintDeltas(streams->stream(kRel32RvaStream), rel32Rvas) && ok;
        ok = writeVarintList(origins, m_Origins) && ok;
        ok = writeVarintList(streams->stream(kOpsStream), m_Ops) && ok;
        ok = writeVarintList(streams->stream(kCopyCountsStream), m_CopyCounts) && ok;
        ok = streams->stream(kCopyBytesStream).writeSize(m_CopyBytes.size()) && ok;
        ok = streams->stream(kCopyBytesStream).writeBytes(m_CopyBytes.data(), m_CopyBytes.size()) &&
             ok;
        ok = writeVarintList(streams->stream(kAbs32IndexStream), m_Abs32Ix) && ok;
        ok = writeVarintList(streams->stream(kRel32IndexStream), m_Rel32Ix) && ok;
        return ok;
    }

    // Public so that shape can name the column a reference belongs to when it calls reference.
    std::vector<uint32_t> m_Abs32Ix;
    std::vector<uint32_t> m_Rel32Ix;

private:
    uint64_t m_ImageBase;
    std::vector<uint32_t> m_Ops;
    std::vector<uint32_t> m_Origins;
    std::vector<uint32_t> m_CopyCounts;
    std::vector<uint8_t> m_CopyBytes;
};

// A table's labels: the address column by index, and each address's index.
struct LabelColumn
{
    std::vector<uint32_t> rvas;
    std::unordered_map<uint32_t, uint32_t> indexes;

    // Throws when the address is absent, so callers may only ask for labels that passed the same
    // threshold that built the column.
    uint32_t indexOf(uint32_t rva) const { return indexes.at(rva); }
};

// Labels in ascending address order, so that the address column holds small
// deltas. (Giving the most used labels the one-byte indexes instead made the
// packages larger on every file tried.)
LabelColumn labelColumn(const std::unordered_map<uint32_t, uint32_t> &uses, uint32_t minimumUses)
{
    // Example: uses {0x3000:1, 0x1000:5, 0x2000:2} with minimumUses 2 give rvas [0x1000, 0x2000]
    // and indexes 0 and 1.
    LabelColumn column;
    for (const auto &[rva, count] : uses)
        if (count >= minimumUses)
            column.rvas.push_back(rva);
    std::sort(column.rvas.begin(), column.rvas.end());
    column.indexes.reserve(column.rvas.size());
    for (std::size_t i = 0; i < column.rvas.size(); ++i)
        column.indexes.emplace(column.rvas[i], static_cast<uint32_t>(i));
    return column;
}

// The order matters: the extent must be taken from the parsed items before findReferences adds new
// references, and the label columns can only be built once every reference is known.
bool shape(const EncodedProgram &program, ExecutableType kind, const ProgramShaping &shaping,
           ByteSinkSet *streams, ProgramShapingStatistics *statistics)
{
    std::vector<Item> items;
    if (!parseProgram(program, &items)) {
        logError("could not shape program: it does not assemble");
        return false;
    }
    bool hasTable = false;
    for (const Item &item : items)
        hasTable = hasTable || item.type == ITEM_TABLE;
    const ImageExtent image(items);
    findReferences(program, kind, shaping, image, &items, statistics);

    std::unordered_map<uint32_t, uint32_t> abs32Uses, rel32Uses, armUses;
    for (const Item &item : items) {
        if (item.type == ITEM_ABS32)
            ++abs32Uses[item.a];
        else if (item.type == ITEM_REL32)
            ++rel32Uses[item.a];
        else if (item.type == ITEM_ARM)
            ++armUses[item.b];
    }
    // With a relocation table, a threshold of zero keeps every absolute label.
    const uint32_t abs32Minimum = hasTable ? 0 : shaping.minimumUses;
    const LabelColumn abs32Labels = labelColumn(abs32Uses, abs32Minimum);
    // x86 and ARM references never share a program, so one table serves both.
    // Both scans run over all code, so each mode finds false branches in the
    // other's code; branches to well used labels tell the modes apart.
    for (const Item &item : items) {
        // Only branches through labels that already pass the Thumb threshold are counted, so
        // scattered false branches barely sway the vote.
        if (item.type != ITEM_ARM || armUses[item.b] < shaping.armMinimumUses)
            continue;
        if ((item.a >> 12) - 1 == ARM_B)
            ++statistics->armModeBranches;
        else
            ++statistics->thumbBranches;
    }
    // Example: 900 ARM_B branches against 100 Thumb branches select armModeMinimumUses.
    const uint32_t armMinimum = statistics->armModeBranches > statistics->thumbBranches
                                    ? shaping.armModeMinimumUses
                                    : shaping.armMinimumUses;
    // When the program has ARM branches, the rel32 label column is built from ARM branch targets
    // only.
    const LabelColumn rel32Labels = armUses.empty() ? labelColumn(rel32Uses, shaping.minimumUses)
                                                    : labelColumn(armUses, armMinimum);

    ColumnWriter writer(program.imageBase());
    const uint32_t base = static_cast<uint32_t>(program.imageBase());
    const uint8_t *bytes = program.copyBytes().data;
    for (const Item &item : items) {
        switch (item.type) {
        case ITEM_ORIGIN:
            writer.origin(item.a);
            break;
        case ITEM_COPY:
            writer.copy(bytes + item.a, item.b);
            break;
        case ITEM_TABLE:
            writer.operation(item.a);
            break;
        case ITEM_REL32:
            if (rel32Uses[item.a] >= shaping.minimumUses) {
                writer.reference(OP_REL32, &writer.m_Rel32Ix, rel32Labels.indexOf(item.a));
            } else {
                // Trimmed reference: writes the displacement from the end of the field. Example:
                // target 0x2000 at rva 0x1000 gives 0xFFC.
                writer.copy32(item.a - (item.rva + 4));
                ++statistics->trimmedReferences;
            }
            break;
        case ITEM_ABS32:
            if (abs32Uses[item.a] >= abs32Minimum) {
                writer.reference(OP_ABS32, &writer.m_Abs32Ix, abs32Labels.indexOf(item.a));
            } else {
                // Rebuilds the absolute value from the label and the low 32 bits of the image
                // base, matching how ITEM_ABS32 stores it.
                writer.copy32(item.a + base);
                ++statistics->trimmedReferences;
            }
            break;
        case ITEM_ARM: {
            if (armUses[item.b] >= armMinimum) {
                writer.reference(item.a, &writer.m_Rel32Ix, rel32Labels.indexOf(item.b));
                break;
            }
            uint32_t word = 0;
            const unsigned type = (item.a >> 12) - 1;
            // Re-encodes the instruction word from the op's low 16 bits and the target's offset
            // from the branch's own address.
            if (!decompressArm(static_cast<uint16_t>(item.a), item.b - item.rva, &word)) {
                logError("could not shape program: bad ARM branch");
                return false;
            }
            uint8_t out[4];
            const unsigned size = armBranchSize(type);
            // Thumb-2 types swap the word's 16-bit halves, so the high half goes out first in the
            // little-endian bytes below.
            if (type == ARM_THUMB2_BL || type == ARM_THUMB2_BCOND)
                word = word >> 16 | word << 16;
            for (unsigned i = 0; i < size; ++i)
                out[i] = static_cast<uint8_t>(word >> (8 * i));
            writer.copy(out, size);
            ++statistics->trimmedReferences;
            break;
        }
        }
    }
    if (!writer.write(abs32Labels.rvas, rel32Labels.rvas, streams)) {
        logError("unable to allocate sink space");
        return false;
    }
    return true;
}

} // namespace

bool writeShapedProgram(const EncodedProgram &program, ExecutableType kind,
                        const ProgramShaping &shaping, ByteSinkSet *streams,
                        ProgramShapingStatistics *statistics)
{
    // Lets shape always write statistics, even when the caller passed none.
    ProgramShapingStatistics ignored;
    try {
        return shape(program, kind, shaping, streams, statistics ? statistics : &ignored);
    } catch (const std::bad_alloc &) {
        logError("could not shape program: out of memory");
        return false;
    }
}

} // namespace qvpatch
