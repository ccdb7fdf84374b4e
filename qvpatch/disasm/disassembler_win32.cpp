/*
 * Parses PE32 and PE32+ images into an AsmProgram with absolute and relative references.
 * readHeader validates the MZ and PE headers and the checked data directories, keeps the base
 * relocation directory, copies the section table and shrinks the element to the furthest raw-data
 * end. checkHeader then enforces the wanted width and a .text section. buildProgram needs an
 * accepted header and runs three steps in order. collectAbs32Locations reads the relocation table.
 * collectRel32Locations scans .text and consults m_Abs32, so it must run second. emitFile then
 * walks the sections in file order, turning recorded locations into references and the relocation
 * table into a marker.
 */
#include "qvpatch/disasm/disassembler_win32.h"

#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/disasm/x86rel32candidate_p.h"
#include "qvpatch/program/asmprogram.h"

#include <algorithm>
#include <cstring>

namespace qvpatch {

namespace {

constexpr uint64_t kCoffHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint32_t kBaseRelocDirectory = 5;
// The directories the header check validates; only base relocations are used.
constexpr uint32_t kCheckedDirectories[] = {0, 1, 2, 3, 5, 11, 12, 13, 14};

constexpr uint16_t kRelocPadding = 0;
constexpr uint16_t kRelocHighLow = 3; // 32-bit pointer, PE32
constexpr uint16_t kRelocDir64 = 10;  // 64-bit pointer, PE32+

// Emits fail only when memory runs out.
bool outOfMemory()
{
    logError("out of memory building program");
    return false;
}

} // namespace

// The wanted width is fixed at construction and decides kind, whatever the header later says.
DisassemblerWin32::DisassemblerWin32(const uint8_t *start, std::size_t length, bool wantPe32Plus)
    : Disassembler(start, length)
    , m_WantPe32Plus(wantPe32Plus)
{
}

// Reports the wanted width, so kind is known even before or without a successful header check.
ExecutableType DisassemblerWin32::kind() const
{
    return m_WantPe32Plus ? ExecutableType::WIN_32_X64 : ExecutableType::WIN_32_X86;
}

bool DisassemblerWin32::checkHeader()
{
    // m_Pe32Plus and every other parsed field hold meaning only once readHeader has succeeded.
    if (!readHeader())
        return false;
    if (!m_WantPe32Plus && m_Pe32Plus)
        return rejectHeader("64 bit executables are not supported by this disassembler");
    if (m_WantPe32Plus && !m_Pe32Plus)
        return rejectHeader("32 bit executables are not supported by this disassembler");
    if (!m_HasText)
        return rejectHeader("Resource-only executables are not yet supported");
    return acceptHeader();
}

bool DisassemblerWin32::readHeader()
{
    const ElementReader &in = reader();
    const uint64_t length = in.length();
    // At least 64 bytes, so the unchecked read of the PE offset at 60 cannot fail.
    if (length < 64)
        return rejectHeader("Too small");
    if (in.read8(0) != uint8_t('M') || in.read8(1) != uint8_t('Z'))
        return rejectHeader("Not MZ");
    const uint64_t peOffset = *in.read32(60);
    // For example, with a length of 0x400, a peOffset of 0x3F0 leaves only 16 bytes and is
    // rejected.
    if (peOffset == 0 || peOffset >= length || length - peOffset <= 24)
        return rejectHeader("Bad offset to PE header");
    if (peOffset % 8 != 0)
        return rejectHeader("Misaligned PE header");
    // read32 returns an optional, and an empty one compares unequal here, so a failed read is also
    // rejected.
    if (in.read32(peOffset) != uint32_t(0x00004550))
        return rejectHeader("no PE signature");

    // Step 3 leaves more than 24 bytes from peOffset: the COFF header is there.
    const uint64_t coff = peOffset + 4;
    const uint16_t sectionCount = *in.read16(coff + 2);
    const uint64_t optionalSize = *in.read16(coff + 16);
    const uint64_t optional = coff + kCoffHeaderSize;
    // The optional header must end strictly before the element's end. For example, an optional
    // header at 0x98 of size 0xE0 ends at 0x178, so a length of 0x178 is rejected.
    if (optional + optionalSize >= length)
        return rejectHeader("optional header past end of file");
    if (optionalSize < 2)
        return rejectHeader("optional header no magic");
    const uint16_t magic = *in.read16(optional);
    if (magic != 0x10B && magic != 0x20B)
        return rejectHeader("unrecognized magic");
    m_Pe32Plus = magic == 0x20B;
    // The data directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one;
    // the directory count sits 4 bytes before them.
    const uint64_t directoriesAt = m_Pe32Plus ? 112 : 96;
    if (optionalSize < directoriesAt)
        return rejectHeader("optional header too short");

    // The optional header lies inside the element (its end is below length).
    m_ImageBase = m_Pe32Plus ? *in.read64(optional + 24) : *in.read32(optional + 28);
    m_SizeOfImage = *in.read32(optional + 56);
    const uint32_t directoryCount = *in.read32(optional + (m_Pe32Plus ? 108 : 92));
    m_BaseRelocAddress = 0;
    m_BaseRelocSize = 0;
    // Only the listed indexes are validated: each present entry must lie inside the optional
    // header and before the element's end, with a size no larger than SizeOfImage. For example,
    // index 5 sits at directoriesAt + 40, which is 136 for PE32.
    for (uint32_t index : kCheckedDirectories) {
        if (index >= directoryCount)
            continue; // an absent directory reads as (0, 0)
        const uint64_t position = directoriesAt + uint64_t(index) * 8;
        if (position >= optionalSize)
            return rejectHeader("malformed data directory");
        const uint64_t entry = optional + position;
        if (entry + 8 >= length)
            return rejectHeader("malformed data directory");
        const uint32_t address = *in.read32(entry);
        const uint32_t size = *in.read32(entry + 4);
        if (size > m_SizeOfImage)
            return rejectHeader("malformed data directory");
        if (index == kBaseRelocDirectory) {
            m_BaseRelocAddress = address;
            m_BaseRelocSize = size;
        }
    }

    const uint64_t sectionTable = optional + optionalSize;
    // kSectionHeaderSize is 64-bit, so the product cannot overflow; at most 65535 * 40 bytes.
    if (!in.contains(sectionTable, sectionCount * kSectionHeaderSize))
        return rejectHeader("section table past end of file");
    m_Sections.clear();
    // Reserved up front, so running out of memory is reported here, before any section is read.
    if (!m_Sections.reserve(sectionCount))
        return rejectHeader("out of memory");
    m_HasText = false;
    uint32_t detectedLength = 0;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint64_t at = sectionTable + i * kSectionHeaderSize;
        Section section;
        // The section table was checked to lie in the element, so the 8-byte name pointer is
        // valid.
        std::memcpy(section.name, in.pointer(at, 8), 8);
        section.virtualSize = *in.read32(at + 8);
        section.virtualAddress = *in.read32(at + 12);
        section.sizeOfRawData = *in.read32(at + 16);
        section.pointerToRawData = *in.read32(at + 20);
        m_Sections.append(section);
        // Comparing 6 bytes includes the terminating NUL, so the name must be exactly .text in its
        // first six bytes; bytes after the NUL are ignored.
        if (std::memcmp(section.name, ".text", 6) == 0)
            m_HasText = true;
        // 32-bit like the stored fields; a sum that wraps yields a short
        // element, and the sections past it then fail the build.
        detectedLength = std::max(detectedLength, section.pointerToRawData + section.sizeOfRawData);
    }
    // detectedLength is the largest pointerToRawData + sizeOfRawData over all sections.
    reduceLength(detectedLength);
    return true;
}

