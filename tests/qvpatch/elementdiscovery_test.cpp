// Executables inside files: discovery, pairing, and the patches made from
// them, on three small libraries built here in two releases each (two ELF
// x86-64 shared objects and a PE32+ DLL) and on small Mach-O images written
// from the public layout, placed at offsets of the test's choosing.
#include "qvpatch/gen/elementdiscovery.h"

#include "elftestsupport.h"
#include "executablefixtures.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/ensemblepatchwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace qvpatch;

namespace {

using enginetest::Bytes;

const Bytes &fixture(const std::string &name)
{
    static std::map<std::string, Bytes> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end()) {
        found = loaded.emplace(name, elftest::readFile(elftest::executableDirectory() + "/" + name))
                    .first;
    }
    return found->second;
}

Bytes noise(std::size_t n, uint32_t seed)
{
    Bytes bytes(n);
    for (uint8_t &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// A file put together piece by piece, remembering where each named
// executable went.
struct Bundle
{
    struct Placed
    {
        std::size_t offset;
        std::size_t length;
    };
    Bytes bytes;
    std::map<std::string, Placed> placed;

    Bundle &raw(const Bytes &piece)
    {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return *this;
    }
    Bundle &executable(const std::string &name, const Bytes &piece)
    {
        placed[name] = {bytes.size(), piece.size()};
        return raw(piece);
    }
    // A member of an uncompressed tar archive: a 512-byte header holding the
    // name, size and magic, the file, zeros up to the next 512-byte block.
    Bundle &tarMember(const std::string &name, const Bytes &file)
    {
        Bytes header(512, 0);
        std::copy(name.begin(), name.end(), header.begin());
        const std::string size = std::to_string(file.size());
        std::copy(size.begin(), size.end(), header.begin() + 124);
        const std::string magic = "ustar";
        std::copy(magic.begin(), magic.end(), header.begin() + 257);
        raw(header);
        executable(name, file);
        return raw(Bytes((512 - file.size() % 512) % 512, 0));
    }
};

Bytes truncated(const Bytes &bytes, std::size_t length)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
}

// Headers that pass the cheap tests of each format but no detector.
Bytes falseElf()
{
    Bytes b = noise(64, 1);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F'};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    b[16] = 3; // shared object
    b[17] = 0;
    b[18] = 62; // x86-64
    b[19] = 0;
    b[20] = 1; // version
    b[21] = b[22] = b[23] = 0;
    b[58] = 7; // no section header size the format has
    b[59] = 0;
    return b;
}

Bytes falsePe()
{
    Bytes b = noise(256, 2);
    b[0] = 'M';
    b[1] = 'Z';
    b[60] = 0x80;
    b[61] = b[62] = b[63] = 0;
    const uint8_t signature[] = {'P', 'E', 0, 0};
    std::copy(std::begin(signature), std::end(signature), b.begin() + 0x80);
    b[0x80 + 24] = 0x33; // no optional header magic
    b[0x80 + 25] = 0x33;
    return b;
}

Bytes falseMacho()
{
    Bytes b(64, 0);
    const uint8_t header[] = {0xCF, 0xFA, 0xED, 0xFE, 0x07, 0, 0, 0x01, 0, 0, 0, 0, 6, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), b.begin());
    return b; // no load commands, so no code
}

// x86 code at `address`: `lead` no-ops, then calls back to the first call,
// so that the disassembler finds references and labels.
Bytes callingCode(uint64_t address, std::size_t lead)
{
    Bytes code(lead, 0x90);
    const uint64_t target = address + lead;
    for (int i = 0; i < 24; ++i) {
        const uint64_t next = address + code.size() + 5;
        const uint32_t displacement = static_cast<uint32_t>(target - next);
        code.push_back(0xE8);
        for (int k = 0; k < 4; ++k)
            code.push_back(static_cast<uint8_t>(displacement >> (8 * k)));
        code.push_back(0x90);
    }
    return code;
}

// The two slices of a universal Mach-O file (32-bit and 64-bit x86), each
// a release of small images built from the public layout.
Bytes machoSlice(bool is64, int release)
{
    const std::size_t lead = release == 1 ? 4 : 12;
    return is64 ? fixtures::smallMacho64(callingCode(0x100000200, lead)).build()
                : fixtures::smallMacho32(callingCode(0x1200, lead)).build();
}

