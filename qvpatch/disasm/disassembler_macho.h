#pragma once

#include "qvpatch/base/growablearray.h"
#include "qvpatch/disasm/disassembler.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

// 32-bit x86 and 64-bit x86-64 Mach-O images (executables, dylibs, bundles,
// dynamic linker). Addresses are rebased so that the lowest recorded segment
// starts at 0; a 64-bit segment without sections (__PAGEZERO, __LINKEDIT)
// is not recorded. Only relative references exist: the pure-instruction
// sections are scanned for x86 branch and call fields.
//
// The header check records segments and code sections as it walks the load
// commands, so unlike the other parsers it may allocate before it decides;
// running out of memory rejects the bytes.
class DisassemblerMacho : public Disassembler
{
public:
    struct Segment
    {
        uint64_t vmaddr; // rebased once the header check succeeded
        uint32_t vmsize;
        uint32_t fileoff;
        uint32_t filesize;
    };
    struct CodeSection
    {
        uint64_t addr; // rebased
        uint32_t size;
        uint32_t offset;
        uint32_t order; // position in the load commands, for a stable sort
    };

    DisassemblerMacho(const uint8_t *start, std::size_t length);

    // MACHO_X86 or MACHO_X64 once the magic was read, UNKNOWN before.
    ExecutableType kind() const override { return m_Kind; }
    bool checkHeader() override;
    bool buildProgram(AsmProgram *program) override;

    uint64_t discoveredLength() const { return m_DiscoveredLength; }
    const GrowableArray<Segment> &segments() const { return m_Segments; }
    // In file-offset order.
    const GrowableArray<CodeSection> &codeSections() const { return m_CodeSections; }
    // Filled by buildProgram (or collectRel32Locations, for tests).
    const GrowableArray<uint32_t> &rel32Locations() const { return m_Rel32; }
    bool collectRel32Locations();

private:
    bool readLoadCommands(uint64_t headerSize, uint32_t commandCount);
    bool readSegment32(uint64_t at, uint32_t commandSize);
    bool readSegment64(uint64_t at, uint32_t commandSize);
    bool recordSegment(uint64_t vmaddr, uint32_t vmsize, uint32_t fileoff, uint32_t filesize);
    bool recordSection(const Segment &segment, uint64_t addr, uint64_t size, uint32_t offset,
                       uint32_t flags);
    bool rebase();
    uint32_t fileOffsetToRva(uint64_t fileOffset) const;
    bool isInSegment(uint32_t target) const;
    bool scanSection(const CodeSection &section);
    bool emitRegion(AsmProgram *program, const CodeSection &section) const;

    ExecutableType m_Kind = ExecutableType::UNKNOWN;
    uint64_t m_DiscoveredLength = 0;
    GrowableArray<Segment> m_Segments{16};
    GrowableArray<CodeSection> m_CodeSections{16};
    GrowableArray<uint32_t> m_Rel32{1024};
};

} // namespace qvpatch
