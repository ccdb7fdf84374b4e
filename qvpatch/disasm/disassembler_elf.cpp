/*
 * Turns a 32- or 64-bit ELF executable or shared library into an AsmProgram. checkHeader first
 * validates the file header and both header tables, then hands the end of the last thing they
 * describe to reduceLength. buildProgram caches the section and segment headers and collects
 * absolute reference places, either from REL sections or from a leading run of relative RELA
 * entries. It then collects rel32 places from scanned code and, where present, from .eh_frame
 * records and their search table, and walks the sections, emitting bytes, origins and references.
 * The walk consumes both reference lists through the cursors m_NextAbs32 and m_NextRel32, which
 * only move forward in file order. When trimming applies, a first walk into a scratch program
 * counts rel32 targets, so the real walk keeps only targets that are referenced often enough.
 */
#include "qvpatch/disasm/disassembler_elf.h"

#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/disasm/x86rel32candidate_p.h"
#include "qvpatch/program/asmprogram.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace qvpatch {

namespace {

// Chooses read32 or read64 at compile time from the width of Word, so each layout reads its
// address-sized header fields through one call and gets the reader's optional result unchanged.
template<typename Word>
std::optional<Word> readWord(const ElementReader &reader, uint64_t offset)
{
    if constexpr (sizeof(Word) == 4)
        return reader.read32(offset);
    else
        return reader.read64(offset);
}

// DEBUG lines that name a section type. Formatted into a fixed buffer: the
// engine never allocates for a message.
void logSectionType(const char *text, uint32_t type)
{
    // snprintf truncates a longer text to the buffer instead of writing past it.
    char line[96];
    std::snprintf(line, sizeof line, "%s%u", text, static_cast<unsigned>(type));
    LogBase::logMessage(line, LogLevel_DEBUG, "", 0);
}

// Logs the message as an error and returns false, so every failure path can be written as one
// return statement.
bool fail(const char *message)
{
    logError(message);
    return false;
}

// Ascending, as std::sort would leave them, by two passes of a 16-bit
// radix sort: an ARM executable's million branch targets sort in a
// fraction of the comparison sort's time. False when memory runs out.
bool sortWords(GrowableArray<uint32_t> *words)
{
    const std::size_t n = words->size();
    // The scratch array is never constructed with a zero argument; resize then gives it exactly n
    // elements to receive each pass's output.
    GrowableArray<uint32_t> scratch(n ? n : 1);
    if (!scratch.resize(n, 0))
        return false;
    // One counter per possible 16-bit digit value, reused by both passes.
    GrowableArray<std::size_t> counts(65536);
    if (!counts.resize(65536, 0))
        return false;
    uint32_t *from = words->data();
    uint32_t *to = scratch.data();
    // Low half first, then high half. Each pass is a stable counting sort, so after the second
    // pass the values are ordered by their high half and, within an equal high half, by their low
    // half. For example, 0x00010002, 0x00000002, 0x00010001 become 0x00010001, 0x00010002,
    // 0x00000002 after the first pass, and 0x00000002, 0x00010001, 0x00010002 after the second.
    for (unsigned shift : {0u, 16u}) {
        for (std::size_t &count : counts)
            count = 0;
        // Histogram of this pass's digit. In the example above, the first pass counts digit 2
        // twice and digit 1 once.
        for (std::size_t i = 0; i < n; ++i)
            ++counts[(from[i] >> shift) & 0xFFFF];
        // An exclusive prefix sum turns each count into the first output slot for its digit:
        // counts {1: 1, 2: 2} become {1: 0, 2: 1}.
        std::size_t total = 0;
        for (std::size_t &count : counts) {
            const std::size_t here = count;
            count = total;
            total += here;
        }
        // Scattering in input order keeps the pass stable, and the post-increment moves the
        // digit's next slot forward.
        for (std::size_t i = 0; i < n; ++i)
            to[counts[(from[i] >> shift) & 0xFFFF]++] = from[i];
        // The next pass reads what this one wrote.
        std::swap(from, to);
    }
    // Two passes: the result is back in words.
    return true;
}

} // namespace

// Only passes the bytes to the base class; the header tables are located later by checkHeader.
template<typename Layout>
DisassemblerElf<Layout>::DisassemblerElf(const uint8_t *start, std::size_t length)
    : Disassembler(start, length)
{
}

// Reads one section header from the table found by checkHeader. The result is empty when the index
// is not below m_SectionCount or when any field cannot be read. The header for index 3 lies at
// m_SectionTableOffset + 3 * kSectionHeaderSize.
template<typename Layout>
std::optional<typename DisassemblerElf<Layout>::Section>
DisassemblerElf<Layout>::section(unsigned index) const
{
    if (index >= m_SectionCount)
        return std::nullopt;
    // The index is widened before the multiplication, so the product cannot wrap in 32 bits.
    const uint64_t at = m_SectionTableOffset + uint64_t{index} * Layout::kSectionHeaderSize;
    const ElementReader &r = reader();
    const auto type = r.read32(at + Layout::kShTypeAt);
    const auto addr = readWord<Word>(r, at + Layout::kShAddrAt);
    const auto offset = readWord<Word>(r, at + Layout::kShOffsetAt);
    const auto size = readWord<Word>(r, at + Layout::kShSizeAt);
    const auto entsize = readWord<Word>(r, at + Layout::kShEntsizeAt);
    if (!type || !addr || !offset || !size || !entsize)
        return std::nullopt;
    return Section{*type, *addr, *offset, *size, *entsize};
}

// Same as section(), but for a program header at m_SegmentTableOffset with a stride of
// kProgramHeaderSize. Only type, offset, vaddr, filesz and memsz are kept.
template<typename Layout>
std::optional<typename DisassemblerElf<Layout>::Segment>
DisassemblerElf<Layout>::segment(unsigned index) const
{
    if (index >= m_SegmentCount)
        return std::nullopt;
    const uint64_t at = m_SegmentTableOffset + uint64_t{index} * Layout::kProgramHeaderSize;
    const ElementReader &r = reader();
    const auto type = r.read32(at + Layout::kPhTypeAt);
    const auto offset = readWord<Word>(r, at + Layout::kPhOffsetAt);
    const auto vaddr = readWord<Word>(r, at + Layout::kPhVaddrAt);
    const auto filesz = readWord<Word>(r, at + Layout::kPhFileszAt);
    const auto memsz = readWord<Word>(r, at + Layout::kPhMemszAt);
    if (!type || !offset || !vaddr || !filesz || !memsz)
        return std::nullopt;
    return Segment{*type, *offset, *vaddr, *filesz, *memsz};
}

