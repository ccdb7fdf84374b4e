/*
 * Tests the Mach-O disassembler on small 32- and 64-bit images built by the fixtures. Each test
 * builds an image, may alter it before or after building, and runs checkHeader; scanning and
 * emitting need an accepted header. One table of header cases checks which failure reason is
 * reported first. Other tests check the layout after rebasing, which branch and rip-relative
 * displacements are kept as rel32 locations, and the listing of the program that buildProgram
 * emits.
 */
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/disasm/disassembler_macho.h"
#include "qvpatch/program/asmprogram.h"

#include "executablefixtures.h"
#include "logcapture.h"
#include "programlisting.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qvpatch;
using fixtures::Bytes;
using fixtures::MachoImage;
using fixtures::put32;
using fixtures::put64;

namespace {

std::vector<uint32_t> toVector(const GrowableArray<uint32_t> &list)
{
    // Copies into a std::vector so that EXPECT_EQ can compare the locations with a case's expected
    // list.
    return std::vector<uint32_t>(list.begin(), list.end());
}

Bytes nops(std::size_t n)
{
    // Fills with 0x90 (x86 nop), so code padded this way adds no rel32 candidates.
    return Bytes(n, 0x90);
}

// Offsets of the load commands in the fixtures.
constexpr std::size_t kFirst32 = 28;           // section-less segment at 0 (56 bytes)
// The 32-bit segment command is 56 bytes with no sections, so __TEXT's command starts at 28 + 56.
constexpr std::size_t kText32 = 28 + 56;       // __TEXT, one section (124 bytes)
constexpr std::size_t kFirst64 = 32;           // __PAGEZERO (72 bytes)
constexpr std::size_t kText64 = 32 + 72;       // __TEXT, one section (152 bytes)
constexpr std::size_t kData64 = 32 + 72 + 152; // __DATA, one section

// One header case: an optional edit of the image model and an optional edit of the built bytes,
// with the reason checkHeader must report.
struct HeaderCase
{
    const char *name;
    bool is64;
    std::function<void(MachoImage &)> change; // before building
    std::function<void(Bytes &)> mutate;      // after building
    // An empty string means the header must be accepted.
    const char *reason;                       // "" = accepted
};

std::ostream &operator<<(std::ostream &os, const HeaderCase &c)
{
    return os << c.name;
}

class MachoHeaderTest : public testing::TestWithParam<HeaderCase>
{
};

TEST_P(MachoHeaderTest, ReasonOfTheFirstFailingCheck)
{
    const HeaderCase &c = GetParam();
    MachoImage image =
        c.is64 ? fixtures::smallMacho64(nops(0x40)) : fixtures::smallMacho32(nops(0x40));
    if (c.change)
        c.change(image);
    Bytes bytes = image.build();
    if (c.mutate)
        c.mutate(bytes);
    DisassemblerMacho macho(bytes.data(), bytes.size());
    // The header is accepted exactly when no reason is expected.
    EXPECT_EQ(macho.checkHeader(), c.reason[0] == '\0');
    // An accepted header also reports an empty reason.
    EXPECT_STREQ(macho.failureReason(), c.reason);
}

using Image = MachoImage &;

INSTANTIATE_TEST_SUITE_P(
    Reasons, MachoHeaderTest,
    testing::Values(
        HeaderCase{"Valid32", false, nullptr, nullptr, ""},
        HeaderCase{"Valid64", true, nullptr, nullptr, ""},
        HeaderCase{"Dylinker", true, [](Image i) { i.fileType = 5; }, nullptr, ""},
        HeaderCase{"Dylib", true, [](Image i) { i.fileType = 6; }, nullptr, ""},
        HeaderCase{"Bundle", false, [](Image i) { i.fileType = 8; }, nullptr, ""},
        HeaderCase{"TooSmall", false, nullptr, [](Bytes &b) { b.resize(31); }, "Too small"},
        HeaderCase{"FatMagic", false, nullptr, [](Bytes &b) { put32(b, 0, 0xBEBAFECA); },
                   "Unknown magic type"},
        HeaderCase{"BigEndianMagic", false, nullptr, [](Bytes &b) { put32(b, 0, 0xCEFAEDFE); },
                   "Unknown magic type"},
        HeaderCase{"Arm64", true, [](Image i) { i.cpuType = 0x0100000C; }, nullptr,
                   "unsupported cpu type"},
        HeaderCase{"X64CpuIn32BitFile", false, [](Image i) { i.cpuType = 0x01000007; }, nullptr,
                   "unsupported cpu type"},
        HeaderCase{"X86CpuIn64BitFile", true, [](Image i) { i.cpuType = 7; }, nullptr,
                   "unsupported cpu type"},
        HeaderCase{"Object", false, [](Image i) { i.fileType = 1; }, nullptr,
                   "Unsupported filetype in header"},
        HeaderCase{"CoreDump", true, [](Image i) { i.fileType = 4; }, nullptr,
                   "Unsupported filetype in header"},
        // A command header cut short by the end of the file.
        HeaderCase{"CommandHeaderAtTheEnd", false,
                   [](Image i) {
                       // With no segments and 32 zero bytes of contents, claiming one load command
                       // at offset 16 makes its 8-byte header run past the end of the file.
                       i.segments.clear();
                       i.contents.assign(32, 0);
                   },
                   [](Bytes &b) { put32(b, 16, 1); }, "file to small in load commands"},
        HeaderCase{"CommandSizePastEnd", true, nullptr,
                   [](Bytes &b) { put32(b, kData64 + 4, 0x10000); },
                   "file to small in load commands"},
        HeaderCase{"CommandSizeBelowItsHeader", true, nullptr,
                   [](Bytes &b) { put32(b, kFirst64 + 4, 4); }, "bad load command size"},
        HeaderCase{"Segment32In64BitFile", true, nullptr, [](Bytes &b) { put32(b, kFirst64, 1); },
                   "LC_SEGMENT not supported"},
        HeaderCase{"Segment64In32BitFile", false, nullptr,
                   [](Bytes &b) { put32(b, kFirst32, 0x19); }, "LC_SEGMENT_64 not supported"},
        HeaderCase{"ShortSegment32", false, nullptr, [](Bytes &b) { put32(b, kFirst32 + 4, 48); },
                   "bad LC_SEGMENT"},
        HeaderCase{"ShortSegment64", true, nullptr, [](Bytes &b) { put32(b, kFirst64 + 4, 64); },
                   "bad LC_SEGMENT_64"},
        HeaderCase{"VmsizeBeyond32Bits", true, nullptr,
                   [](Bytes &b) { put64(b, kText64 + 32, 0x100000000); }, "overflow"},
        HeaderCase{"FileoffBeyond32Bits", true, nullptr,
                   [](Bytes &b) { put64(b, kText64 + 40, 0x100000000); }, "overflow"},
        HeaderCase{"SectionSizeBeyond32Bits", true, nullptr,
                   [](Bytes &b) { put64(b, kText64 + 72 + 40, 0x100000040); }, "overflow"},
        HeaderCase{"RebasedSegmentBeyond32Bits", true,
                   [](Image i) { i.segments[2].vmaddr += 0x100000000; }, nullptr, "overflow"},
        HeaderCase{"SegmentPastEndOfFile", false, [](Image i) { i.segments[2].filesize = 0x200; },
                   nullptr, "segment too large"},
        HeaderCase{"SectionTableLargerThanCommand", false, nullptr,
                   [](Bytes &b) { put32(b, kText32 + 48, 2); }, "sections too small"},
        HeaderCase{"SectionBelowSegment", false,
                   [](Image i) { i.segments[1].sections[0].addr = 0xFF0; }, nullptr,
                   "section larger than segment"},
        HeaderCase{"SectionBeyondSegment", true,
                   [](Image i) { i.segments[1].sections[0].size = 0xE01; }, nullptr,
                   "section larger than segment"},
        HeaderCase{"SectionEndingAtSegmentEnd", true,
                   [](Image i) { i.segments[1].sections[0].size = 0xE00; }, nullptr,
                   "section outside file"},
        HeaderCase{"NoPureInstructions", false,
                   [](Image i) { i.segments[1].sections[0].flags = 0x00000400; }, nullptr,
                   "Resource-only executables are not yet supported"},
        HeaderCase{"SymbolStubsAreNotCode", true,
                   [](Image i) { i.segments[1].sections[0].flags = 0x80000408; }, nullptr,
                   "Resource-only executables are not yet supported"},
        HeaderCase{"CodeSectionPastTheSegments", false,
                   [](Image i) {
                       // A code section in the third segment at file offset 0x4F0 runs past the
                       // end of the file.
                       i.segments[2].sections[0].flags = 0x80000400;
                       i.segments[2].sections[0].offset = 0x4F0;
                   },
                   nullptr, "section outside file"}),
    [](const testing::TestParamInfo<HeaderCase> &param) { return std::string(param.param.name); });

// After rebasing, __TEXT sits at 0 and __DATA at 0x1000, so the code section's address equals its
// file offset 0x200.
TEST(MachoLayoutTest, PageZeroIsIgnoredIn64BitFiles)
{
    const Bytes bytes = fixtures::smallMacho64(nops(0x40)).build();
    DisassemblerMacho macho(bytes.data(), bytes.size());
    ASSERT_TRUE(macho.checkHeader());
    EXPECT_EQ(macho.kind(), ExecutableType::MACHO_X64);
    // __PAGEZERO is not recorded, so the rebase subtracts __TEXT's address.
    ASSERT_EQ(macho.segments().size(), 2u);
    EXPECT_EQ(macho.segments()[0].vmaddr, 0u);
    EXPECT_EQ(macho.segments()[1].vmaddr, 0x1000u);
    ASSERT_EQ(macho.codeSections().size(), 1u);
    EXPECT_EQ(macho.codeSections()[0].addr, 0x200u);
    EXPECT_EQ(macho.codeSections()[0].offset, 0x200u);
    EXPECT_EQ(macho.codeSections()[0].size, 0x40u);
}

TEST(MachoLayoutTest, SectionlessSegmentAtZeroIsKeptIn32BitFiles)
{
    const Bytes bytes = fixtures::smallMacho32(nops(0x40)).build();
    DisassemblerMacho macho(bytes.data(), bytes.size());
    ASSERT_TRUE(macho.checkHeader());
    EXPECT_EQ(macho.kind(), ExecutableType::MACHO_X86);
    ASSERT_EQ(macho.segments().size(), 3u);
    EXPECT_EQ(macho.segments()[0].vmaddr, 0u);
    EXPECT_EQ(macho.segments()[1].vmaddr, 0x1000u); // minus 0
    // With nothing subtracted in a 32-bit file, the section keeps its 0x1200 address, 0x1000 above
    // its file offset.
    EXPECT_EQ(macho.codeSections()[0].addr, 0x1200u);
}

TEST(MachoLayoutTest, LengthIsTheEndOfTheRecordedSegments)
{
    // __LINKEDIT-like trailing segment without sections: not recorded in a
    // 64-bit file, so its bytes lie past the element.
    MachoImage image = fixtures::smallMacho64(nops(0x40));
    // A trailing segment with no sections whose file bytes begin at 0x500; length stays 0x500, not
    // 0x600, because this segment is not recorded.
    image.segments.push_back({0x100002000, 0x1000, 0x500, 0x100, {}});
    image.contents.resize(0x600, 0x55);
    const Bytes bytes = image.build();
    DisassemblerMacho macho(bytes.data(), bytes.size());
    ASSERT_TRUE(macho.checkHeader());
    EXPECT_EQ(macho.discoveredLength(), 0x500u);
    EXPECT_EQ(macho.length(), 0x500u);
}

struct ScanCase
{
    const char *name;
    bool is64;
    // The location expected is the rva of the 4-byte displacement, not of the opcode.
    Bytes code; // at file offset 0x200: rva 0x1200 (32-bit) or 0x200 (64-bit, rebased)
    std::vector<uint32_t> rel32;
};

std::ostream &operator<<(std::ostream &os, const ScanCase &c)
{
    return os << c.name;
}

class MachoScanTest : public testing::TestWithParam<ScanCase>
{
};

TEST_P(MachoScanTest, Locations)
{
    const ScanCase &c = GetParam();
    Bytes code = c.code;
    // The code is padded to the 0x40-byte section with nops, so only the listed bytes can hold
    // candidates.
    code.resize(0x40, 0x90);
    const Bytes bytes =
        (c.is64 ? fixtures::smallMacho64(code) : fixtures::smallMacho32(code)).build();
    DisassemblerMacho macho(bytes.data(), bytes.size());
    ASSERT_TRUE(macho.checkHeader());
    ASSERT_TRUE(macho.collectRel32Locations());
    EXPECT_EQ(toVector(macho.rel32Locations()), c.rel32);
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, MachoScanTest,
    testing::Values(ScanCase{"CallInText32", false, {0xE8, 0xFB, 0, 0, 0}, {0x1201}},
                    // The section-less segment at 0 counts as a target.
                    ScanCase{
                        "CallIntoSegmentAtZero32", false, {0xE8, 0x0B, 0xEE, 0xFF, 0xFF}, {0x1201}},
                    ScanCase{"CallOutsideSegments32", false, {0xE8, 0x00, 0x40, 0, 0}, {}},
                    // Targets in __DATA are fine: any segment counts, not only the section.
                    ScanCase{"JccToData32", false, {0x0F, 0x85, 0xFA, 0x0D, 0, 0}, {0x1202}},
                    ScanCase{"RipFormsIgnoredIn32BitFiles",
                             false,
                             {0xFF, 0x15, 0xFA, 0x0D, 0, 0, 0x48, 0x8D, 0x05, 0xF3, 0x0D, 0, 0},
                             {}},
                    ScanCase{"IndirectCall64", true, {0xFF, 0x15, 0xFA, 0x0D, 0, 0}, {0x202}},
                    ScanCase{"Lea64", true, {0x48, 0x8D, 0x05, 0xF9, 0x0D, 0, 0}, {0x203}},
                    // __PAGEZERO is gone after the rebase: nothing lies beyond __DATA.
                    ScanCase{"TargetBeyondSegments64", true, {0xE8, 0xFB, 0x1D, 0, 0}, {}},
                    ScanCase{"ParityJumpsNeverTaken64", true, {0x0F, 0x8A, 0x10, 0, 0, 0}, {}}),
    [](const testing::TestParamInfo<ScanCase> &param) { return std::string(param.param.name); });

// The whole 0x500-byte file comes back: 512 header bytes, then the code region at origin 0x1200
// with its call's target 0x1300 as a rel32 label, then the remaining bytes.
TEST(MachoEmitTest, CodeSectionsBecomeRegionsAndEverythingElseBytes)
{
    Bytes code = {0xE8, 0xFB, 0, 0, 0};
    code.resize(0x40, 0x90);
    const Bytes bytes = fixtures::smallMacho32(code).build();
    // Detection from the bytes alone must pick the 32-bit Mach-O disassembler.
    std::unique_ptr<Disassembler> macho = detectDisassembler(bytes.data(), bytes.size());
    ASSERT_TRUE(macho);
    ASSERT_EQ(macho->kind(), ExecutableType::MACHO_X86);
    AsmProgram program(macho->kind());
    ASSERT_TRUE(macho->buildProgram(&program));
    // The program uses image base 0 for Mach-O.
    EXPECT_EQ(program.imageBase(), 0u);
    const std::vector<std::string> expected = {"bytes 512", "origin 0x1200", "bytes 1",
                                               "rel32 0x1300", "bytes 763"};
    EXPECT_EQ(programListing(program), expected);
    // The emitted program must give back every byte of the file.
    EXPECT_EQ(programBytes(program), bytes);
    EXPECT_EQ(program.abs32Labels().size(), 0u);
}

TEST(MachoEmitTest, SectionsInFileOrderAndEmptyOnesOnce)
{
    // Two code sections listed in the opposite order of their file offsets,
    // and an empty one: each becomes one region, in file order.
    MachoImage image = fixtures::smallMacho64(nops(0x40));
    const uint64_t text = 0x100000000;
    image.segments[1].sections = {
        {text + 0x300, 0x20, 0x300}, {text + 0x280, 0, 0x280}, {text + 0x200, 0x40, 0x200}};
    const Bytes bytes = image.build();
    DisassemblerMacho macho(bytes.data(), bytes.size());
    ASSERT_TRUE(macho.checkHeader()) << macho.failureReason();
    AsmProgram program(macho.kind());
    ASSERT_TRUE(macho.buildProgram(&program));
    const std::vector<std::string> expected = {"bytes 512",    "origin 0x200", "bytes 128",
                                               "origin 0x280", "bytes 128",    "origin 0x300",
                                               "bytes 512"};
    EXPECT_EQ(programListing(program), expected);
    EXPECT_EQ(programBytes(program), bytes);
}

TEST(MachoEmitTest, BuildNeedsAnAcceptedHeader)
{
    Bytes bytes = fixtures::smallMacho32(nops(0x40)).build();
    // Offset 12 is the header's file type; 1 is the object type refused in the table above.
    put32(bytes, 12, 1);
    DisassemblerMacho macho(bytes.data(), bytes.size());
    EXPECT_FALSE(macho.checkHeader());
    AsmProgram program(macho.kind());
    // buildProgram refuses after a failed header check.
    EXPECT_FALSE(macho.buildProgram(&program));
}

} // namespace
