#pragma once

#include "qvpatch/base/growablearray.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/disasm/typedrva.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qvpatch {

class AsmProgram;

// Section and program header types the ELF disassemblers act on.
namespace elf {
constexpr uint32_t kSectionProgbits = 1;
constexpr uint32_t kSectionRela = 4;
constexpr uint32_t kSectionNobits = 8;
constexpr uint32_t kSectionRel = 9;
constexpr uint32_t kSectionInitArray = 14;
constexpr uint32_t kSectionFiniArray = 15;
constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSegmentEhFrameHeader = 0x6474E550; // PT_GNU_EH_FRAME
} // namespace elf

// Where the fields the disassemblers read lie in the 32-bit and 64-bit ELF
// structures, and the width of addresses, offsets and sizes (all arithmetic
// on them wraps at that width, as the file format's own types do).
struct Elf32Layout
{
    using Word = uint32_t;
    static constexpr unsigned kFileHeaderSize = 52;
    static constexpr unsigned kPhoffAt = 28, kShoffAt = 32;
    static constexpr unsigned kPhnumAt = 44, kShentsizeAt = 46, kShnumAt = 48;
    static constexpr unsigned kSectionHeaderSize = 40;
    static constexpr unsigned kShTypeAt = 4, kShAddrAt = 12, kShOffsetAt = 16, kShSizeAt = 20,
                              kShEntsizeAt = 36;
    static constexpr unsigned kProgramHeaderSize = 32;
    static constexpr unsigned kPhTypeAt = 0, kPhOffsetAt = 4, kPhVaddrAt = 8, kPhFileszAt = 16,
                              kPhMemszAt = 20;
    static constexpr unsigned kRelocationSize = 8;
};

struct Elf64Layout
{
    using Word = uint64_t;
    static constexpr unsigned kFileHeaderSize = 64;
    static constexpr unsigned kPhoffAt = 32, kShoffAt = 40;
    static constexpr unsigned kPhnumAt = 56, kShentsizeAt = 58, kShnumAt = 60;
    static constexpr unsigned kSectionHeaderSize = 64;
    static constexpr unsigned kShTypeAt = 4, kShAddrAt = 16, kShOffsetAt = 24, kShSizeAt = 32,
                              kShEntsizeAt = 56;
    static constexpr unsigned kProgramHeaderSize = 56;
    static constexpr unsigned kPhTypeAt = 0, kPhOffsetAt = 8, kPhVaddrAt = 16, kPhFileszAt = 32,
                              kPhMemszAt = 40;
    static constexpr unsigned kRelocationSize = 16;
};

// What ELF32 and ELF64 disassemblers share: the header check, the absolute
// references found through REL tables, the driver of the architecture's
// rel32 scan, and the walk that turns the file into instructions. An
// architecture supplies its machine number, which relocation entries name
// absolute addresses, how a REL section is emitted and how code is scanned.
//
// Untrusted files: every header, table entry and section body is read
// through reader(). A file whose section or program header table does not
// fit is rejected by checkHeader; one whose sections, relocation entries or
// references lie outside the element fails buildProgram (with one ERROR
// message), and nothing is read outside the element.
template<typename Layout>
class DisassemblerElf : public Disassembler
{
public:
    using Word = typename Layout::Word;

    struct Section
    {
        uint32_t type = 0;
        Word addr = 0;
        Word offset = 0;
        Word size = 0;
        Word entsize = 0;
    };
    struct Segment
    {
        uint32_t type = 0;
        Word offset = 0;
        Word vaddr = 0;
        Word filesz = 0;
        Word memsz = 0;
    };
    struct Relocation
    {
        Word offset = 0; // r_offset
        Word info = 0;   // r_info
    };

    DisassemblerElf(const uint8_t *start, std::size_t length);

    bool checkHeader() override;
    bool buildProgram(AsmProgram *program) override;

    // The r_info of the relocation entries that make a pointer of the
    // second ensemble format (R_X86_64_RELATIVE for x86-64), 0 when the
    // architecture has none.
    virtual uint64_t pointerRelocationInfo() const { return 0; }

    // The e_machine value this disassembler accepts.
    virtual uint16_t elfMachine() const = 0;
    // The absolute address one REL entry relocates, or nothing when the
    // entry is not of the kind the assembler regenerates.
    virtual std::optional<uint32_t> relocationTarget(const Relocation &entry) const = 0;
    // Emits one REL section (its body lies inside the element).
    virtual bool handleRelocationSection(const Section &section, AsmProgram *program) = 0;
    // Adds the rel32 locations found in one PROGBITS section (its body lies
    // inside the element) with addRel32Location.
    virtual bool scanRel32(const Section &section) = 0;

    // Valid only after checkHeader succeeded.
    uint16_t sectionCount() const { return m_SectionCount; }
    uint16_t segmentCount() const { return m_SegmentCount; }
    std::optional<Section> section(unsigned index) const;
    std::optional<Segment> segment(unsigned index) const;