// Every rejected file goes through rejectHeader with its reason. On success the table positions
// and counts are stored for section() and segment(), and the element's length is narrowed to what
// the headers describe.
template<typename Layout>
bool DisassemblerElf<Layout>::checkHeader()
{
    const ElementReader &r = reader();
    const uint64_t length = r.length();
    // The fixed-offset reads below dereference their optionals directly and rely on this minimum
    // length.
    if (length < Layout::kFileHeaderSize)
        return rejectHeader("Too small");
    // Compares the first four bytes, read as one 32-bit word, with the ELF magic.
    if (*r.read32(0) != 0x464C457Fu)
        return rejectHeader("No Magic Number");
    // ET_EXEC (2) or ET_DYN (3).
    if ((*r.read16(16) & ~1u) != 2)
        return rejectHeader("Not an executable file or shared library");
    // elfMachine gives the architecture this disassembler accepts.
    if (*r.read16(18) != elfMachine())
        return rejectHeader("Not a supported architecture");
    if (*r.read32(20) != 1)
        return rejectHeader("Unknown file version");
    // section() steps through the table with the layout's fixed header size, so any other entry
    // size would misread every header.
    if (*r.read16(Layout::kShentsizeAt) != Layout::kSectionHeaderSize)
        return rejectHeader("Unexpected section header size");

    // Word-sized table offsets; each table's count is a 16-bit field.
    const Word shoff = *readWord<Word>(r, Layout::kShoffAt);
    const Word phoff = *readWord<Word>(r, Layout::kPhoffAt);
    const uint16_t shnum = *r.read16(Layout::kShnumAt);
    const uint16_t phnum = *r.read16(Layout::kPhnumAt);
    // These compare entry counts, not byte sizes, as the format always did;
    // the byte sizes are checked below.
    if (shoff >= length)
        return rejectHeader("Out of bounds section header table offset");
    if (static_cast<Word>(shoff + shnum) >= length)
        return rejectHeader("Out of bounds section header table");
    if (phoff >= length)
        return rejectHeader("Out of bounds program header table offset");
    if (static_cast<Word>(phoff + phnum) >= length)
        return rejectHeader("Out of bounds program header table");
    // Every header is read from here on, so both tables must lie inside.
    if (!r.contains(shoff, uint64_t{shnum} * Layout::kSectionHeaderSize))
        return rejectHeader("Out of bounds section header table");
    // Both byte sizes are computed in 64 bits, so a large count cannot wrap the product.
    if (!r.contains(phoff, uint64_t{phnum} * Layout::kProgramHeaderSize))
        return rejectHeader("Out of bounds program header table");

    // Stored only after every bounds check has passed, so the dereferenced section() and segment()
    // calls below stay inside the tables.
    m_SectionTableOffset = shoff;
    m_SegmentTableOffset = phoff;
    m_SectionCount = shnum;
    m_SegmentCount = phnum;

    // The element ends where the last thing the headers describe ends.
    Word discovered = 0;
    // NOBITS sections occupy no file bytes, so only the others extend the end.
    for (unsigned i = 0; i < shnum; ++i) {
        const Section s = *section(i);
        if (s.type != elf::kSectionNobits)
            discovered = std::max(discovered, static_cast<Word>(s.offset + s.size));
    }
    for (unsigned i = 0; i < phnum; ++i) {
        const Segment p = *segment(i);
        // A segment contributes the end of its file part, offset + filesz; memsz is ignored here.
        discovered = std::max(discovered, static_cast<Word>(p.offset + p.filesz));
    }
    // The header tables themselves count too. Example: sections ending at 0x5000 and 30 section
    // headers of 64 bytes at 0x5100 give an end of 0x5100 + 30 * 64 = 0x5880.
    discovered = std::max(discovered, static_cast<Word>(shoff + static_cast<Word>(shnum) *
                                                                    Layout::kSectionHeaderSize));
    discovered = std::max(discovered, static_cast<Word>(phoff + static_cast<Word>(phnum) *
                                                                    Layout::kProgramHeaderSize));
    // The derived end goes to reduceLength; it is computed in the layout's Word width.
    reduceLength(discovered);
    return acceptHeader();
}

template<typename Layout>
bool DisassemblerElf<Layout>::buildProgram(AsmProgram *program)
{
    // Nothing can be built before checkHeader has accepted the file.
    if (!headerAccepted())
        return false;
    // The program's image base is set to 0.
    program->setImageBase(0);

    // Every header is read once; the collections and the walk look them up
    // many times (once per relocation entry and per reference).
    m_Sections.clear();
    m_Segments.clear();
    m_LoadSegments.clear();
    // Reserving up front means an out-of-memory condition is reported once, before any header is
    // copied.
    if (!m_Sections.reserve(m_SectionCount) || !m_Segments.reserve(m_SegmentCount))
        return fail("ELF: out of memory");
    for (unsigned i = 0; i < m_SectionCount; ++i) {
        const std::optional<Section> s = section(i);
        if (!s)
            return fail("ELF: section header outside the file");
        m_Sections.append(*s);
    }
    for (unsigned i = 0; i < m_SegmentCount; ++i) {
        const std::optional<Segment> s = segment(i);
        if (!s)
            return fail("ELF: program header outside the file");
        m_Segments.append(*s);
        // PT_LOAD segments are also kept apart, for isValidTarget.
        if (s->type == elf::kSegmentLoad && !m_LoadSegments.append(*s))
            return fail("ELF: out of memory");
    }
    // The order matters: collectAbs32Locations decides m_PointerTable, which collectRel32Locations
    // reads to choose which sections to scan.
    if (!collectAbs32Locations() || !collectRel32Locations())
        return false;
    // Cleared so that the tally walk, and an untrimmed build, emit every rel32 reference.
    m_DropRareTargets = false;
    // Counting happens only when the build is trimmed and the program kind trims labels. A failed
    // tally aborts the build.
    if (trimmedBuild() && AsmProgram::trimsLabels(program->kind()) &&
        !tallyRel32Targets(program->kind()))
        return false;
    const bool emitted = emitFile(program);
    // The kept targets are released after the walk. The dropped list reaches assignLabelIndexes
    // only after a successful walk, and is released either way.
    m_KeptTargets.release();
    if (emitted)
        program->assignLabelIndexes(m_DroppedTargets.data(), m_DroppedTargets.size());
    m_DroppedTargets.release();
    // Reset so the next build starts with full emission.
    m_DropRareTargets = false;
    return emitted;
}