// Searches the sections in table order, and the first match wins. For example, for a section at
// 0x1000 with virtualSize 0x500, 0x200 raw bytes and raw data at 0x400, rva 0x1100 maps to 0x500,
// while rva 0x1300 lies past the raw data and yields nothing.
std::optional<uint32_t> DisassemblerWin32::RVAToFileOffset(uint32_t rva) const
{
    for (const Section &section : m_Sections) {
        // An rva below virtualAddress wraps to a huge value and fails the comparison, so one test
        // covers both bounds.
        const uint32_t inSection = rva - section.virtualAddress;
        if (inSection < section.virtualSize) {
            if (inSection >= section.sizeOfRawData)
                return std::nullopt;
            return section.pointerToRawData + inSection;
        }
    }
    if (rva == 0 || rva == 2)
        return rva;
    logError("REACHED UNREACHABLE");
    return std::nullopt;
}

// Sections without raw data, or starting before fileOffset, are ignored; among equal starts, the
// strict comparison keeps the one that appears first in the table.
const DisassemblerWin32::Section *DisassemblerWin32::nextSectionAfter(uint64_t fileOffset) const
{
    const Section *next = nullptr;
    for (const Section &section : m_Sections) {
        if (section.sizeOfRawData == 0 || section.pointerToRawData < fileOffset)
            continue;
        if (!next || section.pointerToRawData < next->pointerToRawData)
            next = &section;
    }
    return next;
}

