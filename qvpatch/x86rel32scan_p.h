#pragma once

#include "qvpatch/elementreader.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

// What the caller made of one candidate displacement field.
enum class Rel32Candidate
{
    Rejected, // no valid target: the scan goes on at the next byte
    Taken,    // a location: the scan goes on after the 4-byte field
    Failed,   // out of memory: the scan stops and fails
};

// Walks x86 (and with x64 also x86-64) code for the 32-bit displacement
// fields of calls, jumps and conditional jumps (E8, E9, 0F 80..8F except the
// parity jumps 0F 8A and 0F 8B) and, for x86-64, of indirect calls and jumps
// through memory (FF 15, FF 25) and RIP-relative mov and lea with a REX.W
// prefix (48/49 8B/8D with ModRM mod 00, rm 101). `consider(field)` gets the
// field's offset in `code` and decides. Every candidate's field lies inside
// `code`. Returns false only when consider failed.
template<typename Consider>
bool scanX86Rel32(const ElementReader &code, bool x64, Consider &&consider)
{
    const std::size_t n = code.length();
    std::size_t p = 0;
    while (p < n) {
        const std::size_t remaining = n - p;
        const uint8_t b0 = *code.read8(p);
        std::size_t field = 0; // never a field position: fields follow an opcode
        if (remaining >= 5 && (b0 == 0xE8 || b0 == 0xE9))
            field = p + 1;
        if (remaining >= 6) {
            const uint8_t b1 = *code.read8(p + 1);
            if (b0 == 0x0F && (b1 & 0xF0) == 0x80 && b1 != 0x8A && b1 != 0x8B)
                field = p + 2;
            else if (x64 && b0 == 0xFF && (b1 == 0x15 || b1 == 0x25))
                field = p + 2;
            if (x64 && remaining >= 7 && (b0 == 0x48 || b0 == 0x49) && (b1 == 0x8B || b1 == 0x8D) &&
                (*code.read8(p + 2) & 0xC7) == 0x05)
                field = p + 3;
        }
        if (field == 0) {
            ++p;
            continue;
        }
        switch (consider(field)) {
        case Rel32Candidate::Taken:
            p = field + 4;
            break;
        case Rel32Candidate::Rejected:
            ++p;
            break;
        case Rel32Candidate::Failed:
            return false;
        }
    }
    return true;
}

} // namespace qvpatch