// Go's ARM code makes the scan find about one branch candidate per 10 bytes
// (950 000 in a 9 MB executable), nearly all with a target of their own
// that trimming drops again. Counting the references first, as the walk will
// emit them, lets the walk emit only the labels and branches that stay.
template<typename Layout>
bool DisassemblerElf<Layout>::tallyRel32Targets(ExecutableType kind)
{
    // Capacity for about one target per rel32 candidate; never constructed with zero.
    GrowableArray<uint32_t> targets(m_Rel32Locations.size() ? m_Rel32Locations.size() : 1);
    {
        // Receives the origins, markers and absolute references of the walk;
        // literal bytes and rel32 references are not emitted while tallying.
        AsmProgram scratch(kind);
        // While m_Tally is set, emitProgbits appends each rel32 target to it.
        m_Tally = &targets;
        const bool walked = emitFile(&scratch);
        // Cleared before the result is checked, so a failed walk leaves no pointer to this local
        // array.
        m_Tally = nullptr;
        if (!walked)
            return false;
    }
    // Sorting groups equal targets into runs.
    if (!sortWords(&targets))
        return fail("ELF: out of memory");
    // The dropped targets are written over the front of the sorted list,
    // which they never overtake.
    m_KeptTargets.clear();
    std::size_t dropped = 0;
    // Each pass takes one run [i, j) of equal targets. Example with a threshold of 2: a target
    // seen three times is appended once to m_KeptTargets, while one seen twice is written once to
    // the front as a dropped target. m_KeptTargets ends up ascending and without duplicates.
    for (std::size_t i = 0; i < targets.size();) {
        std::size_t j = i + 1;
        while (j < targets.size() && targets[j] == targets[i])
            ++j;
        if (j - i > static_cast<std::size_t>(AsmProgram::kTrimThreshold)) {
            if (!m_KeptTargets.append(targets[i]))
                return fail("ELF: out of memory");
        } else {
            targets[dropped++] = targets[i];
        }
        i = j;
    }
    // Only the distinct dropped targets remain. They are moved into m_DroppedTargets, and
    // m_DropRareTargets makes the next walk consult keepsRel32Target.
    targets.truncate(dropped);
    m_DroppedTargets = std::move(targets);
    m_DropRareTargets = true;
    return true;
}

// The binary search depends on m_KeptTargets being ascending, which holds because
// tallyRel32Targets builds it from sorted runs.
template<typename Layout>
bool DisassemblerElf<Layout>::keepsRel32Target(uint32_t target) const
{
    return std::binary_search(m_KeptTargets.begin(), m_KeptTargets.end(), target);
}

// A target is valid when it lies in the memory range [vaddr, vaddr + memsz) of any PT_LOAD
// segment, including the part beyond filesz.
template<typename Layout>
bool DisassemblerElf<Layout>::isValidTarget(uint32_t target) const
{
    const Word address = target;
    for (const Segment &s : m_LoadSegments) {
        if (s.vaddr <= address && address < static_cast<Word>(s.vaddr + s.memsz))
            return true;
    }
    return false;
}

template<typename Layout>
typename DisassemblerElf<Layout>::Word
DisassemblerElf<Layout>::relocationCount(const Section &section)
{
    // An entry size of 0 yields no entries instead of a division by zero.
    return section.entsize == 0 ? 0 : section.size / section.entsize;
}

// Reads r_offset and r_info, each one Word wide, from section.offset + index * kRelocationSize.
// The index is bounded by the whole file's length divided by the entry size, not by the section's
// size.
template<typename Layout>
std::optional<typename DisassemblerElf<Layout>::Relocation>
DisassemblerElf<Layout>::relocation(const Section &section, uint64_t index) const
{
    const ElementReader &r = reader();
    if (index >= r.length() / Layout::kRelocationSize)
        return std::nullopt;
    const uint64_t at = uint64_t{section.offset} + index * Layout::kRelocationSize;
    const auto offset = readWord<Word>(r, at);
    const auto info = readWord<Word>(r, at + sizeof(Word));
    if (!offset || !info)
        return std::nullopt;
    return Relocation{*offset, *info};
}

// The first segment in table order, of any type, whose memory range and file part both cover the
// address decides the answer. Example: vaddr 0x400000, offset 0x1000, filesz 0x2000 maps 0x401234
// to 0x2234. An address in the memsz tail past filesz gets no offset from that segment.
template<typename Layout>
std::optional<typename DisassemblerElf<Layout>::Word>
DisassemblerElf<Layout>::fileOffsetOf(uint32_t address) const
{
    const Word a = address;
    for (const Segment &s : m_Segments) {
        if (s.vaddr <= a && a < static_cast<Word>(s.vaddr + s.memsz) &&
            static_cast<Word>(a - s.vaddr) < s.filesz)
            return static_cast<Word>(a - s.vaddr + s.offset);
    }
    return std::nullopt;
}

// A RELA entry of ELF64: r_offset, r_info, r_addend.
constexpr uint64_t kRelaEntrySize = 24;

// The second format's pointers: the leading entries of the first RELA
// section (24-byte entries) that begins with the architecture's relative
// type. The table is regenerated from the pointers, so every entry of the
// run must be one the assembler writes back exactly: places ascending at
// least 8 apart, place and addend below 2^32, and the slot in the file, in a
// section the walk emits, holding the addend. Anything else keeps the first
// format's program (no pointers, the table stays bytes).
template<typename Layout>
bool DisassemblerElf<Layout>::collectPointerLocations()
{
    // Reset first, so a file without pointers leaves the first format in place.
    m_PointerTable = false;
    m_Abs32Locations.clear();
    // A result of 0 from pointerRelocationInfo means the architecture has no relative type to look
    // for; pointers exist only for 64-bit layouts.
    const uint64_t info = pointerRelocationInfo();
    if (sizeof(Word) != 8 || info == 0)
        return true;
    const ElementReader &r = reader();
    for (std::size_t i = 0; i < m_Sections.size(); ++i) {
        const Section &rela = m_Sections[i];
        // Only RELA sections with 24-byte entries are considered.
        if (rela.type != elf::kSectionRela || rela.entsize != kRelaEntrySize)
            continue;
        const uint64_t count = uint64_t{rela.size} / kRelaEntrySize;
        // A section whose first entry is of another type, or whose entries do not fit in the file,
        // is passed over for the next RELA section.
        if (count == 0 || !r.contains(rela.offset, count * kRelaEntrySize) ||
            *r.read64(uint64_t{rela.offset} + 8) != info)
            continue;
        uint64_t previousEnd = 0;
        for (uint64_t j = 0; j < count; ++j) {
            const uint64_t at = uint64_t{rela.offset} + j * kRelaEntrySize;
            // The run ends at the first entry of another type. emitRelativeTable keeps the entries
            // after it as bytes.
            if (*r.read64(at + 8) != info)
                break;
            const uint64_t place = *r.read64(at);
            const uint64_t addend = *r.read64(at + 16);
            // Example: places 0x1000 and then 0x1008 are accepted, but 0x1004 after 0x1000 fails
            // because previousEnd is 0x1008. The bound 0xFFFFFFF7 keeps the 8-byte slot ending at
            // or below 0xFFFFFFFF.
            if (place < previousEnd || place > 0xFFFFFFF7u || addend > 0xFFFFFFFFu ||
                !pointerSlotFits(place, addend)) {
                // One unfit entry abandons the pointers altogether: m_PointerTable stays false and
                // the list is emptied.
                m_Abs32Locations.clear();
                return true;
            }
            if (!m_Abs32Locations.append(static_cast<uint32_t>(place)))
                return fail("ELF: out of memory");
            previousEnd = place + 8;
        }
        // Only the first RELA section that qualifies is used.
        m_PointerTable = true;
        m_PointerTableSection = i;
        return true;
    }
    return true;
}

