/*
 * Converts a disassembled AsmProgram into column form and turns columns back into executable
 * bytes. encodeProgram builds an in-memory EncodedProgram from parallel columns: ops, origins,
 * copy counts, literal bytes, abs32 and rel32 label indexes, and the label rvas those indexes
 * point into. writeEncodedProgram serialises that object; encodeProgramInto writes the same
 * columns straight to streams in two passes without building it; readEncodedProgram parses the
 * streams back and borrows the literal bytes. assembleProgram replays the op column, taking the
 * next value from each other column in order and tracking the current address, and then inserts
 * the relocation tables that marker ops asked for. Labels must already have indexes, because each
 * reference stores its label's index into an rva column.
 */
#include "qvpatch/program/encodedprogram.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/program/armbranch.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedstreams_p.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qvpatch {

namespace {

// Marks rva entries no label was stored at until the gaps are filled.
constexpr uint32_t kGap = 0xFFFFFFFF;

// Relocation type codes: a PE code goes in the top four bits of each 16-bit block entry, and an
// ELF code is the word written after each address.
constexpr uint32_t kPeRelocType = 3;
constexpr uint32_t kPe64RelocType = 10;
constexpr uint32_t kElfRelocType = 8;
constexpr uint32_t kElfArmRelocType = 23;
// A PE block covers one 4 KiB page, so its entries have 12-bit offsets; the writer fails rather
// than split a page whose run needs more entries than this.
constexpr std::size_t kMaxPeBlockEntries = 4096;

// Labels that were trimmed leave their index unused; such an entry takes the
// rva before it so the deltas of the stored form stay small.
bool storeLabelRvas(AsmLabelTable &table, GrowableArray<uint32_t> *rvas)
{
    // Ascending rva order is only a walk order here; each label is placed by its own index. A
    // label still at -1, meaning assignLabelIndexes has not run, fails the store.
    for (const AsmLabel *label : table.ascending()) {
        if (label->index < 0)
            return false;
        const auto index = static_cast<std::size_t>(label->index);
        // Grows the array only as far as the highest index seen so far, filling the new entries
        // with kGap. Trimmed labels that had the highest indexes therefore add no entries.
        if (index >= rvas->size() && !rvas->resize(index + 1, kGap))
            return false;
        (*rvas)[index] = label->rva;
    }
    // Example: indexes 0, 1, 3 at rvas 0x100, 0x200, 0x400 give [0x100, 0x200, gap, 0x400], and
    // the gap becomes 0x200. A gap at index 0 becomes 0.
    uint32_t previous = 0;
    for (uint32_t &rva : *rvas) {
        if (rva == kGap)
            rva = previous;
        previous = rva;
    }
    return true;
}

// Reads a count and that many varints. The count is untrusted: room is made
// for at most one entry per remaining byte, and the list grows from there.
template<typename Transform>
bool readList(ByteSource &stream, GrowableArray<uint32_t> *list, Transform transform)
{
    // Each value takes at least one byte, so reserving min(count, remaining) bounds memory by the
    // input size even when the count is huge; reading still fails once the bytes run out.
    uint32_t count = 0;
    if (!stream.readU32(&count) || !list->reserve(std::min<std::size_t>(count, stream.remaining())))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        // The transform sees values in stream order, so a stateful transform (readDeltas) can
        // accumulate across them. The first unreadable value or failed append ends the read.
        if (!stream.readU32(&value) || !list->append(transform(value)))
            return false;
    }
    return true;
}

bool readList(ByteSource &stream, GrowableArray<uint32_t> *list)
{
    // Plain values, stored as read.
    return readList(stream, list, [](uint32_t value) { return value; });
}

bool readDeltas(ByteSource &stream, GrowableArray<uint32_t> *rvas)
{
    // Each stored rva is the running sum of the deltas, wrapping modulo 2^32: deltas 5, 3, 10
    // become 5, 8, 18.
    uint32_t sum = 0;
    return readList(stream, rvas, [&sum](uint32_t delta) { return sum += delta; });
}

bool writeLe16(ByteSink *sink, uint32_t value)
{
    // Little-endian whatever the host order. Only the low 16 bits of value are written.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return sink->writeBytes(bytes, sizeof bytes);
}

bool writeLe32(ByteSink *sink, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return sink->writeBytes(bytes, sizeof bytes);
}

// The relocation tables list the absolute references in ascending order,
// except that the last one recorded keeps the last place: the generator that
// made the stored tables sorted all but the final entry, and the tables are
// compared byte for byte with what it made.
void sortRelocations(GrowableArray<uint32_t> *relocations)
{
    // The size check keeps end() - 1 valid; with one entry there is nothing to sort.
    if (relocations->size() > 1)
        std::sort(relocations->begin(), relocations->end() - 1);
}