struct Expected
{
    const char *oldName;
    const char *newName;
};

struct BundleCase
{
    const char *name;
    std::function<void(Bundle &, Bundle &)> build;
    // The elements of the patch in the order of its transformation list.
    std::vector<Expected> elements;
};

const BundleCase kBundleCases[] = {
    {"tar_of_three",
     [](Bundle &o, Bundle &n) {
         o.tarMember("a", fixture("a-1.so")).tarMember("b", fixture("b-1.so"));
         o.tarMember("c", fixture("c-1.dll")).raw(Bytes(1024, 0));
         n.tarMember("a", fixture("a-2.so")).tarMember("b", fixture("b-2.so"));
         n.tarMember("c", fixture("c-2.dll")).raw(Bytes(1024, 0));
     },
     {{"a", "a"}, {"b", "b"}, {"c", "c"}}},
    {"concatenated_with_padding_at_odd_offsets",
     [](Bundle &o, Bundle &n) {
         o.raw(noise(101, 3)).executable("a", fixture("a-1.so")).raw(Bytes(3001, 0));
         o.executable("c", fixture("c-1.dll")).raw(noise(77, 4));
         n.raw(noise(203, 3)).executable("a", fixture("a-2.so")).raw(Bytes(999, 0));
         n.executable("c", fixture("c-2.dll")).raw(noise(55, 4));
     },
     {{"a", "a"}, {"c", "c"}}},
    {"executable_at_start_and_inside",
     [](Bundle &o, Bundle &n) {
         o.executable("a", fixture("a-1.so")).raw(Bytes(4096, 0xFF));
         o.executable("b", fixture("b-1.so"));
         n.executable("a", fixture("a-2.so")).raw(Bytes(4096, 0xFF));
         n.executable("b", fixture("b-2.so"));
     },
     {{"a", "a"}, {"b", "b"}}},
    // The list follows the new file; the old ranges come in any order.
    {"reordered",
     [](Bundle &o, Bundle &n) {
         o.tarMember("a", fixture("a-1.so")).tarMember("b", fixture("b-1.so"));
         o.tarMember("c", fixture("c-1.dll"));
         n.tarMember("c", fixture("c-2.dll")).tarMember("b", fixture("b-2.so"));
         n.tarMember("a", fixture("a-2.so"));
     },
     {{"c", "c"}, {"b", "b"}, {"a", "a"}}},
    // The first library moved away from offset 0: it pairs by content, not
    // with whatever begins the new file.
    {"first_library_moved",
     [](Bundle &o, Bundle &n) {
         o.executable("a", fixture("a-1.so")).executable("b", fixture("b-1.so"));
         n.executable("b", fixture("b-2.so")).executable("a", fixture("a-2.so"));
     },
     {{"b", "b"}, {"a", "a"}}},
    {"element_only_in_new_file",
     [](Bundle &o, Bundle &n) {
         o.tarMember("a", fixture("a-1.so"));
         n.tarMember("a", fixture("a-2.so")).tarMember("b", fixture("b-2.so"));
     },
     {{"a", "a"}}},
    {"element_only_in_old_file",
     [](Bundle &o, Bundle &n) {
         o.tarMember("a", fixture("a-1.so")).tarMember("b", fixture("b-1.so"));
         n.tarMember("b", fixture("b-2.so"));
     },
     {{"b", "b"}}},
    // The section table of an ELF file comes last: cut short, the library's
    // headers describe bytes that are not there and it is no element.
    {"element_truncated_at_end_of_file",
     [](Bundle &o, Bundle &n) {
         o.tarMember("a", fixture("a-1.so"));
         o.executable("b", truncated(fixture("b-1.so"), fixture("b-1.so").size() - 100));
         n.tarMember("a", fixture("a-2.so"));
         n.executable("b", truncated(fixture("b-2.so"), fixture("b-2.so").size() - 100));
     },
     {{"a", "a"}}},
    // Cut in half, the DLL's headers are intact but describe more than the
    // file holds: it must not take the library after it along.
    {"element_cut_in_half",
     [](Bundle &o, Bundle &n) {
         o.raw(noise(512, 5));
         o.executable("c", truncated(fixture("c-1.dll"), fixture("c-1.dll").size() / 2));
         o.tarMember("a", fixture("a-1.so"));
         n.raw(noise(512, 5));
         n.executable("c", truncated(fixture("c-2.dll"), fixture("c-2.dll").size() / 2));
         n.tarMember("a", fixture("a-2.so"));
     },
     {{"a", "a"}}},
    // A universal binary's slices sit at page offsets behind its own header.
    {"macho_slices",
     [](Bundle &o, Bundle &n) {
         for (int release : {1, 2}) {
             Bundle &b = release == 1 ? o : n;
             b.raw({0xCA, 0xFE, 0xBA, 0xBE}).raw(Bytes(4092, 0));
             b.executable("x86", machoSlice(false, release));
             b.raw(Bytes(4096 - machoSlice(false, release).size(), 0));
             b.executable("x64", machoSlice(true, release));
         }
     },
     {{"x86", "x86"}, {"x64", "x64"}}},
    {"false_magics",
     [](Bundle &o, Bundle &n) {
         o.raw(falseElf()).raw(falsePe()).raw(falseMacho()).raw({'M', 'Z', 0x7F, 'E', 'L'});
         o.tarMember("a", fixture("a-1.so")).raw(falseElf());
         n.raw(falseMacho()).raw(falsePe()).raw(falseElf());
         n.tarMember("a", fixture("a-2.so")).raw(falsePe());
     },
     {{"a", "a"}}},
    // Two copies of one library pair in file order.
    {"identical_copies",
     [](Bundle &o, Bundle &n) {
         o.tarMember("a1", fixture("a-1.so")).tarMember("a2", fixture("a-1.so"));
         n.tarMember("a1", fixture("a-2.so")).tarMember("a2", fixture("a-2.so"));
     },
     {{"a1", "a1"}, {"a2", "a2"}}},
};

