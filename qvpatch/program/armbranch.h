#pragma once

#include <cstdint>

namespace qvpatch {

// The five ARM branch forms whose targets become rel32 labels. The values are
// the reference types stored in compressed ops (op >> 12 is type + 1).
enum ArmBranchType : uint8_t
{
    ARM_THUMB_BCOND = 0, // Thumb B<cond>, 8-bit offset (16-bit instruction)
    ARM_THUMB_B = 1,     // Thumb B, 11-bit offset (16-bit instruction)
    ARM_B = 2,           // ARM B / BL / BLX, 24-bit offset
    ARM_THUMB2_BL = 3,   // Thumb-2 B.W / BL / BLX, 25-bit offset
    ARM_THUMB2_BCOND = 4 // Thumb-2 B<cond>.W, 21-bit offset
};
constexpr unsigned kArmBranchTypeCount = 5;

// Bytes the instruction of a type occupies: 2, 2, 4, 4, 4 (0 for no type).
unsigned armBranchSize(unsigned type);

// The instruction word as the scanner reads it: the halfword for the Thumb
// types 0 and 1, the little-endian word for type 2, and for the Thumb-2 types
// 3 and 4 the first halfword in the high half and the second in the low half.
//
// Splits a branch at rva into its relative target (target minus rva, modulo
// 2^32) and the compressed op that keeps every other bit of the instruction.
// Fails only for a type above 4. Bits the type does not define (bits above 15
// of a Thumb halfword) are ignored.
bool compressArm(unsigned type, uint32_t word, uint32_t rva, uint32_t *relativeTarget,
                 uint16_t *op);

// Rebuilds the instruction word (same layout as above) from a compressed op
// and the displacement target - rva. Fails when the op's top nibble names no
// type (0 or 6 to 15). For a word compressed from a real branch, decompressing
// with its own relative target gives the word back.
bool decompressArm(uint16_t op, uint32_t displacement, uint32_t *word);

} // namespace qvpatch
