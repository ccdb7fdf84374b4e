/*
 * Tests the 32- and 64-bit PE disassemblers on small images made by fixtures::smallPe: header
 * validation and its failure reasons, width detection, RVA to file offset mapping, base-relocation
 * (abs32) and rel32 collection, and emission into an AsmProgram. Each test builds an image, may
 * edit its fields or raw bytes, and wraps the bytes in a DisassemblerWin32X86 or X64. It calls
 * checkHeader before any collect or build step, because BuildNeedsAnAcceptedHeader shows that a
 * build without an accepted header fails. LogCapture records the messages a failing step logs. The
 * emission tests compare programListing and programBytes with the input image.
 */
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/disasm/disassembler_win32.h"
#include "qvpatch/program/asmprogram.h"

#include "executablefixtures.h"
#include "logcapture.h"
#include "programlisting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qvpatch;
using fixtures::Bytes;
using fixtures::put16;
using fixtures::put32;

namespace {

// The disassembler is chosen by the flag, not by the image, so a test can hand a PE32 image to the
// X64 disassembler and the reverse. Returning the common base lets parameterized tests call the
// same methods on either width.
std::unique_ptr<DisassemblerWin32> makePe(bool pe32Plus, const Bytes &bytes)
{
    if (pe32Plus)
        return std::make_unique<DisassemblerWin32X64>(bytes.data(), bytes.size());
    return std::make_unique<DisassemblerWin32X86>(bytes.data(), bytes.size());
}

// Copies into a std::vector so EXPECT_EQ can compare against a brace list and print both sides on
// failure.
std::vector<uint32_t> toVector(const GrowableArray<uint32_t> &list)
{
    return std::vector<uint32_t>(list.begin(), list.end());
}

// 0x90 is the one-byte x86 NOP, which matches none of the E8, 0F 8x, FF or REX patterns the rel32
// scan reacts to, so filler adds no candidates.
Bytes nops(std::size_t n)
{
    return Bytes(n, 0x90);
}

// Offsets in smallPe's PE32 image (PE header at 0x40).
constexpr std::size_t kCoff = 0x44;
// kCoff is the PE header at 0x40 plus its four signature bytes. The COFF file header is 20 bytes,
// so the optional header starts at 0x44 + 20 = 0x58. Within the COFF header, kCoff + 2 is
// NumberOfSections and kCoff + 16 is SizeOfOptionalHeader.
constexpr std::size_t kOptional = 0x58;

// One header check: the image width, which disassembler receives it, an edit to the built bytes,
// and the reason the check should report.
struct HeaderCase
{
    const char *name;
    bool pe32Plus;   // the image's width
    bool givenToX64; // which disassembler checks it
    // Runs on the finished bytes, so it can break fields that the builder itself would keep
    // consistent.
    std::function<void(Bytes &)> mutate;
    const char *reason; // "" = accepted
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream &operator<<(std::ostream &os, const HeaderCase &c)
{
    return os << c.name;
}

class PeHeaderTest : public testing::TestWithParam<HeaderCase>
{
};

// The reason reads "uninitialized" until checkHeader runs. The expected return value is derived
// from the reason: empty means accepted. After a pass the reason is empty; otherwise it names the
// first check that failed.
TEST_P(PeHeaderTest, ReasonOfTheFirstFailingCheck)
{
    const HeaderCase &c = GetParam();
    fixtures::PeImage image = fixtures::smallPe(c.pe32Plus, nops(0x40));
    Bytes bytes = image.build();
    c.mutate(bytes);
    // givenToX64, not pe32Plus, picks the disassembler; the two differ only in the width-mismatch
    // cases.
    std::unique_ptr<DisassemblerWin32> pe = makePe(c.givenToX64, bytes);
    EXPECT_STREQ(pe->failureReason(), "uninitialized");
    EXPECT_EQ(pe->checkHeader(), c.reason[0] == '\0');
    EXPECT_STREQ(pe->failureReason(), c.reason);
}

// The edit for cases whose built image is already what they need.
void nothing(Bytes &) {}

// Each edit changes one field, so its check is the first to fail. Offset 60 holds the PE header
// offset; 63 bytes cannot hold it. An offset 24 bytes before the end leaves room only for the
// signature and COFF header. The fixed optional header is 96 bytes in PE32 and 112 in PE32+, hence
// 95 and 111. Directory 5 sits at 96 + 5 * 8 = 136 and is cut off by a size of exactly 136.
// kOptional + 96 + 8 + 4 is directory 1's size, set one above the image size of 0x3000. The name
// edits change the first section's name so it no longer matches.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PeHeaderTest,
    testing::Values(
        HeaderCase{"Valid32", false, false, nothing, ""},
        HeaderCase{"Valid64", true, true, nothing, ""},
        HeaderCase{"TooSmall", false, false, [](Bytes &b) { b.resize(63); }, "Too small"},
        HeaderCase{"NotMz", false, false, [](Bytes &b) { b[1] = 'X'; }, "Not MZ"},
        HeaderCase{"OffsetZero", false, false, [](Bytes &b) { put32(b, 60, 0); },
                   "Bad offset to PE header"},
        HeaderCase{"OffsetAtEnd", false, false, [](Bytes &b) { put32(b, 60, uint32_t(b.size())); },
                   "Bad offset to PE header"},
        HeaderCase{"OffsetOnly24BeforeEnd", false, false,
                   [](Bytes &b) { put32(b, 60, uint32_t(b.size() - 24)); },
                   "Bad offset to PE header"},
        HeaderCase{"Misaligned", false, false,
                   [](Bytes &b) {
                       // The same headers four bytes further on.
                       b.insert(b.begin() + 0x40, 4, 0);
                       // The offset is pointed at the moved headers, so every earlier check still
                       // passes and alignment is the first to fail.
                       put32(b, 60, 0x44);
                   },
                   "Misaligned PE header"},
        HeaderCase{"NoSignature", false, false, [](Bytes &b) { b[0x41] = 'X'; }, "no PE signature"},
        HeaderCase{"OptionalHeaderPastEnd", false, false,
                   [](Bytes &b) { put16(b, kCoff + 16, 0xFFFF); },
                   "optional header past end of file"},
        HeaderCase{"OptionalHeaderNoMagic", false, false, [](Bytes &b) { put16(b, kCoff + 16, 1); },
                   "optional header no magic"},
        HeaderCase{"UnrecognizedMagic", false, false, [](Bytes &b) { put16(b, kOptional, 0x107); },
                   "unrecognized magic"},
        HeaderCase{"Pe32TooShort", false, false, [](Bytes &b) { put16(b, kCoff + 16, 95); },
                   "optional header too short"},
        HeaderCase{"Pe32PlusTooShort", true, true, [](Bytes &b) { put16(b, kCoff + 16, 111); },
                   "optional header too short"},
        HeaderCase{"DirectoryBeyondOptionalHeader", false, false,
                   [](Bytes &b) { put16(b, kCoff + 16, 96 + 5 * 8); }, "malformed data directory"},
        HeaderCase{"DirectoryEntryPastEnd", false, false,
                   [](Bytes &b) {
                       // A size of 137 covers directory 5's first byte, so the size check passes.
                       put16(b, kCoff + 16, 96 + 5 * 8 + 1);
                       // The file now ends two bytes into directory 5, so its eight bytes cannot
                       // be read.
                       b.resize(kOptional + 96 + 5 * 8 + 2);
                   },
                   "malformed data directory"},
        HeaderCase{"DirectorySizeAboveImage", false, false,
                   [](Bytes &b) { put32(b, kOptional + 96 + 8 + 4, 0x3001); },
                   "malformed data directory"},
        HeaderCase{"Pe32PlusGivenToX86", true, false, nothing,
                   "64 bit executables are not supported by this disassembler"},
        HeaderCase{"Pe32GivenToX64", false, true, nothing,
                   "32 bit executables are not supported by this disassembler"},
        HeaderCase{"NoText", false, false,
                   [](Bytes &b) { b[fixtures::PeImage().sectionTableAt() + 4] = 0; },
                   "Resource-only executables are not yet supported"},
        HeaderCase{"TextNameNotTerminated", false, false,
                   [](Bytes &b) { b[fixtures::PeImage().sectionTableAt() + 5] = '2'; },
                   "Resource-only executables are not yet supported"},
        HeaderCase{"SectionTablePastEnd", false, false, [](Bytes &b) { put16(b, kCoff + 2, 200); },
                   "section table past end of file"}),
    [](const testing::TestParamInfo<HeaderCase> &param) { return std::string(param.param.name); });

TEST(PeHeaderTest, AbsentDirectoryPassesTheDirectoryChecks)
{
    // Directory 5 lies beyond the stated count, so it is (0, 0) and its
    // position is never compared with the optional header's size.
    fixtures::PeImage image = fixtures::smallPe(false, nops(0x40));
    // Only entries 0 to 4 are written and counted, so the base relocation entry at index 5 is
    // treated as absent.
    image.directoryCount = 5;
    image.relocAddress = 0x2000; // ignored
    image.relocSize = 0x10;
    Bytes bytes = image.build();
    DisassemblerWin32X86 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader()) << pe.failureReason();
    EXPECT_EQ(pe.baseRelocationSize(), 0u);
}