uint32_t DisassemblerWin32::fileOffsetToRva(uint64_t fileOffset) const
{
    // Written as a subtraction so that pointerToRawData + sizeOfRawData is never formed.
    for (const Section &section : m_Sections) {
        if (fileOffset >= section.pointerToRawData &&
            fileOffset - section.pointerToRawData < section.sizeOfRawData)
            return section.virtualAddress +
                   static_cast<uint32_t>(fileOffset - section.pointerToRawData);
    }
    return 0;
}

bool DisassemblerWin32::checkRawData(const Section &section) const
{
    // Logs once, so a caller can just return false.
    if (reader().contains(section.pointerToRawData, section.sizeOfRawData))
        return true;
    logError("section outside image");
    return false;
}

bool DisassemblerWin32::collectAbs32Locations()
{
    // Cleared so a repeated call does not duplicate; an empty directory leaves no absolute
    // references.
    m_Abs32.clear();
    if (m_BaseRelocSize == 0)
        return true;
    const ElementReader &in = reader();
    const std::optional<uint32_t> tableOffset = RVAToFileOffset(m_BaseRelocAddress);
    if (!tableOffset || !in.contains(*tableOffset, m_BaseRelocSize)) {
        logError(".relocs outside image");
        return false;
    }
    // Each image accepts only its own pointer width; any other non-padding type fails the whole
    // step.
    const uint16_t pointerType = m_Pe32Plus ? kRelocDir64 : kRelocHighLow;
    const uint64_t tableEnd = uint64_t(*tableOffset) + m_BaseRelocSize;
    uint64_t block = *tableOffset;
    // A tail of 8 bytes or fewer is ignored rather than read as a block.
    while (block < tableEnd && tableEnd - block >= 9) {
        // The table lies inside the element, so the block header does too.
        const uint32_t page = *in.read32(block);
        const uint32_t blockSize = *in.read32(block + 4);
        // Go's linker leaves out the padding entry that would round a block
        // with an odd number of entries to a multiple of 4; such blocks are
        // read as they are (the regenerated table is padded, and the diffs
        // restore the original bytes).
        if (blockSize < 8 || blockSize % 2 != 0) {
            logError("unreasonable relocs block");
            return false;
        }
        if (!in.contains(block, blockSize)) {
            logError(".relocs block outside image");
            return false;
        }
        // Entries are 2 bytes each from block + 8 to the block's end, and an even size makes them
        // fit exactly. For example, blockSize 12 holds entries at +8 and +10.
        for (uint64_t entry = block + 8; entry + 2 <= block + blockSize; entry += 2) {
            const uint16_t value = *in.read16(entry);
            const uint16_t type = value >> 12;
            if (type == kRelocPadding)
                continue;
            if (type != pointerType) {
                logError("unknown type of reloc");
                return false;
            }
            // The high 4 bits are the type and the low 12 bits are the offset into the page. For
            // example, page 0x2000 with value 0x3A10 has type 3 and gives rva 0x2A10.
            if (!m_Abs32.append(page + (value & 0xFFF))) {
                logError("out of memory collecting relocations");
                return false;
            }
        }
        // blockSize is at least 8, so every pass advances and the loop ends.
        block += blockSize;
    }
    // Sorted for the forward merge walks in scanSection and emitRegion; duplicates are kept.
    std::sort(m_Abs32.begin(), m_Abs32.end());
    return true;
}

