/*
 * Maps a stored executable type value to its name by indexing a fixed table, falling back to its
 * first entry for out-of-range values.
 */
#include "qvpatch/program/executabletype.h"

namespace qvpatch {

const char *executableTypeName(uint32_t value)
{
    static const char *const kNames[] = {"UNKNOWN",    "WIN_32_X86", "EXE_ELF_32_X86", "ELF_32_ARM",
                                         "WIN_32_X64", "ELF_64_X64", "MACHO_X86",      "MACHO_X64"};
    return value < sizeof kNames / sizeof kNames[0] ? kNames[value] : kNames[0];
}

} // namespace qvpatch
