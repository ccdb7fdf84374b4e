#include "qvpatch/base/bytesink.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/disasm/disassembler_elf32arm.h"
#include "qvpatch/disasm/disassembler_elf32x86.h"
#include "qvpatch/disasm/disassembler_elf64x64.h"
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
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace qvpatch;
using elftest::disassemble;
using elftest::reassemble;

namespace {

// ---------------------------------------------------------------------------
// Crafted files

struct SectionSpec
{
    uint32_t type;
    uint64_t addr, offset, size, entsize;
};
struct SegmentSpec
{
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
};

// A little-endian ELF file of `size` bytes: file header, program headers
// right after it, section headers at `shoff` (default: after the program
// headers). Bodies are written with put().
struct ElfFile
{
    bool is64 = false;
    uint16_t machine = 3;
    uint16_t type = 2;
    uint32_t version = 1;
    std::vector<SegmentSpec> segments;
    std::vector<SectionSpec> sections;
    std::vector<uint8_t> bytes;
    uint64_t shoff = 0;
    uint8_t lastMagicByte = 'F';

    explicit ElfFile(size_t size, bool wide = false, uint16_t m = 3)
        : is64(wide)
        , machine(m)
        , bytes(size, 0)
    {
    }

    unsigned headerSize() const { return is64 ? 64 : 52; }
    unsigned phSize() const { return is64 ? 56 : 32; }
    unsigned shSize() const { return is64 ? 64 : 40; }