bool writePeRelocationTable(GrowableArray<uint32_t> *relocations, uint32_t type, ByteSink *output)
{
    // Writes one block per run of addresses sharing a 4 KiB page. Because the last address stays
    // unsorted, it can reopen an earlier page as a block of its own.
    sortRelocations(relocations);
    uint16_t entries[kMaxPeBlockEntries];
    std::size_t count = 0;
    uint32_t page = 0xFFFFFFFF; // no page: the first address always starts a block
    const auto flush = [&]() {
        if (count == 0)
            return true;
        // Block sizes are kept a multiple of four by adding a zero entry. Example: 3 entries give
        // 8 + 6 = 14, so a fourth entry is added and the size becomes 16.
        if ((8 + 2 * count) % 4 != 0)
            entries[count++] = 0;
        // Block header: the page rva, then the block's size in bytes including the 8-byte header.
        bool ok =
            writeLe32(output, page) && writeLe32(output, static_cast<uint32_t>(8 + 2 * count));
        for (std::size_t i = 0; ok && i < count; ++i)
            ok = writeLe16(output, entries[i]);
        // Reset even on failure so the next page starts empty; a failed write stops the whole
        // table anyway.
        count = 0;
        return ok;
    };
    for (uint32_t address : *relocations) {
        // Example: address 0x12345 is on page 0x12000 with offset 0x345. A page never has its low
        // 12 bits set, so the initial 0xFFFFFFFF never matches one.
        const uint32_t addressPage = address & ~uint32_t{0xFFF};
        if (addressPage != page) {
            if (!flush())
                return false;
            page = addressPage;
        }
        if (count == kMaxPeBlockEntries)
            return false;
        // Entry: the type in bits 12 to 15 and the offset within the page below them.
        entries[count++] = static_cast<uint16_t>((type << 12) | (address & 0xFFF));
    }
    // The last page's block has not been written until this call.
    return flush();
}

bool writeElfRelocationTable(GrowableArray<uint32_t> *relocations, uint32_t type, ByteSink *output)
{
    sortRelocations(relocations);
    // One 8-byte entry per absolute reference, in the same order the PE writer uses: the address,
    // then the type word.
    for (uint32_t address : *relocations) {
        if (!writeLe32(output, address) || !writeLe32(output, type))
            return false;
    }
    return true;
}

// Puts the bytes at `at` (at most the output's length), moving what follows.
// R_X86_64_RELATIVE entries (24 bytes: place, type 8, addend = target), in
// ascending order of place, all of them sorted.
bool writeRelativeTable(GrowableArray<uint64_t> *pointers, ByteSink *output)
{
    // The place sits in the high 32 bits, so this sorts by place, then by target.
    std::sort(pointers->begin(), pointers->end());
    constexpr uint32_t kRelativeType = 8;
    for (uint64_t pointer : *pointers) {
        // Each 64-bit field is written as two little-endian words, low half first: the place, the
        // type, then the addend, which is the 32-bit target zero-extended.
        if (!writeLe32(output, static_cast<uint32_t>(pointer >> 32)) || !writeLe32(output, 0) ||
            !writeLe32(output, kRelativeType) || !writeLe32(output, 0) ||
            !writeLe32(output, static_cast<uint32_t>(pointer)) || !writeLe32(output, 0))
            return false;
    }
    return true;
}

// Inserts bytes into output at offset at, which must not exceed output's length. Example: with 10
// bytes of output, at = 4 and a 6-byte table, bytes 4 to 9 move to 10 to 15 and the table fills 4
// to 9.
bool insertBytes(ByteSink *output, std::size_t at, const ByteSink &bytes)
{
    const std::size_t n = bytes.length();
    if (n == 0)
        return true;
    const std::size_t tail = output->length() - at;
    // data() is read only after reserving, because the reservation may move the buffer.
    if (!output->reserve(output->length() + n))
        return false;
    output->commitReserved(n);
    uint8_t *data = output->data();
    std::memmove(data + at + n, data + at, tail);
    std::memcpy(data + at, bytes.data(), n);
    return true;
}

// Reads the columns of one program front to back; every take is checked.
class ColumnCursor
{
public:
    explicit ColumnCursor(const GrowableArray<uint32_t> &column)
        : m_Column(column)
    {
    }
    // Fails, without moving, once the column is exhausted. This is how short or corrupt columns
    // are caught during assembly.
    bool take(uint32_t *value)
    {
        if (m_Next >= m_Column.size())
            return false;
        *value = m_Column[m_Next++];
        return true;
    }
    // An index into the rva column, checked against its size.
    bool takeIndex(const GrowableArray<uint32_t> &rvas, uint32_t *rva)
    {
        uint32_t index = 0;
        // Checks the stored index against the rva column, so a corrupt index fails instead of
        // reading past it.
        if (!take(&index) || index >= rvas.size())
            return false;
        *rva = rvas[index];
        return true;
    }
    bool consumed() const { return m_Next == m_Column.size(); }

private:
    const GrowableArray<uint32_t> &m_Column;
    std::size_t m_Next = 0;
};

} // namespace

