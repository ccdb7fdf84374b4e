#pragma once

#include <cstdint>

namespace qvpatch {

// The kinds of executable the disassemblers recognise. The values are stored
// in patches and packages and are fixed.
enum class ExecutableType : uint32_t
{
    UNKNOWN = 0,
    WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    ELF_32_ARM = 3,
    WIN_32_X64 = 4,
    ELF_64_X64 = 5,
    MACHO_X86 = 6,
    MACHO_X64 = 7,
};

// The name of a stored type value, "UNKNOWN" for 0 and for any value above 7.
const char *executableTypeName(uint32_t value);
inline const char *executableTypeName(ExecutableType type)
{
    return executableTypeName(static_cast<uint32_t>(type));
}

} // namespace qvpatch