    void put(uint64_t at, const std::vector<uint8_t> &data)
    {
        for (size_t i = 0; i < data.size(); ++i)
            bytes.at(at + i) = data[i];
    }
    void putN(uint64_t at, uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
    void word(uint64_t at, uint64_t value) { putN(at, value, is64 ? 8 : 4); }

    // Writes the headers and returns the whole file.
    std::vector<uint8_t> build()
    {
        const uint64_t phoff = headerSize();
        const uint64_t sh = shoff ? shoff : phoff + segments.size() * phSize();
        put(0, {0x7F, 'E', 'L', lastMagicByte, static_cast<uint8_t>(is64 ? 2 : 1), 1, 1});
        putN(16, type, 2);
        putN(18, machine, 2);
        putN(20, version, 4);
        word(is64 ? 32 : 28, segments.empty() ? 0 : phoff);
        word(is64 ? 40 : 32, sh);
        putN(is64 ? 54 : 42, phSize(), 2);
        putN(is64 ? 56 : 44, segments.size(), 2);
        putN(is64 ? 58 : 46, shSize(), 2);
        putN(is64 ? 60 : 48, sections.size(), 2);
        for (size_t i = 0; i < segments.size(); ++i) {
            const SegmentSpec &p = segments[i];
            const uint64_t at = phoff + i * phSize();
            putN(at, p.type, 4);
            word(at + (is64 ? 8 : 4), p.offset);
            word(at + (is64 ? 16 : 8), p.vaddr);
            word(at + (is64 ? 32 : 16), p.filesz);
            word(at + (is64 ? 40 : 20), p.memsz);
        }
        for (size_t i = 0; i < sections.size(); ++i) {
            const SectionSpec &s = sections[i];
            const uint64_t at = sh + i * shSize();
            putN(at + 4, s.type, 4);
            word(at + (is64 ? 16 : 12), s.addr);
            word(at + (is64 ? 24 : 16), s.offset);
            word(at + (is64 ? 32 : 20), s.size);
            word(at + (is64 ? 56 : 36), s.entsize);
        }
        return bytes;
    }
};

constexpr uint32_t PROGBITS = 1, NOTE = 7, NOBITS = 8, REL = 9, INIT_ARRAY = 14, LOAD = 1;
constexpr uint64_t kBase = 0x10000; // vaddr = file offset + kBase in crafted files

// One LOAD segment over the whole file and one PROGBITS section holding
// `code` at 0x200.
ElfFile codeFile(const std::vector<uint8_t> &code, bool wide, uint16_t machine)
{
    ElfFile f(0x400, wide, machine);
    f.segments.push_back({LOAD, 0, kBase, 0x400, 0x400});
    f.sections.push_back({PROGBITS, kBase + 0x200, 0x200, code.size(), 0});
    f.put(0x200, code);
    return f;
}

template<typename D>
std::unique_ptr<D> checked(const std::vector<uint8_t> &bytes)
{
    auto d = std::make_unique<D>(bytes.data(), bytes.size());
    d->checkHeader();
    return d;
}

// (offset in the section, absolute target) of every rel32 location.
template<typename D>
std::vector<std::pair<uint64_t, uint32_t>> locationsOf(const D &d, uint64_t sectionAddr)
{
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (size_t i = 0; i < d.rel32Locations().size(); ++i) {
        const TypedRVA *l = d.rel32Locations()[i];
        out.emplace_back(l->rva() - sectionAddr, l->rva() + l->relativeTarget());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Header checks

struct HeaderCase
{
    const char *name;
    int width;        // 32 or 64
    uint16_t machine; // of the file
    void (*edit)(ElfFile &);
    size_t cut;         // bytes to keep, 0 = all
    const char *reason; // "" = accepted
};

void none(ElfFile &) {}

const HeaderCase kHeaderCases[] = {
    {"accepted32", 32, 3, none, 0, ""},
    {"accepted64", 64, 62, none, 0, ""},
    {"sharedLibrary", 32, 3, [](ElfFile &f) { f.type = 3; }, 0, ""},
    {"tooSmall32", 32, 3, none, 51, "Too small"},
    {"tooSmall64", 64, 62, none, 63, "Too small"},
    {"magic", 32, 3, [](ElfFile &f) { f.lastMagicByte = 'G'; }, 0, "No Magic Number"},
    {"relocatable", 32, 3, [](ElfFile &f) { f.type = 1; }, 0,
     "Not an executable file or shared library"},
    {"core", 32, 3, [](ElfFile &f) { f.type = 4; }, 0, "Not an executable file or shared library"},
    {"armForX86", 32, 40, none, 0, "Not a supported architecture"},
    {"x64ForX86", 32, 62, none, 0, "Not a supported architecture"},
    {"version0", 32, 3, [](ElfFile &f) { f.version = 0; }, 0, "Unknown file version"},
    {"version2", 64, 62, [](ElfFile &f) { f.version = 2; }, 0, "Unknown file version"},
};

class HeaderCheckTest : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(HeaderCheckTest, GivesItsReason)
{
    const HeaderCase &c = GetParam();
    ElfFile f = codeFile({0x90, 0x90}, c.width == 64, c.machine);
    std::vector<uint8_t> bytes = f.build();
    c.edit(f);
    bytes = f.build();
    if (c.cut)
        bytes.resize(c.cut);
    std::unique_ptr<Disassembler> d;
    if (c.width == 64)
        d = checked<DisassemblerElf64X64>(bytes);
    else
        d = checked<DisassemblerElf32X86>(bytes);
    EXPECT_STREQ(d->failureReason(), c.reason);
    EXPECT_EQ(d->headerAccepted(), c.reason[0] == '\0');
}

INSTANTIATE_TEST_SUITE_P(Elf, HeaderCheckTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &param) { return std::string(param.param.name); });

// The table bounds, set directly in the header fields (the builder writes
// consistent ones).
struct BoundsCase
{
    const char *name;
    bool wide;
    uint16_t shentsize;
    uint64_t shoff, shnum, phoff, phnum;
    const char *reason;
};

const BoundsCase kBoundsCases[] = {
    {"shentsize0", false, 0, 0x100, 1, 52, 1, "Unexpected section header size"},
    {"shentsize64on32", false, 64, 0x100, 1, 52, 1, "Unexpected section header size"},
    {"shentsize40on64", true, 40, 0x100, 1, 64, 1, "Unexpected section header size"},
    {"shoffAtEnd", false, 40, 0x400, 0, 52, 1, "Out of bounds section header table offset"},
    {"shoffPastEnd64", true, 64, 1ull << 40, 0, 64, 1, "Out of bounds section header table offset"},
    {"shoffPlusCount", false, 40, 0x3F0, 0x10, 52, 1, "Out of bounds section header table"},
    {"phoffAtEnd", false, 40, 0x100, 1, 0x400, 0, "Out of bounds program header table offset"},
    {"phoffPlusCount", true, 64, 0x100, 1, 0x3FF, 1, "Out of bounds program header table"},
    // The counts fit, the bytes do not: rejected with the same reasons.
    {"sectionBytes", false, 40, 0x3E0, 2, 52, 1, "Out of bounds section header table"},
    {"segmentBytes", true, 64, 0x100, 1, 0x3E0, 2, "Out of bounds program header table"},
    {"emptyTables", false, 40, 0, 0, 0, 0, ""},
};

class BoundsCheckTest : public ::testing::TestWithParam<BoundsCase>
{
};

TEST_P(BoundsCheckTest, GivesItsReason)
{
    const BoundsCase &c = GetParam();
    ElfFile f(0x400, c.wide, c.wide ? 62 : 3);
    std::vector<uint8_t> bytes = f.build();
    f.putN(c.wide ? 58 : 46, c.shentsize, 2);
    f.word(c.wide ? 40 : 32, c.shoff);
    f.putN(c.wide ? 60 : 48, c.shnum, 2);
    f.word(c.wide ? 32 : 28, c.phoff);
    f.putN(c.wide ? 56 : 44, c.phnum, 2);
    bytes = f.bytes;
    std::unique_ptr<Disassembler> d;
    if (c.wide)
        d = checked<DisassemblerElf64X64>(bytes);
    else
        d = checked<DisassemblerElf32X86>(bytes);
    EXPECT_STREQ(d->failureReason(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Elf, BoundsCheckTest, ::testing::ValuesIn(kBoundsCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(ElfHeaderTest, ReasonIsUninitializedBeforeTheCheck)
{
    const std::vector<uint8_t> bytes(64, 0);
    DisassemblerElf32ARM d(bytes.data(), bytes.size());
    EXPECT_STREQ(d.failureReason(), "uninitialized");
    AsmProgram program(ExecutableType::ELF_32_ARM);
    EXPECT_FALSE(d.buildProgram(&program));
}

// The discovered length: the furthest end of a non-NOBITS section, a
// segment's file bytes and the two tables; bytes after it are not part of
// the element.
TEST(ElfHeaderTest, LengthShrinksToWhatTheHeadersDescribe)
{
    struct Case
    {
        const char *name;
        bool wide;
        std::vector<SectionSpec> sections;
        std::vector<SegmentSpec> segments;
        uint64_t expected;
    };
    const Case cases[] = {
        {"section", false, {{PROGBITS, 0, 0x200, 0x80, 0}}, {}, 0x280},
        {"nobitsIgnored",
         false,
         {{PROGBITS, 0, 0x200, 0x80, 0}, {NOBITS, 0, 0x280, 0x1000, 0}},
         {},
         0x280},
        {"segment", true, {{PROGBITS, 0, 0x200, 0x10, 0}}, {{LOAD, 0x100, 0, 0x200, 0x900}}, 0x300},
        {"beyondTheFileKeepsTheFile", false, {{PROGBITS, 0, 0x200, 0x800, 0}}, {}, 0x400},
        // 32-bit arithmetic: 0xFFFFFF00 + 0x180 wraps to 0x80.
        {"wraps32",
         false,
         {{PROGBITS, 0, 0xFFFFFF00, 0x180, 0}, {NOTE, 0, 0x180, 0x10, 0}},
         {},
         0x190},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElfFile f(0x400, c.wide, c.wide ? 62 : 3);
        f.sections = c.sections;
        f.segments = c.segments;
        f.shoff = 0x100;
        const std::vector<uint8_t> bytes = f.build();
        std::unique_ptr<Disassembler> d;
        if (c.wide)
            d = checked<DisassemblerElf64X64>(bytes);
        else
            d = checked<DisassemblerElf32X86>(bytes);
        ASSERT_TRUE(d->headerAccepted()) << d->failureReason();
        // The section table (at 0x100) ends before each expected length
        // except where it is the furthest thing.
        const uint64_t table = 0x100 + c.sections.size() * (c.wide ? 64 : 40);
        EXPECT_EQ(d->length(), std::min<uint64_t>(0x400, std::max(c.expected, table)));
    }
}

TEST(ElfDetectionTest, EachMachineFindsItsDisassembler)
{
    struct Case
    {
        bool wide;
        uint16_t machine;
        ExecutableType kind;
    };
    const Case cases[] = {
        {false, 3, ExecutableType::EXE_ELF_32_X86},
        {false, 40, ExecutableType::ELF_32_ARM},
        {true, 62, ExecutableType::ELF_64_X64},
        {false, 62, ExecutableType::UNKNOWN}, // x86-64 in a 32-bit layout
        {true, 183, ExecutableType::UNKNOWN}, // AArch64
        {false, 8, ExecutableType::UNKNOWN},  // MIPS
    };
    for (const Case &c : cases) {
        ElfFile f = codeFile({0xC3}, c.wide, c.machine);
        const std::vector<uint8_t> bytes = f.build();
        std::unique_ptr<Disassembler> d = detectDisassembler(bytes.data(), bytes.size());
        EXPECT_EQ(d ? d->kind() : ExecutableType::UNKNOWN, c.kind) << c.machine;
    }
}

// ---------------------------------------------------------------------------
// rel32 scans on crafted code. The crafted section starts at rva 0x10200
// and the only LOAD segment covers 0x10000..0x10400.

struct ScanCase
{
    const char *name;
    int arch; // 0 x86, 1 x86-64, 2 ARM
    std::vector<uint8_t> code;
    std::vector<std::pair<uint64_t, uint32_t>> expected; // offset in section, target
};

const ScanCase kScanCases[] = {
    // E8 whose target lies outside every LOAD segment: no location, and the
    // scan goes on at the next byte, where the second E8's field is valid.
    {"callOutsideResumesAtNextByte", 0, {0xE8, 0xE8, 0x05, 0, 0, 0, 0x90, 0x90}, {{2, 0x1020B}}},
    {"callAndJump",
     0,
     {0xE8, 0x10, 0, 0, 0, 0xE9, 0xF0, 0xFF, 0xFF, 0xFF},
     {{1, 0x10215}, {6, 0x101FA}}},
    {"conditionalJump", 0, {0x0F, 0x84, 0x20, 0, 0, 0, 0x90}, {{2, 0x10226}}},
    {"parityJumpsNever", 0, {0x0F, 0x8A, 0x20, 0, 0, 0, 0x0F, 0x8B, 0x20, 0, 0, 0}, {}},
    {"tooShortAtTheEnd", 0, {0x90, 0xE8, 0x10, 0, 0}, {}},
    {"x86IgnoresRipForms", 0, {0x48, 0x8D, 0x05, 0x10, 0, 0, 0, 0xFF, 0x15, 0x10, 0, 0, 0}, {}},
    {"leaRipRelative", 1, {0x48, 0x8D, 0x05, 0x10, 0, 0, 0, 0x90}, {{3, 0x10217}}},
    {"movRipRelativeR8",
     1,
     {0x4C, 0x8B, 0x05, 0x10, 0, 0, 0, 0x49, 0x8B, 0x0D, 0x10, 0, 0, 0},
     {{10, 0x1021E}}},
    {"notRipRelative", 1, {0x48, 0x8D, 0x04, 0x10, 0, 0, 0, 0x48, 0x8D, 0x45, 0x10, 0, 0, 0}, {}},
    {"indirectCallAndJump",
     1,
     {0xFF, 0x15, 0x10, 0, 0, 0, 0xFF, 0x25, 0x10, 0, 0, 0, 0xFF, 0x35, 1, 0, 0, 0},
     {{2, 0x10216}, {8, 0x1021C}}},
    {"x64KeepsX86Forms",
     1,
     {0xE8, 0x10, 0, 0, 0, 0x0F, 0x85, 0, 0, 0, 0, 0x90},
     {{1, 0x10215}, {7, 0x1020B}}},
    // ARM. Thumb B<cond> +8 (type 0), Thumb B -4 (type 1).
    {"thumbBranches", 2, {0x04, 0xD0, 0xFE, 0xE7, 0, 0}, {{0, 0x1020C}, {2, 0x10202}}},
    // ARM B +8 at a 4-byte boundary (type 2) ...
    {"armBranch", 2, {0x02, 0, 0, 0xEA, 0, 0, 0, 0}, {{0, 0x10210}}},
    // ... but not two bytes further on.
    {"armBranchOffBoundary", 2, {0, 0, 0x02, 0, 0, 0xEA, 0, 0, 0, 0}, {}},
    // A valid Thumb-2 BL (type 3) at offset 2 advances by 4 and makes the
    // next position count as a boundary: the ARM B at offset 6 is found.
    {"bl32SetsTheBoundary",
     2,
     {0, 0, 0x00, 0xF0, 0x02, 0xF8, 0x02, 0, 0, 0xEA, 0, 0, 0, 0},
     {{2, 0x1020A}, {6, 0x10216}}},
    // Thumb-2 B<cond>.W (type 4), BEQ.W +0x20.
    {"thumb2ConditionalBranch", 2, {0x00, 0xF0, 0x10, 0x80, 0, 0}, {{0, 0x10224}}},
    // BLX to ARM from rva 0x...2: counts from the word-aligned PC.
    {"blxFromUnalignedCountsFromAlignedPc",
     2,
     {0, 0xBF, 0x00, 0xF0, 0x08, 0xE8, 0, 0},
     {{2, 0x10214}}},
};

class ScanTest : public ::testing::TestWithParam<ScanCase>
{
};

template<typename D>
void expectLocations(const ScanCase &c, bool wide, uint16_t machine)
{
    ElfFile f = codeFile(c.code, wide, machine);
    const std::vector<uint8_t> bytes = f.build();
    D d(bytes.data(), bytes.size());
    ASSERT_TRUE(d.checkHeader()) << d.failureReason();
    AsmProgram program(d.kind());
    ASSERT_TRUE(d.buildProgram(&program));
    EXPECT_EQ(locationsOf(d, kBase + 0x200), c.expected);
    bool consistent = false;
    EXPECT_EQ(reassemble(program, &consistent), bytes);
    EXPECT_TRUE(consistent);
}

TEST_P(ScanTest, FindsTheLocations)
{
    const ScanCase &c = GetParam();
    if (c.arch == 0)
        expectLocations<DisassemblerElf32X86>(c, false, 3);
    else if (c.arch == 1)
        expectLocations<DisassemblerElf64X64>(c, true, 62);
    else
        expectLocations<DisassemblerElf32ARM>(c, false, 40);
}

INSTANTIATE_TEST_SUITE_P(Elf, ScanTest, ::testing::ValuesIn(kScanCases),
                         [](const auto &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Absolute references and REL tables

// An image with data at 0x200 (PROGBITS), a REL table at 0x300 and a LOAD
// segment over the whole file; `entries` are (r_offset, r_info).
std::vector<uint8_t> relFile(bool wide, uint16_t machine,
                             const std::vector<std::pair<uint32_t, uint32_t>> &entries,
                             uint64_t entsize = 0)
{
    ElfFile f(0x400, wide, machine);
    f.segments.push_back({LOAD, 0, kBase, 0x400, 0x400});
    f.sections.push_back({PROGBITS, kBase + 0x200, 0x200, 0x40, 0});
    const unsigned size = wide ? 16 : 8;
    f.sections.push_back(
        {REL, kBase + 0x300, 0x300, entries.size() * size, entsize ? entsize : size});
    for (uint32_t i = 0; i < 16; ++i)
        f.putN(0x200 + 4 * i, kBase + 0x200 + 4 * i, 4); // pointers to themselves
    for (size_t i = 0; i < entries.size(); ++i) {
        f.word(0x300 + i * size, entries[i].first);
        f.word(0x300 + i * size + size / 2, entries[i].second);
    }
    return f.build();
}

std::vector<InsnKind> kindsOf(const AsmProgram &program)
{
    std::vector<InsnKind> kinds;
    for (size_t i = 0; i < program.instructionCount(); ++i)
        kinds.push_back(program.instruction(i).kind);
    return kinds;
}

template<typename D>
struct Built
{
    std::vector<uint8_t> bytes;
    std::unique_ptr<D> d;
    std::unique_ptr<AsmProgram> program;
    bool ok = false;
};

template<typename D>
Built<D> build(std::vector<uint8_t> bytes)
{
    Built<D> b;
    b.bytes = std::move(bytes);
    b.d = std::make_unique<D>(b.bytes.data(), b.bytes.size());
    EXPECT_TRUE(b.d->checkHeader()) << b.d->failureReason();
    b.program = std::make_unique<AsmProgram>(b.d->kind());
    b.ok = b.d->buildProgram(b.program.get());
    return b;
}

TEST(ElfRelocationTest, MatchingTableBecomesOneMarker)
{
    auto b = build<DisassemblerElf32X86>(
        relFile(false, 3, {{kBase + 0x208, 8}, {kBase + 0x200, 8}, {kBase + 0x230, 8}}));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.d->abs32Locations().size(), 3u);
    const std::vector<InsnKind> kinds = kindsOf(*b.program);
    // The table lists 0x208 first: it does not match the sorted abs32 list.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INSN_MAKE_ELF_RELOCS), 0);

    b = build<DisassemblerElf32X86>(
        relFile(false, 3, {{kBase + 0x200, 8}, {kBase + 0x208, 8}, {kBase + 0x230, 8}}));
    ASSERT_TRUE(b.ok);
    const std::vector<InsnKind> matched = kindsOf(*b.program);
    // The marker is the REL section's only instruction: after it come the
    // bytes that follow the section.
    const auto marker = std::find(matched.begin(), matched.end(), INSN_MAKE_ELF_RELOCS);
    ASSERT_NE(marker, matched.end());
    const size_t next = static_cast<size_t>(marker - matched.begin()) + 1;
    ASSERT_LT(next, matched.size());
    EXPECT_EQ(b.program->instruction(next).kind, INSN_BYTES);
    EXPECT_EQ(b.program->instruction(next).bytes, b.bytes.data() + 0x318); // the section's end
    EXPECT_EQ(std::count(matched.begin(), matched.end(), INSN_ABS32), 3);
    bool consistent = false;
    const std::vector<uint8_t> out = reassemble(*b.program, &consistent);
    EXPECT_TRUE(consistent);
    EXPECT_EQ(out, std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + b.d->length()));
}

TEST(ElfRelocationTest, EntriesTheAssemblerCannotMakeStayBytes)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        size_t abs32;
        bool marker;
    };
    const Case cases[] = {
        {"otherTypeFirst", {{kBase + 0x3F0, 6}, {kBase + 0x200, 8}}, 1, false},
        {"otherTypeAfter", {{kBase + 0x200, 8}, {kBase + 0x3F0, 6}}, 1, true},
        // Outside every PROGBITS or REL section (in the gap at 0x240..0x300).
        {"notInASection", {{kBase + 0x250, 8}}, 0, false},
        {"outsideEverySegment", {{0x900000, 8}}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build<DisassemblerElf32X86>(relFile(false, 3, c.entries));
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.d->abs32Locations().size(), c.abs32);
        const std::vector<InsnKind> kinds = kindsOf(*b.program);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INSN_MAKE_ELF_RELOCS), c.marker ? 1 : 0);
        bool consistent = false;
        EXPECT_EQ(reassemble(*b.program, &consistent),
                  std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + b.d->length()));
    }
}

TEST(ElfRelocationTest, SixtyFourBitFilesHaveNoAbsoluteReferences)
{
    auto b =
        build<DisassemblerElf64X64>(relFile(true, 62, {{kBase + 0x200, 8}, {kBase + 0x208, 8}}));
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(b.d->abs32Locations().empty());
    for (InsnKind kind : kindsOf(*b.program)) {
        EXPECT_NE(kind, INSN_ABS32);
        EXPECT_NE(kind, INSN_MAKE_ELF_RELOCS);
        EXPECT_NE(kind, INSN_MAKE_ELF_ARM_RELOCS);
    }
}

TEST(ElfRelocationTest, ZeroEntrySizeMeansNoEntries)
{
    auto b = build<DisassemblerElf32X86>(relFile(false, 3, {{kBase + 0x200, 8}}, 0));
    // entsize 0 in the builder means "the natural size"; write 0 directly.
    std::vector<uint8_t> bytes = b.bytes;
    const size_t relHeader = 52 + 32 + 40; // second section header
    bytes[relHeader + 36] = 0;
    auto z = build<DisassemblerElf32X86>(bytes);
    ASSERT_TRUE(z.ok);
    EXPECT_TRUE(z.d->abs32Locations().empty());
}

// ARM: entries before the first absolute reference stay bytes; then the
// table marker when the rest starts with exactly the abs32 list. At a
// mismatch the entries compared so far and the mismatching one are passed
// over: they are neither marker nor bytes, so such a program does not
// reassemble to its file.
TEST(ElfRelocationTest, ArmTablesPassOverEntriesUpToTheFirstMismatch)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        size_t bytesBefore; // entries emitted as bytes before the marker
        bool marker;
        size_t droppedEntries;
    };
    const Case cases[] = {
        {"exact", {{kBase + 0x200, 23}, {kBase + 0x204, 23}}, 0, true, 0},
        {"prefixThenExact",
         {{kBase + 0x390, 21}, {kBase + 0x200, 23}, {kBase + 0x204, 23}, {kBase + 0x3F0, 21}},
         1,
         true,
         0},
        {"mismatchAfterOne",
         {{kBase + 0x200, 23}, {kBase + 0x3F0, 21}, {kBase + 0x204, 23}},
         0,
         false,
         2},
        {"firstNeverListed", {{kBase + 0x3F0, 21}}, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build<DisassemblerElf32ARM>(relFile(false, 40, c.entries));
        ASSERT_TRUE(b.ok);
        const std::vector<InsnKind> kinds = kindsOf(*b.program);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INSN_MAKE_ELF_ARM_RELOCS),
                  c.marker ? 1 : 0);
        bool consistent = false;
        const std::vector<uint8_t> out = reassemble(*b.program, &consistent);
        EXPECT_EQ(out.size() + 8 * c.droppedEntries, b.d->length());
        EXPECT_EQ(b.d->passedOverEntries(), c.droppedEntries);
    }
}

