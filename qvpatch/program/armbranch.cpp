/*
 * Turns ARM and Thumb branch instructions into a relative target (target minus rva) plus a 16-bit
 * op holding the other bits, and back again. The op's top nibble is type + 1. compressArm gathers
 * the scattered offset fields, sign-extends them and adds the prefetch distance. decompressArm
 * subtracts that distance and scatters the bits back, so the two switches must keep the same field
 * positions.
 */
#include "qvpatch/program/armbranch.h"

namespace qvpatch {

namespace {

// Sign-extends the value from bit `bit` (the sign bit) to 32 bits.
uint32_t signExtend(uint32_t value, unsigned bit)
{
    // Example with bit 8 and value 0x1FE: sign is 0x100, the mask keeps 0x1FE, the xor gives
    // 0x0FE, and subtracting 0x100 gives 0xFFFFFFFE, which is -2.
    const uint32_t sign = uint32_t{1} << bit;
    value &= (sign << 1) - 1;
    return (value ^ sign) - sign;
}

uint32_t bitOf(uint32_t value, unsigned bit)
{
    return (value >> bit) & 1;
}

} // namespace

unsigned armBranchSize(unsigned type)
{
    static const unsigned kSizes[kArmBranchTypeCount] = {2, 2, 4, 4, 4};
    return type < kArmBranchTypeCount ? kSizes[type] : 0;
}

bool compressArm(unsigned type, uint32_t word, uint32_t rva, uint32_t *relativeTarget, uint16_t *op)
{
    switch (type) {
    case ARM_THUMB_BCOND:
        // Example: 0xD0FE has offset byte 0xFE, which becomes 0x1FC, sign-extends to -4, and gives
        // relative target 0 after the +4 prefetch. The op is 0x10D0, and decompressing it with 0
        // rebuilds 0xD0FE.
        word &= 0xFFFF;
        *relativeTarget = signExtend((word & 0xFF) << 1, 8) + 4;
        *op = static_cast<uint16_t>((word >> 8) | 0x1000);
        return true;
    case ARM_THUMB_B:
        word &= 0xFFFF;
        *relativeTarget = signExtend((word & 0x7FF) << 1, 11) + 4;
        *op = static_cast<uint16_t>((word >> 11) | 0x2000);
        return true;
    case ARM_B:
        *relativeTarget = signExtend((word & 0xFFFFFF) << 2, 25) + 8;
        *op = static_cast<uint16_t>((word >> 24) | 0x3000);
        return true;
    case ARM_THUMB2_BL: {
        const uint32_t s = bitOf(word, 26);
        // I1 and I2 are NOT(J1 XOR S) and NOT(J2 XOR S), with J1 at bit 13 and J2 at bit 11.
        const uint32_t i1 = ~(bitOf(word, 13) ^ s) & 1;
        const uint32_t i2 = ~(bitOf(word, 11) ^ s) & 1;
        const uint32_t t = signExtend(((word & 0x7FF) << 1) | ((word >> 4) & 0x3FF000) | (s << 24) |
                                          (i1 << 23) | (i2 << 22),
                                      24);
        // BLX switches to ARM state and branches from the word-aligned PC, so
        // at an rva of 2 modulo 4 the offset counts from 2 bytes further on.
        uint32_t prefetch = 4;
        // Bit 14 set with bit 12 clear marks BLX. The prefetch is stored in op bits 8..11, so
        // decompressArm subtracts exactly what was added.
        if (bitOf(word, 14) && !bitOf(word, 12))
            prefetch = (rva & 3) == 0 ? 4 : 2;
        *relativeTarget = t + prefetch;
        *op = static_cast<uint16_t>(0x4000 | (prefetch << 8) | (((word >> 27) & 0x1F) << 3) |
                                    (bitOf(word, 15) << 2) | (bitOf(word, 14) << 1) |
                                    bitOf(word, 12));
        return true;
    }
    case ARM_THUMB2_BCOND: {
        // Bits 13 and 11 and bit 26 become offset bits 19, 18 and 20, and imm6 moves to bits
        // 12..17.
        const uint32_t t =
            signExtend(((word & 0x7FF) << 1) | ((word >> 4) & 0x3F000) | (bitOf(word, 13) << 19) |
                           (bitOf(word, 11) << 18) | (bitOf(word, 26) << 20),
                       20);
        *relativeTarget = t + 4;
        *op = static_cast<uint16_t>(0x5000 | ((word >> 22) & 0xF));
        return true;
    }
    default:
        return false;
    }
}

bool decompressArm(uint16_t op, uint32_t displacement, uint32_t *word)
{
    const uint32_t c = op;
    const uint32_t d = displacement;
    // A top nibble of 0 wraps to a huge value and falls to default.
    switch ((c >> 12) - 1) {
    case ARM_THUMB_BCOND:
        *word = (((c & 0xFFF) << 8) | (((d - 4) >> 1) & 0xFF)) & 0xFFFF;
        return true;
    case ARM_THUMB_B:
        *word = (((c & 0xFFF) << 11) | (((d - 4) >> 1) & 0x7FF)) & 0xFFFF;
        return true;
    case ARM_B:
        *word = ((c & 0xFF) << 24) | (((d - 8) >> 2) & 0xFFFFFF);
        return true;
    case ARM_THUMB2_BL: {
        const uint32_t e = d - ((c >> 8) & 0xF);
        const uint32_t s = bitOf(e, 24);
        *word = ((c & 0xF8) << 24) | (bitOf(c, 2) << 15) | (bitOf(c, 1) << 14) |
                (bitOf(c, 0) << 12) | ((e >> 1) & 0x7FF) | ((e & 0x3FF000) << 4) | (s << 26) |
                ((~(bitOf(e, 22) ^ s) & 1) << 11) | ((~(bitOf(e, 23) ^ s) & 1) << 13);
        return true;
    }
    case ARM_THUMB2_BCOND: {
        const uint32_t e = d - 4;
        *word = 0xF0008000 | ((c & 0xF) << 22) | (bitOf(e, 20) << 26) | (bitOf(e, 18) << 11) |
                (bitOf(e, 19) << 13) | ((e >> 1) & 0x7FF) | ((e & 0x3F000) << 4);
        return true;
    }
    default:
        return false;
    }
}

} // namespace qvpatch
