#pragma once

#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/growablearray.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qvpatch {

class AsmProgram;
class ByteSink;
class ByteSinkSet;
class ByteSourceSet;

// Operation codes of an encoded program; the values are stored and fixed.
// Codes 0x1000 to 0x5FFF are ARM references: the code is the compressed
// branch itself (see armbranch.h), its top nibble the branch type + 1.
enum EncodedOp : uint32_t
{
    OP_ORIGIN = 0,         // next origin
    OP_COPY = 1,           // next copy count n, then n copy bytes
    OP_COPY1 = 2,          // next copy byte
    OP_REL32 = 3,          // next rel32 index
    OP_ABS32 = 4,          // next abs32 index
    OP_PE_RELOCS = 5,      // PE32 base relocation table (type 3)
    OP_ELF_RELOCS = 6,     // ELF x86 relocation table (type 8)
    OP_ELF_ARM_RELOCS = 7, // ELF ARM relocation table (type 23)
    OP_PE64_RELOCS = 8,    // PE32+ base relocation table (type 10)
    // The second ensemble format only (see docs/qvpatch.md).
    OP_ABS64 = 9,                  // next abs32 index, written as 8 bytes
    OP_ELF64_RELATIVE_RELOCS = 10, // ELF x86-64 R_X86_64_RELATIVE table
    OP_PCREL32 = 11,               // next rel32 index, written as target - field address
    OP_DATAREL32 = 12,             // next rel32 index, written as target - last origin
};

// A disassembled executable as columns that compress and diff well:
// operations, literal bytes, label indexes, and the label addresses by index.
// Columns grow by doubling from 64 entries and never throw; a failed
// allocation makes the operation that needed it fail.
class EncodedProgram
{
public:
    EncodedProgram();
    EncodedProgram(EncodedProgram &&) noexcept = default;
    EncodedProgram &operator=(EncodedProgram &&) noexcept = default;
    EncodedProgram(const EncodedProgram &) = delete;
    EncodedProgram &operator=(const EncodedProgram &) = delete;

    uint64_t imageBase() const { return m_ImageBase; }
    const GrowableArray<uint32_t> &abs32Rvas() const { return m_Abs32Rvas; }
    const GrowableArray<uint32_t> &rel32Rvas() const { return m_Rel32Rvas; }
    const GrowableArray<uint32_t> &ops() const { return m_Ops; }
    const GrowableArray<uint32_t> &origins() const { return m_Origins; }
    const GrowableArray<uint32_t> &copyCounts() const { return m_CopyCounts; }
    // The program's own column after encodeProgram; after readEncodedProgram
    // the bytes are borrowed from the stream set's storage, which must
    // outlive the program.
    BytePiece copyBytes() const
    {
        return m_BorrowedCopyBytes.data ? m_BorrowedCopyBytes
                                        : BytePiece{m_CopyBytes.data(), m_CopyBytes.size()};
    }
    const GrowableArray<uint32_t> &abs32Indexes() const { return m_Abs32Ix; }
    const GrowableArray<uint32_t> &rel32Indexes() const { return m_Rel32Ix; }

private:
    friend std::optional<EncodedProgram> encodeProgram(AsmProgram &program);
    friend std::optional<EncodedProgram> readEncodedProgram(ByteSourceSet *streams);

    bool addCopy(const uint8_t *bytes, std::size_t n);
    bool setLabelRvas(AsmProgram &program);

    uint64_t m_ImageBase = 0;
    GrowableArray<uint32_t> m_Abs32Rvas;
    GrowableArray<uint32_t> m_Rel32Rvas;
    GrowableArray<uint32_t> m_Ops;
    GrowableArray<uint32_t> m_Origins;
    GrowableArray<uint32_t> m_CopyCounts;
    GrowableArray<uint8_t> m_CopyBytes;
    BytePiece m_BorrowedCopyBytes;
    GrowableArray<uint32_t> m_Abs32Ix;
    GrowableArray<uint32_t> m_Rel32Ix;
};

// Encodes a disassembled program (labels numbered, and trimmed where the kind
// asks for it). Nothing when memory runs out or a label has no index.
std::optional<EncodedProgram> encodeProgram(AsmProgram &program);

// What encodeProgram followed by writeEncodedProgram gives, byte for byte,
// made in two passes over the instructions without holding the columns
// (patch application encodes whole executables this way).
enum class ProgramWrite
{
    Written,
    NotEncoded, // a label without index, or a literal run too long to count
    NotWritten, // a stream write failed
};
ProgramWrite encodeProgramInto(AsmProgram &program, ByteSinkSet *streams);

// Fills streams 0 to 7 of the set (8 and 9 stay empty):
//   0 image base (low 32 bits), then the origins     1 ops
//   2 copy bytes (raw)   3 abs32 indexes   4 rel32 indexes
//   5 abs32 rvas and 6 rel32 rvas, as deltas from the previous entry
//   7 copy counts
// Every list is its count, then its entries, as unsigned varints. Every
// write is attempted; false if any failed.
bool writeEncodedProgram(const EncodedProgram &program, ByteSinkSet *streams);

// Reads what writeEncodedProgram wrote from untrusted bytes: streams 0 to 8
// must be consumed exactly (stream 9 is not looked at); streams the set does
// not have count as empty. Nothing on a short or malformed stream or a
// leftover byte. Logs nothing: the caller reports the failure.
std::optional<EncodedProgram> readEncodedProgram(ByteSourceSet *streams);

// Appends the program's machine code to the output, with the PE or ELF
// relocation table regenerated from the absolute references at the place
// the program marks. Every column access is checked: false on a column that
// runs short, an index past its rva column, an unknown operation, a second
// table of one family, a PE page with more than 4096 relocations, or columns
// left with unused entries. The output then holds a partial result. Logs
// nothing: the caller reports the failure. The operations of the second
// ensemble format are known only when format is 2.
bool assembleProgram(const EncodedProgram &program, ByteSink *output, unsigned format = 1);

} // namespace qvpatch
