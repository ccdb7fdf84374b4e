// The ELF disassemblers on executables that compilers and linkers made:
// small programs cross-compiled at build time (checked against binutils'
// own disassembly and relocation listing) and the real-executable corpus.
#include "enginetestbytes.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/disasm/disassembler_elf32arm.h"
#include "qvpatch/disasm/disassembler_elf32x86.h"
#include "qvpatch/disasm/disassembler_elf64x64.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/ensemblepatchwriter.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/package.h"
#include "qvpatch/patcherx86_32.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include "corpus.h"
#include "elftestsupport.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace qvpatch;
using elftest::disassemble;
using elftest::reassemble;
using enginetest::kSanitized;

namespace {

std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// rva -> target of every location the disassembler found.
template<typename D>
std::map<uint32_t, uint32_t> locationMap(const D &d)
{
    std::map<uint32_t, uint32_t> out;
    for (size_t i = 0; i < d.rel32Locations().size(); ++i) {
        const TypedRVA *l = d.rel32Locations()[i];
        out[l->rva()] = l->rva() + l->relativeTarget();
    }
    return out;
}

std::map<uint32_t, uint32_t> locationMapOf(const Disassembler &d)
{
    if (auto *x = dynamic_cast<const DisassemblerElf32X86 *>(&d))
        return locationMap(*x);
    if (auto *a = dynamic_cast<const DisassemblerElf32ARM *>(&d))
        return locationMap(*a);
    return locationMap(dynamic_cast<const DisassemblerElf64X64 &>(d));
}

std::vector<std::string> splitTabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

bool isHex(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// b, bl, blx and b<cond>, with an optional .n or .w width suffix.
bool isDirectArmBranch(std::string mnemonic)
{
    if (mnemonic.size() > 2 && (mnemonic.substr(mnemonic.size() - 2) == ".n" ||
                                mnemonic.substr(mnemonic.size() - 2) == ".w"))
        mnemonic.resize(mnemonic.size() - 2);
    if (mnemonic == "b" || mnemonic == "bl" || mnemonic == "blx")
        return true;
    static const std::set<std::string> conditions = {"eq", "ne", "cs", "hs", "cc", "lo",
                                                     "mi", "pl", "vs", "vc", "hi", "ls",
                                                     "ge", "lt", "gt", "le", "al"};
    return mnemonic.size() == 3 && mnemonic[0] == 'b' && conditions.count(mnemonic.substr(1));
}

// The 32-bit PC-relative fields binutils decodes in the code: field rva ->
// target. x86: calls, jumps and conditional jumps with 4-byte displacements
// and (x86-64) RIP-relative operands; ARM: the instruction of every direct
// branch. Lines look like "  1136:\te8 e5 fe ff ff \tcall   1020 <f>" and
// "  4b2:\tf000 f8b1 \tbl\t618 <twice>".
std::map<uint32_t, uint32_t> objdumpReferences(const std::string &objdump, const std::string &file,
                                               bool arm)
{
    std::map<uint32_t, uint32_t> out;
    std::istringstream lines(run(objdump + " -d -w '" + file + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = splitTabs(line);
        if (f.size() < 3 || f[0].empty() || f[0].back() != ':')
            continue;
        std::string address = f[0].substr(0, f[0].size() - 1);
        address.erase(0, address.find_first_not_of(' '));
        if (!isHex(address))
            continue;
        const uint32_t at = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
        if (arm) {
            if (f.size() < 4 || !isDirectArmBranch(f[2]))
                continue;
            const std::string target = f[3].substr(0, f[3].find(' '));
            if (isHex(target))
                out[at] = static_cast<uint32_t>(std::stoul(target, nullptr, 16));
            continue;
        }
        std::vector<unsigned> bytes;
        std::istringstream hex(f[1]);
        std::string byte;
        while (hex >> byte)
            bytes.push_back(static_cast<unsigned>(std::stoul(byte, nullptr, 16)));
        size_t k = 0; // past the prefixes
        while (k < bytes.size() && (bytes[k] == 0x3e || bytes[k] == 0x2e || bytes[k] == 0xf2 ||
                                    bytes[k] == 0x66 || bytes[k] == 0xf3))
            ++k;
        const std::string &text = f[2];
        const size_t operandsAt = text.find(' ');
        if (operandsAt == std::string::npos)
            continue;
        std::string operands = text.substr(text.find_first_not_of(' ', operandsAt));
        size_t field = 0;
        if (bytes.size() == k + 5 && (bytes[k] == 0xe8 || bytes[k] == 0xe9))
            field = k + 1;
        else if (bytes.size() == k + 6 && bytes[k] == 0x0f && (bytes[k + 1] & 0xf0) == 0x80)
            field = k + 2;
        if (field) {
            const std::string target = operands.substr(0, operands.find(' '));
            if (isHex(target))
                out[at + static_cast<uint32_t>(field)] =
                    static_cast<uint32_t>(std::stoul(target, nullptr, 16));
            continue;
        }
        const size_t comment = operands.find("# ");
        if (operands.find("(%rip)") == std::string::npos || comment == std::string::npos)
            continue;
        const std::string target =
            operands.substr(comment + 2, operands.find(' ', comment + 2) - comment - 2);
        if (!isHex(target))
            continue;
        if (bytes.size() == k + 6 && bytes[k] == 0xff &&
            (bytes[k + 1] == 0x15 || bytes[k + 1] == 0x25))
            field = k + 2;
        else if (bytes.size() == k + 7 && (bytes[k] == 0x48 || bytes[k] == 0x49) &&
                 (bytes[k + 1] == 0x8b || bytes[k + 1] == 0x8d) && (bytes[k + 2] & 0xc7) == 0x05)
            field = k + 3;
        if (field)
            out[at + static_cast<uint32_t>(field)] =
                static_cast<uint32_t>(std::stoul(target, nullptr, 16));
    }
    return out;
}

// R_386_RELATIVE / R_ARM_RELATIVE offsets that readelf lists.
std::set<uint32_t> readelfRelative(const std::string &file, const char *type)
{
    std::set<uint32_t> out;
    std::istringstream lines(run("readelf -r -W '" + file + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(type) == std::string::npos)
            continue;
        out.insert(std::stoul(line.substr(0, 8), nullptr, 16));
    }
    return out;
}

struct Fixture
{
    const char *file;
    ExecutableType kind;
    const char *objdump;
    int marker; // INSN_MAKE_ELF_RELOCS / INSN_MAKE_ELF_ARM_RELOCS expected (0 or 1)
    // Share of binutils' direct references the scan must find with the same
    // target (false candidates in constant pools and immediates can take
    // bytes of real branches, so ARM code, dense in them, scores lower).
    double coverage;
};

const Fixture kFixtures[] = {
    {"i686-pie", ExecutableType::EXE_ELF_32_X86, "objdump", 0, 0.98},
    {"i686-relocs.so", ExecutableType::EXE_ELF_32_X86, "objdump", 1, 0.98},
    {"arm-arm", ExecutableType::ELF_32_ARM, "arm-linux-gnueabihf-objdump", 1, 0.9},
    {"arm-thumb", ExecutableType::ELF_32_ARM, "arm-linux-gnueabihf-objdump", 1, 0.9},
    {"arm-thumb-nocombreloc", ExecutableType::ELF_32_ARM, "arm-linux-gnueabihf-objdump", 0, 0.9},
    {"arm-relocs.so", ExecutableType::ELF_32_ARM, "arm-linux-gnueabihf-objdump", 1, 0},
    {"x64-pie", ExecutableType::ELF_64_X64, "objdump", 0, 0.98},
    {"x64-nopie", ExecutableType::ELF_64_X64, "objdump", 0, 0.98},
};

class CrossCompiledTest : public ::testing::TestWithParam<Fixture>
{
};

TEST_P(CrossCompiledTest, ProgramStandsForTheFileAndAgreesWithBinutils)
{
    const Fixture &f = GetParam();
    const std::string path = elftest::executableDirectory() + "/" + f.file;
    const std::vector<uint8_t> bytes = elftest::readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    LogCapture log;
    elftest::Disassembly d = disassemble(bytes);
    ASSERT_TRUE(d.disassembler);
    ASSERT_EQ(d.disassembler->kind(), f.kind);
    ASSERT_TRUE(d.built);
    EXPECT_EQ(d.disassembler->length(), bytes.size());

    bool consistent = false;
    EXPECT_EQ(reassemble(*d.program, &consistent), bytes);
    EXPECT_TRUE(consistent);

    int markers = 0;
    int abs32 = 0;
    std::set<uint32_t> kinds;
    for (size_t i = 0; i < d.program->instructionCount(); ++i) {
        const Insn &insn = d.program->instruction(i);
        markers += insn.kind == INSN_MAKE_ELF_RELOCS || insn.kind == INSN_MAKE_ELF_ARM_RELOCS;
        abs32 += insn.kind == INSN_ABS32;
        if (insn.kind == INSN_REL32_ARM)
            kinds.insert(insn.armOp >> 12);
    }
    EXPECT_EQ(markers, f.marker);

    // Absolute references: readelf's RELATIVE entries that lie in PROGBITS
    // sections are exactly the ones emitted (the rest lie in .init_array
    // and .fini_array).
    if (f.kind != ExecutableType::ELF_64_X64) {
        const std::set<uint32_t> relative = readelfRelative(
            path, f.kind == ExecutableType::ELF_32_ARM ? "R_ARM_RELATIVE" : "R_386_RELATIVE");
        EXPECT_GT(abs32, 0);
        EXPECT_LE(static_cast<size_t>(abs32), relative.size());
        EXPECT_GE(static_cast<size_t>(abs32) + 2, relative.size()); // + .init_array, .fini_array
    }
    if (f.kind == ExecutableType::ELF_32_ARM &&
        std::string(f.file).find("thumb") != std::string::npos) {
        // Thumb-2 code holds every Thumb branch form (16-bit conditional and
        // unconditional, 32-bit BL/BLX and B<cond>.W).
        for (uint32_t type : {1u, 2u, 4u, 5u}) {
            EXPECT_TRUE(kinds.count(type)) << "type " << type - 1;
        }
    }
    if (std::string(f.file) == "arm-arm") {
        EXPECT_TRUE(kinds.count(3u)); // ARM B/BL/BLX
    }

    // Branches binutils decodes: found with the same target.
    const std::map<uint32_t, uint32_t> ours = locationMapOf(*d.disassembler);
    const std::map<uint32_t, uint32_t> theirs =
        objdumpReferences(f.objdump, path, f.kind == ExecutableType::ELF_32_ARM);
    if (f.coverage == 0)
        return; // no direct branches in this one
    ASSERT_FALSE(theirs.empty());
    size_t found = 0;
    for (const auto &[rva, target] : theirs) {
        const auto it = ours.find(rva);
        if (it != ours.end() && it->second == target)
            ++found;
    }
    std::printf("%s: %zu of binutils' %zu references found with their target, %zu locations\n",
                f.file, found, theirs.size(), ours.size());
    EXPECT_GE(static_cast<double>(found), f.coverage * static_cast<double>(theirs.size()))
        << found << " of " << theirs.size();
}

INSTANTIATE_TEST_SUITE_P(Elf, CrossCompiledTest, ::testing::ValuesIn(kFixtures),
                         [](const auto &param) {
                             std::string name = param.param.file;
                             for (char &c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

uint64_t littleEndian(const std::vector<uint8_t> &b, size_t at, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | b.at(at + static_cast<size_t>(i));
    return value;
}

// Cutting a real file anywhere (inside the header, the program headers, a
// section) leaves a file that is rejected, fails to build, or builds a
// program that agrees with the bytes that are left. Linkers put the section
// table last, so a plain cut loses it and the header check rejects the
// file; each cut is therefore also tried with the section table moved to
// the cut, which leaves sections, segments and REL tables pointing past the
// end of the file.
TEST(ElfTruncationTest, EveryCutIsRejectedOrFailsOrAgreesWithWhatIsLeft)
{
    LogCapture log;
    for (const char *name : {"i686-relocs.so", "arm-relocs.so", "x64-nopie", "arm-thumb"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> whole =
            elftest::readFile(elftest::executableDirectory() + "/" + name);
        ASSERT_GT(whole.size(), 64u);
        const bool wide = whole[4] == 2;
        const uint64_t shoff = littleEndian(whole, wide ? 40 : 32, wide ? 8 : 4);
        const uint64_t shnum = littleEndian(whole, wide ? 60 : 48, 2);
        const uint64_t tableSize = shnum * (wide ? 64 : 40);
        ASSERT_LE(shoff + tableSize, whole.size());
        const std::vector<uint8_t> table(whole.begin() + static_cast<ptrdiff_t>(shoff),
                                         whole.begin() + static_cast<ptrdiff_t>(shoff + tableSize));
        size_t built = 0;
        size_t rejected = 0;
        const size_t step = whole.size() / 701 + 1;
        for (size_t cut = 0; cut < shoff; cut += (cut < 512 ? 1 : step)) {
            for (const bool moveTable : {false, true}) {
                std::vector<uint8_t> part(whole.begin(),
                                          whole.begin() + static_cast<ptrdiff_t>(cut));
                if (moveTable) {
                    if (cut < (wide ? 64u : 52u))
                        continue;
                    part.insert(part.end(), table.begin(), table.end());
                    for (int i = 0; i < (wide ? 8 : 4); ++i)
                        part[(wide ? 40 : 32) + i] = static_cast<uint8_t>(cut >> (8 * i));
                }
                // An exact-size buffer: AddressSanitizer sees a read past it.
                part.shrink_to_fit();
                elftest::Disassembly d = disassemble(part);
                if (!d.disassembler) {
                    ++rejected;
                    continue;
                }
                if (!d.built)
                    continue;
                ++built;
                bool consistent = false;
                reassemble(*d.program, &consistent);
                EXPECT_LE(d.disassembler->length(), part.size());
                EXPECT_TRUE(consistent) << cut;
            }
        }
        EXPECT_GT(rejected, 0u);
        EXPECT_GT(built, 0u);
    }
}

// Why a program may stand for other bytes than its file's: the table-order
// walk moved back over bytes it had emitted, or passed over absolute
// references inside a NOBITS/INIT_ARRAY/FINI_ARRAY range (both are the
// format's own rules). Empty when neither happened.
template<typename D>
std::string walkQuirks(const D &d)
{
    std::string why;
    if (d.walkMovedBack())
        why += "table order moves back;";
    if (d.skippedAbs32Count())
        why += " " + std::to_string(d.skippedAbs32Count()) + " abs32 in NOBITS range;";
    return why;
}

std::string walkQuirksOf(const Disassembler &d)
{
    if (auto *x = dynamic_cast<const DisassemblerElf32X86 *>(&d))
        return walkQuirks(*x);
    if (auto *a = dynamic_cast<const DisassemblerElf32ARM *>(&d)) {
        std::string why = walkQuirks(*a);
        if (a->passedOverEntries())
            why += " " + std::to_string(a->passedOverEntries()) + " ARM REL entries passed over;";
        return why;
    }
    return walkQuirks(dynamic_cast<const DisassemblerElf64X64 &>(d));
}

bool fileOrderWalkOf(const Disassembler &d)
{
    if (auto *x = dynamic_cast<const DisassemblerElf32X86 *>(&d))
        return x->usedFileOrderWalk();
    if (auto *a = dynamic_cast<const DisassemblerElf32ARM *>(&d))
        return a->usedFileOrderWalk();
    return dynamic_cast<const DisassemblerElf64X64 &>(d).usedFileOrderWalk();
}

// The whole path of an element: labels trimmed, encoded, written as a
// stream set, read back and assembled. Empty when a step fails.
std::vector<uint8_t> roundTrip(AsmProgram *program, unsigned format = 1)
{
    if (!program->TrimLabels())
        return {};
    std::optional<EncodedProgram> encoded = encodeProgram(*program);
    ByteSinkSet streams;
    ByteSink stored;
    if (!encoded || !writeEncodedProgram(*encoded, &streams) || !streams.serializeTo(&stored))
        return {};
    ByteSourceSet sources;
    if (!sources.initFromBytes(stored.data(), stored.length()))
        return {};
    std::optional<EncodedProgram> read = readEncodedProgram(&sources);
    ByteSink machine;
    if (!read || !assembleProgram(*read, &machine, format))
        return {};
    return std::vector<uint8_t>(machine.data(), machine.data() + machine.length());
}

size_t countOf(const AsmProgram &program, InsnKind kind)
{
    size_t n = 0;
    for (size_t i = 0; i < program.instructionCount(); ++i)
        n += program.instruction(i).kind == kind;
    return n;
}

// The second format on real x86 and x86-64 files (the PIE fixture and every
// such ELF of the corpus): the program built as patch application builds it
// stands for the element byte for byte, the pointers' table regenerated
// from them. x86-64 files with R_X86_64_RELATIVE tables must give pointers;
// Go's static executables have none and no .eh_frame either, while every
// C library's .eh_frame is walked.
TEST(ElfCorpusTest, SecondFormatReassemblesEveryX86ElfByteForByte)
{
    REQUIRE_CORPUS();
    std::vector<std::pair<std::string, bool>> paths{
        {elftest::executableDirectory() + "/x64-pie", true}};
    for (const char *arch : {"x86-64", "x86"}) {
        for (const Corpus::Entry &e : Corpus::select("elf", arch))
            paths.emplace_back(e.path, std::string(arch) == "x86-64");
    }
    std::printf("| file | pointers | pointer targets | .eh_frame fields | round trip |\n"
                "|---|---|---|---|---|\n");
    for (const auto &[path, x64] : paths) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> bytes = elftest::readFile(path);
        ASSERT_FALSE(bytes.empty());
        if (kSanitized && bytes.size() > (1u << 20))
            continue;
        LogCapture log;
        AsmProgram program;
        std::size_t length = 0;
        ASSERT_EQ(disassembleElement(bytes.data(), bytes.size(), &program, &length, 2), C_OK);
        const size_t pointers = countOf(program, INSN_ABS64);
        const size_t frameFields = countOf(program, INSN_PCREL32);
        const std::vector<uint8_t> assembled = roundTrip(&program, 2);
        const bool exact = assembled == std::vector<uint8_t>(bytes.begin(), bytes.begin() + length);
        std::printf("| %s | %zu | %zu | %zu | %s |\n", path.c_str(), pointers,
                    program.abs32Labels().size(), frameFields, exact ? "exact" : "differs");
        EXPECT_TRUE(exact);
        const bool goExecutable = path.find("esbuild") != std::string::npos;
        if (x64) {
            EXPECT_EQ(pointers == 0, goExecutable);
        }
        EXPECT_EQ(frameFields == 0, goExecutable);
        // A first-format reader never meets these operations.
        if (pointers + frameFields != 0) {
            EXPECT_TRUE(roundTrip(&program, 1).empty());
        }
    }
}

// The corpus: every ELF of the three kinds, every release, disassembles,
// and its program stands for the element's bytes up to the discovered
// length, both as instructions and through encoding, the stored form and
// assembly, unless the format's own walk rules say otherwise (the reason is
// printed, and must be one of them).
TEST(ElfCorpusTest, EveryElfReassemblesByteForByte)
{
    REQUIRE_CORPUS();
    std::vector<Corpus::Entry> files;
    for (const char *arch : {"x86", "x86-64", "arm"}) {
        for (const Corpus::Entry &e : Corpus::select("elf", arch))
            files.push_back(e);
    }
    ASSERT_FALSE(files.empty());
    std::printf("| file | kind | discovered length | abs32 labels | rel32 labels (trimmed) | "
                "round trip |\n|---|---|---|---|---|---|\n");
    for (const Corpus::Entry &e : files) {
        SCOPED_TRACE(e.path);
        const std::vector<uint8_t> bytes = elftest::readFile(e.path);
        if (kSanitized && bytes.size() > (1u << 20))
            continue;
        LogCapture log;
        elftest::Disassembly d = disassemble(bytes);
        ASSERT_TRUE(d.disassembler);
        ASSERT_TRUE(d.built);
        const std::vector<uint8_t> element(bytes.begin(), bytes.begin() + d.disassembler->length());
        bool consistent = false;
        const bool programExact = reassemble(*d.program, &consistent) == element;
        const size_t rel32Labels = d.program->rel32Labels().size();
        const std::vector<uint8_t> assembled = roundTrip(d.program.get());
        ASSERT_FALSE(assembled.empty());
        const bool exact = assembled == element;
        const std::string quirks = walkQuirksOf(*d.disassembler);
        std::printf("| %s | %s | %zu | %zu | %zu (%zu) | %s%s%s%s |\n",
                    e.path.substr(Corpus::directory().size() + 1).c_str(),
                    executableTypeName(d.disassembler->kind()), d.disassembler->length(),
                    d.program->abs32Labels().size(), rel32Labels, d.program->rel32Labels().size(),
                    exact ? "exact" : "differs",
                    fileOrderWalkOf(*d.disassembler) ? ", file-order walk" : "", exact ? "" : ": ",
                    exact ? "" : quirks.c_str());
        EXPECT_TRUE(consistent);
        EXPECT_EQ(exact, programExact);
        EXPECT_TRUE(exact || !quirks.empty());
        // Go's linker output is walked in file order; nothing else here is.
        EXPECT_EQ(fileOrderWalkOf(*d.disassembler), e.path.find("esbuild") != std::string::npos);
    }
}

// The stored form of a program's encoding after trimming; empty when a step
// fails. Built in full and then trimmed, or built as a trimmed build (which
// leaves out what trimming drops).
std::vector<uint8_t> trimmedEncoding(const std::vector<uint8_t> &bytes, bool trimmedBuild,
                                     std::size_t *rel32LabelsBeforeTrimming)
{
    std::unique_ptr<Disassembler> d = detectDisassembler(bytes.data(), bytes.size());
    if (!d)
        return {};
    AsmProgram program(d->kind());
    d->setTrimmedBuild(trimmedBuild);
    if (!d->buildProgram(&program))
        return {};
    *rel32LabelsBeforeTrimming = program.rel32Labels().size() + program.droppedRel32LabelCount();
    std::optional<EncodedProgram> encoded;
    if (program.TrimLabels())
        encoded = encodeProgram(program);
    ByteSinkSet streams;
    ByteSink stored;
    if (!encoded || !writeEncodedProgram(*encoded, &streams) || !streams.serializeTo(&stored))
        return {};
    return std::vector<uint8_t>(stored.data(), stored.data() + stored.length());
}

// Patch application builds ARM programs without the branches and labels
// that trimming drops; what it encodes must be what trimming the full
// program encodes, byte for byte (both sides of every patch depend on it):
// the cross-compiled ARM and Thumb-2 programs and every ARM file of the
// corpus, where most targets are referenced five times or fewer.
TEST(ElfTrimmedBuildTest, EncodesLikeAFullBuildTrimmedAfterwards)
{
    std::vector<std::string> paths;
    for (const Fixture &f : kFixtures)
        paths.push_back(elftest::executableDirectory() + "/" + f.file);
    if (Corpus::missingReason().empty()) {
        for (const Corpus::Entry &e : Corpus::select("elf", "arm"))
            paths.push_back(e.path);
    }
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> bytes = elftest::readFile(path);
        ASSERT_FALSE(bytes.empty());
        if (kSanitized && bytes.size() > (1u << 20))
            continue;
        LogCapture log;
        std::size_t fullLabels = 0;
        std::size_t trimmedLabels = 0;
        const std::vector<uint8_t> full = trimmedEncoding(bytes, false, &fullLabels);
        const std::vector<uint8_t> trimmed = trimmedEncoding(bytes, true, &trimmedLabels);
        ASSERT_FALSE(full.empty());
        EXPECT_TRUE(trimmed == full);
        EXPECT_EQ(trimmedLabels, fullLabels);
    }
}

// Go's executables are walked in file order, and that is worth having: a
// directive-2 package of each (one release per architecture) is smaller
// than the plain one and decodes to the file. Package writing compresses
// 9 MB at level 9, so one release each.
TEST(ElfCorpusTest, GoExecutablesPackSmallerAsDisassemblies)
{
    REQUIRE_CORPUS();
    if (kSanitized)
        GTEST_SKIP() << "minutes of matching under the sanitizers";
    int checked = 0;
    for (const Corpus::Entry &e : Corpus::select("elf")) {
        if (e.path.find("esbuild") == std::string::npos || e.version != "0.19.5")
            continue;
        SCOPED_TRACE(e.path);
        const std::vector<uint8_t> bytes = elftest::readFile(e.path);
        LogCapture log;
        ByteSink plain;
        ASSERT_TRUE(writePlainPackage(bytes.data(), bytes.size(), &plain));
        ByteSink package;
        uint32_t directive = 0;
        ASSERT_TRUE(writePackage(bytes.data(), bytes.size(), &package, {}, &directive));
        EXPECT_EQ(directive, 2u);
        EXPECT_LT(package.length(), plain.length());
        std::printf("%s: directive 2 %zu bytes, directive 1 %zu (%.3fx)\n",
                    e.path.substr(Corpus::directory().size() + 1).c_str(), package.length(),
                    plain.length(),
                    static_cast<double>(package.length()) / static_cast<double>(plain.length()));
        ByteSink decoded;
        ASSERT_TRUE(decodePackage(package.data(), package.length(), &decoded));
        EXPECT_TRUE(decoded.length() == bytes.size() &&
                    std::equal(bytes.begin(), bytes.end(), decoded.data()));
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

// Both formats between consecutive releases of the corpus's x86-64 ELF
// files (those up to 3 MB; libcrypto and esbuild are left to
// bench/patches): each patch applies to give the new release byte for byte,
// names its format in the header, and asking for the second format never
// gives a larger patch.
TEST(EnsembleFormatTest, X64PairsRoundTripInBothFormats)
{
    REQUIRE_CORPUS();
    if (kSanitized)
        GTEST_SKIP() << "minutes of matching under the sanitizers";
    std::printf("| old | format 1 | format 2 | ratio |\n|---|---|---|---|\n");
    // The i386 pairs have .eh_frame fields (and no pointers): the second
    // format's patch is smaller there too.
    std::vector<std::pair<Corpus::Entry, Corpus::Entry>> pairs =
        Corpus::consecutiveReleases(Corpus::select("elf", "x86-64"));
    for (const auto &pair : Corpus::consecutiveReleases(Corpus::select("elf", "x86"))) {
        if (pair.first.group.find("libzstd") != std::string::npos)
            pairs.push_back(pair);
    }
    for (const auto &[older, newer] : pairs) {
        const std::vector<uint8_t> old = elftest::readFile(older.path);
        const std::vector<uint8_t> fresh = elftest::readFile(newer.path);
        if (old.size() > (3u << 20) || fresh.size() > (3u << 20))
            continue;
        SCOPED_TRACE(older.path);
        LogCapture log;
        std::size_t sizes[3] = {};
        std::vector<uint8_t> patches[3];
        for (unsigned format : {1u, 2u}) {
            EnsemblePatchOptions options;
            options.format = format;
            ByteSink patch;
            EnsemblePatchStatistics statistics;
            ASSERT_TRUE(writeEnsemblePatch(old.data(), old.size(), fresh.data(), fresh.size(),
                                           &patch, options, &statistics));
            patches[format].assign(patch.data(), patch.data() + patch.length());
            ByteSource header(patch.data(), patch.length());
            uint32_t magic = 0;
            uint32_t version = 0;
            ASSERT_TRUE(header.readU32(&magic) && header.readU32(&version));
            EXPECT_EQ(version, statistics.format == 1 ? 20110216u : 20261213u);
            const ByteSource oldSource(old.data(), old.size());
            ByteSource patchSource(patch.data(), patch.length());
            ByteSink result;
            ASSERT_EQ(applyEnsemblePatchStreams(oldSource, &patchSource, &result), C_OK);
            EXPECT_TRUE(result.length() == fresh.size() &&
                        std::equal(fresh.begin(), fresh.end(), result.data()));
            sizes[format] = patch.length();
            // Asked for the second format, the writer keeps the first
            // format's patch unless the second one is smaller.
            if (format == 2) {
                if (statistics.format == 1) {
                    EXPECT_EQ(patches[2], patches[1]);
                } else {
                    EXPECT_LT(sizes[2], sizes[1]);
                }
            }
        }
        std::printf("| %s | %zu | %zu | %.3f |\n",
                    older.path.substr(Corpus::directory().size() + 1).c_str(), sizes[1], sizes[2],
                    static_cast<double>(sizes[2]) / static_cast<double>(sizes[1]));
        EXPECT_LE(sizes[2], sizes[1]);
        if (older.arch == "x86") {
            EXPECT_LT(sizes[2], sizes[1]);
        }
    }
}

} // namespace