    // After buildProgram: the abs32 addresses (ascending) and the rel32
    // locations (ascending rva), for tools and tests.
    const GrowableArray<uint32_t> &abs32Locations() const { return m_Abs32Locations; }
    const TypedRVAList &rel32Locations() const { return m_Rel32Locations; }
    // Whether the last buildProgram walked the sections in file order because
    // the table order would have read outside the element (see emitFile).
    bool usedFileOrderWalk() const { return m_FileOrderWalk; }
    // What makes a table-order walk stand for other bytes than the file's:
    // it moved back over bytes it had emitted (a table out of file order),
    // or it passed over absolute references inside a NOBITS, INIT_ARRAY or
    // FINI_ARRAY section's range (they stay bytes, while a regenerated REL
    // table lists them).
    bool walkMovedBack() const { return m_WalkMovedBack; }
    std::size_t skippedAbs32Count() const { return m_SkippedAbs32; }
    // After buildProgram: how many 8-byte pointers the relative relocation
    // table gave (second format only; 0 when the file fell back).
    std::size_t pointerCount() const { return m_PointerTable ? m_Abs32Locations.size() : 0; }
    // After buildProgram: whether the second format walked .eh_frame (its
    // pcrel pointers are then in the rel32 locations).
    bool walkedEhFrame() const { return m_EhFrame; }

protected:
    // A target is valid when a LOAD segment's memory covers it.
    bool isValidTarget(uint32_t target) const;
    template<typename T>
    bool addRel32Location(const T &location)
    {
        return m_Rel32Locations.append(location);
    }
    // Relocation entry `index` of a REL section, read as the fixed-size entry
    // whatever sh_entsize says; nothing when it lies outside the element.
    std::optional<Relocation> relocation(const Section &section, uint64_t index) const;
    // sh_size / sh_entsize, 0 when sh_entsize is 0.
    static Word relocationCount(const Section &section);
    // Emits the element bytes [from, to) as one INSN_BYTES (nothing when the
    // range is empty); fails, with its message, when it leaves the element.
    bool emitFileBytes(AsmProgram *program, uint64_t from, uint64_t to) const;
    // The scan of the x86 and x86-64 disassemblers: every candidate field
    // of x86 code (with x64 also the RIP-relative forms) whose target a LOAD
    // segment covers becomes a TypedRVAX86.
    bool scanX86Rel32Locations(const Section &section, bool x64);
    // Whether the walk in progress only notes the rel32 targets of a trimmed
    // build (see setTrimmedBuild): what it emits is thrown away.
    bool tallying() const { return m_Tally != nullptr; }

private:
    bool collectAbs32Locations();
    bool collectPointerLocations();
    bool pointerSlotFits(uint64_t place, uint64_t addend) const;
    bool hasBody(const Section &section, std::size_t index) const;
    bool emitRelativeTable(const Section &section, AsmProgram *program);
    bool collectRel32Locations();
    bool collectEhFrameLocations();
    bool collectEhFrameHeaderLocations(Word address);
    enum class EhFrameWalk
    {
        Walked,
        Malformed,
        OutOfMemory
    };
    EhFrameWalk walkEhFrame(const ElementReader &frames, GrowableArray<uint32_t> *fields) const;
    // Whether the program headers map the section's first and last byte to
    // their places in the file (a non-allocated section, sh_addr 0, is not).
    bool loadedAtItsAddress(const Section &section) const;
    std::optional<Word> fileOffsetOf(uint32_t address) const;
    bool tableOrderWalkStaysInside() const;
    bool emitFile(AsmProgram *program);
    bool tallyRel32Targets(ExecutableType kind);
    bool keepsRel32Target(uint32_t target) const;
    bool emitProgbits(const Section &section, AsmProgram *program);
    void skipAbs32Inside(const Section &section);
    void noteAbs32Inside(const Section &section) const;

    Word m_SectionTableOffset = 0;
    Word m_SegmentTableOffset = 0;
    uint16_t m_SectionCount = 0;
    uint16_t m_SegmentCount = 0;

    GrowableArray<uint32_t> m_Abs32Locations{256};
    // File offsets of m_Abs32Locations, filled when the file is emitted.
    GrowableArray<uint64_t> m_Abs32Offsets{256};
    TypedRVAList m_Rel32Locations;
    // The headers, read once when the build starts.
    GrowableArray<Section> m_Sections{32};
    GrowableArray<Segment> m_Segments{16};
    // The LOAD segments alone, for target checks.
    GrowableArray<Segment> m_LoadSegments{8};
    // A trimmed build walks the file twice: first only to note the target of
    // every rel32 reference the walk emits (m_Tally), then to emit, with
    // the targets referenced often enough to keep their labels in
    // m_KeptTargets and the others in m_DroppedTargets (both ascending).
    GrowableArray<uint32_t> *m_Tally = nullptr;
    GrowableArray<uint32_t> m_KeptTargets{64};
    GrowableArray<uint32_t> m_DroppedTargets{64};
    bool m_DropRareTargets = false;
    std::size_t m_NextAbs32 = 0;
    std::size_t m_NextRel32 = 0;
    bool m_FileOrderWalk = false;
    bool m_WalkMovedBack = false;
    // Second format: the abs32 list holds the places of 8-byte pointers,
    // found in the leading relative entries of this RELA section.
    bool m_PointerTable = false;
    std::size_t m_PointerTableSection = 0;
    std::size_t m_SkippedAbs32 = 0;
    // Second format: the .eh_frame section whose records were walked.
    bool m_EhFrame = false;
    std::size_t m_EhFrameSection = 0;
    // And the .eh_frame_hdr section whose search table was read.
    bool m_EhFrameHeader = false;
    std::size_t m_EhFrameHeaderSection = 0;
};

extern template class DisassemblerElf<Elf32Layout>;
extern template class DisassemblerElf<Elf64Layout>;

} // namespace qvpatch
