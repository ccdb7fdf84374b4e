#pragma once

#include "qvpatch/disasm/disassembler_elf32.h"
#include "qvpatch/disasm/typedrva.h"

namespace qvpatch {

// One ARM or Thumb branch: its location is the instruction itself, which the
// assembler rebuilds from the compressed op (every bit but the offset) and
// the target. Types: 0 Thumb B<cond> (16-bit), 1 Thumb B (16-bit), 2 ARM
// B/BL/BLX (32-bit), 3 Thumb-2 B.W/BL/BLX (32-bit), 4 Thumb-2 B<cond>.W
// (32-bit).
class TypedRVAARM : public TypedRVA
{
public:
    TypedRVAARM(uint32_t rva, uint8_t type)
        : TypedRVA(rva)
        , m_Type(type)
    {
    }
    bool resolveTarget(const ElementReader &bytes) override;
    bool emitReference(AsmProgram *program, uint32_t target) const override;
    uint16_t instructionSize() const override;
    bool emitTrimmed(AsmProgram *program) const override;

    uint8_t type() const { return m_Type; }
    uint16_t compressedOp() const { return m_CompressedOp; }

private:
    uint8_t m_Type;
    uint16_t m_CompressedOp = 0;
    // The instruction's bytes in the element (INSN_REL32_ARM borrows them).
    const uint8_t *m_Bytes = nullptr;
};

// ELF32 executables and shared libraries for ARM (e_machine 40), in ARM and
// Thumb-2 code alike. Absolute references are R_ARM_RELATIVE entries (type
// 23).
class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    using DisassemblerElf32::DisassemblerElf32;

    ExecutableType kind() const override { return ExecutableType::ELF_32_ARM; }
    uint16_t elfMachine() const override { return 40; }
    std::optional<uint32_t> relocationTarget(const Relocation &entry) const override;
    bool handleRelocationSection(const Section &section, AsmProgram *program) override;
    bool scanRel32(const Section &section) override;

    // REL entries that the last build emitted neither as bytes nor as a
    // table marker (compared with the abs32 list up to a mismatch).
    std::size_t passedOverEntries() const { return m_PassedOverEntries; }

private:
    std::size_t m_PassedOverEntries = 0;
};

} // namespace qvpatch
