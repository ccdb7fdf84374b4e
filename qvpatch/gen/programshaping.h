#pragma once

#include "qvpatch/program/executabletype.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class ByteSinkSet;
class EncodedProgram;

// How a package's program is reshaped before it is written. The decoder
// assembles whatever program the package holds, so a writer may turn
// references into literal bytes and literal bytes into references as long as
// the program assembles to the same machine code.
struct ProgramShaping
{
    // x86-64: turn RIP-relative data operands that end their instruction
    // (ModRM mod 00, rm 101, the displacement last) into rel32 references.
    bool ripReferences = true;
    // A reference whose label has fewer uses than this becomes literal
    // bytes: a label used once costs its index and its address in the label
    // column, more than the four bytes it replaces. ARM branches have their
    // own threshold. Absolute references in programs with a relocation
    // table are always kept: the table is regenerated from them.
    uint32_t minimumUses = 2;
    // ARM branches whose label has fewer uses become literal bytes, with one
    // threshold for Thumb-2 code (most branches Thumb) and one for ARM-mode
    // code, whose scan takes many data words for branches. Measured: Thumb-2
    // libraries are smallest at 6 (libzstd: 3 to 16 within 0.7 %); Go's and
    // rollup's ARM-mode executables keep getting smaller up to 24-96 (esbuild
    // 1.0 %, rollup 2.2 % smaller at 48 than at 6).
    uint32_t armMinimumUses = 6;
    uint32_t armModeMinimumUses = 48;
};

struct ProgramShapingStatistics
{
    std::size_t ripReferences = 0;     // rel32 references found in literal bytes
    std::size_t trimmedReferences = 0; // references turned into literal bytes
    // ARM branches through labels with at least armMinimumUses uses: of type
    // ARM_B, and of the Thumb types.
    std::size_t armModeBranches = 0;
    std::size_t thumbBranches = 0;
};

// Writes the stream form of the program after reshaping it (see
// ProgramShaping): the same streams writeEncodedProgram fills, labels
// numbered in ascending address order per table. The result assembles to
// exactly the machine code the program assembles to. False (logged) on a
// program that does not assemble or when memory runs out.
bool writeShapedProgram(const EncodedProgram &program, ExecutableType kind,
                        const ProgramShaping &shaping, ByteSinkSet *streams,
                        ProgramShapingStatistics *statistics = nullptr);

} // namespace qvpatch
