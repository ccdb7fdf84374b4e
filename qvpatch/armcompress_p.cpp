/*
 * Splits an ARM branch into its target relative to the instruction and a 16-bit op holding the
 * instruction's other bits, for forms 0 to 4. compressArm reads each form's displacement,
 * sign-extends it, adds a pipeline offset and sets bits 12 and up of the op to the form plus one.
 */
#include "armcompress_p.h"

namespace qvpatch {

namespace {

// Keeps signBit + 1 bits and extends the top one: with signBit 8, 0x1FE becomes 0xFFFFFFFE, that
// is -2.
uint32_t signExtendFrom(uint32_t value, unsigned signBit)
{
    const uint32_t sign = uint32_t{1} << signBit;
    value &= (sign << 1) - 1;
    return (value ^ sign) - sign;
}

uint32_t bit(uint32_t value, unsigned n)
{
    return (value >> n) & 1;
}

} // namespace

unsigned armBranchSize(unsigned type)
{
    // Forms 0 and 1 are 2 bytes, forms 2 to 4 are 4 bytes, and any other value gives 0.
    return type < 2 ? 2 : type < 5 ? 4 : 0;
}

bool compressArm(unsigned type, uint32_t w, uint32_t rva, uint32_t *relativeTarget, uint16_t *op)
{
    uint32_t a = 0;
    uint32_t c = 0;
    switch (type) {
    case 0:
        w &= 0xFFFF;
        a = signExtendFrom((w & 0xFF) << 1, 8) + 4;
        c = (w >> 8) | 0x1000;
        break;
    case 1:
        w &= 0xFFFF;
        a = signExtendFrom((w & 0x7FF) << 1, 11) + 4;
        c = (w >> 11) | 0x2000;
        break;
    case 2:
        a = signExtendFrom((w & 0xFFFFFF) << 2, 25) + 8;
        c = (w >> 24) | 0x3000;
        break;
    case 3: {
        const uint32_t s = bit(w, 26);
        const uint32_t i1 = 1 ^ bit(w, 13) ^ s;
        const uint32_t i2 = 1 ^ bit(w, 11) ^ s;
        const uint32_t t = signExtendFrom(
            ((w & 0x7FF) << 1) | ((w >> 4) & 0x3FF000) | (s << 24) | (i1 << 23) | (i2 << 22), 24);
        uint32_t prefetch = 4;
        // The offset added depends on rva alignment only when bit 14 is set and bit 12 clear; the
        // value used is kept in bits 8 and up of the op.
        if (bit(w, 14) && !bit(w, 12))
            prefetch = (rva & 3) == 0 ? 4 : 2;
        a = t + prefetch;
        c = 0x4000 | (prefetch << 8) | (((w >> 27) & 0x1F) << 3) | (bit(w, 15) << 2) |
            (bit(w, 14) << 1) | bit(w, 12);
        break;
    }
    case 4: {
        const uint32_t t =
            signExtendFrom(((w & 0x7FF) << 1) | ((w >> 4) & 0x3F000) | (bit(w, 13) << 19) |
                               (bit(w, 11) << 18) | (bit(w, 26) << 20),
                           20);
        a = t + 4;
        c = 0x5000 | ((w >> 22) & 0xF);
        break;
    }
    // An unknown form leaves both outputs untouched.
    default:
        return false;
    }
    *relativeTarget = a;
    *op = static_cast<uint16_t>(c);
    return true;
}

} // namespace qvpatch
