#pragma once

#include "qvpatch/transformationpatcher.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class AsmProgram;

// The patcher of every element kind: the element is an executable inside the
// old file, transformed into its encoded program, and reformed by assembling
// the corrected encoded program. The kind named in the transformation list
// steers nothing; the element's type is detected again from its bytes.
class PatcherX86_32 : public TransformationPatcher
{
public:
    // The old file's bytes (borrowed; they must outlive the patcher), and
    // the ensemble format (1 or 2) its programs are built and read in.
    PatcherX86_32(const uint8_t *oldStart, std::size_t oldLength, unsigned format = 1);

    // Reads the element's offset and length; C_ELEMENT_OUT_OF_RANGE when
    // either is missing or the range does not lie inside the old file.
    PatchStatus initParameters(ByteSource *transformations) override;
    // The element takes no parameters: writes nothing.
    PatchStatus predictParameters(ByteSinkSet *predicted) override;
    // Disassembles and encodes the old element, writing the encoded program's
    // streams. The corrected parameters must be empty (C_APPLY_PATCH_FAILED).
    PatchStatus transformElement(ByteSourceSet *correctedParameters,
                                 ByteSinkSet *transformed) override;
    // Reads the corrected encoded program and appends its machine code.
    PatchStatus reformElement(ByteSourceSet *correctedElement, ByteSink *output) override;

    uint32_t elementOffset() const { return m_ElementOffset; }
    uint32_t elementLength() const { return m_ElementLength; }

private:
    const uint8_t *m_OldStart;
    std::size_t m_OldLength;
    unsigned m_Format;
    uint32_t m_ElementOffset = 0;
    uint32_t m_ElementLength = 0;
};

// Detects, disassembles and trims one element exactly as patch application
// does, into program (whose kind becomes the detected one). The program
// borrows the bytes. C_INPUT_NOT_RECOGNIZED when no disassembler accepts the
// bytes, C_DISASSEMBLY_FAILED or C_TRIM_FAILED when those steps fail.
// The generator uses it for new elements, whose label indexes it reassigns.
// elementLength, when given, receives the length the element's headers
// describe once a disassembler accepted it. In the second format an element
// whose second-format build fails is built again in the first format.
PatchStatus disassembleElement(const uint8_t *bytes, std::size_t length, AsmProgram *program,
                               std::size_t *elementLength = nullptr, unsigned format = 1);

} // namespace qvpatch
