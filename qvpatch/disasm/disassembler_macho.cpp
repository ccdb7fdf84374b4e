/*
 * Parses x86 and x86-64 Mach-O images into an AsmProgram whose only references are rel32 fields.
 * checkHeader walks the load commands and records segments and pure-instruction code sections into
 * m_Segments and m_CodeSections. It then rebases the addresses, sorts the code sections by file
 * offset and shrinks the element to the furthest segment end. buildProgram needs an accepted
 * header. It first fills m_Rel32 by scanning each code section and keeping the fields whose target
 * lies inside a segment. It then walks the file, emitting gaps as raw bytes and code sections as
 * regions in which each recorded field becomes a rel32 reference.
 */
#include "qvpatch/disasm/disassembler_macho.h"

#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/disasm/x86rel32candidate_p.h"
#include "qvpatch/program/asmprogram.h"

#include <algorithm>

namespace qvpatch {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX64 = 0x01000007;

constexpr uint32_t kSegment32 = 0x1;
constexpr uint32_t kSegment64 = 0x19;
// Fixed sizes of the two segment command headers and of the per-section records that follow them;
// the segment readers use them to bound sectionCount and to step from one section record to the
// next.
constexpr uint32_t kSegment32Size = 56;
constexpr uint32_t kSegment64Size = 72;
constexpr uint32_t kSection32Size = 68;
constexpr uint32_t kSection64Size = 80;

// Pure instructions, and the regular section type (no stubs, no zero fill).
constexpr uint32_t kCodeSectionMask = 0x800000FF;
constexpr uint32_t kCodeSectionFlags = 0x80000000;

// Upper bound for every value that is narrowed to 32 bits or that must fit a 32-bit rva after
// rebasing.
constexpr uint64_t kMax32 = 0xFFFFFFFF;

// Logs and returns false, so an emit that fails can be returned from in a single statement.
bool outOfMemory()
{
    logError("out of memory building program");
    return false;
}

} // namespace

DisassemblerMacho::DisassemblerMacho(const uint8_t *start, std::size_t length)
    : Disassembler(start, length)
{
}

bool DisassemblerMacho::checkHeader()
{
    // Resets all recorded state, so a second call starts fresh instead of appending to the records
    // of the first.
    m_DiscoveredLength = 0;
    m_Segments.clear();
    m_CodeSections.clear();
    const ElementReader &in = reader();
    // With at least 32 bytes, the unchecked reads at 0, 4, 12 and 16 below cannot fail, which is
    // why their optionals are dereferenced directly.
    if (in.length() < 32)
        return rejectHeader("Too small");
    const uint32_t magic = *in.read32(0);
    const uint32_t cpu = *in.read32(4);
    // Where the load commands begin: 32 bytes into a 64-bit image, 28 into a 32-bit one.
    uint64_t headerSize = 0;
    if (magic == kMagic64) {
        if (cpu != kCpuX64)
            return rejectHeader("unsupported cpu type");
        m_Kind = ExecutableType::MACHO_X64;
        headerSize = 32;
    } else if (magic == kMagic32) {
        if (cpu != kCpuX86)
            return rejectHeader("unsupported cpu type");
        m_Kind = ExecutableType::MACHO_X86;
        headerSize = 28;
    } else {
        return rejectHeader("Unknown magic type");
    }
    const uint32_t fileType = *in.read32(12);
    // Executable, dynamic linker, dylib, bundle.
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return rejectHeader("Unsupported filetype in header");
    if (!readLoadCommands(headerSize, *in.read32(16)))
        return false;
    // Rebasing must follow the whole walk, because the lowest vmaddr is known only after every
    // segment has been recorded.
    if (!rebase())
        return false;
    if (m_CodeSections.empty())
        return rejectHeader("Resource-only executables are not yet supported");
    // std::sort is not stable, so order breaks ties: two sections at offset 0x1000 with orders 3
    // and 1 end up as 1, then 3.
    std::sort(m_CodeSections.begin(), m_CodeSections.end(),
              [](const CodeSection &a, const CodeSection &b) {
                  return a.offset != b.offset ? a.offset < b.offset : a.order < b.order;
              });
    // m_DiscoveredLength is the largest fileoff + filesize of any recorded segment.
    reduceLength(m_DiscoveredLength);
    // Segments are checked against the element, sections only against their
    // segment's addresses: a section whose bytes lie past the discovered
    // length would be read outside the element.
    for (const CodeSection &section : m_CodeSections) {
        if (!reader().contains(section.offset, section.size))
            return rejectHeader("section outside file");
    }
    return acceptHeader();
}

