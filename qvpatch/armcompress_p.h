#pragma once

#include <cstdint>

namespace qvpatch {

// Interim: the split of an ARM branch into relative target and compressed
// op, until the shared unit for the five branch forms is in this tree.
// `word` is the halfword (types 0, 1), the little-endian word (type 2) or
// the two Thumb-2 halfwords, first in the high half (types 3, 4).
unsigned armBranchSize(unsigned type);
bool compressArm(unsigned type, uint32_t word, uint32_t rva, uint32_t *relativeTarget,
                 uint16_t *op);

} // namespace qvpatch
