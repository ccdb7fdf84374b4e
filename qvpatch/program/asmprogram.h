#pragma once

#include "qvpatch/base/growablearray.h"
#include "qvpatch/base/objectpool.h"
#include "qvpatch/program/executabletype.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

// One distinct target address of one label table.
struct AsmLabel
{
    uint32_t rva = 0;   // image-base-relative (PE), virtual (ELF) or rebased (Mach-O)
    int32_t index = -1; // -1 until assignLabelIndexes
    int32_t count = 0;  // references made through findOrMake*Label
};

// Instruction kinds; the values are fixed.
enum InsnKind : uint8_t
{
    INSN_ORIGIN = 0,
    INSN_MAKE_PE_RELOCS = 1,
    INSN_MAKE_ELF_RELOCS = 2,
    INSN_BYTE = 3,
    INSN_REL32 = 4,
    INSN_ABS32 = 5,
    INSN_REL32_ARM = 6,
    INSN_MAKE_ELF_ARM_RELOCS = 7,
    INSN_BYTES = 8,
    // The second ensemble format only.
    INSN_ABS64 = 9,
    INSN_MAKE_ELF64_RELATIVE_RELOCS = 10,
    INSN_PCREL32 = 11,
    INSN_DATAREL32 = 12,
};

// One instruction. Which fields mean something depends on the kind:
//   INSN_ORIGIN      rva
//   INSN_BYTE        byteValue
//   INSN_BYTES       bytes, length (borrowed from the executable)
//   INSN_REL32       label (rel32 table)
//   INSN_ABS32       label (abs32 table)
//   INSN_ABS64       label (abs32 table; an 8-byte pointer whose target fits
//                    in 32 bits)
//   INSN_PCREL32     label (rel32 table; a 32-bit field holding target minus
//                    the field's own address, as .eh_frame's pcrel|sdata4)
//   INSN_DATAREL32   label (rel32 table; a 32-bit field holding target minus
//                    the address of the last origin, as .eh_frame_hdr's
//                    datarel|sdata4 table)
//   INSN_REL32_ARM   armOp (compressed op), label (rel32 table), bytes and
//                    length (the instruction's own bytes, 16-bit size)
//
// No kind uses both rva and length, so they share their place: an
// instruction is 24 bytes, and a large executable has hundreds of thousands
// of them while its patch is applied. A byte run is at most 4 GiB - 1 long
// (emitBytes starts another one beyond that; the encoding joins them again).
struct Insn
{
    InsnKind kind = INSN_BYTE;
    uint8_t byteValue = 0;
    uint16_t armOp = 0;
    union {
        uint32_t rva = 0;
        uint32_t length;
    };
    AsmLabel *label = nullptr;
    const uint8_t *bytes = nullptr;
};
static_assert(sizeof(Insn) <= 24, "an instruction stays three words");

// The labels of one kind of reference, keyed by rva. Lookups go through a
// hash; the ascending order the formats number labels in is made by sorting
// when asked for (labels arrive in scan order, and sorting once beats keeping
// a tree ordered on every insertion). Labels are owned by the table and keep
// their address until it is destroyed, also when they are removed.
class AsmLabelTable
{
public:
    AsmLabelTable() = default;
    AsmLabelTable(const AsmLabelTable &) = delete;
    AsmLabelTable &operator=(const AsmLabelTable &) = delete;

    // The label for rva, created with index -1 and count 0 when absent; its
    // count grows by one. Null only when memory runs out.
    AsmLabel *findOrMake(uint32_t rva);
    AsmLabel *find(uint32_t rva) const;
    std::size_t size() const { return m_Labels.size(); }

    // The labels in ascending rva order (sorted first if labels were added
    // since the last call). Invalidated by findOrMake and removeRarerThan.
    const GrowableArray<AsmLabel *> &ascending();

    // Removes the labels referenced fewer than minimumCount times. Removed
    // labels stay valid objects (instructions may still point at them).
    void removeRarerThan(int32_t minimumCount);

private:
    bool insertSlot(AsmLabel *label);
    bool growSlots();

    ObjectPool<AsmLabel> m_Pool;
    GrowableArray<AsmLabel *> m_Labels{64};
    // Open addressing, a power of two in size, at most half full; null is free.
    GrowableArray<AsmLabel *> m_Slots{64};
    unsigned m_SlotBits = 0;
    bool m_Sorted = true;
};