bool DisassemblerMacho::readLoadCommands(uint64_t headerSize, uint32_t commandCount)
{
    const ElementReader &in = reader();
    uint64_t at = headerSize;
    for (uint32_t i = 0; i < commandCount; ++i) {
        const std::optional<uint32_t> command = in.read32(at);
        const std::optional<uint32_t> commandSize = in.read32(at + 4);
        // commandCount is untrusted, so these reads are checked; once the whole command is known
        // to lie in the element, the segment readers can dereference their reads unchecked.
        if (!command || !commandSize || !in.contains(at, *commandSize))
            return rejectHeader("file to small in load commands");
        // A command is at least its own 8-byte header; a smaller size would
        // walk the same bytes again and again.
        if (*commandSize < 8)
            return rejectHeader("bad load command size");
        // Commands other than the two segment kinds are skipped over by their size.
        if (*command == kSegment32 && !readSegment32(at, *commandSize))
            return false;
        if (*command == kSegment64 && !readSegment64(at, *commandSize))
            return false;
        at += *commandSize;
    }
    return true;
}

bool DisassemblerMacho::readSegment32(uint64_t at, uint32_t commandSize)
{
    // A segment command of the other width is rejected; readSegment64 applies the mirror check.
    if (m_Kind == ExecutableType::MACHO_X64)
        return rejectHeader("LC_SEGMENT not supported");
    // The minimum size keeps the fixed reads up to at + 48 inside the command.
    if (commandSize < kSegment32Size)
        return rejectHeader("bad LC_SEGMENT");
    // The whole command lies inside the element (checked by the walk).
    const ElementReader &in = reader();
    const uint32_t vmaddr = *in.read32(at + 24);
    const uint32_t vmsize = *in.read32(at + 28);
    const uint32_t fileoff = *in.read32(at + 32);
    const uint32_t filesize = *in.read32(at + 36);
    const uint32_t sectionCount = *in.read32(at + 48);
    // Unlike readSegment64, a 32-bit segment is recorded even when it has no sections.
    if (!recordSegment(vmaddr, vmsize, fileoff, filesize))
        return false;
    // Computed in 64 bits so that a huge sectionCount cannot wrap; for example, 3 sections need 56
    // + 3 * 68 = 260 bytes of command.
    if (kSegment32Size + uint64_t(sectionCount) * kSection32Size > commandSize)
        return rejectHeader("sections too small");
    // The segment just recorded, whose address range bounds each of its sections.
    const Segment segment = m_Segments.back();
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint64_t section = at + kSegment32Size + uint64_t(i) * kSection32Size;
        // Reads each record's addr, size, offset and flags; the size check above keeps every
        // record inside the command.
        if (!recordSection(segment, *in.read32(section + 32), *in.read32(section + 36),
                           *in.read32(section + 40), *in.read32(section + 56)))
            return false;
    }
    return true;
}

bool DisassemblerMacho::readSegment64(uint64_t at, uint32_t commandSize)
{
    if (m_Kind == ExecutableType::MACHO_X86)
        return rejectHeader("LC_SEGMENT_64 not supported");
    if (commandSize < kSegment64Size)
        return rejectHeader("bad LC_SEGMENT_64");
    const ElementReader &in = reader();
    const uint64_t vmaddr = *in.read64(at + 24);
    const uint64_t vmsize = *in.read64(at + 32);
    const uint64_t fileoff = *in.read64(at + 40);
    const uint64_t filesize = *in.read64(at + 48);
    const uint32_t sectionCount = *in.read32(at + 64);
    if (sectionCount == 0)
        return true; // __PAGEZERO, __LINKEDIT: not part of the address layout
    // Checked before the narrowing casts below, so no high bits are dropped; vmaddr stays 64-bit
    // until rebase.
    if (vmsize > kMax32 || fileoff > kMax32 || filesize > kMax32)
        return rejectHeader("overflow");
    if (!recordSegment(vmaddr, uint32_t(vmsize), uint32_t(fileoff), uint32_t(filesize)))
        return false;
    if (kSegment64Size + uint64_t(sectionCount) * kSection64Size > commandSize)
        return rejectHeader("sections too small");
    const Segment segment = m_Segments.back();
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint64_t section = at + kSegment64Size + uint64_t(i) * kSection64Size;
        // In the 64-bit record, addr and size are 64-bit while offset and flags stay 32-bit.
        if (!recordSection(segment, *in.read64(section + 32), *in.read64(section + 40),
                           *in.read32(section + 48), *in.read32(section + 64)))
            return false;
    }
    return true;
}

