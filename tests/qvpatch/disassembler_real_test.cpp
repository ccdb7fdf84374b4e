// The PE and Mach-O disassemblers on executables nobody here wrote by hand:
// Windows programs and DLLs built by mingw-w64 at build time, and the PE
// and Mach-O files of the corpus. The base relocation tables are read a
// second time by mingw-w64's objdump, so the absolute addresses found are
// checked against an independent reader.
#include "enginetestbytes.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/disasm/disassembler_macho.h"
#include "qvpatch/disasm/disassembler_win32.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/package.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include "corpus.h"
#include "executablefixtures.h"
#include "logcapture.h"
#include "programlisting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace qvpatch;
using enginetest::kSanitized;
using enginetest::readFile;
using fixtures::Bytes;

namespace {

std::filesystem::path here()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// What objdump -p says about an image's base relocation table.
struct ObjdumpRelocs
{
    bool ran = false;
    std::vector<uint32_t> pointers; // rvas of HIGHLOW and DIR64 entries, sorted
    int blocks = 0;
    int unpaddedBlocks = 0; // size not a multiple of 4
    int paddingEntries = 0;
};

ObjdumpRelocs objdumpRelocs(const std::string &path)
{
    ObjdumpRelocs result;
    const std::string command = std::string(QVX_MINGW_OBJDUMP) + " -p '" + path + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        unsigned page = 0, size = 0, rva = 0, offset = 0;
        int index = 0;
        char type[32] = {};
        if (std::sscanf(line, "Virtual Address: %x Chunk size %u", &page, &size) == 2) {
            ++result.blocks;
            if (size % 4 != 0)
                ++result.unpaddedBlocks;
        } else if (std::sscanf(line, " reloc %d offset %x [%x] %31s", &index, &offset, &rva,
                               type) == 4) {
            if (std::string(type) == "ABSOLUTE")
                ++result.paddingEntries;
            else
                result.pointers.push_back(rva);
        }
    }
    result.ran = pclose(pipe) == 0;
    std::sort(result.pointers.begin(), result.pointers.end());
    return result;
}

// The element as the program stands for it: the detected length, less the
// base relocation table when one was replaced by its marker.
Bytes expectedPeBytes(const Bytes &file, const DisassemblerWin32 &pe)
{
    Bytes expected(file.begin(), file.begin() + std::ptrdiff_t(pe.length()));
    if (pe.baseRelocationSize() != 0) {
        const std::optional<uint32_t> table = pe.RVAToFileOffset(pe.baseRelocationAddress());
        if (table)
            expected.erase(expected.begin() + *table,
                           expected.begin() + *table + pe.baseRelocationSize());
    }
    return expected;
}

struct PeResult
{
    bool accepted = false;
    bool built = false;
    std::size_t length = 0;
    std::size_t abs32Labels = 0;
    std::size_t rel32Labels = 0;
};

// Disassembles a PE file with the disassembler of its width and checks it
// against objdump: the same pointers, and the program stands for every
// byte up to the detected length except the table.
PeResult checkPe(const std::string &path, bool pe32Plus)
{
    PeResult result;
    const Bytes file = readFile(path);
    std::unique_ptr<DisassemblerWin32> pe;
    if (pe32Plus)
        pe = std::make_unique<DisassemblerWin32X64>(file.data(), file.size());
    else
        pe = std::make_unique<DisassemblerWin32X86>(file.data(), file.size());
    result.accepted = pe->checkHeader();
    EXPECT_TRUE(result.accepted) << pe->failureReason();
    if (!result.accepted)
        return result;
    AsmProgram program(pe->kind());
    result.built = pe->buildProgram(&program);
    EXPECT_TRUE(result.built);
    result.length = pe->length();
    result.abs32Labels = program.abs32Labels().size();
    result.rel32Labels = program.rel32Labels().size();

    const ObjdumpRelocs relocs = objdumpRelocs(path);
    EXPECT_TRUE(relocs.ran);
    const std::vector<uint32_t> found(pe->abs32Locations().begin(), pe->abs32Locations().end());
    EXPECT_EQ(found, relocs.pointers);
    EXPECT_TRUE(programBytes(program) == expectedPeBytes(file, *pe))
        << "the program does not stand for the image's bytes";
    return result;
}