// A disassembled executable: instructions in file order and the two label
// tables. Instructions of kind INSN_BYTES and INSN_REL32_ARM borrow the
// executable's bytes, which must outlive the program. Every emit appends one
// instruction, except that emitBytes extends an INSN_BYTES run that ends
// where its bytes begin (the encoding merges consecutive literal bytes into
// one copy anyway, so the encoded program is the same; empty runs, which the
// encoding treats apart, are never merged); emits return false
// only when memory runs out; nothing throws.
// The reference emits also fail on a null label, so the result of a label
// lookup that ran out of memory can be passed straight on.
class AsmProgram
{
public:
    explicit AsmProgram(ExecutableType kind = ExecutableType::UNKNOWN);
    ~AsmProgram() = default;
    AsmProgram(const AsmProgram &) = delete;
    AsmProgram &operator=(const AsmProgram &) = delete;

    ExecutableType kind() const { return m_Kind; }
    // Back to an empty program of the given kind, as if newly made: a
    // disassembly that gives up on the second format starts again.
    void reset(ExecutableType kind);
    void setKind(ExecutableType kind) { m_Kind = kind; }
    uint64_t imageBase() const { return m_ImageBase; }
    void setImageBase(uint64_t imageBase) { m_ImageBase = imageBase; }

    bool emitOrigin(uint32_t rva);
    bool emitByte(uint8_t value);
    bool emitBytes(const uint8_t *bytes, std::size_t length);
    bool emitRel32(AsmLabel *label);
    bool emitAbs32(AsmLabel *label);
    bool emitRel32Arm(uint16_t compressedOp, AsmLabel *label, const uint8_t *bytes, uint16_t size);
    bool emitPeRelocs();
    bool emitElfRelocs();
    bool emitElfArmRelocs();
    bool emitAbs64(AsmLabel *label);
    bool emitElf64RelativeRelocs();
    bool emitPcRel32(AsmLabel *label);
    bool emitDataRel32(AsmLabel *label);

    // The label for rva in the abs32 or rel32 table, made if absent, with its
    // count raised by one: emit each reference with the label returned here.
    // Null only when memory runs out.
    AsmLabel *findOrMakeAbs32Label(uint32_t rva) { return m_Abs32Labels.findOrMake(rva); }
    AsmLabel *findOrMakeRel32Label(uint32_t rva) { return m_Rel32Labels.findOrMake(rva); }

    // Numbers the abs32 labels 0, 1, 2, ... in ascending rva order, then the
    // rel32 labels from 0 again. Called once, at the end of a disassembly.
    // A disassembler that left out the rel32 labels TrimLabels would drop
    // passes their rvas (ascending, none of them in the table): they take
    // their indexes as if they were there, so the kept labels are numbered
    // exactly as after a full build and trimming.
    void assignLabelIndexes(const uint32_t *droppedRel32 = nullptr, std::size_t droppedCount = 0);
    // The rel32 labels left out before assignLabelIndexes (see above).
    std::size_t droppedRel32LabelCount() const { return m_DroppedRel32Labels; }

    // TrimLabels drops the rel32 labels referenced kTrimThreshold times or
    // fewer, in programs of the kinds it trims.
    static constexpr int32_t kTrimThreshold = 5;
    static bool trimsLabels(ExecutableType kind) { return kind == ExecutableType::ELF_32_ARM; }

    // ELF ARM programs only: rel32 labels with five or fewer references are
    // dropped (the others keep their indexes, with gaps) and the ARM branches
    // through them become literal bytes. Fails on an ARM branch without bytes.
    bool TrimLabels();

    std::size_t instructionCount() const { return m_Instructions.size(); }
    // Valid until the next emit.
    const Insn &instruction(std::size_t i) const { return m_Instructions[i]; }

    AsmLabelTable &abs32Labels() { return m_Abs32Labels; }
    AsmLabelTable &rel32Labels() { return m_Rel32Labels; }

private:
    ExecutableType m_Kind;
    uint64_t m_ImageBase = 0;
    // Instructions are values: byte runs are merged as they are emitted (see
    // emitBytes), so a program holds about two instructions per reference
    // and no object per literal byte.
    GrowableArray<Insn> m_Instructions{32};
    AsmLabelTable m_Abs32Labels;
    AsmLabelTable m_Rel32Labels;
    std::size_t m_DroppedRel32Labels = 0;
};

} // namespace qvpatch