// ---------------------------------------------------------------------------
// The walk over the sections

// Go's linker: the section table lists a note near the start last, and the
// NOBITS sections carry offsets past the end of the file. The table-order
// walk would read beyond the element before .noptrbss; the file-order walk
// covers the file exactly once.
TEST(ElfWalkTest, GoLayoutIsWalkedInFileOrder)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        ElfFile f(0x400, wide, wide ? 62 : 3);
        f.shoff = 0x100;
        f.segments.push_back({LOAD, 0, kBase, 0x380, 0x800});
        f.sections = {{0, 0, 0, 0, 0},
                      {PROGBITS, kBase + 0x200, 0x200, 0x100, 0},
                      {PROGBITS, kBase + 0x300, 0x300, 0, 0},
                      {PROGBITS, kBase + 0x300, 0x300, 0x80, 0},
                      {NOBITS, kBase + 0x380, 0x380, 0x100, 0},
                      {NOBITS, kBase + 0x500, 0x500, 0x100, 0},
                      {NOTE, kBase + 0x1F0, 0x1F0, 0x10, 0}};
        f.put(0x200, {0xE8, 0x10, 0, 0, 0});
        for (size_t i = 0x205; i < 0x380; ++i)
            f.bytes[i] = static_cast<uint8_t>(i * 7);
        const std::vector<uint8_t> bytes = f.build();
        std::unique_ptr<Disassembler> d;
        AsmProgram program(wide ? ExecutableType::ELF_64_X64 : ExecutableType::EXE_ELF_32_X86);
        bool fileOrder = false;
        if (wide) {
            auto x = checked<DisassemblerElf64X64>(bytes);
            ASSERT_TRUE(x->buildProgram(&program));
            fileOrder = x->usedFileOrderWalk();
            d = std::move(x);
        } else {
            auto x = checked<DisassemblerElf32X86>(bytes);
            ASSERT_TRUE(x->buildProgram(&program));
            fileOrder = x->usedFileOrderWalk();
            d = std::move(x);
        }
        EXPECT_TRUE(fileOrder);
        EXPECT_EQ(d->length(), 0x380u);
        bool consistent = false;
        EXPECT_EQ(reassemble(program, &consistent),
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + 0x380));
        EXPECT_TRUE(consistent);
    }
}