struct MingwCase
{
    const char *file;
    bool pe32Plus;
};

// The PE fixtures cross-compiled with MinGW.
const MingwCase kMingwCases[] = {
    {"x86-exe.exe", false}, {"x86-dll.dll", false},   {"x64-exe.exe", true},
    {"x64-dll.dll", true},  {"x86-small.dll", false}, {"x64-small.dll", true},
};

std::string mingwCaseName(const testing::TestParamInfo<MingwCase> &param)
{
    std::string name = param.param.file;
    name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }),
               name.end());
    return name;
}

class MingwPeTest : public testing::TestWithParam<MingwCase>
{
};

TEST_P(MingwPeTest, AgreesWithObjdump)
{
    const MingwCase &c = GetParam();
    const std::string path = (here() / c.file).string();
    const Bytes file = readFile(path);
    ASSERT_FALSE(file.empty()) << path;
    std::unique_ptr<Disassembler> detected = detectDisassembler(file.data(), file.size());
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->kind(),
              c.pe32Plus ? ExecutableType::WIN_32_X64 : ExecutableType::WIN_32_X86);
    const PeResult result = checkPe(path, c.pe32Plus);
    EXPECT_GT(result.abs32Labels, 0u);
    EXPECT_GT(result.rel32Labels, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MingwPeTest, testing::ValuesIn(kMingwCases), mingwCaseName);

TEST(MingwPeTest, LinkerWritesPaddingEntries)
{
    // ld pads every block with an odd number of entries; those entries are
    // passed over, not counted as addresses.
    int padding = 0;
    for (const char *file : {"x86-exe.exe", "x86-dll.dll", "x64-exe.exe", "x64-dll.dll"}) {
        const ObjdumpRelocs relocs = objdumpRelocs((here() / file).string());
        EXPECT_EQ(relocs.unpaddedBlocks, 0) << file;
        padding += relocs.paddingEntries;
    }
    EXPECT_GT(padding, 0);
}

TEST(MingwPeTest, SymbolTableAfterTheLastSectionIsOutsideTheElement)
{
    // Unstripped mingw images keep their COFF symbol table after the last
    // section: it is not part of the element.
    const Bytes file = readFile((here() / "x64-exe.exe").string());
    DisassemblerWin32X64 pe(file.data(), file.size());
    ASSERT_TRUE(pe.checkHeader());
    uint64_t lastEnd = 0;
    for (const DisassemblerWin32::Section &section : pe.sections())
        lastEnd =
            std::max<uint64_t>(lastEnd, uint64_t(section.pointerToRawData) + section.sizeOfRawData);
    EXPECT_EQ(pe.length(), lastEnd);
    EXPECT_LT(pe.length(), file.size());
}

TEST(MingwPeTest, ResourceOnlyImageIsNotDetected)
{
    const Bytes file = readFile((here() / "resource-only.dll").string());
    ASSERT_FALSE(file.empty());
    DisassemblerWin32X64 pe(file.data(), file.size());
    EXPECT_FALSE(pe.checkHeader());
    EXPECT_STREQ(pe.failureReason(), "Resource-only executables are not yet supported");
    EXPECT_EQ(detectDisassembler(file.data(), file.size()), nullptr);
}

// Truncated and corrupted images: rejected, or built or failed without a
// read outside the element (run under AddressSanitizer to see the reads).
enum class Outcome
{
    Rejected,
    Failed,
    Built
};

Outcome disassembleAnything(const Bytes &bytes)
{
    std::unique_ptr<Disassembler> disassembler = detectDisassembler(bytes.data(), bytes.size());
    if (!disassembler)
        return Outcome::Rejected;
    EXPECT_LE(disassembler->length(), bytes.size());
    AsmProgram program(disassembler->kind());
    if (!disassembler->buildProgram(&program))
        return Outcome::Failed;
    EXPECT_GT(program.instructionCount(), 0u);
    return Outcome::Built;
}

