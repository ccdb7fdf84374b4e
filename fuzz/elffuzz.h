#pragma once

// One ELF disassembler over untrusted bytes: the header check, the build,
// label trimming, and a check that every instruction agrees with the bytes
// it came from. Shared by the three ELF targets.
#include "qvpatch/program/asmprogram.h"

#include "elftestsupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

template<typename D>
int fuzzElfDisassembler(const uint8_t *data, std::size_t size)
{
    D disassembler(data, size);
    if (!disassembler.checkHeader())
        return 0;
    if (disassembler.length() > size)
        std::abort();
    qvpatch::AsmProgram program(disassembler.kind());
    if (!disassembler.buildProgram(&program))
        return 0;
    bool consistent = false;
    elftest::reassemble(program, &consistent);
    if (!consistent)
        std::abort();
    program.TrimLabels();
    return 0;
}