// A table out of file order whose walk stays inside keeps the table-order
// walk, even though it moves back and covers bytes twice: that encoding is
// the format.
TEST(ElfWalkTest, InsideWalkKeepsTableOrder)
{
    ElfFile f(0x400, false, 3);
    f.shoff = 0x100;
    f.segments.push_back({LOAD, 0, kBase, 0x400, 0x400});
    f.sections = {{PROGBITS, kBase + 0x300, 0x300, 0x100, 0},
                  {NOTE, kBase + 0x1F0, 0x1F0, 0x10, 0}};
    const std::vector<uint8_t> bytes = f.build();
    auto d = checked<DisassemblerElf32X86>(bytes);
    AsmProgram program(d->kind());
    ASSERT_TRUE(d->buildProgram(&program));
    EXPECT_FALSE(d->usedFileOrderWalk());
    bool consistent = false;
    // [0, 0x300) + .text, then back to 0x1F0 and on to the end again.
    EXPECT_EQ(reassemble(program, &consistent).size(), 0x400u + (0x400u - 0x1F0u));
}

// A section that is not PROGBITS but shares file offsets with one (a
// NOBITS .tbss before .tdata, say): the walk steps past the absolute
// references inside a NOBITS section with a DEBUG message (their values stay
// bytes) and only notes those inside other kinds.
TEST(ElfWalkTest, AbsoluteReferencesInOtherSectionsAreSkippedOrNoted)
{
    struct Case
    {
        uint32_t type;
        const char *message;
        int abs32Instructions;
    };
    const Case cases[] = {
        {NOBITS, "Skipping relocation entry for unsupported section: 8", 1},
        {INIT_ARRAY, "Skipping relocation entry for unsupported section: 14", 1},
        {NOTE, "Relocation address in unrecognized ELF section: 7", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ElfFile f(0x400, false, 3);
        f.shoff = 0x100;
        f.segments.push_back({LOAD, 0, kBase, 0x400, 0x400});
        f.sections = {{c.type, kBase + 0x200, 0x200, 8, 0},
                      {PROGBITS, kBase + 0x200, 0x200, 0x40, 0},
                      {REL, kBase + 0x300, 0x300, 16, 8}};
        f.putN(0x300, kBase + 0x204, 4);
        f.putN(0x304, 8, 4);
        f.putN(0x308, kBase + 0x220, 4);
        f.putN(0x30C, 8, 4);
        const std::vector<uint8_t> bytes = f.build();
        LogCapture log;
        auto d = checked<DisassemblerElf32X86>(bytes);
        AsmProgram program(d->kind());
        ASSERT_TRUE(d->buildProgram(&program));
        EXPECT_EQ(d->abs32Locations().size(), 2u);
        ASSERT_EQ(log.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(log.levels, std::vector<int>{LogLevel_DEBUG});
        const std::vector<InsnKind> kinds = kindsOf(program);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INSN_ABS32), c.abs32Instructions);
    }
}