// The place must map to a file offset, and a PROGBITS, INIT_ARRAY or FINI_ARRAY section must hold
// all 8 bytes at that offset with its own address mapping back to the place. The 64-bit value
// stored there must equal the addend. Example: a section at address 0x3000 and offset 0x2000
// accepts place 0x3010 only if offset 0x2010 holds the addend.
template<typename Layout>
bool DisassemblerElf<Layout>::pointerSlotFits(uint64_t place, uint64_t addend) const
{
    const std::optional<Word> offset = fileOffsetOf(static_cast<uint32_t>(place));
    if (!offset)
        return false;
    for (const Section &s : m_Sections) {
        if ((s.type == elf::kSectionProgbits || s.type == elf::kSectionInitArray ||
             s.type == elf::kSectionFiniArray) &&
            s.offset <= *offset && uint64_t{*offset} - s.offset + 8 <= s.size &&
            uint64_t{s.addr} + (*offset - s.offset) == place) {
            const std::optional<uint64_t> slot = reader().read64(*offset);
            return slot && *slot == addend;
        }
    }
    return false;
}

// Tells which sections' bytes the walk emits itself as a section body. The others are covered by
// the gap bytes before the next section. INIT_ARRAY, FINI_ARRAY and the chosen RELA section get a
// body only with pointers.
template<typename Layout>
bool DisassemblerElf<Layout>::hasBody(const Section &section, std::size_t index) const
{
    switch (section.type) {
    case elf::kSectionProgbits:
    case elf::kSectionRel:
        return true;
    case elf::kSectionInitArray:
    case elf::kSectionFiniArray:
        return m_PointerTable;
    case elf::kSectionRela:
        return m_PointerTable && index == m_PointerTableSection;
    default:
        return false;
    }
}

// Emits the regenerated relative relocations, then copies the rest of the section unchanged.
// Example: a 240-byte section with 8 pointers regenerates its first 8 * 24 = 192 bytes and copies
// bytes 192 to 240.
template<typename Layout>
bool DisassemblerElf<Layout>::emitRelativeTable(const Section &section, AsmProgram *program)
{
    if (!program->emitElf64RelativeRelocs())
        return fail("ELF: out of memory");
    const uint64_t tableEnd = uint64_t{section.offset} + m_Abs32Locations.size() * kRelaEntrySize;
    return emitFileBytes(program, tableEnd, uint64_t{section.offset} + section.size);
}

// Pointers from collectPointerLocations take precedence; otherwise every REL section's entries are
// read.
template<typename Layout>
bool DisassemblerElf<Layout>::collectAbs32Locations()
{
    if (!collectPointerLocations())
        return false;
    if (m_PointerTable)
        return true;
    m_Abs32Locations.clear();
    const ElementReader &r = reader();
    for (const Section &rel : m_Sections) {
        if (rel.type != elf::kSectionRel)
            continue;
        const Word count = relocationCount(rel);
        // Both bounds are checked before the entries are read, which lets relocation() be
        // dereferenced unchecked below.
        if (count > r.length() / Layout::kRelocationSize ||
            !r.contains(rel.offset, uint64_t{count} * Layout::kRelocationSize))
            return fail("ELF: relocation entries outside the file");
        for (Word j = 0; j < count; ++j) {
            // Entries without a target from relocationTarget are skipped.
            const std::optional<uint32_t> target = relocationTarget(*relocation(rel, j));
            if (!target)
                continue;
            const std::optional<Word> offset = fileOffsetOf(*target);
            if (!offset)
                continue;
            bool contained = false;
            // A target is kept only if its file offset lies inside a PROGBITS or REL section, the
            // only bodies the first format's walk emits.
            for (std::size_t k = 0; k < m_Sections.size() && !contained; ++k) {
                const Section &s = m_Sections[k];
                contained = (s.type == elf::kSectionProgbits || s.type == elf::kSectionRel) &&
                            s.offset <= *offset && *offset < static_cast<Word>(s.offset + s.size);
            }
            if (contained && !m_Abs32Locations.append(*target))
                return fail("ELF: out of memory");
        }
    }
    // The walk consumes these in ascending order.
    std::sort(m_Abs32Locations.begin(), m_Abs32Locations.end());
    return true;
}

template<typename Layout>
bool DisassemblerElf<Layout>::collectRel32Locations()
{
    // Cleared here, before the .eh_frame fields are added, so that they stay in the list.
    m_Rel32Locations.clear();
    if (!collectEhFrameLocations())
        return false;
    for (std::size_t i = 0; i < m_Sections.size(); ++i) {
        const Section &s = m_Sections[i];
        // Walked .eh_frame and header sections are left out, because their fields are already
        // recorded and scanning them again would add spurious candidates.
        if (s.type != elf::kSectionProgbits || (m_EhFrame && i == m_EhFrameSection) ||
            (m_EhFrameHeader && i == m_EhFrameHeaderSection))
            continue;
        // The scan reads the whole section, so the section must lie inside the file.
        if (!reader().contains(s.offset, s.size))
            return fail("ELF: section outside the file");
        // With pointers (second format) only code the program headers load
        // where its section says is scanned: a debug section's sh_addr is 0,
        // so its candidates would name addresses of other bytes, or of no
        // segment at all, which failed the whole build.
        if ((m_PointerTable || m_EhFrame) && !loadedAtItsAddress(s))
            continue;
        // scanRel32 adds this section's candidates; a false result aborts the build.
        if (!scanRel32(s))
            return false;
    }
    // emitProgbits walks rel32 places in order, so they are sorted here once.
    m_Rel32Locations.sortByRva();
    return true;
}