std::vector<Bytes> smallImages()
{
    std::vector<Bytes> images;
    for (const char *file : {"x86-small.dll", "x64-small.dll"})
        images.push_back(readFile((here() / file).string()));
    Bytes code = {0xE8, 0x20, 0, 0, 0, 0x0F, 0x84, 0x10, 0, 0, 0, 0xFF, 0x15, 0xFA, 0x0D, 0, 0};
    code.resize(0x40, 0x90);
    images.push_back(fixtures::smallMacho32(code).build());
    images.push_back(fixtures::smallMacho64(code).build());
    return images;
}

TEST(MalformedImageTest, EveryTruncationIsRejectedOrBuildsWithinTheElement)
{
    LogCapture quiet;
    for (const Bytes &image : smallImages()) {
        ASSERT_FALSE(image.empty());
        for (std::size_t cut = 0; cut < image.size(); ++cut)
            disassembleAnything(Bytes(image.begin(), image.begin() + std::ptrdiff_t(cut)));
    }
}

TEST(MalformedImageTest, CountsAndOffsetsPastTheEnd)
{
    // Every 32-bit field of the headers set to values that point past the
    // end, wrap around, or are zero.
    LogCapture quiet;
    const uint32_t values[] = {0xFFFFFFFF, 0x80000000, 0x7FFFFFF8, 0x00010000, 0x00000FFF, 0};
    for (const Bytes &image : smallImages()) {
        ASSERT_EQ(disassembleAnything(image), Outcome::Built);
        // Both ways out must be taken: header fields that matter are
        // refused, padding and unused fields are not.
        std::map<Outcome, int> seen;
        const std::size_t headers = std::min<std::size_t>(image.size(), 0x400);
        for (std::size_t at = 0; at + 4 <= headers; ++at) {
            for (uint32_t value : values) {
                Bytes corrupt = image;
                fixtures::put32(corrupt, at, value);
                ++seen[disassembleAnything(corrupt)];
            }
        }
        EXPECT_GT(seen[Outcome::Rejected], 0);
        EXPECT_GT(seen[Outcome::Built], 0);
    }
}

TEST(MalformedImageTest, LoadCommandsOfARealDylibCutShort)
{
    REQUIRE_CORPUS();
    const std::vector<Corpus::Entry> dylibs = Corpus::select("macho", "x86-64");
    ASSERT_FALSE(dylibs.empty());
    const Bytes file = readFile(dylibs.back().path);
    LogCapture quiet;
    // Cut inside and at the end of every load command.
    uint64_t at = 32;
    const uint32_t count = file[16] | file[17] << 8 | file[18] << 16 | uint32_t(file[19]) << 24;
    for (uint32_t i = 0; i < count && at + 8 <= file.size(); ++i) {
        const uint32_t size =
            file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t(file[at + 7]) << 24;
        for (uint64_t cut : {at + 4, at + size / 2, at + size}) {
            if (cut <= file.size())
                disassembleAnything(Bytes(file.begin(), file.begin() + std::ptrdiff_t(cut)));
        }
        at += size;
    }
}

// The corpus: every PE and Mach-O file, with the row the closing note of
// the work lists (file, kind, detected length, labels).
ExecutableType expectedKind(const Corpus::Entry &entry)
{
    if (entry.format == "pe")
        return entry.arch == "x86" ? ExecutableType::WIN_32_X86 : ExecutableType::WIN_32_X64;
    if (entry.arch == "x86")
        return ExecutableType::MACHO_X86;
    if (entry.arch == "x86-64")
        return ExecutableType::MACHO_X64;
    return ExecutableType::UNKNOWN;
}