// ---------------------------------------------------------------------------
// Malformed files: never a read outside the element

struct MalformedCase
{
    const char *name;
    void (*edit)(ElfFile &);
};

const MalformedCase kMalformedCases[] = {
    {"sectionPastTheEnd", [](ElfFile &f) { f.sections[0].offset = 0x3F0; }},
    {"sectionSizePastTheEnd", [](ElfFile &f) { f.sections[0].size = 0x10000; }},
    {"sectionSizeWraps", [](ElfFile &f) { f.sections[0].size = ~uint64_t{0} - 0x100; }},
    {"relCountPastTheEnd", [](ElfFile &f) { f.sections[1].size = 0x100000; }},
    {"relEntrySizeOne", [](ElfFile &f) { f.sections[1].entsize = 1; }},
    {"relOffsetPastTheEnd", [](ElfFile &f) { f.sections[1].offset = 0x7FFFFFF0; }},
    {"segmentMapsPastTheEnd", [](ElfFile &f) { f.segments[0].offset = 0x380; }},
    {"segmentHuge", [](ElfFile &f) { f.segments[0].filesz = f.segments[0].memsz = 0xFFFFFFFF; }},
    {"absoluteStraddlesTheEnd",
     [](ElfFile &f) {
         f.sections[0] = {PROGBITS, kBase + 0x3FC, 0x3FC, 4, 0};
         f.sections[1].size = 8;
         f.putN(0x300, kBase + 0x3FE, 4);
         f.putN(0x304, 8, 4);
     }},
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase>
{
};

template<typename D>
void buildMalformed(const MalformedCase &c, bool wide, uint16_t machine, uint32_t relType)
{
    ElfFile f(0x400, wide, machine);
    f.shoff = 0x100;
    f.segments.push_back({LOAD, 0, kBase, 0x400, 0x400});
    f.sections = {{PROGBITS, kBase + 0x200, 0x200, 0x40, 0},
                  {REL, kBase + 0x300, 0x300, wide ? 32u : 16u, wide ? 16u : 8u}};
    const unsigned size = wide ? 16 : 8;
    for (int i = 0; i < 2; ++i) {
        f.word(0x300 + i * size, kBase + 0x200 + 8 * i);
        f.word(0x300 + i * size + size / 2, relType);
    }
    f.put(0x210, {0xE8, 0, 0, 0, 0, 0x00, 0xF0, 0x00, 0xF8});
    c.edit(f);
    const std::vector<uint8_t> bytes = f.build();
    // An exact-size copy, so that AddressSanitizer sees any read beyond it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    D d(exact.get(), bytes.size());
    if (!d.checkHeader())
        return;
    AsmProgram program(d.kind());
    if (d.buildProgram(&program)) {
        // What was built is consistent with its own bytes and lies inside
        // the file: no instruction carries a value read from outside it.
        bool consistent = false;
        reassemble(program, &consistent);
        EXPECT_TRUE(consistent);
        EXPECT_LE(d.length(), bytes.size());
    }
}

TEST_P(MalformedTest, NeverReadsOutside)
{
    LogCapture log;
    buildMalformed<DisassemblerElf32X86>(GetParam(), false, 3, 8);
    buildMalformed<DisassemblerElf32ARM>(GetParam(), false, 40, 23);
    buildMalformed<DisassemblerElf64X64>(GetParam(), true, 62, 8);
}

INSTANTIATE_TEST_SUITE_P(Elf, MalformedTest, ::testing::ValuesIn(kMalformedCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(ElfMalformedTest, SectionBodiesOutsideTheFileFailTheBuild)
{
    struct Case
    {
        const char *name;
        SectionSpec section;
    };
    const Case cases[] = {
        {"progbits", {PROGBITS, kBase + 0x3F0, 0x3F0, 0x20, 0}},
        {"rel", {REL, kBase + 0x3F0, 0x3F0, 0x20, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElfFile f(0x400, false, 3);
        f.shoff = 0x100;
        f.segments.push_back({LOAD, 0, kBase, 0x400, 0x400});
        f.sections = {c.section};
        const std::vector<uint8_t> bytes = f.build();
        LogCapture log;
        auto d = checked<DisassemblerElf32X86>(bytes);
        ASSERT_TRUE(d->headerAccepted());
        AsmProgram program(d->kind());
        EXPECT_FALSE(d->buildProgram(&program));
        EXPECT_EQ(log.messages.size(), 1u);
    }
}

// ---------------------------------------------------------------------------
// Second format: 8-byte pointers through the R_X86_64_RELATIVE table

constexpr uint32_t RELA = 4;
constexpr uint64_t kRelative = 8, kGlobDat = 6;

struct RelaEntry
{
    uint64_t offset; // of the place in the file (its address is kBase + offset)
    uint64_t info;
    uint64_t addend;
};

struct PointerCase
{
    const char *name;
    std::vector<RelaEntry> entries;
    unsigned format;
    size_t pointers;
    bool marker;
    bool slotsHoldAddends = true;
    // Listed before the others (a walk that meets the pointers out of order).
    std::vector<SectionSpec> leadingSections = {};
};

// Code at 0x200, the RELA table at 0x300, data at 0x400..0x480 and an
// INIT_ARRAY at 0x480..0x490; nothing at 0x490..0x600.
std::vector<uint8_t> pointerFile(const PointerCase &c)
{
    ElfFile f(0x600, true, 62);
    f.segments.push_back({LOAD, 0, kBase, 0x600, 0x600});
    f.sections = c.leadingSections;
    f.sections.push_back({PROGBITS, kBase + 0x200, 0x200, 0x40, 0});
    f.sections.push_back({RELA, kBase + 0x300, 0x300, c.entries.size() * 24, 24});
    f.sections.push_back({PROGBITS, kBase + 0x400, 0x400, 0x80, 0});
    f.sections.push_back({INIT_ARRAY, kBase + 0x480, 0x480, 0x10, 8});
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const RelaEntry &e = c.entries[i];
        f.putN(0x300 + 24 * i, kBase + e.offset, 8);
        f.putN(0x300 + 24 * i + 8, e.info, 8);
        f.putN(0x300 + 24 * i + 16, e.addend, 8);
        if (c.slotsHoldAddends && e.info == kRelative && e.offset + 8 <= f.bytes.size())
            f.putN(e.offset, e.addend, 8);
    }
    return f.build();
}

const uint64_t kA = kBase + 0x210, kB = kBase + 0x220, kC = kBase + 0x488;

const PointerCase kPointerCases[] = {
    {"tableBecomesMarker",
     {{0x400, kRelative, kA}, {0x408, kRelative, kB}, {0x480, kRelative, kC}},
     2,
     3,
     true},
    {"firstFormatKeepsBytes", {{0x400, kRelative, kA}, {0x408, kRelative, kB}}, 1, 0, false},
    {"otherTypeAfterTheRun",
     {{0x400, kRelative, kA}, {0x408, kRelative, kB}, {0x410, kGlobDat, 0}},
     2,
     2,
     true},
    {"firstEntryOfAnotherType", {{0x400, kGlobDat, 0}, {0x408, kRelative, kB}}, 2, 0, false},
    {"pointerEndsItsSection", {{0x478, kRelative, kA}}, 2, 1, true},
    {"pointerCrossesItsSectionEnd", {{0x47C, kRelative, kA}}, 2, 0, false},
    {"placeOutsideEverySection", {{0x500, kRelative, kA}}, 2, 0, false},
    {"placeOutsideEverySegment", {{0x400, kRelative, kA}, {0x900000, kRelative, kB}}, 2, 0, false},
    {"slotDiffersFromAddend", {{0x400, kRelative, kA}}, 2, 0, false, false},
    {"addendAbove32Bits", {{0x400, kRelative, 0x100000000}}, 2, 0, false},
    {"placesDescending", {{0x408, kRelative, kB}, {0x400, kRelative, kA}}, 2, 0, false},
    {"pointersOverlap", {{0x400, kRelative, kA}, {0x404, kRelative, kA}}, 2, 0, false},
    // The walk meets the pointer at 0x400 after it passed that place: the
    // second format's build fails and the first format's program is used.
    {"walkPassesAPointer",
     {{0x400, kRelative, kA}},
     2,
     0,
     false,
     true,
     {{PROGBITS, kBase + 0x440, 0x440, 0x40, 0}}},
};

class PointerTest : public ::testing::TestWithParam<PointerCase>
{
};

TEST_P(PointerTest, ProgramStandsForTheFile)
{
    const PointerCase &c = GetParam();
    const std::vector<uint8_t> bytes = pointerFile(c);
    LogCapture log;
    AsmProgram program;
    std::size_t length = 0;
    ASSERT_EQ(disassembleElement(bytes.data(), bytes.size(), &program, &length, c.format), C_OK);
    const std::vector<InsnKind> kinds = kindsOf(program);
    EXPECT_EQ(static_cast<size_t>(std::count(kinds.begin(), kinds.end(), INSN_ABS64)), c.pointers);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INSN_MAKE_ELF64_RELATIVE_RELOCS),
              c.marker ? 1 : 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INSN_ABS32), 0);
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);
    ByteSink machine;
    ASSERT_TRUE(assembleProgram(*encoded, &machine, 2));
    const std::vector<uint8_t> assembled(machine.data(), machine.data() + machine.length());
    if (c.pointers == 0) {
        // Nothing of the second format: exactly the first format's program.
        AsmProgram first;
        ASSERT_EQ(disassembleElement(bytes.data(), bytes.size(), &first, nullptr, 1), C_OK);
        std::optional<EncodedProgram> firstEncoded = encodeProgram(first);
        ASSERT_TRUE(firstEncoded);
        ByteSink firstMachine;
        ASSERT_TRUE(assembleProgram(*firstEncoded, &firstMachine, 1));
        EXPECT_EQ(assembled, std::vector<uint8_t>(firstMachine.data(),
                                                  firstMachine.data() + firstMachine.length()));
        EXPECT_EQ(encoded->ops().size(), firstEncoded->ops().size());
        return;
    }
    // Assembled as the second format's applier does: the element's bytes
    // again, the table regenerated from the pointers.
    EXPECT_EQ(assembled, std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
}

INSTANTIATE_TEST_SUITE_P(Elf, PointerTest, ::testing::ValuesIn(kPointerCases),
                         [](const auto &param) { return std::string(param.param.name); });

// With pointers, only sections the program headers load at their own
// address are scanned for code references. A debug section (sh_addr 0) holds
// a call-like byte pattern whose field's address lies in no segment (the
// first format's build fails on it, as specified) or at bytes of another
// section (the first format's program then stands for other bytes).
struct UnloadedSectionCase
{
    const char *name;
    uint64_t addr; // of the section at 0x600..0x620, outside the LOAD segment
    bool loaded;   // the LOAD segment covers the section at that address
    PatchStatus firstFormat;
    bool firstFormatExact;
    size_t rel32; // code references of the second format's program
};

const UnloadedSectionCase kUnloadedSectionCases[] = {
    {"addressZeroInNoSegment", 0, false, C_DISASSEMBLY_FAILED, false, 0},
    {"addressOfOtherBytes", kBase + 0x200, false, C_OK, false, 0},
    {"loadedSectionIsScanned", kBase + 0x600, true, C_OK, true, 1},
};

class UnloadedSectionTest : public ::testing::TestWithParam<UnloadedSectionCase>
{
};

TEST_P(UnloadedSectionTest, GivesNoCodeReferences)
{
    const UnloadedSectionCase &c = GetParam();
    ElfFile f(0x700, true, 62);
    f.segments.push_back({LOAD, 0, kBase, c.loaded ? 0x700u : 0x600u, c.loaded ? 0x700u : 0x600u});
    f.sections.push_back({PROGBITS, kBase + 0x200, 0x200, 0x40, 0});
    f.sections.push_back({RELA, kBase + 0x300, 0x300, 24, 24});
    f.sections.push_back({PROGBITS, kBase + 0x400, 0x400, 0x80, 0});
    f.sections.push_back({PROGBITS, c.addr, 0x600, 0x20, 0});
    f.putN(0x300, kBase + 0x400, 8);
    f.putN(0x308, kRelative, 8);
    f.putN(0x310, kA, 8);
    f.putN(0x400, kA, 8);
    // A call whose target (field address + 4 + displacement) is kA, twice so
    // that trimming keeps the label.
    for (uint64_t at : {0x600u, 0x608u}) {
        f.put(at, {0xE8});
        f.putN(at + 1, static_cast<uint32_t>(kA - (c.addr + (at - 0x600) + 5)), 4);
    }
    const std::vector<uint8_t> bytes = f.build();

    AsmProgram first;
    std::size_t length = 0;
    ASSERT_EQ(disassembleElement(bytes.data(), bytes.size(), &first, &length, 1), c.firstFormat);
    if (c.firstFormat == C_OK) {
        std::optional<EncodedProgram> encoded = encodeProgram(first);
        ASSERT_TRUE(encoded);
        ByteSink machine;
        ASSERT_TRUE(assembleProgram(*encoded, &machine, 1));
        EXPECT_EQ(std::vector<uint8_t>(machine.data(), machine.data() + machine.length()) ==
                      std::vector<uint8_t>(bytes.begin(), bytes.begin() + length),
                  c.firstFormatExact);
    }

    AsmProgram second;
    ASSERT_EQ(disassembleElement(bytes.data(), bytes.size(), &second, &length, 2), C_OK);
    const std::vector<InsnKind> kinds = kindsOf(second);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INSN_ABS64), 1);
    EXPECT_EQ(static_cast<size_t>(std::count(kinds.begin(), kinds.end(), INSN_REL32)), 2 * c.rel32);
    std::optional<EncodedProgram> encoded = encodeProgram(second);
    ASSERT_TRUE(encoded);
    ByteSink machine;
    ASSERT_TRUE(assembleProgram(*encoded, &machine, 2));
    EXPECT_EQ(std::vector<uint8_t>(machine.data(), machine.data() + machine.length()),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
}