bool DisassemblerMacho::recordSegment(uint64_t vmaddr, uint32_t vmsize, uint32_t fileoff,
                                      uint32_t filesize)
{
    if (!m_Segments.append(Segment{vmaddr, vmsize, fileoff, filesize}))
        return rejectHeader("out of memory");
    // The end is summed in 64 bits, so it cannot wrap. It raises the discovered length before the
    // check below, so an oversized segment still counts. For example, fileoff 0x1000 and filesize
    // 0x3000 give 0x4000.
    const uint64_t end = uint64_t(fileoff) + filesize;
    m_DiscoveredLength = std::max(m_DiscoveredLength, end);
    if (end > length())
        return rejectHeader("segment too large");
    return true;
}

bool DisassemblerMacho::recordSection(const Segment &segment, uint64_t addr, uint64_t size,
                                      uint32_t offset, uint32_t flags)
{
    // Only sections whose masked flags equal kCodeSectionFlags are kept: flags 0x80000400 mask to
    // 0x80000000 and are kept, while 0x80000008 masks to 0x80000008 and the section is ignored
    // without error.
    if ((flags & kCodeSectionMask) != kCodeSectionFlags)
        return true;
    if (size > kMax32)
        return rejectHeader("overflow");
    // Compared without forming addr + size, which may wrap.
    if (addr < segment.vmaddr || addr - segment.vmaddr > segment.vmsize ||
        size > segment.vmsize - (addr - segment.vmaddr))
        return rejectHeader("section larger than segment");
    // The section's index among those recorded so far, kept as the sort tie-breaker.
    const uint32_t order = static_cast<uint32_t>(m_CodeSections.size());
    if (!m_CodeSections.append(CodeSection{addr, uint32_t(size), offset, order}))
        return rejectHeader("out of memory");
    return true;
}

// Subtracts the lowest segment vmaddr from every segment and code section. For example, segments
// at 0x100000000 and 0x100004000 become 0 and 0x4000. The vmaddr check short-circuits first, so
// the 64-bit sum after it cannot wrap.
bool DisassemblerMacho::rebase()
{
    if (m_Segments.empty())
        return true;
    uint64_t lowest = m_Segments[0].vmaddr;
    for (const Segment &segment : m_Segments)
        lowest = std::min(lowest, segment.vmaddr);
    for (Segment &segment : m_Segments) {
        segment.vmaddr -= lowest;
        if (segment.vmaddr > kMax32 || segment.vmaddr + segment.vmsize > kMax32)
            return rejectHeader("overflow");
    }
    // Sections need no check of their own: recordSection kept each one inside its segment, which
    // has just been checked to fit in 32 bits.
    for (CodeSection &section : m_CodeSections)
        section.addr -= lowest;
    return true;
}

// Returns the rva from the first segment whose file range holds the offset, or 0 when none does;
// that 0 cannot be told apart from a real rva of 0.
uint32_t DisassemblerMacho::fileOffsetToRva(uint64_t fileOffset) const
{
    for (const Segment &segment : m_Segments) {
        // Written as a subtraction so that fileoff + filesize is never formed.
        if (fileOffset >= segment.fileoff && fileOffset - segment.fileoff < segment.filesize)
            return static_cast<uint32_t>(segment.vmaddr + (fileOffset - segment.fileoff));
    }
    return 0;
}

// Tests the virtual range, vmsize rather than filesize, so a target in a part of a segment that
// has no file bytes is still accepted.
bool DisassemblerMacho::isInSegment(uint32_t target) const
{
    for (const Segment &segment : m_Segments) {
        if (segment.vmaddr <= target && target - segment.vmaddr < segment.vmsize)
            return true;
    }
    return false;
}