class EmbeddedElements : public testing::TestWithParam<BundleCase>
{
};

TEST_P(EmbeddedElements, PatchPairsTheElementsAndApplies)
{
    Bundle old;
    Bundle fresh;
    GetParam().build(old, fresh);
    ASSERT_FALSE(old.bytes.empty());

    ByteSink patch;
    EnsemblePatchStatistics statistics;
    ASSERT_TRUE(writeEnsemblePatch(old.bytes.data(), old.bytes.size(), fresh.bytes.data(),
                                   fresh.bytes.size(), &patch, {}, &statistics));

    const std::vector<Expected> &expected = GetParam().elements;
    ASSERT_EQ(statistics.elements.size(), expected.size());
    EXPECT_EQ(statistics.elementCount, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        const EnsembleElementStatistics &e = statistics.elements[i];
        const Bundle::Placed &o = old.placed.at(expected[i].oldName);
        const Bundle::Placed &n = fresh.placed.at(expected[i].newName);
        EXPECT_EQ(e.oldOffset, o.offset);
        EXPECT_EQ(e.oldLength, o.length);
        EXPECT_EQ(e.newOffset, n.offset);
        EXPECT_EQ(e.newLength, n.length);
        EXPECT_GT(e.matchedLabels, 0u);
    }

    const ByteSource oldSource(old.bytes.data(), old.bytes.size());
    ByteSource patchSource(patch.data(), patch.length());
    ByteSink result;
    ASSERT_EQ(applyEnsemblePatchStreams(oldSource, &patchSource, &result), C_OK);
    EXPECT_TRUE(Bytes(result.data(), result.data() + result.length()) == fresh.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, EmbeddedElements, testing::ValuesIn(kBundleCases),
                         [](const testing::TestParamInfo<BundleCase> &row) {
                             return std::string(row.param.name);
                         });

// Pairing sorts by similarity; the patch must still not depend on anything
// but the inputs.
TEST(EmbeddedElementPatch, IsDeterministic)
{
    Bundle old;
    Bundle fresh;
    for (const BundleCase &c : kBundleCases) {
        if (std::string(c.name) == "reordered")
            c.build(old, fresh);
    }
    ASSERT_FALSE(old.bytes.empty());
    ByteSink first;
    ByteSink second;
    ASSERT_TRUE(writeEnsemblePatch(old.bytes.data(), old.bytes.size(), fresh.bytes.data(),
                                   fresh.bytes.size(), &first));
    ASSERT_TRUE(writeEnsemblePatch(old.bytes.data(), old.bytes.size(), fresh.bytes.data(),
                                   fresh.bytes.size(), &second));
    EXPECT_TRUE(Bytes(first.data(), first.data() + first.length()) ==
                Bytes(second.data(), second.data() + second.length()));
}

TEST(ElementDiscovery, WithoutEmbeddedOnlyTheStartCounts)
{
    Bundle file;
    file.executable("a", fixture("a-1.so")).tarMember("c", fixture("c-1.dll"));
    const std::vector<DiscoveredElement> all =
        discoverElements(file.bytes.data(), file.bytes.size(), true);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].offset, 0u);
    EXPECT_EQ(all[0].length, fixture("a-1.so").size());
    EXPECT_EQ(all[0].kind, ExecutableType::ELF_64_X64);
    EXPECT_EQ(all[1].offset, file.placed.at("c").offset);
    EXPECT_EQ(all[1].kind, ExecutableType::WIN_32_X64);

    const std::vector<DiscoveredElement> start =
        discoverElements(file.bytes.data(), file.bytes.size(), false);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].length, fixture("a-1.so").size());

    Bundle inside;
    inside.raw({0}).executable("a", fixture("a-1.so"));
    EXPECT_TRUE(discoverElements(inside.bytes.data(), inside.bytes.size(), false).empty());
}