namespace {

constexpr uint8_t kPcRelSdata4 = 0x1B; // DW_EH_PE_pcrel | DW_EH_PE_sdata4
// The indirect flag is masked off before an encoding is compared with kPcRelSdata4.
constexpr uint8_t kIndirect = 0x80;

// An unsigned LEB128 number of at most 10 bytes inside [*at, end).
bool readUleb(const ElementReader &in, uint64_t *at, uint64_t end, uint64_t *value)
{
    // Seven bits per byte, low bits first; bits at shift 64 or beyond are dropped. Example: 0xE5
    // 0x8E 0x26 gives 624485. *at moves past every byte read, even when the result is false
    // because the end was reached or more than 10 bytes were read.
    uint64_t result = 0;
    for (unsigned shift = 0; shift < 70 && *at < end; shift += 7) {
        const uint8_t byte = *in.read8((*at)++);
        if (shift < 64)
            result |= uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

// The size of a fixed-size encoded pointer, 0 for the variable-size and
// unknown encodings.
unsigned encodedSize(uint8_t encoding, unsigned addressSize)
{
    // Only the low nibble, the value format, decides the size. Example: 0x1B has low nibble 0xB,
    // which gives 4.
    switch (encoding & 0x0F) {
    case 0x0:
        return addressSize;
    case 0x2:
    case 0xA:
        return 2;
    case 0x3:
    case 0xB:
        return 4;
    case 0x4:
    case 0xC:
        return 8;
    default:
        return 0;
    }
}

// What an FDE needs of its CIE: the encodings of pc_begin and of the LSDA
// pointer (-1: none, or a CIE whose augmentation is not understood).
struct CieEncodings
{
    // The CIE's offset within the section. The FDE lookup binary-searches on it, which relies on
    // CIEs being appended in ascending offset order.
    uint32_t offset;
    int fde;
    int lsda;
};

} // namespace

// Second format: the records of .eh_frame, found through the
// PT_GNU_EH_FRAME header's eh_frame_ptr. Their pcrel|sdata4 fields (FDE
// pc_begin and LSDA pointer, CIE personality pointer) count from their own
// address and change whenever code moves; as references of the code's labels
// they cost nothing. The walk takes all records or none: a record that does
// not fit, a 64-bit length, or an FDE whose CIE pointer names no earlier CIE
// leaves the section to the rel32 scan, as in the first format.
template<typename Layout>
bool DisassemblerElf<Layout>::collectEhFrameLocations()
{
    m_EhFrame = false;
    m_EhFrameHeader = false;
    // Skipped for the first format and for machine value 40, so there only the rel32 scan sees
    // these bytes.
    if (format() < 2 || elfMachine() == 40)
        return true;
    const Segment *header = nullptr;
    for (const Segment &s : m_Segments) {
        if (s.type == elf::kSegmentEhFrameHeader) {
            header = &s;
            break;
        }
    }
    // At least 8 bytes are needed for version, encoding bytes and eh_frame_ptr.
    if (!header || header->filesz < 8)
        return true;
    const ElementReader &r = reader();
    const std::optional<uint8_t> version = r.read8(header->offset);
    const std::optional<uint8_t> encoding = r.read8(uint64_t{header->offset} + 1);
    const std::optional<int32_t> pointer = r.readS32(uint64_t{header->offset} + 4);
    if (!version || !encoding || !pointer || *version != 1 || *encoding != kPcRelSdata4)
        return true;
    // eh_frame_ptr counts from its own field at vaddr + 4. Example: vaddr 0x2000 and pointer
    // 0x1000 give a start of 0x3004. Both must fit in 32 bits.
    const int64_t start = static_cast<int64_t>(uint64_t{header->vaddr} + 4) + *pointer;
    if (uint64_t{header->vaddr} > 0xFFFFFFFFu || start < 0 || start > 0xFFFFFFFF)
        return true;
    for (std::size_t i = 0; i < m_Sections.size(); ++i) {
        const Section &s = m_Sections[i];
        // The .eh_frame section is the PROGBITS section whose sh_addr equals that start.
        if (s.type != elf::kSectionProgbits || uint64_t{s.addr} != static_cast<uint64_t>(start))
            continue;
        // A matching section that is not loaded at its own address stops the search; the section
        // is left as it is.
        if (!loadedAtItsAddress(s))
            return true;
        const std::optional<ElementReader> frames = r.slice(s.offset, s.size);
        if (!frames)
            return true;
        GrowableArray<uint32_t> fields(64);
        // Each entry of fields is a byte offset within the section.
        const EhFrameWalk walk = walkEhFrame(*frames, &fields);
        if (walk == EhFrameWalk::OutOfMemory)
            return fail("ELF: out of memory");
        if (walk == EhFrameWalk::Malformed)
            return true;
        for (uint32_t field : fields) {
            // Offsets become addresses. A field whose target lies outside every loaded segment is
            // dropped on its own, without failing the walk.
            TypedRVAPcRel32 location(static_cast<uint32_t>(s.addr + field));
            if (!location.resolveTarget(*frames->slice(field, 4)) ||
                !isValidTarget(location.rva() + location.relativeTarget()))
                continue;
            if (!addRel32Location(location))
                return fail("ELF: out of memory");
        }
        m_EhFrame = true;
        m_EhFrameSection = i;
        // The search table is collected only after .eh_frame itself was walked.
        return collectEhFrameHeaderLocations(header->vaddr);
    }
    return true;
}

// The header's search table (with a walked .eh_frame only): version 1,
// eh_frame_ptr pcrel|sdata4, fde_count udata4, table datarel|sdata4, then
// fde_count pairs (start of a function, its FDE), each counted from the
// header's start. Every pair changes when code or .eh_frame moves.
template<typename Layout>
bool DisassemblerElf<Layout>::collectEhFrameHeaderLocations(Word address)
{
    m_EhFrameHeader = false;
    for (std::size_t i = 0; i < m_Sections.size(); ++i) {
        const Section &s = m_Sections[i];
        if (s.type != elf::kSectionProgbits || s.addr != address)
            continue;
        const ElementReader &r = reader();
        if (!loadedAtItsAddress(s) || s.size < 12 || !r.contains(s.offset, s.size))
            return true;
        const std::optional<uint32_t> head = r.read32(s.offset);
        const std::optional<uint32_t> count = r.read32(uint64_t{s.offset} + 8);
        // head must match the four fixed header bytes described above, read as one word. The count
        // bound keeps every 8-byte pair inside the section: a 52-byte section allows at most 5
        // pairs.
        if (!head || !count || *head != 0x3B031B01u || *count > (uint64_t{s.size} - 12) / 8)
            return true;
        const uint32_t base = static_cast<uint32_t>(s.addr);
        // eh_frame_ptr at base + 4 is pc-relative; it is added only if its target is valid.
        TypedRVAPcRel32 frames(base + 4);
        if (frames.resolveTarget(*r.slice(uint64_t{s.offset} + 4, 4)) &&
            isValidTarget(frames.rva() + frames.relativeTarget()) && !addRel32Location(frames))
            return fail("ELF: out of memory");
        // Every 4-byte field of the pairs is read as data-relative to base. With count 2 they sit
        // at 12, 16, 20 and 24.
        for (uint64_t at = 12; at < 12 + uint64_t{*count} * 8; at += 4) {
            TypedRVADataRel32 location(static_cast<uint32_t>(base + at), base);
            if (!location.resolveTarget(*r.slice(uint64_t{s.offset} + at, 4)) ||
                !isValidTarget(location.rva() + location.relativeTarget()))
                continue;
            if (!addRel32Location(location))
                return fail("ELF: out of memory");
        }
        m_EhFrameHeader = true;
        m_EhFrameHeaderSection = i;
        return true;
    }
    return true;
}

template<typename Layout>
typename DisassemblerElf<Layout>::EhFrameWalk
DisassemblerElf<Layout>::walkEhFrame(const ElementReader &frames,
                                     GrowableArray<uint32_t> *fields) const
{
    // encodedSize uses this as the size of absptr fields.
    const unsigned addressSize = sizeof(Word);
    GrowableArray<CieEncodings> cies(16);
    const uint64_t size = frames.length();
    uint64_t at = 0;
    // Each record starts with a 4-byte length, so fewer than 4 remaining bytes end the walk.
    while (at + 4 <= size) {
        const uint32_t length = *frames.read32(at);
        if (length == 0)
            break; // the terminator; what follows stays bytes
        // 0xFFFFFFFF introduces a 64-bit length. A record must also hold at least its 4-byte id
        // and fit in what remains.
        if (length == 0xFFFFFFFFu || length < 4 || length > size - at - 4)
            return EhFrameWalk::Malformed;
        // The record's end is the offset after its length field plus the length.
        const uint64_t end = at + 4 + length;
        const uint32_t id = *frames.read32(at + 4);
        // An id of 0 marks a CIE; any other id is an FDE's CIE pointer.
        if (id == 0) {
            CieEncodings cie{static_cast<uint32_t>(at), -1, -1};
            uint64_t p = at + 8;
            // The version byte, then the NUL-terminated augmentation string, must both end before
            // the record does.
            const std::optional<uint8_t> version = p < end ? frames.read8(p++) : std::nullopt;
            uint64_t augmentation = p;
            while (p < end && *frames.read8(p) != 0)
                ++p;
            if (!version || p >= end)
                return EhFrameWalk::Malformed;
            ++p; // the augmentation string's NUL
            uint64_t ignored = 0;
            // Only versions 1 and 3 with a 'z' augmentation are understood; both alignment factors
            // are read as unsigned, their values unused.
            bool understood = (*version == 1 || *version == 3) &&
                              *frames.read8(augmentation) == 'z' &&
                              readUleb(frames, &p, end, &ignored) && // code alignment
                              readUleb(frames, &p, end, &ignored);   // data alignment (its bits)
            // The return-address register is one byte in version 1 and a ULEB128 in version 3.
            if (understood && *version == 1)
                understood = p++ < end;
            else if (understood)
                understood = readUleb(frames, &p, end, &ignored);
            uint64_t dataLength = 0;
            // The augmentation data must fit within the record; dataEnd bounds every read below.
            understood =
                understood && readUleb(frames, &p, end, &dataLength) && dataLength <= end - p;
            const uint64_t dataEnd = understood ? p + dataLength : p;
            int fde = 0; // absptr unless 'R' says otherwise
            int lsda = -1;
            // Each letter after 'z' is handled in turn. R, L and P consume one encoding byte each;
            // P is followed by its personality pointer of encodedSize bytes, which is recorded
            // when it is pcrel|sdata4 (ignoring the indirect bit). S and B take no data, and any
            // other letter makes the CIE not understood.
            for (++augmentation; understood && *frames.read8(augmentation) != 0; ++augmentation) {
                const uint8_t c = *frames.read8(augmentation);
                if (c == 'R' || c == 'L' || c == 'P') {
                    if (p >= dataEnd) {
                        understood = false;
                        break;
                    }
                    const uint8_t e = *frames.read8(p++);
                    if (c == 'R')
                        fde = e;
                    else if (c == 'L')
                        lsda = e;
                    else {
                        const unsigned n = encodedSize(e, addressSize);
                        if (n == 0 || n > dataEnd - p) {
                            understood = false;
                            break;
                        }
                        if ((e & ~kIndirect) == kPcRelSdata4 &&
                            !fields->append(static_cast<uint32_t>(p)))
                            return EhFrameWalk::OutOfMemory;
                        p += n;
                    }
                } else if (c != 'S' && c != 'B') {
                    understood = false;
                }
            }
            // A CIE that is not understood is still appended with -1 encodings. FDEs that name it
            // are then found but record no field, since -1 never equals kPcRelSdata4.
            if (understood) {
                cie.fde = fde;
                cie.lsda = lsda;
            }
            if (!cies.append(cie))
                return EhFrameWalk::OutOfMemory;
        } else {
            // The CIE pointer counts back from its own field.
            if (id > at + 4)
                return EhFrameWalk::Malformed;
            // Example: an FDE at 0x40 with id 0x2C names the CIE at 0x44 - 0x2C = 0x18.
            const uint32_t cieOffset = static_cast<uint32_t>(at + 4 - id);
            const CieEncodings *cie = std::lower_bound(
                cies.begin(), cies.end(), cieOffset,
                [](const CieEncodings &c, uint32_t offset) { return c.offset < offset; });
            // Only a CIE already walked, and so earlier in the section, can match.
            if (cie == cies.end() || cie->offset != cieOffset)
                return EhFrameWalk::Malformed;
            // 16 bytes cover length, CIE pointer, pc_begin and pc_range; pc_begin is at at + 8.
            if (cie->fde == kPcRelSdata4 && end - at >= 16) {
                if (!fields->append(static_cast<uint32_t>(at + 8)))
                    return EhFrameWalk::OutOfMemory;
                uint64_t p = at + 16; // after pc_begin and pc_range
                uint64_t dataLength = 0;
                // With a 'z' CIE, the FDE's augmentation data length follows pc_range, and the
                // LSDA pointer starts its data. dataLength >= 4 keeps the 4-byte field inside.
                if (cie->lsda >= 0 && (cie->lsda & ~kIndirect) == kPcRelSdata4 &&
                    readUleb(frames, &p, end, &dataLength) && dataLength >= 4 &&
                    dataLength <= end - p && !fields->append(static_cast<uint32_t>(p)))
                    return EhFrameWalk::OutOfMemory;
            }
        }
        // The next record starts at this one's end.
        at = end;
    }
    // Reached at the zero terminator or when fewer than 4 bytes remain.
    return EhFrameWalk::Walked;
}

template<typename Layout>
bool DisassemblerElf<Layout>::loadedAtItsAddress(const Section &section) const
{
    // An empty section has no first byte to map.
    if (section.size == 0)
        return false;
    const uint64_t first = section.addr;
    const uint64_t last = first + (uint64_t{section.size} - 1);
    // The last byte must stay within 32 bits without wrapping.
    if (last > 0xFFFFFFFFu || last < first)
        return false;
    const std::optional<Word> firstOffset = fileOffsetOf(static_cast<uint32_t>(first));
    const std::optional<Word> lastOffset = fileOffsetOf(static_cast<uint32_t>(last));
    // Both the first and the last byte must map through the segments to exactly the section's own
    // file offsets. Example: addr 0x1000, offset 0x800, size 0x100 requires 0x1000 to map to 0x800
    // and 0x10FF to 0x8FF.
    return firstOffset && lastOffset && *firstOffset == section.offset &&
           uint64_t{*lastOffset} == uint64_t{section.offset} + (uint64_t{section.size} - 1);
}

template<typename Layout>
bool DisassemblerElf<Layout>::scanX86Rel32Locations(const Section &section, bool x64)
{
    // The scanner reads only this section's bytes.
    const std::optional<ElementReader> code = reader().slice(section.offset, section.size);
    if (!code)
        return false;
    // For each candidate field offset, the callback rejects a target outside every loaded segment
    // and reports Failed when the location cannot be added. A false scan is logged as out of
    // memory.
    const bool scanned = scanX86Rel32(*code, x64, [&](std::size_t field) {
        TypedRVAX86 location(static_cast<uint32_t>(section.addr + field));
        if (!location.resolveTarget(*code->slice(field, 4)) ||
            !isValidTarget(location.rva() + location.relativeTarget()))
            return Rel32Candidate::Rejected;
        return addRel32Location(location) ? Rel32Candidate::Taken : Rel32Candidate::Failed;
    });
    if (!scanned)
        logError("ELF: out of memory");
    return scanned;
}

template<typename Layout>
bool DisassemblerElf<Layout>::emitFileBytes(AsmProgram *program, uint64_t from, uint64_t to) const
{
    // An empty or reversed range emits nothing and succeeds.
    if (from >= to)
        return true;
    // The range is checked even while tallying, so the tally walk fails wherever the real walk
    // would.
    const uint8_t *bytes = reader().pointer(from, to - from);
    if (!bytes)
        return fail("ELF: bytes outside the file");
    if (tallying())
        return true;
    // Bytes are emitted only outside the tally walk.
    if (!program->emitBytes(bytes, static_cast<std::size_t>(to - from)))
        return fail("ELF: out of memory");
    return true;
}

// The walk in section-table order reads the gap before every section and the
// body of every PROGBITS and REL section. Go's linker lists a note near the
// start of the file last and gives NOBITS sections offsets past the end of
// the file; the gap before those would be read from beyond the element.
template<typename Layout>
bool DisassemblerElf<Layout>::tableOrderWalkStaysInside() const
{
    // Replays the offsets emitFile would reach in table order: every gap [fileOffset, s.offset)
    // and every body must lie inside the element. fileOffset jumps to each section's offset, even
    // backwards.
    const ElementReader &r = reader();
    uint64_t fileOffset = 0;
    for (std::size_t i = 0; i < m_Sections.size(); ++i) {
        const Section &s = m_Sections[i];
        if (fileOffset < s.offset && !r.contains(fileOffset, s.offset - fileOffset))
            return false;
        fileOffset = s.offset;
        if (hasBody(s, i)) {
            if (!r.contains(s.offset, s.size))
                return false;
            fileOffset = uint64_t{s.offset} + s.size;
        }
    }
    return true;
}

template<typename Layout>
void DisassemblerElf<Layout>::skipAbs32Inside(const Section &section)
{
    // Consumes only the run of references at the cursor that falls inside this section. These
    // references are counted in m_SkippedAbs32, and their bytes stay plain bytes.
    const Word end = section.offset + section.size;
    while (m_NextAbs32 < m_Abs32Offsets.size() && section.offset <= m_Abs32Offsets[m_NextAbs32] &&
           m_Abs32Offsets[m_NextAbs32] < end) {
        logSectionType("Skipping relocation entry for unsupported section: ", section.type);
        ++m_NextAbs32;
        ++m_SkippedAbs32;
    }
}

template<typename Layout>
void DisassemblerElf<Layout>::noteAbs32Inside(const Section &section) const
{
    // Only logs; the cursor stays put, so the reference must still be consumed by a later section
    // or the walk fails.
    const Word end = section.offset + section.size;
    if (m_NextAbs32 < m_Abs32Offsets.size() && section.offset <= m_Abs32Offsets[m_NextAbs32] &&
        m_Abs32Offsets[m_NextAbs32] < end)
        logSectionType("Relocation address in unrecognized ELF section: ", section.type);
}

template<typename Layout>
bool DisassemblerElf<Layout>::emitFile(AsmProgram *program)
{
    // File offsets are derived in the same order as m_Abs32Locations, so the cursor walks both
    // lists together.
    m_Abs32Offsets.clear();
    for (uint32_t address : m_Abs32Locations) {
        const std::optional<Word> offset = fileOffsetOf(address);
        if (!offset)
            return fail("ELF: absolute reference outside every segment");
        if (!m_Abs32Offsets.append(*offset))
            return fail("ELF: out of memory");
    }
    // Each rel32 location records its file offset for emitProgbits.
    for (std::size_t i = 0; i < m_Rel32Locations.size(); ++i) {
        const std::optional<Word> offset = fileOffsetOf(m_Rel32Locations[i]->rva());
        if (!offset)
            return fail("ELF: relative reference outside every segment");
        m_Rel32Locations[i]->setFileOffset(*offset);
    }
    // Reset on every walk, since emitFile runs twice when tallying.
    m_NextAbs32 = 0;
    m_NextRel32 = 0;
    m_SkippedAbs32 = 0;
    m_WalkMovedBack = false;

    // Sections in table order, unless that walk would leave the element: then
    // in file order, where NOBITS and empty sections add no gap and the file
    // offset never moves back (docs/qvpatch.md, "ELF files in file order").
    m_FileOrderWalk = !tableOrderWalkStaysInside();
    // The table order is the identity list of section indexes.
    GrowableArray<std::size_t> order(m_Sections.size() ? m_Sections.size() : 1);
    if (!order.reserve(m_Sections.size()))
        return fail("ELF: out of memory");
    for (std::size_t i = 0; i < m_Sections.size(); ++i)
        order.append(i);
    if (m_FileOrderWalk) {
        // Stable: sections at one offset keep their table order.
        std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
            return m_Sections[a].offset < m_Sections[b].offset;
        });
    }