EncodedProgram::EncodedProgram() = default;

bool EncodedProgram::addCopy(const uint8_t *bytes, std::size_t n)
{
    // Consecutive literal bytes merge into one operation, so a run costs one
    // op and one count however it was disassembled.
    if (!m_Ops.empty() && m_Ops.back() == OP_COPY1) {
        // The previous op was a single byte and more bytes follow it, so that op becomes OP_COPY
        // with a count of 1 before n is added. Example: 1 byte then 3 bytes end as OP_COPY with
        // count 4.
        if (!m_CopyCounts.append(1))
            return false;
        m_Ops.back() = OP_COPY;
    }
    if (!m_Ops.empty() && m_Ops.back() == OP_COPY) {
        // A run's count must fit in 32 bits. A run that would pass that fails the encoding; it is
        // not split.
        if (n > std::numeric_limits<uint32_t>::max() - m_CopyCounts.back())
            return false;
        m_CopyCounts.back() += static_cast<uint32_t>(n);
    } else if (n == 1) {
        if (!m_Ops.append(OP_COPY1))
            return false;
    } else {
        // A first run with n = 0 still appends OP_COPY with count 0, so an empty run keeps its own
        // op.
        if (n > std::numeric_limits<uint32_t>::max() || !m_Ops.append(OP_COPY) ||
            !m_CopyCounts.append(static_cast<uint32_t>(n)))
            return false;
    }
    const std::size_t at = m_CopyBytes.size();
    // The literal bytes are appended in program order, whatever op carried them. memcpy is skipped
    // for n = 0 because bytes may then be null.
    if (!m_CopyBytes.resize(at + n, 0))
        return false;
    if (n != 0)
        std::memcpy(m_CopyBytes.data() + at, bytes, n);
    return true;
}

// Fills both rva columns from the label tables; fails if any label lacks an index.
bool EncodedProgram::setLabelRvas(AsmProgram &program)
{
    return storeLabelRvas(program.abs32Labels(), &m_Abs32Rvas) &&
           storeLabelRvas(program.rel32Labels(), &m_Rel32Rvas);
}

