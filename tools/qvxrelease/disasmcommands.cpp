// disasm: what the engine sees in an executable, for people debugging a
// release (why a package is not smaller, what a patch's element holds).

#include "commands.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/patcherx86_32.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"
#include "qvpatch/program/executabletype.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

// Indexed by an instruction's kind value, so the order must follow the kind numbering. Kinds past
// the end of the table print as UNKNOWN and are counted in the extra slot.
const char *const kInsnNames[] = {
    "ORIGIN", "MAKE_PE_RELOCS", "MAKE_ELF_RELOCS",     "BYTE",  "REL32",
    "ABS32",  "REL32_ARM",      "MAKE_ELF_ARM_RELOCS", "BYTES",
};
// Nine names; counts in runDisasm has one more slot than this.
constexpr std::size_t kInsnKinds = sizeof kInsnNames / sizeof kInsnNames[0];

// One instruction a line, with the address it assembles at.
void listInstructions(const qvpatch::AsmProgram &program)
{
    // Starts at 0; an ORIGIN sets it, and each emitting instruction moves it by the bytes it
    // assembles to.
    uint32_t rva = 0;
    for (std::size_t i = 0; i < program.instructionCount(); ++i) {
        const qvpatch::Insn &insn = program.instruction(i);
        const char *name = insn.kind < kInsnKinds ? kInsnNames[insn.kind] : "UNKNOWN";
        // The address is printed before the instruction moves it, so each line shows where that
        // instruction starts.
        std::printf("%08" PRIx32 " %s", rva, name);
        switch (insn.kind) {
        case qvpatch::INSN_ORIGIN:
            std::printf(" 0x%" PRIx32, insn.rva);
            rva = insn.rva;
            break;
        case qvpatch::INSN_BYTE:
            std::printf(" %02x", insn.byteValue);
            rva += 1;
            break;
        case qvpatch::INSN_BYTES: {
            std::printf(" %" PRIu32 ":", insn.length);
            // Shows at most 16 bytes; for example a 40-byte run prints 16 bytes and then "...".
            const std::size_t shown = insn.length < 16 ? insn.length : 16;
            for (std::size_t b = 0; b < shown; ++b)
                std::printf(" %02x", insn.bytes[b]);
            if (shown < insn.length)
                std::printf(" ...");
            rva += static_cast<uint32_t>(insn.length);
            break;
        }
        case qvpatch::INSN_REL32:
        case qvpatch::INSN_ABS32:
        case qvpatch::INSN_PCREL32:
        case qvpatch::INSN_DATAREL32:
            // These kinds must carry a label; the line shows the label's target address and index,
            // and the reference takes 4 bytes.
            std::printf(" 0x%" PRIx32 " (label %" PRId32 ")", insn.label->rva, insn.label->index);
            rva += 4;
            break;
        case qvpatch::INSN_REL32_ARM:
            std::printf(" op 0x%04x size %" PRIu32 " 0x%" PRIx32 " (label %" PRId32 ")", insn.armOp,
                        insn.length, insn.label->rva, insn.label->index);
            // An ARM reference advances by its own length, not by a fixed 4.
            rva += static_cast<uint32_t>(insn.length);
            break;
        // The relocation-making kinds print only their name and leave the address unchanged.
        default:
            break;
        }
        std::printf("\n");
    }
}

} // namespace

// Takes one input file; --encoded names a file for the encoded program and --list asks for every
// instruction. The command detects the format, disassembles the element, and prints counts per
// kind, literal bytes and label totals. It then optionally lists the instructions and writes the
// encoded streams.
int runDisasm(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 1, {{"--encoded", true}, {"--list", false}}, &error))
        return usageError(command, error);
    const std::string &inPath = arguments.positional(0);

    InputFile input;
    if (!input.open(inPath, &error))
        return failure(error);
    // The path of patch application, so that the encoded program is exactly
    // the one an ensemble patch's element correction applies to.
    const std::string notExecutable =
        "disasm: " + inPath + " is not an executable that can be disassembled";
    // A quick format check before the full disassembly; both kinds of failure give the same
    // message.
    if (!qvpatch::detectDisassembler(input.data(), input.size()))
        return failure(notExecutable);
    std::size_t elementLength = 0;
    auto program = std::make_unique<qvpatch::AsmProgram>();
    // elementLength receives how many input bytes the element covers, printed as "length: X of Y".
    const qvpatch::PatchStatus status =
        qvpatch::disassembleElement(input.data(), input.size(), program.get(), &elementLength);
    // A trimming failure gets its own message, since the input itself was recognised.
    if (status == qvpatch::C_TRIM_FAILED)
        return failure("disasm: could not trim the labels of " + inPath);
    if (status != qvpatch::C_OK)
        return failure(notExecutable); // the failed build logged why
    // The build leaves out the labels that trimming drops.
    const std::size_t rel32LabelsBuilt =
        program->rel32Labels().size() + program->droppedRel32LabelCount();

    // One slot per named kind plus a last one for any kind outside the table.
    std::size_t counts[kInsnKinds + 1] = {};
    uint64_t literalBytes = 0;
    for (std::size_t i = 0; i < program->instructionCount(); ++i) {
        const qvpatch::Insn &insn = program->instruction(i);
        const std::size_t kind = insn.kind;
        // For example three BYTE instructions and one BYTES of length 10 give 13 literal bytes.
        ++counts[kind < kInsnKinds ? kind : kInsnKinds];
        if (insn.kind == qvpatch::INSN_BYTE)
            literalBytes += 1;
        else if (insn.kind == qvpatch::INSN_BYTES)
            literalBytes += insn.length;
    }
    std::printf("kind: %s\n", qvpatch::executableTypeName(program->kind()));
    std::printf("length: %zu of %zu bytes\n", elementLength, input.size());
    std::printf("instructions: %zu\n", program->instructionCount());
    for (std::size_t kind = 0; kind < kInsnKinds; ++kind)
        std::printf("  %s: %zu\n", kInsnNames[kind], counts[kind]);
    std::printf("literal bytes: %" PRIu64 "\n", literalBytes);
    std::printf("labels: abs32 %zu, rel32 %zu", program->abs32Labels().size(),
                program->rel32Labels().size());
    if (rel32LabelsBuilt != program->rel32Labels().size())
        std::printf(" (%zu before trimming)", rel32LabelsBuilt);
    // Indexes counts by kind value, so these three kinds must lie inside the name table.
    std::printf("\nreferences: abs32 %zu, rel32 %zu, arm %zu\n", counts[qvpatch::INSN_ABS32],
                counts[qvpatch::INSN_REL32], counts[qvpatch::INSN_REL32_ARM]);
    if (arguments.has("--list"))
        listInstructions(*program);

    if (arguments.has("--encoded")) {
        // Exactly the bytes an ensemble patch's element correction applies to
        // for this element.
        qvpatch::ByteSinkSet streams;
        qvpatch::ByteSink serialized;
        // The program is first split into separate streams, then serialized into one buffer;
        // either step failing stops before any file is written.
        if (qvpatch::encodeProgramInto(*program, &streams) != qvpatch::ProgramWrite::Written ||
            !streams.serializeTo(&serialized))
            return failure("disasm: could not encode " + inPath);
        if (!writeOutputFile(arguments.value("--encoded"), serialized.data(), serialized.length(),
                             &error))
            return failure(error);
    }
    return ExitSuccess;
}