INSTANTIATE_TEST_SUITE_P(Elf, UnloadedSectionTest, ::testing::ValuesIn(kUnloadedSectionCases),
                         [](const auto &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Second format: .eh_frame fields through the PT_GNU_EH_FRAME header

constexpr uint32_t kEhFrameHeaderSegment = 0x6474E550;

// One .eh_frame as the compilers write it: a CIE ("zR", or "zPLR" with a
// personality and LSDA pointers), one FDE for the code at 0x210, a
// terminator. Offsets in the comments are the section's.
struct EhFrameSpec
{
    bool personalityAndLsda = false;
    uint8_t fdeEncoding = 0x1B;
    uint32_t fdeLength = 0;       // 0: the right one
    uint32_t ciePointerDelta = 0; // added to the FDE's CIE pointer
    uint64_t pcBegin = kBase + 0x210;
    const char *augmentation = nullptr; // replaces "zR"
    bool terminator = true;
};

std::vector<uint8_t> ehFrameBytes(const EhFrameSpec &spec, uint64_t sectionAddr, size_t *fdeOffset)
{
    std::vector<uint8_t> b;
    const auto put32 = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const auto here = [&b, sectionAddr]() { return sectionAddr + b.size(); };
    // CIE at 0.
    const std::string augmentation = spec.augmentation         ? spec.augmentation
                                     : spec.personalityAndLsda ? "zPLR"
                                                               : "zR";
    std::vector<uint8_t> data; // augmentation data, pointers patched below
    b.resize(4);
    put32(0); // CIE id
    b.push_back(1);
    b.insert(b.end(), augmentation.begin(), augmentation.end());
    b.push_back(0);
    b.push_back(1);    // code alignment
    b.push_back(0x78); // data alignment -8
    b.push_back(16);   // return address register
    if (spec.personalityAndLsda) {
        b.push_back(7); // P encoding + 4 bytes, L encoding, R encoding
        b.push_back(0x9B);
        const uint64_t field = here();
        put32(static_cast<uint32_t>(kBase + 0x400 - field));
        b.push_back(0x1B);
        b.push_back(spec.fdeEncoding);
    } else {
        b.push_back(1);
        b.push_back(spec.fdeEncoding);
    }
    while (b.size() % 4)
        b.push_back(0);
    const uint32_t cieLength = static_cast<uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(cieLength >> (8 * i));
    // FDE.
    const size_t fde = b.size();
    *fdeOffset = fde;
    b.resize(fde + 4);
    put32(static_cast<uint32_t>(fde + 4 + spec.ciePointerDelta));
    put32(static_cast<uint32_t>(spec.pcBegin - here()));
    put32(0x10); // pc_range
    if (spec.personalityAndLsda) {
        b.push_back(4);
        put32(static_cast<uint32_t>(kBase + 0x420 - here()));
    } else {
        b.push_back(0);
    }
    while ((b.size() - fde) % 4)
        b.push_back(0);
    const uint32_t fdeLength =
        spec.fdeLength ? spec.fdeLength : static_cast<uint32_t>(b.size() - fde - 4);
    for (int i = 0; i < 4; ++i)
        b[fde + i] = static_cast<uint8_t>(fdeLength >> (8 * i));
    if (spec.terminator)
        put32(0);
    return b;
}

struct EhFrameCase
{
    const char *name;
    EhFrameSpec spec;
    size_t pcrel;   // .eh_frame fields and the header's eh_frame_ptr
    size_t datarel; // fields of the header's search table
    bool wide = true;
    unsigned format = 2;
    uint8_t headerEncoding = 0x1B;
    uint8_t tableEncoding = 0x3B;
    uint32_t tableCount = 1;
};

// Code at 0x200..0x240, data at 0x400..0x440, the header at 0x500 (its
// table: the FDE's function and the FDE), the .eh_frame at 0x600; one LOAD
// segment over the whole file.
std::vector<uint8_t> ehFrameFile(const EhFrameCase &c)
{
    ElfFile f(0x800, c.wide, c.wide ? 62 : 3);
    size_t fde = 0;
    const std::vector<uint8_t> frames = ehFrameBytes(c.spec, kBase + 0x600, &fde);
    f.segments.push_back({LOAD, 0, kBase, 0x800, 0x800});
    f.segments.push_back({kEhFrameHeaderSegment, 0x500, kBase + 0x500, 0x14, 0x14});
    f.sections.push_back({PROGBITS, kBase + 0x200, 0x200, 0x40, 0});
    f.sections.push_back({PROGBITS, kBase + 0x400, 0x400, 0x40, 0});
    f.sections.push_back({PROGBITS, kBase + 0x500, 0x500, 0x14, 0});
    f.sections.push_back({PROGBITS, kBase + 0x600, 0x600, frames.size(), 0});
    f.put(0x500, {1, c.headerEncoding, 0x03, c.tableEncoding});
    f.putN(0x504, static_cast<uint32_t>(0x600 - 0x504), 4);
    f.putN(0x508, c.tableCount, 4);
    f.putN(0x50C, static_cast<uint32_t>(c.spec.pcBegin - (kBase + 0x500)), 4);
    f.putN(0x510, static_cast<uint32_t>(0x600 + fde - 0x500), 4);
    f.put(0x600, frames);
    return f.build();
}

const EhFrameCase kEhFrameCases[] = {
    {"fdePcBegin", {}, 2, 2},
    {"personalityLsdaAndPcBegin", {true}, 4, 2},
    {"firstFormatKeepsBytes", {true}, 0, 0, true, 1},
    {"i386", {true}, 4, 2, false},
    {"fdeAtTheEndOfTheSection", {false, 0x1B, 0, 0, kBase + 0x210, nullptr, false}, 2, 2},
    {"recordLongerThanTheSection", {false, 0x1B, 0x1000}, 0, 0},
    {"sixtyFourBitLength", {false, 0x1B, 0xFFFFFFFF}, 0, 0},
    {"lengthBelowFour", {false, 0x1B, 2}, 0, 0},
    {"ciePointerToNoCie", {false, 0x1B, 0, 4}, 0, 0},
    {"ciePointerBeforeTheSection", {false, 0x1B, 0, 0x10000}, 0, 0},
    {"unknownAugmentation", {false, 0x1B, 0, 0, kBase + 0x210, "zX"}, 1, 2},
    {"absolutePcBegin", {false, 0x00}, 1, 2},
    {"pcBeginOutsideEverySegment", {false, 0x1B, 0, 0, kBase + 0x9000}, 1, 1},
    {"headerWithAnotherEncoding", {}, 0, 0, true, 2, 0x03},
    {"headerTableOfAnotherEncoding", {}, 1, 0, true, 2, 0x1B, 0x1B},
    {"headerTableBeyondItsSection", {}, 1, 0, true, 2, 0x1B, 0x3B, 2},
};

class EhFrameTest : public ::testing::TestWithParam<EhFrameCase>
{
};

TEST_P(EhFrameTest, ProgramStandsForTheFile)
{
    const EhFrameCase &c = GetParam();
    const std::vector<uint8_t> bytes = ehFrameFile(c);
    LogCapture log;
    AsmProgram program;
    std::size_t length = 0;
    ASSERT_EQ(disassembleElement(bytes.data(), bytes.size(), &program, &length, c.format), C_OK);
    const std::vector<InsnKind> kinds = kindsOf(program);
    EXPECT_EQ(static_cast<size_t>(std::count(kinds.begin(), kinds.end(), INSN_PCREL32)), c.pcrel);
    EXPECT_EQ(static_cast<size_t>(std::count(kinds.begin(), kinds.end(), INSN_DATAREL32)),
              c.datarel);
    // The function's pc_begin and table entry name the label a call to it has.
    if (c.pcrel >= 2 || c.datarel == 2) {
        EXPECT_NE(program.rel32Labels().find(static_cast<uint32_t>(kBase + 0x210)), nullptr);
    }
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);
    ByteSink machine;
    ASSERT_TRUE(assembleProgram(*encoded, &machine, c.format));
    EXPECT_EQ(std::vector<uint8_t>(machine.data(), machine.data() + machine.length()),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
    if (c.pcrel + c.datarel != 0) {
        ByteSink first;
        EXPECT_FALSE(assembleProgram(*encoded, &first, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Elf, EhFrameTest, ::testing::ValuesIn(kEhFrameCases),
                         [](const auto &param) { return std::string(param.param.name); });

// A header section that the program headers load at its address but whose
// bytes run past the end of the file: nothing is read outside the element,
// and the build fails as for any section outside the file (the sanitizer
// pass shows a read past it).
TEST(ElfEhFrameTest, HeaderPastTheFileIsNotRead)
{
    for (unsigned format : {1u, 2u}) {
        SCOPED_TRACE(format);
        ElfFile f(0x800, true, 62);
        size_t fde = 0;
        const std::vector<uint8_t> frames = ehFrameBytes({}, kBase + 0x600, &fde);
        f.segments.push_back({LOAD, 0, kBase, 0x820, 0x820});
        f.segments.push_back({kEhFrameHeaderSegment, 0x500, kBase + 0x7F8, 0x14, 0x14});
        f.sections.push_back({PROGBITS, kBase + 0x200, 0x200, 0x40, 0});
        f.sections.push_back({PROGBITS, kBase + 0x600, 0x600, frames.size(), 0});
        f.sections.push_back({PROGBITS, kBase + 0x7F8, 0x7F8, 0x14, 0});
        f.put(0x500, {1, 0x1B, 0x03, 0x3B});
        f.putN(0x504, static_cast<uint32_t>(0x600 - 0x7FC), 4);
        f.put(0x7F8, {1, 0x1B, 0x03, 0x3B});
        f.put(0x600, frames);
        const std::vector<uint8_t> bytes = f.build();
        LogCapture log;
        AsmProgram program;
        EXPECT_EQ(disassembleElement(bytes.data(), bytes.size(), &program, nullptr, format),
                  C_DISASSEMBLY_FAILED);
    }
}

// The pointers' targets are labels of the abs32 table, one per target.
TEST(ElfPointerTest, TargetsAreSharedLabels)
{
    const PointerCase c{"shared",
                        {{0x400, kRelative, kA}, {0x408, kRelative, kA}, {0x410, kRelative, kB}},
                        2,
                        3,
                        true};
    const std::vector<uint8_t> bytes = pointerFile(c);
    AsmProgram program;
    ASSERT_EQ(disassembleElement(bytes.data(), bytes.size(), &program, nullptr, 2), C_OK);
    ASSERT_EQ(program.abs32Labels().size(), 2u);
    EXPECT_EQ(program.abs32Labels().find(static_cast<uint32_t>(kA))->count, 2);
    EXPECT_EQ(program.abs32Labels().find(static_cast<uint32_t>(kB))->count, 1);
}

} // namespace
