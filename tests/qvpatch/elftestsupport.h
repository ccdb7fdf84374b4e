#pragma once

// Helpers shared by the ELF disassembler tests: whole files, the program a
// disassembler builds from them, and the bytes that program stands for.

#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/program/asmprogram.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace elftest {

std::vector<uint8_t> readFile(const std::string &path);
// The directory of the running test executable (cross-compiled fixtures are
// built next to it).
std::string executableDirectory();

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