// smallPe places .text's 0x40 raw bytes at 0x200 and .data's raw data at 0x400. Here the 0x30
// bytes of .data end at 0x430.
TEST(PeHeaderTest, LengthIsTheEndOfTheLastRawData)
{
    fixtures::PeImage image = fixtures::smallPe(true, nops(0x40), Bytes(0x30, 1));
    Bytes bytes = image.build();
    ASSERT_EQ(bytes.size(), 0x430u);
    // The 0xEE overlay lies past every section's raw data, so length() does not count it.
    bytes.resize(0x1000, 0xEE); // overlay after the last section
    DisassemblerWin32X64 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    EXPECT_EQ(pe.length(), 0x430u);
    EXPECT_EQ(pe.imageBase(), 0x400000u);
    // The image has two sections, .text and .data.
    EXPECT_EQ(pe.sections().size(), 2u);
}

TEST(PeDetectionTest, DetectionPicksTheWidthAndMovesOn)
{
    const Bytes pe32 = fixtures::smallPe(false, nops(0x40)).build();
    const Bytes pe64 = fixtures::smallPe(true, nops(0x40)).build();
    std::unique_ptr<Disassembler> first = detectDisassembler(pe32.data(), pe32.size());
    std::unique_ptr<Disassembler> second = detectDisassembler(pe64.data(), pe64.size());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind(), ExecutableType::WIN_32_X86);
    EXPECT_EQ(second->kind(), ExecutableType::WIN_32_X64);
    Bytes resourceOnly = pe32;
    // Renaming the first section leaves no .text, the same case checkHeader rejects as
    // resource-only. Detection then returns null instead of a disassembler.
    resourceOnly[fixtures::PeImage().sectionTableAt() + 1] = 'r';
    EXPECT_EQ(detectDisassembler(resourceOnly.data(), resourceOnly.size()), nullptr);
}