bool DisassemblerMacho::collectRel32Locations()
{
    // Cleared so that a repeated call does not duplicate locations.
    m_Rel32.clear();
    for (const CodeSection &section : m_CodeSections) {
        if (!scanSection(section))
            return false;
    }
    // Sections are visited in file-offset order, which need not be rva order, while emitRegion's
    // lower_bound needs rvas in ascending order.
    std::sort(m_Rel32.begin(), m_Rel32.end());
    return true;
}

bool DisassemblerMacho::scanSection(const CodeSection &section)
{
    // The header check put every code section inside the element.
    const std::optional<ElementReader> code = reader().slice(section.offset, section.size);
    if (!code) {
        logError("code section past end of image");
        return false;
    }
    const uint32_t startRva = fileOffsetToRva(section.offset);
    // The callback receives each candidate field's offset within the slice and answers Taken,
    // Rejected or Failed; Failed aborts the scan.
    return scanX86Rel32(*code, m_Kind == ExecutableType::MACHO_X64, [&](std::size_t field) {
        const uint32_t rva = startRva + static_cast<uint32_t>(field);
        // Wrapping 32-bit arithmetic. For example, with startRva 0x1000 and field 0x10, rva is
        // 0x1010; a displacement of 0x100 gives target 0x1114, and one of -0x20 gives 0xFF4.
        const uint32_t target = rva + 4 + static_cast<uint32_t>(*code->readS32(field));
        if (!isInSegment(target))
            return Rel32Candidate::Rejected;
        if (!m_Rel32.append(rva)) {
            logError("out of memory collecting rel32 locations");
            return Rel32Candidate::Failed;
        }
        return Rel32Candidate::Taken;
    });
}

bool DisassemblerMacho::buildProgram(AsmProgram *program)
{
    if (!headerAccepted())
        return false;
    // Image base 0 because rebase already moved the lowest segment to rva 0.
    program->setImageBase(0);
    if (!collectRel32Locations())
        return false;
    const ElementReader &in = reader();
    uint64_t f = 0;
    // Sections are taken in file-offset order, each at most once: a section
    // of size 0 would otherwise be found again at the same offset forever.
    std::size_t next = 0;
    while (f < length()) {
        // A section that starts before f overlaps the one just emitted and is skipped whole. For
        // example, after A at 0x1000 of size 0x200, f is 0x1200, so B at 0x1100 is never emitted.
        while (next < m_CodeSections.size() && m_CodeSections[next].offset < f)
            ++next;
        // With no section left, stop is the element length, so trailing bytes are emitted raw
        // before the loop breaks.
        const uint64_t stop = next < m_CodeSections.size() ? m_CodeSections[next].offset : length();
        if (f < stop) {
            if (!emitImageBytes(in, f, stop - f, program))
                return false;
            f = stop;
        }
        if (next == m_CodeSections.size())
            break;
        const CodeSection &section = m_CodeSections[next++];
        if (!emitRegion(program, section))
            return false;
        f = uint64_t(section.offset) + section.size;
    }
    // Label indexes are assigned only after every reference has been emitted.
    program->assignLabelIndexes();
    return true;
}

bool DisassemblerMacho::emitRegion(AsmProgram *program, const CodeSection &section) const
{
    const ElementReader &in = reader();
    const uint64_t start = section.offset;
    const uint64_t end = start + section.size;
    // The origin tells the program which rva the following bytes start at.
    const uint32_t startRva = fileOffsetToRva(start);
    if (!program->emitOrigin(startRva))
        return outOfMemory();
    // Binary search to the first location at or after the region start, then advanced in step with
    // the walk, since rvas only grow inside a region.
    const uint32_t *rel32 = std::lower_bound(m_Rel32.begin(), m_Rel32.end(), startRva);
    uint64_t p = start;
    while (p < end) {
        const uint32_t rva = startRva + static_cast<uint32_t>(p - start);
        while (rel32 != m_Rel32.end() && *rel32 < rva)
            ++rel32;
        if (rel32 != m_Rel32.end() && *rel32 == rva) {
            if (!emitX86Rel32At(in, p, rva, program))
                return false;
            // A recorded field is emitted as one 4-byte reference in place of its bytes.
            p += 4;
            continue;
        }
        // Every other byte is copied one at a time.
        if (!emitImageBytes(in, p, 1, program))
            return false;
        ++p;
    }
    return true;
}

} // namespace qvpatch
