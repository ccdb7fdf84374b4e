#pragma once

#include "qvpatch/base/elementreader.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/program/asmprogram.h"

#include <cstdint>
#include <optional>

namespace qvpatch {

// Where an x86 or x86-64 instruction starting at `position` may hold a 32-bit
// PC-relative field: E8/E9 (call, jmp), 0F 80..8F except the parity jumps 0F
// 8A/8B, and with `withRipForms` FF 15/FF 25 (indirect call/jmp through a
// RIP-relative slot) and 48/49 8B/8D with a RIP-relative ModRM (mov, lea).
// Each form needs its whole instruction before `end`; the forms are told
// apart by their first byte, so at most one matches.
struct X86Rel32Candidate
{
    uint64_t field = 0;       // element offset of the 4-byte field
    bool ripRelative = false; // an FF or REX.W form
};

inline std::optional<X86Rel32Candidate> findX86Rel32Candidate(const ElementReader &reader,
                                                              uint64_t position, uint64_t end,
                                                              bool withRipForms)
{
    if (position >= end)
        return std::nullopt;
    const uint64_t available = end - position;
    const std::optional<uint8_t> first = reader.read8(position);
    if (!first)
        return std::nullopt;
    const uint8_t b0 = *first;
    if (available >= 5 && (b0 == 0xE8 || b0 == 0xE9))
        return X86Rel32Candidate{position + 1, false};
    if (available < 6)
        return std::nullopt;
    const std::optional<uint8_t> second = reader.read8(position + 1);
    if (!second)
        return std::nullopt;
    const uint8_t b1 = *second;
    if (b0 == 0x0F && b1 >= 0x80 && b1 <= 0x8F && b1 != 0x8A && b1 != 0x8B)
        return X86Rel32Candidate{position + 2, false};
    if (!withRipForms)
        return std::nullopt;
    if (b0 == 0xFF && (b1 == 0x15 || b1 == 0x25))
        return X86Rel32Candidate{position + 2, true};
    if (available >= 7 && (b0 == 0x48 || b0 == 0x49) && (b1 == 0x8B || b1 == 0x8D)) {
        const std::optional<uint8_t> modrm = reader.read8(position + 2);
        if (modrm && (*modrm & 0xC7) == 0x05)
            return X86Rel32Candidate{position + 3, true};
    }
    return std::nullopt;
}

// What the caller made of one candidate displacement field.
enum class Rel32Candidate
{
    Rejected, // no valid target: the scan goes on at the next byte
    Taken,    // a location: the scan goes on after the 4-byte field
    Failed,   // out of memory: the scan stops and fails
};

// Walks code (the element bytes of one section) for candidate fields, as
// findX86Rel32Candidate recognises them at every byte; `consider(field)` gets
// the field's offset in `code` and decides. Every candidate's field lies
// inside `code`. Returns false only when consider failed.
template<typename Consider>
bool scanX86Rel32(const ElementReader &code, bool x64, Consider &&consider)
{
    const std::size_t n = code.length();
    std::size_t p = 0;
    while (p < n) {
        const std::optional<X86Rel32Candidate> candidate = findX86Rel32Candidate(code, p, n, x64);
        if (!candidate) {
            ++p;
            continue;
        }
        const auto field = static_cast<std::size_t>(candidate->field);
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

// Emits the image bytes [offset, offset + n) as literal bytes (one run:
// consecutive emits merge). Logs and fails when they leave the image or
// memory runs out.
inline bool emitImageBytes(const ElementReader &in, uint64_t offset, uint64_t n,
                           AsmProgram *program)
{
    const uint8_t *bytes = in.pointer(offset, n);
    if (!bytes) {
        logError("bytes past end of image");
        return false;
    }
    if (!program->emitBytes(bytes, static_cast<std::size_t>(n))) {
        logError("out of memory building program");
        return false;
    }
    return true;
}

// Emits the PC-relative reference whose 4-byte field sits at element offset
// `field`, at address `rva`: the target is the field's value plus the
// address after it. Logs and fails when the field is cut off by the element's
// end or memory runs out.
inline bool emitX86Rel32At(const ElementReader &in, uint64_t field, uint32_t rva,
                           AsmProgram *program)
{
    const std::optional<int32_t> value = in.readS32(field);
    if (!value) {
        logError("rel32 reference past end of image");
        return false;
    }
    const uint32_t target = rva + 4 + static_cast<uint32_t>(*value);
    if (!program->emitRel32(program->findOrMakeRel32Label(target))) {
        logError("out of memory building program");
        return false;
    }
    return true;
}

} // namespace qvpatch