TEST(PeRvaTest, RvaToFileOffset)
{
    fixtures::PeImage image = fixtures::smallPe(false, nops(0x40));
    // .text starts at rva 0x1000 and file 0x200, and .data starts at rva 0x2000 and file 0x400.
    // Mapping is offset = rva - section rva + raw pointer, e.g. 0x200F - 0x2000 + 0x400 = 0x40F.
    image.sections[0].virtualSize = 0x100; // 0x40 bytes of raw data, the rest zero-filled
    const Bytes bytes = image.build();
    DisassemblerWin32X86 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    LogCapture log;
    EXPECT_EQ(pe.RVAToFileOffset(0x1000), std::optional<uint32_t>(0x200));
    EXPECT_EQ(pe.RVAToFileOffset(0x103F), std::optional<uint32_t>(0x23F));
    // 0x1040 is inside the 0x100 virtual size but past the 0x40 raw bytes, so it has no file
    // offset; this case is not logged.
    EXPECT_EQ(pe.RVAToFileOffset(0x1040), std::nullopt); // past the raw data
    EXPECT_EQ(pe.RVAToFileOffset(0x200F), std::optional<uint32_t>(0x40F));
    EXPECT_TRUE(log.messages.empty());
    // RVAs below the first section fall in the headers and map to the same offset, again without
    // logging.
    EXPECT_EQ(pe.RVAToFileOffset(0), std::optional<uint32_t>(0));
    EXPECT_EQ(pe.RVAToFileOffset(2), std::optional<uint32_t>(2));
    EXPECT_TRUE(log.messages.empty());
    // 0x5000 lies in no section and is past the image. It yields nullopt and is the only case that
    // logs.
    EXPECT_EQ(pe.RVAToFileOffset(0x5000), std::nullopt);
    EXPECT_EQ(log.messages, std::vector<std::string>{"REACHED UNREACHABLE"});
}

