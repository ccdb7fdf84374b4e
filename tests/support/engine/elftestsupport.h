#pragma once

// The program a disassembler builds from a file, and the bytes a program
// stands for: the one rebuilder of machine code the engine's tests and the
// ELF fuzz targets check programs with.

#include "enginetestbytes.h"

#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/program/asmprogram.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace elftest {

using enginetest::executableDirectory;
using enginetest::readFile;

// The machine code a program stands for, rebuilt from its instructions alone
// as an assembler would: literal bytes, 4-byte displacements from the rel32
// labels, absolute values from the abs32 labels, ARM branches from their
// own bytes (after checking that decompressing the op towards the label
// gives those bytes back), and the
// REL table regenerated from the places absolute values were written.
// `consistent` turns false when an instruction contradicts its bytes.
std::vector<uint8_t> reassemble(const qvpatch::AsmProgram &program, bool *consistent);

struct Disassembly
{
    std::unique_ptr<qvpatch::Disassembler> disassembler;
    std::unique_ptr<qvpatch::AsmProgram> program;
    bool built = false;
};
// Detects and builds; `disassembler` is null when no header check accepted.
Disassembly disassemble(const std::vector<uint8_t> &bytes);

} // namespace elftest