    const ElementReader &r = reader();
    uint64_t fileOffset = 0;
    for (std::size_t index : order) {
        const Section &s = m_Sections[index];
        // In file order, NOBITS and empty sections neither emit a gap nor move the offset.
        const bool addsGap = !m_FileOrderWalk || (s.type != elf::kSectionNobits && s.size != 0);
        const bool hasBody = this->hasBody(s, index);
        if (addsGap) {
            // Emits nothing when the section starts at or before fileOffset.
            if (!emitFileBytes(program, fileOffset, s.offset))
                return false;
            // In table order the offset always follows the section, even backwards, which is
            // recorded in m_WalkMovedBack. In file order it only moves forward, and a body
            // starting before it means overlapping sections.
            if (!m_FileOrderWalk || s.offset > fileOffset) {
                m_WalkMovedBack = m_WalkMovedBack || s.offset < fileOffset;
                fileOffset = s.offset;
            } else if (hasBody && s.offset < fileOffset)
                return fail("ELF: sections overlap");
        }
        if (hasBody && !r.contains(s.offset, s.size))
            return fail("ELF: section outside the file");
        // Dispatch on the section type decides how the section's references and bytes are handled.
        switch (s.type) {
        case elf::kSectionProgbits:
            if (!emitProgbits(s, program))
                return false;
            break;
        case elf::kSectionRel:
            if (!handleRelocationSection(s, program))
                return false;
            break;
        case elf::kSectionInitArray:
        case elf::kSectionFiniArray:
            if (m_PointerTable) {
                if (!emitProgbits(s, program))
                    return false;
                break;
            }
            // Without pointers, these arrays stay bytes and their references are skipped.
            skipAbs32Inside(s);
            break;
        case elf::kSectionNobits:
            // Pointers lie only in sections with bytes; a NOBITS range that
            // shares their offsets (thread-local data) passes none over.
            if (!m_PointerTable)
                skipAbs32Inside(s);
            break;
        case elf::kSectionRela:
            // Only the chosen pointer RELA section has a body.
            if (hasBody) {
                if (!emitRelativeTable(s, program))
                    return false;
                break;
            }
            noteAbs32Inside(s);
            break;
        default:
            noteAbs32Inside(s);
            break;
        }
        // The offset moves past a body only when the section took part in the gap logic.
        if (hasBody && addsGap)
            fileOffset = uint64_t{s.offset} + s.size;
    }
    // Everything after the last section, up to the narrowed length, is copied.
    if (!emitFileBytes(program, fileOffset, r.length()))
        return false;
    // Every absolute reference must have been emitted or skipped.
    if (m_NextAbs32 != m_Abs32Offsets.size())
        return fail("ELF: absolute reference outside every section");
    return true;
}