TEST(CorpusTest, EveryPeAndMachoFile)
{
    REQUIRE_CORPUS();
    std::vector<Corpus::Entry> entries = Corpus::select("pe");
    for (const Corpus::Entry &entry : Corpus::select("macho"))
        entries.push_back(entry);
    ASSERT_FALSE(entries.empty());
    for (const Corpus::Entry &entry : entries) {
        SCOPED_TRACE(entry.path);
        const Bytes file = readFile(entry.path);
        ASSERT_FALSE(file.empty());
        std::unique_ptr<Disassembler> detected = detectDisassembler(file.data(), file.size());
        const ExecutableType kind = expectedKind(entry);
        if (kind == ExecutableType::UNKNOWN) {
            EXPECT_EQ(detected, nullptr) << "not x86: must not be detected";
            std::printf("%-72s %-10s rejected\n", entry.path.c_str(), "-");
            continue;
        }
        ASSERT_TRUE(detected);
        EXPECT_EQ(detected->kind(), kind);
        std::size_t abs32 = 0, rel32 = 0;
        bool exact = false;
        if (entry.format == "pe") {
            const PeResult result = checkPe(entry.path, kind == ExecutableType::WIN_32_X64);
            abs32 = result.abs32Labels;
            rel32 = result.rel32Labels;
            exact = result.built;
        } else {
            AsmProgram program(detected->kind());
            ASSERT_TRUE(detected->buildProgram(&program));
            abs32 = program.abs32Labels().size();
            rel32 = program.rel32Labels().size();
            EXPECT_EQ(abs32, 0u);
            EXPECT_GT(rel32, 0u);
            exact = programBytes(program) ==
                    Bytes(file.begin(), file.begin() + std::ptrdiff_t(detected->length()));
            EXPECT_TRUE(exact);
        }
        std::printf("%-72s %-10s length %9zu of %9zu  abs32 labels %6zu  rel32 labels %6zu%s\n",
                    entry.path.c_str(), executableTypeName(kind), detected->length(), file.size(),
                    abs32, rel32, exact ? "" : "  FAILED");
    }
}

