/*
 * Gives the engine tests file and path helpers, and a check that a built program still stands for
 * its machine code. disassemble picks a disassembler from the header bytes and has it fill a new
 * AsmProgram. reassemble then walks that program's instructions once, keeping the address of the
 * next byte. It writes literal bytes, computes displacements and absolute values from label
 * addresses, and copies ARM branches only after checking that they rebuild identically. It records
 * where absolute values went, so that a relocation table can be spliced in at the marker
 * instruction's position.
 */
#include "elftestsupport.h"

#include "qvpatch/program/armbranch.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace enginetest {

// If the file cannot be opened, the iterator range is empty and so is the result.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string executableDirectory()
{
    char path[4096];
    // readlink does not NUL-terminate, so only the returned length is used. On failure the current
    // directory is the fallback.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string exe(path, static_cast<size_t>(n));
    // /proc/self/exe resolves to an absolute path, so a '/' exists: "/b/tests/x" gives "/b/tests".
    return exe.substr(0, exe.rfind('/'));
}

} // namespace enginetest

namespace elftest {

using namespace qvpatch;

namespace {

// Little-endian, low byte first: 0x12345678 becomes 78 56 34 12.
void put32(std::vector<uint8_t> *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

std::vector<uint8_t> reassemble(const AsmProgram &program, bool *consistent)
{
    *consistent = true;
    std::vector<uint8_t> out;
    std::vector<uint32_t> absolutePlaces;
    // SIZE_MAX means that no table instruction has been seen yet.
    size_t tableAt = SIZE_MAX;
    uint32_t tableType = 0;
    // The address of the next byte written. An origin moves it without emitting any padding.
    uint32_t rva = 0;
    for (size_t i = 0; i < program.instructionCount(); ++i) {
        const Insn &insn = program.instruction(i);
        switch (insn.kind) {
        case INSN_ORIGIN:
            rva = insn.rva;
            break;
        case INSN_BYTE:
            out.push_back(insn.byteValue);
            rva += 1;
            break;
        case INSN_BYTES:
            out.insert(out.end(), insn.bytes, insn.bytes + insn.length);
            rva += static_cast<uint32_t>(insn.length);
            break;
        case INSN_REL32:
            // The displacement counts from the end of the 4-byte field: a label at 0x100 and a
            // field at 0x20 give 0x100 - 0x24 = 0xDC. Unsigned wraparound encodes backward jumps.
            put32(&out, insn.label->rva - (rva + 4));
            rva += 4;
            break;
        case INSN_ABS32:
            absolutePlaces.push_back(rva);
            // The image base is cut to 32 bits.
            put32(&out, insn.label->rva + static_cast<uint32_t>(program.imageBase()));
            rva += 4;
            break;
        case INSN_REL32_ARM: {
            const unsigned type = (insn.armOp >> 12) - 1u;
            uint32_t word = 0;
            // A 2-byte branch is one little-endian halfword, and type 2 is one little-endian word.
            // Any other type is two halfwords, with the first in the high half.
            if (insn.length == 2)
                word = insn.bytes[0] | insn.bytes[1] << 8;
            else if (type == 2)
                word = insn.bytes[0] | insn.bytes[1] << 8 | insn.bytes[2] << 16 |
                       static_cast<uint32_t>(insn.bytes[3]) << 24;
            else
                word = static_cast<uint32_t>(insn.bytes[0] | insn.bytes[1] << 8) << 16 |
                       (insn.bytes[2] | insn.bytes[3] << 8);
            // The assembler rebuilds the branch from op and label alone.
            uint32_t rebuilt = 0;
            // All three checks must hold: decompression succeeds, it yields the same word, and the
            // type's size equals the stored length. The bytes are copied either way.
            if (!decompressArm(insn.armOp, insn.label->rva - rva, &rebuilt) || rebuilt != word ||
                armBranchSize(type) != insn.length)
                *consistent = false;
            out.insert(out.end(), insn.bytes, insn.bytes + insn.length);
            rva += static_cast<uint32_t>(insn.length);
            break;
        }
        case INSN_MAKE_ELF_RELOCS:
        case INSN_MAKE_ELF_ARM_RELOCS:
            // A second table marker flags the program, and its position replaces the first.
            if (tableAt != SIZE_MAX)
                *consistent = false;
            tableAt = out.size();
            tableType = insn.kind == INSN_MAKE_ELF_RELOCS ? 8 : 23;
            break;
        default:
            *consistent = false;
            break;
        }
    }
    // Each table entry is 8 bytes, the place and then the type. Example: places 0x30, 0x10, 0x20
    // become 0x10, 0x30, 0x20 after sorting all but the last.
    if (tableAt != SIZE_MAX) {
        // The last place stays last: the table is sorted without it, as the
        // assembler of encoded programs does.
        if (absolutePlaces.size() > 1)
            std::sort(absolutePlaces.begin(), absolutePlaces.end() - 1);
        std::vector<uint8_t> table;
        for (uint32_t place : absolutePlaces) {
            put32(&table, place);
            put32(&table, tableType);
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(tableAt), table.begin(), table.end());
    }
    return out;
}

// When no disassembler accepts the bytes, program stays null and built stays false.
Disassembly disassemble(const std::vector<uint8_t> &bytes)
{
    Disassembly d;
    d.disassembler = detectDisassembler(bytes.data(), bytes.size());
    if (!d.disassembler)
        return d;
    d.program = std::make_unique<AsmProgram>(d.disassembler->kind());
    d.built = d.disassembler->buildProgram(d.program.get());
    return d;
}

} // namespace elftest