template<typename Layout>
bool DisassemblerElf<Layout>::emitProgbits(const Section &section, AsmProgram *program)
{
    // Each PROGBITS section starts with an origin at its address.
    if (!program->emitOrigin(static_cast<uint32_t>(section.addr)))
        return fail("ELF: out of memory");
    uint64_t position = section.offset;
    const uint64_t end = uint64_t{section.offset} + section.size;
    const std::size_t abs32Count = m_Abs32Offsets.size();
    const std::size_t rel32Count = m_Rel32Locations.size();
    while (position < end) {
        // An absolute reference behind the position was covered by an earlier reference's bytes,
        // which fails the walk.
        if (m_NextAbs32 < abs32Count && m_Abs32Offsets[m_NextAbs32] < position)
            return fail("ELF: absolute reference passed over");
        // Rel32 places overlapped by earlier output are skipped.
        while (m_NextRel32 < rel32Count && m_Rel32Locations[m_NextRel32]->fileOffset() < position)
            ++m_NextRel32;

        uint64_t next = end;
        if (m_NextAbs32 < abs32Count)
            next = std::min<uint64_t>(next, m_Abs32Offsets[m_NextAbs32]);
        // A rel32 place counts only if its 4 bytes end before the next event. Example: with end
        // 0x100, a field at 0xFD gives 0xFD + 3 = 0x100, which is not less than 0x100, so it stays
        // bytes.
        if (m_NextRel32 < rel32Count && m_Rel32Locations[m_NextRel32]->fileOffset() + 3 < next)
            next = m_Rel32Locations[m_NextRel32]->fileOffset();

        // Plain bytes up to the next event.
        if (position < next) {
            if (!emitFileBytes(program, position, next))
                return false;
            position = next;
        } else if (m_NextAbs32 < abs32Count && position == m_Abs32Offsets[m_NextAbs32] &&
                   m_PointerTable) {
            // Checked when collected: the slot holds a 32-bit addend.
            const std::optional<uint64_t> value = reader().read64(position);
            if (!value || position + 8 > end || *value > 0xFFFFFFFFu)
                return fail("ELF: pointer outside its section");
            if (!program->emitAbs64(program->findOrMakeAbs32Label(static_cast<uint32_t>(*value))))
                return fail("ELF: out of memory");
            position += 8;
            ++m_NextAbs32;
        } else if (m_NextAbs32 < abs32Count && position == m_Abs32Offsets[m_NextAbs32]) {
            const std::optional<uint32_t> value = reader().read32(position);
            if (!value)
                return fail("ELF: absolute reference outside the file");
            if (!program->emitAbs32(program->findOrMakeAbs32Label(*value)))
                return fail("ELF: out of memory");
            position += 4;
            ++m_NextAbs32;
        } else {
            // The only way left for next to equal the position.
            if (m_NextRel32 >= rel32Count)
                return fail("ELF: reference walk out of step");
            const TypedRVA *location = m_Rel32Locations[m_NextRel32];
            // The address is derived from the position within the section.
            const uint32_t rva = static_cast<uint32_t>(section.addr + (position - section.offset));
            const uint32_t target = rva + location->relativeTarget();
            bool emitted = false;
            // The tally walk only records the target. A trimmed walk emits rare targets through
            // emitTrimmed, and otherwise the full reference is emitted.
            if (tallying())
                emitted = m_Tally->append(target);
            else if (m_DropRareTargets && !keepsRel32Target(target))
                emitted = location->emitTrimmed(program);
            else
                emitted = location->emitReference(program, target);
            if (!emitted)
                return fail("ELF: out of memory");
            // The position advances by the whole instruction, not just the 4-byte field.
            position += location->instructionSize();
            ++m_NextRel32;
        }
    }
    // Bytes after the last event, up to the section's end.
    return emitFileBytes(program, position, end);
}

// Explicit instantiations compile these definitions for both the 32- and 64-bit layouts.
template class DisassemblerElf<Elf32Layout>;
template class DisassemblerElf<Elf64Layout>;

} // namespace qvpatch
