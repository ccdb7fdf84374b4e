#pragma once

#include "elftestsupport.h"

#include "qvpatch/program/asmprogram.h"

#include <cstdio>
#include <string>
#include <vector>

// A compact listing of a program for comparisons in tests: one line per
// instruction, runs of literal bytes merged into "bytes N".
inline std::vector<std::string> programListing(const qvpatch::AsmProgram &program)
{
    using namespace qvpatch;
    std::vector<std::string> lines;
    std::size_t byteRun = 0;
    auto flush = [&] {
        if (byteRun)
            lines.push_back("bytes " + std::to_string(byteRun));
        byteRun = 0;
    };
    char text[64];
    for (std::size_t i = 0; i < program.instructionCount(); ++i) {
        const Insn &insn = program.instruction(i);
        switch (insn.kind) {
        case INSN_BYTE:
            ++byteRun;
            continue;
        case INSN_BYTES:
            byteRun += insn.length;
            continue;
        case INSN_ORIGIN:
            std::snprintf(text, sizeof text, "origin 0x%x", insn.rva);
            break;
        case INSN_MAKE_PE_RELOCS:
            std::snprintf(text, sizeof text, "pe relocs");
            break;
        case INSN_REL32:
            std::snprintf(text, sizeof text, "rel32 0x%x", insn.label->rva);
            break;
        case INSN_ABS32:
            std::snprintf(text, sizeof text, "abs32 0x%x", insn.label->rva);
            break;
        default:
            std::snprintf(text, sizeof text, "kind %d", int(insn.kind));
            break;
        }
        flush();
        lines.emplace_back(text);
    }
    flush();
    return lines;
}

// The bytes the program's literal and reference instructions stand for, with
// every reference written back as its original field (target - rva - 4 for
// rel32, label + image base for abs32): what a faithful assembly of the
// program gives for the emitted regions. Tables are not written.
inline std::vector<uint8_t> programBytes(const qvpatch::AsmProgram &program)
{
    bool consistent = false;
    return elftest::reassemble(program, &consistent);
}