// Base relocation tables: the blocks, the entries each width accepts, and
// what fails the build.
struct RelocCase
{
    const char *name;
    bool pe32Plus;
    // Each entry is one base-relocation block; they are joined in order to form the table.
    std::vector<Bytes> blocks;
    std::vector<uint32_t> abs32; // expected locations when the build succeeds
    const char *error;           // "" = succeeds
};

std::ostream &operator<<(std::ostream &os, const RelocCase &c)
{
    return os << c.name;
}

class PeRelocTest : public testing::TestWithParam<RelocCase>
{
};

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_P(PeRelocTest, CollectsOrFails)
{
    const RelocCase &c = GetParam();
    const Bytes table = concat(c.blocks);
    // The table is padded to 0x80 bytes of .data at rva 0x2000, while relocSize covers only the
    // table itself, so the padding is never parsed.
    Bytes data = table;
    data.resize(0x80, 0);
    fixtures::PeImage image = fixtures::smallPe(c.pe32Plus, nops(0x40), data);
    image.relocAddress = 0x2000;
    image.relocSize = uint32_t(table.size());
    const Bytes bytes = image.build();
    std::unique_ptr<DisassemblerWin32> pe = makePe(c.pe32Plus, bytes);
    ASSERT_TRUE(pe->checkHeader()) << pe->failureReason();
    LogCapture log;
    const bool ok = pe->collectAbs32Locations();
    EXPECT_EQ(ok, c.error[0] == '\0');
    if (ok) {
        EXPECT_EQ(toVector(pe->abs32Locations()), c.abs32);
        EXPECT_TRUE(log.messages.empty());
    } else {
        // A failed collection logs exactly one message, the expected error.
        EXPECT_EQ(log.messages, std::vector<std::string>{c.error});
    }
}

using fixtures::relocBlock;

// A block of two entries whose header claims `size` bytes.
Bytes blockClaiming(uint32_t size)
{
    // A block is an rva (bytes 0 to 3), a size (bytes 4 to 7), then 16-bit entries. Its true size
    // here is 8 + 2 * 2 = 12, and the put32 overwrites only the size field.
    Bytes b = relocBlock(0x1000, {0x3000, 0x3004});
    put32(b, 4, size);
    return b;
}