TEST(CorpusTest, GoBaseRelocationBlocksWithoutPadding)
{
    // Go's linker writes blocks with an odd number of entries and no padding
    // entry. They are read as they are, and the addresses agree with objdump
    // (checkPe); the numbers are those of esbuild 0.19.1.
    REQUIRE_CORPUS();
    struct Expected
    {
        const char *group;
        bool pe32Plus;
        int blocks;
        int unpadded;
    } expected[] = {{"npm/esbuild-win32-x64/esbuild.exe", true, 217, 107},
                    {"npm/esbuild-win32-ia32/esbuild.exe", false, 1289, 622}};
    int checked = 0;
    for (const Corpus::Entry &entry : Corpus::select("pe")) {
        for (const Expected &e : expected) {
            if (entry.group != e.group)
                continue;
            SCOPED_TRACE(entry.path);
            const ObjdumpRelocs relocs = objdumpRelocs(entry.path);
            EXPECT_GT(relocs.unpaddedBlocks, 0);
            if (entry.version == "0.19.1") {
                EXPECT_EQ(relocs.blocks, e.blocks);
                EXPECT_EQ(relocs.unpaddedBlocks, e.unpadded);
            }
            const PeResult result = checkPe(entry.path, e.pe32Plus);
            EXPECT_TRUE(result.built);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 6);
}

// The whole path of an element: disassemble, encode, write the stored form,
// read it back and assemble. PE images assemble to the element (the bytes
// up to the end of the last section) when their base relocation table is
// written the way the assembler regenerates it; Mach-O images always do.
struct RoundTrip
{
    bool ran = false;
    std::size_t length = 0;
    bool exact = false;
    std::size_t differingBytes = 0; // when the lengths agree
    std::size_t assembledLength = 0;
};

RoundTrip roundTrip(const Bytes &file)
{
    RoundTrip result;
    std::unique_ptr<AsmProgram> program =
        disassembleLeadingExecutable(file.data(), file.size(), &result.length);
    EXPECT_TRUE(program);
    if (!program)
        return result;
    EXPECT_TRUE(program->TrimLabels());
    std::optional<EncodedProgram> encoded = encodeProgram(*program);
    EXPECT_TRUE(encoded);
    ByteSinkSet streams;
    ByteSink stored;
    EXPECT_TRUE(encoded && writeEncodedProgram(*encoded, &streams) && streams.serializeTo(&stored));
    ByteSourceSet sources;
    EXPECT_TRUE(sources.initFromBytes(stored.data(), stored.length()));
    std::optional<EncodedProgram> read = readEncodedProgram(&sources);
    EXPECT_TRUE(read);
    ByteSink machine;
    EXPECT_TRUE(read && assembleProgram(*read, &machine));
    result.ran = true;
    result.assembledLength = machine.length();
    result.exact = machine.length() == result.length &&
                   std::memcmp(machine.data(), file.data(), result.length) == 0;
    if (machine.length() == result.length) {
        for (std::size_t i = 0; i < result.length; ++i)
            result.differingBytes += machine.data()[i] != file[i];
    }
    return result;
}

// A directive-2 package of the file decodes to the file byte for byte,
// also where the assembly alone does not give the element back.
void expectPackageDecodes(const Bytes &file)
{
    std::unique_ptr<AsmProgram> program = disassembleLeadingExecutable(file.data(), file.size());
    ASSERT_TRUE(program);
    ByteSink package;
    ASSERT_TRUE(writeDisassembledPackage(file.data(), file.size(), *program, &package));
    ByteSink decoded;
    ASSERT_TRUE(decodePackage(package.data(), package.length(), &decoded));
    ASSERT_EQ(decoded.length(), file.size());
    EXPECT_EQ(std::memcmp(decoded.data(), file.data(), file.size()), 0);
}

class MingwRoundTripTest : public testing::TestWithParam<MingwCase>
{
};

TEST_P(MingwRoundTripTest, AssemblesToTheElementAndPacks)
{
    const Bytes file = readFile((here() / GetParam().file).string());
    ASSERT_FALSE(file.empty());
    const RoundTrip trip = roundTrip(file);
    EXPECT_TRUE(trip.exact) << trip.differingBytes << " bytes differ";
    expectPackageDecodes(file);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MingwRoundTripTest, testing::ValuesIn(kMingwCases),
                         mingwCaseName);

TEST(MachoRoundTripTest, FixturesAssembleToTheElement)
{
    Bytes code = {0xE8, 0x20, 0, 0, 0, 0x0F, 0x84, 0x10, 0, 0, 0, 0xFF, 0x15, 0xFA, 0x0D, 0, 0};
    code.resize(0x40, 0x90);
    for (const Bytes &file :
         {fixtures::smallMacho32(code).build(), fixtures::smallMacho64(code).build()}) {
        const RoundTrip trip = roundTrip(file);
        EXPECT_TRUE(trip.exact);
        EXPECT_EQ(trip.length, file.size());
        expectPackageDecodes(file);
    }
}

// Go's linker writes unpadded base relocation blocks (M16): the assembler
// writes the table padded, so the table's bytes differ and everything after
// it in the same section moves; only these images are allowed to differ.
bool isGoImage(const Corpus::Entry &entry)
{
    return entry.group.rfind("npm/esbuild-win32-", 0) == 0;
}

TEST(CorpusTest, RoundTripOfEveryPeAndMachoFile)
{
    REQUIRE_CORPUS();
    std::vector<Corpus::Entry> entries = Corpus::select("pe");
    for (const Corpus::Entry &entry : Corpus::select("macho"))
        entries.push_back(entry);
    int checked = 0;
    for (const Corpus::Entry &entry : entries) {
        if (expectedKind(entry) == ExecutableType::UNKNOWN)
            continue;
        const Bytes file = readFile(entry.path);
        if (kSanitized && file.size() > (4u << 20))
            continue;
        SCOPED_TRACE(entry.path);
        const RoundTrip trip = roundTrip(file);
        ASSERT_TRUE(trip.ran);
        std::printf("%-72s length %9zu of %9zu  assembled %9zu  %s\n", entry.path.c_str(),
                    trip.length, file.size(), trip.assembledLength,
                    trip.exact ? "exact" : "differs");
        EXPECT_EQ(trip.exact, !isGoImage(entry));
        if (isGoImage(entry)) {
            // Each unpadded block gains its padding entry: two bytes more.
            EXPECT_EQ(trip.assembledLength - trip.length,
                      2u * std::size_t(objdumpRelocs(entry.path).unpaddedBlocks));
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(CorpusTest, PackagesOfGoImagesDecodeByteForByte)
{
    // The one kind of image whose assembly differs: the package's diff
    // restores the unpadded table, and the bytes after the last section
    // (none in these images) would come through it the same way.
    REQUIRE_CORPUS();
    if (kSanitized)
        GTEST_SKIP() << "minutes of matching under the sanitizers";
    int checked = 0;
    for (const Corpus::Entry &entry : Corpus::select("pe")) {
        if (!isGoImage(entry) || entry.version != "0.19.1")
            continue;
        SCOPED_TRACE(entry.path);
        expectPackageDecodes(readFile(entry.path));
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

} // namespace