// Magic numbers everywhere, and cut off at the very end of the buffer: the
// scan and the cheap tests stay inside the bytes (the sanitizer builds
// check the reads), and whatever is found lies inside the file, in order.
TEST(ElementDiscovery, MagicsAtEveryPlaceStayInBounds)
{
    const Bytes magics[] = {{0x7F, 'E', 'L', 'F'},
                            {'M', 'Z'},
                            {0xCE, 0xFA, 0xED, 0xFE},
                            {0xCF, 0xFA, 0xED, 0xFE},
                            falseElf(),
                            falsePe(),
                            falseMacho()};
    for (std::size_t cut = 1; cut <= 300; cut += 7) {
        Bytes bytes = noise(4000, uint32_t(cut));
        for (std::size_t at = 0; at + 300 < bytes.size(); at += 97) {
            const Bytes &magic = magics[at % std::size(magics)];
            std::copy(magic.begin(), magic.end(), bytes.begin() + std::ptrdiff_t(at));
        }
        // Each magic once more, cut off by the end of the buffer.
        for (const Bytes &magic : magics) {
            Bytes tail = bytes;
            tail.insert(tail.end(), magic.begin(),
                        magic.begin() + std::ptrdiff_t(std::min(cut, magic.size())));
            tail.shrink_to_fit();
            std::size_t end = 0;
            for (const DiscoveredElement &e : discoverElements(tail.data(), tail.size(), true)) {
                EXPECT_GE(e.offset, end);
                EXPECT_LE(e.offset + e.length, tail.size());
                end = e.offset + e.length;
            }
        }
    }
}

// Headers that pass the cheap tests each cost a detection; past the cap the
// scan stops, so a file made of them costs a bounded number of detections.
TEST(ElementDiscovery, DetectionsAreCapped)
{
    for (std::size_t falseHeaders : {std::size_t(100), kMaxElementDetections}) {
        SCOPED_TRACE(falseHeaders);
        Bundle file;
        for (std::size_t i = 0; i < falseHeaders; ++i)
            file.raw(falseElf());
        file.executable("a", fixture("a-1.so"));
        const std::vector<DiscoveredElement> found =
            discoverElements(file.bytes.data(), file.bytes.size(), true);
        if (falseHeaders < kMaxElementDetections) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].offset, file.placed.at("a").offset);
        } else {
            EXPECT_TRUE(found.empty());
        }
    }
}

} // namespace