// Each entry's top four bits give the type and the low twelve the offset within the page, so
// 0x3010 on page 0x1000 is HIGHLOW at 0x1010. Type 0 is padding and is skipped. HIGHLOW is
// accepted only in PE32 and DIR64 (0xA) only in PE32+. Locations come out sorted across blocks.
// Claimed block sizes of 11 (odd), 4 (below the 8-byte header) and 0x10000 (past the image) are
// rejected. In TrailingEightBytes the table is 12 + 8 = 20 bytes, and only 8 remain after the
// first block.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PeRelocTest,
    testing::Values(
        RelocCase{"HighLowWithPadding",
                  false,
                  {relocBlock(0x1000, {0x3010, 0x3004, 0x3020, 0x0000})},
                  {0x1004, 0x1010, 0x1020},
                  ""},
        RelocCase{"Dir64", true, {relocBlock(0x1000, {0xA008, 0x0000})}, {0x1008}, ""},
        RelocCase{"TwoBlocksSorted",
                  false,
                  {relocBlock(0x2000, {0x3000, 0x3008}), relocBlock(0x1000, {0x3030, 0x3000})},
                  {0x1000, 0x1030, 0x2000, 0x2008},
                  ""},
        RelocCase{"HighLowInPe32Plus",
                  true,
                  {relocBlock(0x1000, {0x3000, 0x0000})},
                  {},
                  "unknown type of reloc"},
        RelocCase{"Dir64InPe32",
                  false,
                  {relocBlock(0x1000, {0xA000, 0x0000})},
                  {},
                  "unknown type of reloc"},
        RelocCase{"OtherType",
                  false,
                  {relocBlock(0x1000, {0x1000, 0x0000})},
                  {},
                  "unknown type of reloc"},
        // Go's linker: an odd number of entries and no padding entry.
        RelocCase{"UnpaddedOddBlock",
                  false,
                  {relocBlock(0x1000, {0x3000}), relocBlock(0x2000, {0x3004, 0x3008, 0x300C})},
                  {0x1000, 0x2004, 0x2008, 0x200C},
                  ""},
        RelocCase{"BlockSizeOdd", false, {blockClaiming(11)}, {}, "unreasonable relocs block"},
        RelocCase{
            "BlockSizeBelowHeader", false, {blockClaiming(4)}, {}, "unreasonable relocs block"},
        RelocCase{"BlockOutsideImage",
                  false,
                  {blockClaiming(0x10000)},
                  {},
                  ".relocs block outside image"},
        // A block header with nothing after it is not read: 9 bytes must remain.
        RelocCase{"TrailingEightBytes",
                  false,
                  {relocBlock(0x1000, {0x3000, 0x0000}), Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
                  {0x1000},
                  ""}),
    [](const testing::TestParamInfo<RelocCase> &param) { return std::string(param.param.name); });

TEST(PeRelocTableTest, TableOutsideTheImageFailsTheBuild)
{
    // 0x2070 begins inside .data, but its 0x20 bytes end at 0x2090, past the raw data. 0x9000 lies
    // beyond SizeOfImage. In both cases checkHeader still passes, and only the build catches the
    // table.
    for (uint32_t address : {0x2070u, 0x9000u}) {
        fixtures::PeImage image = fixtures::smallPe(false, nops(0x40), Bytes(0x80, 0));
        image.relocAddress = address; // raw data ends at 0x2080
        image.relocSize = 0x20;
        const Bytes bytes = image.build();
        DisassemblerWin32X86 pe(bytes.data(), bytes.size());
        ASSERT_TRUE(pe.checkHeader());
        LogCapture log;
        AsmProgram program(pe.kind());
        EXPECT_FALSE(pe.buildProgram(&program));
        // Only the last logged message is checked.
        EXPECT_EQ(log.messages.back(), ".relocs outside image");
    }
}

// The rel32 scan of .text: which candidates become locations.
TEST(PeRel32Test, FieldOverlappingAnAbsoluteAddressIsSkippedPastIt)
{
    // 0x1000: E8 with its field at 0x1001, over the absolute address at
    // 0x1002; the scan resumes at 0x1006, so the E8 at 0x1005 is never
    // looked at and the one at 0x1006 is.
    Bytes code = {0xE8, 0, 0, 0, 0, 0xE8, 0xE8, 0, 0, 0, 0};
    // Padding to 0x100 makes .text 0x100 bytes, so the targets below fall inside it.
    code.resize(0x100, 0x90);
    // HIGHLOW at 0x1002, inside the first call's displacement field, which spans 0x1001 to 0x1004.
    Bytes data = relocBlock(0x1000, {0x3002, 0x0000});
    // The size is taken before padding, so relocSize covers only the block.
    const uint32_t tableSize = uint32_t(data.size());
    data.resize(0x20, 0);
    fixtures::PeImage image = fixtures::smallPe(false, code, data);
    image.relocAddress = 0x2000;
    image.relocSize = tableSize;
    const Bytes bytes = image.build();
    DisassemblerWin32X86 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    ASSERT_TRUE(pe.collectAbs32Locations());
    ASSERT_TRUE(pe.collectRel32Locations());
    EXPECT_EQ(toVector(pe.abs32Locations()), std::vector<uint32_t>{0x1002});
    // The E8 at 0x1006 has a zero displacement, so its target is 0x100B, inside .text, and its
    // field at 0x1007 is kept.
    EXPECT_EQ(toVector(pe.rel32Locations()), std::vector<uint32_t>{0x1007});

    // Without the absolute address the first E8 is taken and the scan goes
    // on after its field.
    fixtures::PeImage plain = fixtures::smallPe(false, code);
    const Bytes plainBytes = plain.build();
    DisassemblerWin32X86 pePlain(plainBytes.data(), plainBytes.size());
    ASSERT_TRUE(pePlain.checkHeader());
    ASSERT_TRUE(pePlain.collectRel32Locations());
    // The first call targets 0x1005 + 0 = 0x1005. The scan then resumes at 0x1005, where E8 reads
    // the displacement E8 00 00 00 = 0xE8, giving 0x100A + 0xE8 = 0x10F2, still inside .text; its
    // field is at 0x1006.
    EXPECT_EQ(toVector(pePlain.rel32Locations()), (std::vector<uint32_t>{0x1001, 0x1006}));
}