std::optional<EncodedProgram> encodeProgram(AsmProgram &program)
{
    EncodedProgram encoded;
    encoded.m_ImageBase = program.imageBase();
    // The rvas are stored before any instruction, so an unindexed label fails the encoding before
    // any op is appended.
    if (!encoded.setLabelRvas(program))
        return std::nullopt;
    for (std::size_t i = 0; i < program.instructionCount(); ++i) {
        const Insn &insn = program.instruction(i);
        bool ok = true;
        switch (insn.kind) {
        case INSN_ORIGIN:
            ok = encoded.m_Ops.append(OP_ORIGIN) && encoded.m_Origins.append(insn.rva);
            break;
        case INSN_BYTE:
            ok = encoded.addCopy(&insn.byteValue, 1);
            break;
        case INSN_BYTES:
            ok = encoded.addCopy(insn.bytes, insn.length);
            break;
        case INSN_REL32:
            ok = encoded.m_Ops.append(OP_REL32) &&
                 encoded.m_Rel32Ix.append(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_ABS32:
            ok = encoded.m_Ops.append(OP_ABS32) &&
                 encoded.m_Abs32Ix.append(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_REL32_ARM:
            ok = encoded.m_Ops.append(insn.armOp) &&
                 encoded.m_Rel32Ix.append(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_MAKE_PE_RELOCS:
            // Only WIN_32_X86 gets the 32-bit PE op; every other kind gets the 64-bit one.
            ok = encoded.m_Ops.append(
                program.kind() == ExecutableType::WIN_32_X86 ? OP_PE_RELOCS : OP_PE64_RELOCS);
            break;
        case INSN_MAKE_ELF_RELOCS:
            ok = encoded.m_Ops.append(OP_ELF_RELOCS);
            break;
        case INSN_MAKE_ELF_ARM_RELOCS:
            ok = encoded.m_Ops.append(OP_ELF_ARM_RELOCS);
            break;
        case INSN_ABS64:
            ok = encoded.m_Ops.append(OP_ABS64) &&
                 encoded.m_Abs32Ix.append(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_MAKE_ELF64_RELATIVE_RELOCS:
            ok = encoded.m_Ops.append(OP_ELF64_RELATIVE_RELOCS);
            break;
        case INSN_PCREL32:
        case INSN_DATAREL32:
            ok = encoded.m_Ops.append(insn.kind == INSN_PCREL32 ? OP_PCREL32 : OP_DATAREL32) &&
                 encoded.m_Rel32Ix.append(static_cast<uint32_t>(insn.label->index));
            break;
        default:
            // An unknown kind adds nothing, and any copy run stays open across it.
            logError("REACHED UNREACHABLEUnknown Insn OP kind");
            break;
        }
        // Any failed append discards the whole encoding; no partial program is returned.
        if (!ok)
            return std::nullopt;
    }
    return encoded;
}

namespace {

// The operations of a program's literal bytes as encodeProgram makes them
// (EncodedProgram::addCopy): consecutive copies merge, and a one-byte copy
// becomes OP_COPY1 unless more bytes follow. The operation is only known when
// the run ends, so it is held back until then.
class CopyRun
{
public:
    // False when the run's count would pass 32 bits.
    bool add(std::size_t n)
    {
        // Mirrors addCopy on counts alone, so a run held here ends with the same op and count that
        // addCopy stores.
        if (m_Op == OP_COPY1) {
            m_Op = OP_COPY;
            m_Count = 1;
        }
        if (m_Op == OP_COPY) {
            if (n > std::numeric_limits<uint32_t>::max() - m_Count)
                return false;
            m_Count += static_cast<uint32_t>(n);
        } else if (n == 1) {
            m_Op = OP_COPY1;
        } else {
            if (n > std::numeric_limits<uint32_t>::max())
                return false;
            m_Op = OP_COPY;
            m_Count = static_cast<uint32_t>(n);
        }
        return true;
    }
    // kNone means no bytes since the last non-byte op, so closing emits nothing.
    bool open() const { return m_Op != kNone; }
    uint32_t op() const { return m_Op; }
    uint32_t count() const { return m_Count; }
    void close() { m_Op = kNone; }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    uint32_t m_Op = kNone;
    uint32_t m_Count = 0;
};

// Per-column element counts from the first pass. copyBytes is 64-bit, so the total can be checked
// against the 32-bit limit even when it would overflow a 32-bit size_t.
struct ColumnSizes
{
    std::size_t origins = 0;
    std::size_t ops = 0;
    std::size_t copyCounts = 0;
    uint64_t copyBytes = 0;
    std::size_t abs32Ix = 0;
    std::size_t rel32Ix = 0;
};

// Calls `op(code)`, `origin(rva)`, `copyCount(n)`, `bytes(pointer, n)`,
// `abs32(index)` and `rel32(index)` in the order encodeProgram appends to
// its columns. False on a run too long to count.
template<typename Visitor>
bool visitEncoding(AsmProgram &program, bool logUnknown, Visitor &&v)
{
    CopyRun run;
    const auto closeRun = [&]() {
        if (run.open()) {
            v.op(run.op());
            if (run.op() == OP_COPY)
                v.copyCount(run.count());
            run.close();
        }
    };
    for (std::size_t i = 0; i < program.instructionCount(); ++i) {
        const Insn &insn = program.instruction(i);
        switch (insn.kind) {
        case INSN_BYTE:
        case INSN_BYTES: {
            // A single byte is read from the instruction's own field; a run borrows the
            // executable's bytes.
            const uint8_t *bytes = insn.kind == INSN_BYTE ? &insn.byteValue : insn.bytes;
            const std::size_t n = insn.kind == INSN_BYTE ? 1 : insn.length;
            if (!run.add(n))
                return false;
            // Bytes are reported at once, but the op and count only when the run closes. The
            // literal-byte column keeps program order because its values are independent of the op
            // column.
            v.bytes(bytes, n);
            continue;
        }
        case INSN_ORIGIN:
            // Each non-byte op first closes the pending run, so the copy op precedes it in the op
            // column, as in encodeProgram.
            closeRun();
            v.op(OP_ORIGIN);
            v.origin(insn.rva);
            break;
        case INSN_REL32:
            closeRun();
            v.op(OP_REL32);
            v.rel32(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_ABS32:
            closeRun();
            v.op(OP_ABS32);
            v.abs32(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_REL32_ARM:
            closeRun();
            v.op(insn.armOp);
            v.rel32(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_MAKE_PE_RELOCS:
            closeRun();
            v.op(program.kind() == ExecutableType::WIN_32_X86 ? OP_PE_RELOCS : OP_PE64_RELOCS);
            break;
        case INSN_MAKE_ELF_RELOCS:
            closeRun();
            v.op(OP_ELF_RELOCS);
            break;
        case INSN_MAKE_ELF_ARM_RELOCS:
            closeRun();
            v.op(OP_ELF_ARM_RELOCS);
            break;
        case INSN_ABS64:
            closeRun();
            v.op(OP_ABS64);
            v.abs32(static_cast<uint32_t>(insn.label->index));
            break;
        case INSN_MAKE_ELF64_RELATIVE_RELOCS:
            closeRun();
            v.op(OP_ELF64_RELATIVE_RELOCS);
            break;
        case INSN_PCREL32:
        case INSN_DATAREL32:
            closeRun();
            v.op(insn.kind == INSN_PCREL32 ? OP_PCREL32 : OP_DATAREL32);
            v.rel32(static_cast<uint32_t>(insn.label->index));
            break;
        default:
            // No operation: a run of literal bytes goes on across it.
            if (logUnknown)
                logError("REACHED UNREACHABLEUnknown Insn OP kind");
            break;
        }
    }
    // The program may end inside a run of literal bytes.
    closeRun();
    return true;
}

struct SizeCounter
{
    ColumnSizes *sizes;
    // Counts exactly the calls StreamWriter will receive, so the sizes written up front match the
    // values written afterwards.
    void op(uint32_t) { ++sizes->ops; }
    void origin(uint32_t) { ++sizes->origins; }
    void copyCount(uint32_t) { ++sizes->copyCounts; }
    void bytes(const uint8_t *, std::size_t n) { sizes->copyBytes += n; }
    void abs32(uint32_t) { ++sizes->abs32Ix; }
    void rel32(uint32_t) { ++sizes->rel32Ix; }
};

struct StreamWriter
{
    ByteSinkSet *streams;
    bool ok = true;
    // The write comes before && ok, so every later write is still attempted after a failure; ok
    // records whether any failed.
    void op(uint32_t code) { ok = streams->stream(kOpsStream).writeU32(code) && ok; }
    void origin(uint32_t rva) { ok = streams->stream(kOriginsStream).writeU32(rva) && ok; }
    void copyCount(uint32_t n) { ok = streams->stream(kCopyCountsStream).writeU32(n) && ok; }
    void bytes(const uint8_t *bytes, std::size_t n)
    {
        ok = streams->stream(kCopyBytesStream).writeBytes(bytes, n) && ok;
    }
    void abs32(uint32_t index) { ok = streams->stream(kAbs32IndexStream).writeU32(index) && ok; }
    void rel32(uint32_t index) { ok = streams->stream(kRel32IndexStream).writeU32(index) && ok; }
};

} // namespace

ProgramWrite encodeProgramInto(AsmProgram &program, ByteSinkSet *streams)
{
    // Two walks over the program: the first counts each column so its size can be written ahead of
    // its values, and the second writes the values.
    ColumnSizes sizes;
    {
        // The rvas first, as encodeProgram stores them: a label without
        // index fails the encoding before anything is written.
        GrowableArray<uint32_t> abs32Rvas;
        GrowableArray<uint32_t> rel32Rvas;
        // NotEncoded means the program itself cannot be encoded, either through an unindexed label
        // or a run too long to count. Nothing has been written to the streams yet.
        if (!storeLabelRvas(program.abs32Labels(), &abs32Rvas) ||
            !storeLabelRvas(program.rel32Labels(), &rel32Rvas) ||
            !visitEncoding(program, true, SizeCounter{&sizes}))
            return ProgramWrite::NotEncoded;
        // readEncodedProgram reads the literal-byte count as a 32-bit value, so a larger total
        // could not be read back.
        if (sizes.copyBytes > std::numeric_limits<uint32_t>::max())
            return ProgramWrite::NotWritten;
        ByteSink &origins = streams->stream(kOriginsStream);
        // The origins stream starts with the image base truncated to 32 bits, then the origin
        // count; the origin values follow in the second walk.
        bool ok = origins.writeU32(static_cast<uint32_t>(program.imageBase()));
        ok = writeVarintDeltas(streams->stream(kAbs32RvaStream), abs32Rvas) && ok;
        ok = writeVarintDeltas(streams->stream(kRel32RvaStream), rel32Rvas) && ok;
        ok = origins.writeSize(sizes.origins) && ok;
        ByteSink &ops = streams->stream(kOpsStream);
        ok = ops.reserve(ops.length() + sizes.ops + 5) && ok;
        ok = ops.writeSize(sizes.ops) && ok;
        ok = streams->stream(kCopyCountsStream).writeSize(sizes.copyCounts) && ok;
        ByteSink &copyBytes = streams->stream(kCopyBytesStream);
        ok = copyBytes.writeSize(static_cast<std::size_t>(sizes.copyBytes)) && ok;
        ok =
            copyBytes.reserve(copyBytes.length() + static_cast<std::size_t>(sizes.copyBytes)) && ok;
        ok = streams->stream(kAbs32IndexStream).writeSize(sizes.abs32Ix) && ok;
        ok = streams->stream(kRel32IndexStream).writeSize(sizes.rel32Ix) && ok;
        if (!ok)
            return ProgramWrite::NotWritten;
    }
    // The rva arrays were freed at the closing brace above. The second walk's own result is
    // ignored because it sees the same runs the first walk already accepted.
    StreamWriter writer{streams};
    visitEncoding(program, false, writer);
    return writer.ok ? ProgramWrite::Written : ProgramWrite::NotWritten;
}

bool writeEncodedProgram(const EncodedProgram &program, ByteSinkSet *streams)
{
    // Writes in the same order that readEncodedProgram reads: the image base, both rva delta
    // lists, then the origins, ops, copy counts, literal bytes and both index columns.
    ByteSink &origins = streams->stream(kOriginsStream);
    ByteSink &ops = streams->stream(kOpsStream);
    ByteSink &copyBytes = streams->stream(kCopyBytesStream);
    // ok is combined after each write, so all writes are attempted even after one fails.
    bool ok = origins.writeU32(static_cast<uint32_t>(program.imageBase()));
    ok = writeVarintDeltas(streams->stream(kAbs32RvaStream), program.abs32Rvas()) && ok;
    ok = writeVarintDeltas(streams->stream(kRel32RvaStream), program.rel32Rvas()) && ok;
    ok = writeVarintList(origins, program.origins()) && ok;
    ok = ops.reserve(ops.length() + program.ops().size() + 5) && ok;
    ok = writeVarintList(ops, program.ops()) && ok;
    ok = writeVarintList(streams->stream(kCopyCountsStream), program.copyCounts()) && ok;
    ok = copyBytes.writeSize(program.copyBytes().size()) && ok;
    ok = copyBytes.writeBytes(program.copyBytes().data, program.copyBytes().size()) && ok;
    ok = writeVarintList(streams->stream(kAbs32IndexStream), program.abs32Indexes()) && ok;
    ok = writeVarintList(streams->stream(kRel32IndexStream), program.rel32Indexes()) && ok;
    return ok;
}

std::optional<EncodedProgram> readEncodedProgram(ByteSourceSet *streams)
{
    // Streams beyond the set's count read from empty sources. Any read from one fails, so a set
    // with too few streams is rejected.
    ByteSource missing[kCheckedStreamCount];
    const auto stream = [&](std::size_t i) -> ByteSource & {
        return i < streams->count() ? streams->stream(i) : missing[i];
    };
    EncodedProgram program;
    uint32_t imageBase = 0;
    if (!stream(kOriginsStream).readU32(&imageBase))
        return std::nullopt;
    program.m_ImageBase = imageBase;
    // The read order within each stream must match the write order, because origins and image base
    // share one stream.
    if (!readDeltas(stream(kAbs32RvaStream), &program.m_Abs32Rvas) ||
        !readDeltas(stream(kRel32RvaStream), &program.m_Rel32Rvas) ||
        !readList(stream(kOriginsStream), &program.m_Origins) ||
        !readList(stream(kOpsStream), &program.m_Ops) ||
        !readList(stream(kCopyCountsStream), &program.m_CopyCounts))
        return std::nullopt;
    // The literal bytes, nearly the whole element, stay where they are.
    ByteSource &copyBytes = stream(kCopyBytesStream);
    uint32_t count = 0;
    // The count is checked against the bytes left before borrowing, so the borrowed range always
    // lies inside the stream.
    if (!copyBytes.readU32(&count) || count > copyBytes.remaining())
        return std::nullopt;
    static const uint8_t kNoBytes = 0;
    // The literal bytes point into the stream's buffer, which must outlive the program. An empty
    // run still gets a non-null pointer.
    program.m_BorrowedCopyBytes = {count != 0 ? copyBytes.next() : &kNoBytes, count};
    if (!copyBytes.skip(count))
        return std::nullopt;
    if (!readList(stream(kAbs32IndexStream), &program.m_Abs32Ix) ||
        !readList(stream(kRel32IndexStream), &program.m_Rel32Ix))
        return std::nullopt;
    // Every checked stream must be read to its end; trailing data rejects the whole program.
    for (std::size_t i = 0; i < kCheckedStreamCount; ++i) {
        if (!stream(i).consumed())
            return std::nullopt;
    }
    return program;
}

namespace {

// One assembly: the columns' read positions, the current address and the
// relocation tables the markers ask for.
class ProgramAssembler
{
public:
    // The cursors and the literal-byte piece refer to program's columns, so program must outlive
    // the assembler. m_Output and m_Target start as the same sink.
    ProgramAssembler(const EncodedProgram &program, ByteSink *output, unsigned format)
        : m_Program(program)
        , m_Format(format)
        , m_Origins(program.origins())
        , m_CopyCounts(program.copyCounts())
        , m_Abs32Ix(program.abs32Indexes())
        , m_Rel32Ix(program.rel32Indexes())
        , m_CopyBytes(program.copyBytes())
        , m_ImageBase(static_cast<uint32_t>(program.imageBase()))
        , m_Output(output)
        , m_Target(output)
    {
    }

    bool run()
    {
        // The op column drives everything: each op takes its operands from the next positions of
        // the other columns.
        for (uint32_t op : m_Program.ops()) {
            if (!step(op))
                return false;
        }
        return insertTables() && columnsConsumed();
    }

private:
    bool step(uint32_t op)
    {
        switch (op) {
        case OP_ORIGIN:
            // An origin sets the address that later fields are computed from, and also the base
            // for datarel fields.
            if (!m_Origins.take(&m_Rva))
                return false;
            m_LastOrigin = m_Rva;
            return true;
        case OP_COPY: {
            uint32_t n = 0;
            // OP_COPY takes its count from the copy-count column; OP_COPY1 has an implied count of
            // 1.
            return m_CopyCounts.take(&n) && copy(n);
        }
        case OP_COPY1:
            return copy(1);
        case OP_REL32:
            return rel32();
        case OP_ABS32:
            return abs32();
        case OP_PE_RELOCS:
        case OP_PE64_RELOCS:
            return markPeTable(op == OP_PE_RELOCS ? kPeRelocType : kPe64RelocType);
        case OP_ELF_RELOCS:
        case OP_ELF_ARM_RELOCS:
            return markElfTable(op == OP_ELF_RELOCS ? kElfRelocType : kElfArmRelocType);
        case OP_ABS64:
            // The second-format ops are rejected when format is below 2, so such a program fails
            // instead of being assembled as older data.
            if (m_Format < 2)
                return false;
            return abs64();
        case OP_ELF64_RELATIVE_RELOCS:
            if (m_Format < 2)
                return false;
            return markRelativeTable();
        case OP_PCREL32:
        case OP_DATAREL32:
            if (m_Format < 2)
                return false;
            // pcrel32 is counted from the field's own address, datarel32 from the last origin.
            return pcrel32(op == OP_PCREL32 ? m_Rva : m_LastOrigin);
        default:
            // An ARM branch: the op is the compressed instruction.
            return armReference(op);
        }
    }

    bool copy(uint32_t n)
    {
        // The bound check compares against the bytes left, so it cannot overflow. Every copy
        // advances the address by its length.
        if (n > m_CopyBytes.size() - m_NextCopyByte ||
            !m_Target->writeBytes(m_CopyBytes.data + m_NextCopyByte, n))
            return false;
        m_NextCopyByte += n;
        m_Rva += n;
        return true;
    }

    bool rel32()
    {
        uint32_t targetRva = 0;
        // A branch displacement counts from the end of the 4-byte field. Example: a field at
        // 0x1000 with target 0x2000 gets 0x2000 - 0x1004 = 0xFFC.
        if (!m_Rel32Ix.takeIndex(m_Program.rel32Rvas(), &targetRva) ||
            !writeLe32(m_Target, targetRva - (m_Rva + 4)))
            return false;
        m_Rva += 4;
        return true;
    }

    // Unlike a branch displacement, counted from the field itself or from
    // the start of its section (the last origin).
    bool pcrel32(uint32_t base)
    {
        uint32_t targetRva = 0;
        if (!m_Rel32Ix.takeIndex(m_Program.rel32Rvas(), &targetRva) ||
            !writeLe32(m_Target, targetRva - base))
            return false;
        m_Rva += 4;
        return true;
    }

    bool abs32()
    {
        uint32_t targetRva = 0;
        // Records the field's own rva for the relocation tables. Example: image base 0x400000 and
        // target 0x1234 write 0x401234, wrapping in 32 bits.
        if (!m_Abs32Ix.takeIndex(m_Program.abs32Rvas(), &targetRva) ||
            !m_Relocations.append(m_Rva) || !writeLe32(m_Target, targetRva + m_ImageBase))
            return false;
        m_Rva += 4;
        return true;
    }

    // A pointer: the target zero-extended to 8 bytes. Its place and target
    // go into the relative relocation table.
    bool abs64()
    {
        uint32_t targetRva = 0;
        // Unlike abs32, no image base is added, and the place goes to m_Pointers rather than
        // m_Relocations.
        if (!m_Abs32Ix.takeIndex(m_Program.abs32Rvas(), &targetRva) ||
            !m_Pointers.append((uint64_t{m_Rva} << 32) | targetRva) ||
            !writeLe32(m_Target, targetRva) || !writeLe32(m_Target, 0))
            return false;
        m_Rva += 8;
        return true;
    }

    // The relative relocation table is the only table of its program.
    bool markRelativeTable()
    {
        // Allowed once, and only when no PE or ELF marker came before. Later PE or ELF markers are
        // refused by their own checks.
        if (m_RelativeTable || m_PeTable || m_ElfType != 0)
            return false;
        m_RelativeTable = true;
        m_TableAt = m_Output->length();
        return true;
    }

    // The table, which needs every absolute reference, is written in front
    // of the code after its marker once the code is complete (the code is
    // moved up in place: a table near the start would otherwise mean a
    // second copy of nearly the whole element).
    bool markPeTable(uint32_t type)
    {
        if (m_PeTable || m_RelativeTable)
            return false;
        // Only the first marker fixes where tables go. When an ELF marker came first, its place is
        // kept for the PE table.
        if (m_ElfType == 0)
            m_TableAt = m_Output->length();
        m_PeTable = true;
        m_PeType = type;
        return true;
    }

    bool markElfTable(uint32_t type)
    {
        if (m_ElfType != 0 || m_RelativeTable)
            return false;
        // Same rule as markPeTable; each kind of marker is accepted at most once.
        if (!m_PeTable)
            m_TableAt = m_Output->length();
        m_ElfType = type;
        return true;
    }

    bool armReference(uint32_t op)
    {
        uint32_t targetRva = 0;
        uint32_t word = 0;
        // The top nibble, minus one, picks the branch type. Example: op 0x2345 gives type 1. An op
        // below 0x1000 wraps to a huge type and is rejected.
        const unsigned type = (op >> 12) - 1;
        if (op > 0xFFFF || type >= kArmBranchTypeCount ||
            !m_Rel32Ix.takeIndex(m_Program.rel32Rvas(), &targetRva) ||
            !decompressArm(static_cast<uint16_t>(op), targetRva - m_Rva, &word))
            return false;
        // The two 16-bit Thumb forms take 2 bytes; every other type takes 4.
        if (type == ARM_THUMB_BCOND || type == ARM_THUMB_B) {
            m_Rva += 2;
            return writeLe16(m_Target, word);
        }
        m_Rva += 4;
        if (type == ARM_B)
            return writeLe32(m_Target, word);
        // Thumb-2: the first halfword (the high half) comes first.
        return writeLe16(m_Target, word >> 16) && writeLe16(m_Target, word);
    }

    // With both kinds of table, the PE table takes the first marker's place
    // and the ELF table follows all of the code.
    bool insertTables()
    {
        // With a relative table no other table can exist, so it alone is inserted.
        if (m_RelativeTable) {
            ByteSink table;
            return writeRelativeTable(&m_Pointers, &table) &&
                   insertBytes(m_Output, m_TableAt, table);
        }
        if (m_PeTable) {
            ByteSink table;
            if (!writePeRelocationTable(&m_Relocations, m_PeType, &table) ||
                !insertBytes(m_Output, m_TableAt, table))
                return false;
        }
        if (m_ElfType != 0) {
            ByteSink table;
            // Both tables list the same m_Relocations. The ELF table goes at the end of the output
            // when a PE table took the marker place, which inserting the PE table has already
            // shifted.
            if (!writeElfRelocationTable(&m_Relocations, m_ElfType, &table) ||
                !insertBytes(m_Output, m_PeTable ? m_Output->length() : m_TableAt, table))
                return false;
        }
        return true;
    }

    // Origins and unused rvas may be left over; nothing else may.
    bool columnsConsumed() const
    {
        // All copy counts, literal bytes and label indexes must be used exactly.
        return m_CopyCounts.consumed() && m_NextCopyByte == m_CopyBytes.size() &&
               m_Abs32Ix.consumed() && m_Rel32Ix.consumed();
    }

    const EncodedProgram &m_Program;
    const unsigned m_Format;
    ColumnCursor m_Origins;
    ColumnCursor m_CopyCounts;
    ColumnCursor m_Abs32Ix;
    ColumnCursor m_Rel32Ix;
    const BytePiece m_CopyBytes;
    // Offset of the next unread literal byte in m_CopyBytes.
    std::size_t m_NextCopyByte = 0;
    const uint32_t m_ImageBase;
    // Address of the next byte written; only an origin sets it, and every write advances it.
    uint32_t m_Rva = 0;
    uint32_t m_LastOrigin = 0;
    bool m_PeTable = false;
    uint32_t m_PeType = kPeRelocType;
    // 0 means no ELF marker was seen; otherwise it holds the relocation type to write.
    uint32_t m_ElfType = 0;
    // Output offset where the first accepted table marker stood. It is an absolute offset, so the
    // output may already hold bytes before assembly.
    std::size_t m_TableAt = 0;
    ByteSink *m_Output;
    ByteSink *m_Target;
    // Places of all abs32 fields, in assembly order, for the PE and ELF tables.
    GrowableArray<uint32_t> m_Relocations;
    bool m_RelativeTable = false;
    // Place in the high half, target in the low half.
    GrowableArray<uint64_t> m_Pointers;
};

} // namespace

bool assembleProgram(const EncodedProgram &program, ByteSink *output, unsigned format)
{
    // A fresh assembler per call: addresses, cursors and table state never carry over between
    // programs.
    return ProgramAssembler(program, output, format).run();
}

} // namespace qvpatch