bool DisassemblerWin32::collectRel32Locations()
{
    m_Rel32.clear();
    // Sections are taken in file order, and f moves past each one, so a section whose raw data
    // starts inside one already scanned is never returned.
    uint64_t f = 0;
    while (f < length()) {
        const Section *section = nextSectionAfter(f);
        if (!section)
            break;
        f = std::max<uint64_t>(f, section->pointerToRawData);
        if (!scanSection(*section))
            return false;
        f += section->sizeOfRawData;
    }
    // File order need not be rva order, and emitRegion's merge walk needs ascending rvas.
    std::sort(m_Rel32.begin(), m_Rel32.end());
    return true;
}

bool DisassemblerWin32::scanSection(const Section &section)
{
    // Only sections named .text are scanned; every other section contributes no relative
    // references.
    if (std::memcmp(section.name, ".text", 6) != 0)
        return true;
    if (!checkRawData(section))
        return false;
    const ElementReader &in = reader();
    const uint64_t start = section.pointerToRawData;
    const uint64_t end = start + section.sizeOfRawData;
    const uint32_t startRva = fileOffsetToRva(start);
    // The end uses virtualSize, so inSection covers the section's whole virtual extent.
    const uint32_t endRva = startRva + section.virtualSize;
    std::size_t abs32 = 0;
    uint64_t p = start;
    while (p < end) {
        const uint32_t rva = startRva + static_cast<uint32_t>(p - start);
        // A relocation table placed inside .text is skipped whole, so its entries are never read
        // as instructions.
        if (rva == m_BaseRelocAddress && m_BaseRelocSize != 0) {
            p += m_BaseRelocSize;
            continue;
        }
        const std::optional<X86Rel32Candidate> candidate =
            findX86Rel32Candidate(in, p, end, m_Pe32Plus);
        if (!candidate) {
            ++p;
            continue;
        }
        const uint32_t field = rva + static_cast<uint32_t>(candidate->field - p);
        // The cursor only moves forward because fields grow with p. An absolute address at field -
        // 3 or later overlaps the field. For example, with field 0x1010, an address at 0x100E
        // covers 0x100E..0x1011, which meets field - 3 = 0x100D <= 0x100E < field + 4 = 0x1014.
        while (abs32 < m_Abs32.size() && m_Abs32[abs32] < field - 3)
            ++abs32;
        if (abs32 < m_Abs32.size() && m_Abs32[abs32] < field + 4) {
            // The field would overwrite an absolute address: resume after
            // that address, which lies at most 3 bytes before the field.
            const int32_t delta = static_cast<int32_t>(m_Abs32[abs32] - field);
            // For example, an address 2 bytes before the field gives delta -2, so the scan resumes
            // at field + 2, just past the address; p + 1 guarantees progress.
            p = std::max(p + 1, candidate->field + delta + 4);
            continue;
        }
        const uint32_t target = field + 4 + static_cast<uint32_t>(*in.readS32(candidate->field));
        const bool inSection = startRva <= target && target < endRva;
        // A target must lie below SizeOfImage and inside this section's virtual range, except that
        // a RIP-relative field in PE32+ may point anywhere in the image.
        const bool accepted =
            target < m_SizeOfImage && (inSection || (m_Pe32Plus && candidate->ripRelative));
        if (accepted) {
            if (!m_Rel32.append(field)) {
                logError("out of memory collecting rel32 locations");
                return false;
            }
            // After a taken field, the scan resumes past its 4 bytes, so no two recorded fields
            // overlap.
            p = candidate->field + 4;
        } else {
            ++p;
        }
    }
    return true;
}