struct ScanCase
{
    const char *name;
    bool pe32Plus;
    Bytes code; // at rva 0x1000; .text's virtual size is 0x100, SizeOfImage 0x3000
    // The rvas of displacement fields, not of opcodes.
    std::vector<uint32_t> rel32;
};

std::ostream &operator<<(std::ostream &os, const ScanCase &c)
{
    return os << c.name;
}

class PeScanTest : public testing::TestWithParam<ScanCase>
{
};

TEST_P(PeScanTest, Locations)
{
    const ScanCase &c = GetParam();
    Bytes code = c.code;
    // Every case runs in the same 0x100-byte .text, padded with NOPs.
    code.resize(0x100, 0x90);
    const Bytes bytes = fixtures::smallPe(c.pe32Plus, code).build();
    std::unique_ptr<DisassemblerWin32> pe = makePe(c.pe32Plus, bytes);
    ASSERT_TRUE(pe->checkHeader());
    ASSERT_TRUE(pe->collectRel32Locations());
    EXPECT_EQ(toVector(pe->rel32Locations()), c.rel32);
}

// Each target is the end of the instruction plus the displacement. 0xFFB after 0x1005, and 0xFFA
// or 0xFF9 after 0x1006 or 0x1007, all reach 0x2000 in .data. 0x2FFA after 0x1006 reaches 0x4000,
// past the 0x3000 image. Modrm 0x45 uses a base register and 0x05 or 0x0D are RIP-relative. In the
// last case, the first E8 reads 0x10E8 and targets 0x20ED; after rejecting it, the E8 at 0x1001
// targets 0x1016.
INSTANTIATE_TEST_SUITE_P(
    Candidates, PeScanTest,
    testing::Values(
        // call +0x10 -> 0x1015, inside .text
        ScanCase{"CallInText", false, {0xE8, 0x10, 0, 0, 0}, {0x1001}},
        ScanCase{"JccInText", false, {0x0F, 0x84, 0x10, 0, 0, 0}, {0x1002}},
        ScanCase{"ParityJumpsNeverTaken",
                 false,
                 {0x0F, 0x8A, 0x10, 0, 0, 0, 0x0F, 0x8B, 0, 0, 0, 0},
                 {}},
        // Targets in .data (0x2000) are outside .text: PE32 refuses them.
        ScanCase{"Pe32TargetOutsideText", false, {0xE8, 0xFB, 0x0F, 0, 0}, {}},
        ScanCase{"Pe32IgnoresRipForms", false, {0xFF, 0x15, 0xFA, 0x0F, 0, 0}, {}},
        // PE32+: RIP-relative forms may reach any rva below SizeOfImage...
        ScanCase{"Pe32PlusIndirectCall", true, {0xFF, 0x15, 0xFA, 0x0F, 0, 0}, {0x1002}},
        ScanCase{"Pe32PlusLea", true, {0x48, 0x8D, 0x05, 0xF9, 0x0F, 0, 0}, {0x1003}},
        ScanCase{"Pe32PlusMovR8", true, {0x49, 0x8B, 0x0D, 0xF9, 0x0F, 0, 0}, {0x1003}},
        ScanCase{"Pe32PlusNotRipModrm", true, {0x48, 0x8D, 0x45, 0xF9, 0x0F, 0, 0}, {}},
        // ...but not beyond it, and a call still has to stay inside .text.
        ScanCase{"Pe32PlusBeyondImage", true, {0xFF, 0x25, 0xFA, 0x2F, 0, 0}, {}},
        ScanCase{"Pe32PlusCallOutsideText", true, {0xE8, 0xFB, 0x0F, 0, 0}, {}},
        // A rejected candidate moves on by one byte: the E8 inside the
        // field of the first is found.
        ScanCase{"RejectedAdvancesOneByte", false, {0xE8, 0xE8, 0x10, 0x00, 0x00, 0x00}, {0x1002}}),
    [](const testing::TestParamInfo<ScanCase> &param) { return std::string(param.param.name); });

