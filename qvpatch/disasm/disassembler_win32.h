#pragma once

#include "qvpatch/base/growablearray.h"
#include "qvpatch/disasm/disassembler.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qvpatch {

// The PE parser shared by the PE32 and PE32+ disassemblers. The header check
// reads the layout the optional header's magic names and only then insists
// on the width this disassembler handles, so a PE32 image given to the PE32+
// one is rejected for its width, not as malformed.
//
// Absolute references come from the base relocation table, relative ones
// from scanning .text; both are kept as sorted rvas. Untrusted offsets never
// reach outside the element: a header that points outside is rejected, a
// section or table that does so fails buildProgram with one logged message.
class DisassemblerWin32 : public Disassembler
{
public:
    struct Section
    {
        char name[8];
        uint32_t virtualSize;
        uint32_t virtualAddress;
        uint32_t sizeOfRawData;
        uint32_t pointerToRawData;
    };

    ExecutableType kind() const override;
    bool checkHeader() override;
    bool buildProgram(AsmProgram *program) override;

    // The file offset of rva, or nothing when a section maps it past its raw
    // data or no section maps it (an rva of 0 or 2 then maps to itself).
    std::optional<uint32_t> RVAToFileOffset(uint32_t rva) const;

    bool isPe32Plus() const { return m_Pe32Plus; }
    bool hasText() const { return m_HasText; }
    uint64_t imageBase() const { return m_ImageBase; }
    uint32_t sizeOfImage() const { return m_SizeOfImage; }
    uint32_t baseRelocationAddress() const { return m_BaseRelocAddress; }
    uint32_t baseRelocationSize() const { return m_BaseRelocSize; }
    const GrowableArray<Section> &sections() const { return m_Sections; }
    // Filled by buildProgram (or by the two steps below, for tests).
    const GrowableArray<uint32_t> &abs32Locations() const { return m_Abs32; }
    const GrowableArray<uint32_t> &rel32Locations() const { return m_Rel32; }

    // The steps of buildProgram. Each fails with one logged message.
    bool collectAbs32Locations();
    bool collectRel32Locations();

protected:
    DisassemblerWin32(const uint8_t *start, std::size_t length, bool wantPe32Plus);

private:
    bool readHeader();
    // The section with raw data at or after fileOffset that starts first.
    const Section *nextSectionAfter(uint64_t fileOffset) const;
    // The rva of the byte at fileOffset, 0 when no section's raw data holds it.
    uint32_t fileOffsetToRva(uint64_t fileOffset) const;
    bool checkRawData(const Section &section) const;
    bool scanSection(const Section &section);
    bool emitFile(AsmProgram *program) const;
    bool emitRegion(AsmProgram *program, const Section &section) const;

    const bool m_WantPe32Plus;
    bool m_Pe32Plus = false;
    bool m_HasText = false;
    uint64_t m_ImageBase = 0;
    uint32_t m_SizeOfImage = 0;
    uint32_t m_BaseRelocAddress = 0;
    uint32_t m_BaseRelocSize = 0;
    GrowableArray<Section> m_Sections{16};
    GrowableArray<uint32_t> m_Abs32{1024};
    GrowableArray<uint32_t> m_Rel32{1024};
};

// PE32 images (optional-header magic 0x10B).
class DisassemblerWin32X86 : public DisassemblerWin32
{
public:
    DisassemblerWin32X86(const uint8_t *start, std::size_t length)
        : DisassemblerWin32(start, length, false)
    {
    }
};

// PE32+ images (optional-header magic 0x20B).
class DisassemblerWin32X64 : public DisassemblerWin32
{
public:
    DisassemblerWin32X64(const uint8_t *start, std::size_t length)
        : DisassemblerWin32(start, length, true)
    {
    }
};

} // namespace qvpatch