bool DisassemblerWin32::buildProgram(AsmProgram *program)
{
    if (!headerAccepted())
        return false;
    // The PE32+ base is passed at full width, the PE32 base as a 32-bit value.
    program->setImageBase(m_Pe32Plus ? m_ImageBase : uint32_t(m_ImageBase));
    // Order matters: collectRel32Locations checks candidate fields against m_Abs32, which
    // collectAbs32Locations fills.
    if (!collectAbs32Locations() || !collectRel32Locations() || !emitFile(program))
        return false;
    // Label indexes are assigned only once every reference has been emitted.
    program->assignLabelIndexes();
    return true;
}

bool DisassemblerWin32::emitFile(AsmProgram *program) const
{
    const ElementReader &in = reader();
    uint64_t f = 0;
    // Bytes after the last section are not part of the program.
    while (f < length()) {
        const Section *section = nextSectionAfter(f);
        if (!section)
            break;
        // Each section is checked before any of its bytes are read.
        if (!checkRawData(*section))
            return false;
        // Bytes between sections, such as the headers before the first one, are copied raw.
        if (f < section->pointerToRawData) {
            const uint64_t n = section->pointerToRawData - f;
            if (!emitImageBytes(in, f, n, program))
                return false;
            f = section->pointerToRawData;
        }
        if (!emitRegion(program, *section))
            return false;
        f += section->sizeOfRawData;
    }
    return true;
}

bool DisassemblerWin32::emitRegion(AsmProgram *program, const Section &section) const
{
    const ElementReader &in = reader();
    const uint64_t start = section.pointerToRawData;
    const uint64_t end = start + section.sizeOfRawData;
    const uint32_t startRva = fileOffsetToRva(start);
    // Relocated values hold full addresses, so the low 32 bits of the base are subtracted to get
    // an rva.
    const uint32_t imageBaseLow = static_cast<uint32_t>(m_ImageBase);
    if (!program->emitOrigin(startRva))
        return outOfMemory();
    std::size_t abs32 = 0;
    std::size_t rel32 = 0;
    uint64_t p = start;
    while (p < end) {
        const uint32_t rva = startRva + static_cast<uint32_t>(p - start);
        // At the table's rva, a marker for the regenerated table is emitted and the original bytes
        // are skipped. With a size of 0, the marker is still emitted and the byte at that rva is
        // then handled as usual.
        if (rva == m_BaseRelocAddress) {
            if (!program->emitPeRelocs())
                return outOfMemory();
            if (m_BaseRelocSize != 0) {
                p += m_BaseRelocSize;
                continue;
            }
        }
        while (abs32 < m_Abs32.size() && m_Abs32[abs32] < rva)
            ++abs32;
        // An rva present in both lists is emitted as an absolute reference, since that test comes
        // first.
        if (abs32 < m_Abs32.size() && m_Abs32[abs32] == rva) {
            const std::optional<uint32_t> value = in.read32(p);
            if (!value) {
                logError("abs32 reference past end of image");
                return false;
            }
            // The 32-bit subtraction wraps for values below the base. For example, with base
            // 0x400000, the value 0x401234 becomes a label at rva 0x1234.
            if (!program->emitAbs32(program->findOrMakeAbs32Label(*value - imageBaseLow)))
                return outOfMemory();
            p += 4;
            continue;
        }
        while (rel32 < m_Rel32.size() && m_Rel32[rel32] < rva)
            ++rel32;
        if (rel32 < m_Rel32.size() && m_Rel32[rel32] == rva) {
            // A recorded field is emitted as one 4-byte reference in place of its bytes.
            if (!emitX86Rel32At(in, p, rva, program))
                return false;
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