TEST(PeRel32Test, CandidateNeedsItsWholeInstructionInTheSection)
{
    Bytes code = nops(0x40);
    code[0x3C] = 0xE8; // four bytes left: no field
    // The opcode and its field need the five bytes 0x3C to 0x40, one more than the 0x40-byte
    // section holds.
    const Bytes bytes = fixtures::smallPe(false, code).build();
    DisassemblerWin32X86 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    ASSERT_TRUE(pe.collectRel32Locations());
    EXPECT_TRUE(pe.rel32Locations().empty());
}

// Emission: headers as bytes, each section a region with its origin, the
// relocation table as one marker, references with their labels.
TEST(PeEmitTest, RelocationTableInsideTextBecomesOneMarker)
{
    // E8 0B: 0x1005 + 0x0B = 0x1010.
    Bytes code = {0xE8, 0x0B, 0, 0, 0, 0x90, 0x90, 0x90}; // call 0x1010
    code.resize(0x10, 0x90);
    // Little-endian 0x402000 is image base 0x400000 plus rva 0x2000, so the abs32 label is 0x2000.
    code.insert(code.end(), {0x00, 0x20, 0x40, 0x00}); // 0x1010: pointer 0x402000
    code.resize(0x20, 0x90);
    const Bytes table = relocBlock(0x1000, {0x3010, 0x0000});
    code.insert(code.end(), table.begin(), table.end()); // table at 0x1020
    code.resize(0x40, 0xCC);
    fixtures::PeImage image = fixtures::smallPe(false, code);
    image.relocAddress = 0x1020;
    image.relocSize = uint32_t(table.size());
    const Bytes bytes = image.build();
    DisassemblerWin32X86 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    AsmProgram program(pe.kind());
    ASSERT_TRUE(pe.buildProgram(&program));
    EXPECT_EQ(program.imageBase(), 0x400000u);
    // The final 468 bytes are the 20 bytes of .text after the 12-byte table (0x102C to 0x103F)
    // plus the 0x1C0-byte gap before .data at file 0x400.
    const std::vector<std::string> expected = {
        "bytes 512", "origin 0x1000", "bytes 1",   "rel32 0x1010",  "bytes 11", "abs32 0x2000",
        "bytes 12",  "pe relocs",     "bytes 468", "origin 0x2000", "bytes 16"};
    EXPECT_EQ(programListing(program), expected);

    // Everything but the table comes back from the program.
    Bytes withoutTable = bytes;
    // The table sits at file 0x200 + 0x20 and is 12 bytes long. The program reproduces the rest of
    // the file, so the marker itself contributes no bytes there.
    withoutTable.erase(withoutTable.begin() + 0x220, withoutTable.begin() + 0x22C);
    EXPECT_EQ(programBytes(program), withoutTable);
}

TEST(PeEmitTest, Pe32PlusReferencesTheLowHalfOfEachPointer)
{
    // 0x140001040 minus image base 0x140000000 is rva 0x1040, which becomes the label.
    Bytes data = {0x40, 0x10, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00}; // 0x140001040
    data.resize(0x10, 0);
    Bytes table = relocBlock(0x2000, {0xA000, 0x0000});
    data.insert(data.end(), table.begin(), table.end());
    fixtures::PeImage image = fixtures::smallPe(true, nops(0x40), data);
    image.imageBase = 0x140000000;
    image.relocAddress = 0x2010;
    image.relocSize = uint32_t(table.size());
    const Bytes bytes = image.build();
    DisassemblerWin32X64 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    AsmProgram program(pe.kind());
    ASSERT_TRUE(pe.buildProgram(&program));
    EXPECT_EQ(program.imageBase(), 0x140000000u);
    // .text and the gap up to .data are one run of bytes; the high half of
    // the pointer is among the 12 bytes after its reference.
    const std::vector<std::string> expected = {"bytes 512",     "origin 0x1000", "bytes 512",
                                               "origin 0x2000", "abs32 0x1040",  "bytes 12",
                                               "pe relocs"};
    EXPECT_EQ(programListing(program), expected);
    // One DIR64 entry yields exactly one abs32 label.
    ASSERT_EQ(program.abs32Labels().size(), 1u);
}

TEST(PeEmitTest, BytesAfterTheLastSectionAreNotEmitted)
{
    Bytes bytes = fixtures::smallPe(false, nops(0x40)).build();
    bytes.resize(bytes.size() + 0x100, 0xAB);
    // No explicit checkHeader here; the disassembler returned by detectDisassembler builds
    // directly.
    std::unique_ptr<Disassembler> pe = detectDisassembler(bytes.data(), bytes.size());
    ASSERT_TRUE(pe);
    AsmProgram program(pe->kind());
    ASSERT_TRUE(pe->buildProgram(&program));
    const Bytes assembled = programBytes(program);
    EXPECT_EQ(assembled, Bytes(bytes.begin(), bytes.end() - 0x100));
}

TEST(PeEmitTest, SectionsAreEmittedInFileOrder)
{
    // The table lists .data first, but its raw data comes after .text's; a
    // section without raw data is passed over.
    fixtures::PeImage image = fixtures::smallPe(false, nops(0x40));
    // After the swap the section table lists .data first, while the raw data keeps its file order.
    std::swap(image.sections[0], image.sections[1]);
    // The empty raw data gives this section nothing to emit, and it adds no region to the listing.
    image.sections.push_back({".bss", 0x2800, 0x100, 0x300, {}});
    const Bytes bytes = image.build();
    DisassemblerWin32X86 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    AsmProgram program(pe.kind());
    ASSERT_TRUE(pe.buildProgram(&program));
    const std::vector<std::string> expected = {"bytes 512", "origin 0x1000", "bytes 512",
                                               "origin 0x2000", "bytes 16"};
    EXPECT_EQ(programListing(program), expected);
    // The whole file comes back unchanged, headers and gap included.
    EXPECT_EQ(programBytes(program), bytes);
}

TEST(PeEmitTest, TruncatedSectionFailsTheBuild)
{
    Bytes bytes = fixtures::smallPe(false, nops(0x40)).build();
    // .data's 0x10 raw bytes start at 0x400, so only 8 of them remain. checkHeader still accepts
    // the image, and the build is what fails.
    bytes.resize(0x408); // .data's raw data is cut short
    DisassemblerWin32X86 pe(bytes.data(), bytes.size());
    ASSERT_TRUE(pe.checkHeader());
    LogCapture log;
    AsmProgram program(pe.kind());
    EXPECT_FALSE(pe.buildProgram(&program));
    EXPECT_EQ(log.messages, std::vector<std::string>{"section outside image"});
}

TEST(PeEmitTest, BuildNeedsAnAcceptedHeader)
{
    Bytes bytes = fixtures::smallPe(false, nops(0x40)).build();
    // A PE32 image given to the X64 disassembler fails the width check.
    DisassemblerWin32X64 pe(bytes.data(), bytes.size());
    EXPECT_FALSE(pe.checkHeader());
    AsmProgram program(pe.kind());
    EXPECT_FALSE(pe.buildProgram(&program));
    // The failed build adds nothing to the program.
    EXPECT_EQ(program.instructionCount(), 0u);
}

} // namespace
