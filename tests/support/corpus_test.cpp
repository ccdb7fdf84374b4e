#include "corpus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What a file's own header says it is: the format and architecture the
// index uses, and whether it is a shared object / DLL. Just enough to tell a
// wrong download or a mislabelled row from the real thing.
struct Identity
{
    std::string format;
    std::string arch;
    bool shared = false;
};

std::vector<unsigned char> readHead(const std::string &path, size_t length)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> head(length);
    in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(length));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

uint32_t le(const std::vector<unsigned char> &b, size_t at, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | b.at(at + static_cast<size_t>(i));
    return value;
}

Identity identify(const std::string &path)
{
    const std::vector<unsigned char> b = readHead(path, 4096);
    Identity id;
    if (b.size() >= 20 && le(b, 0, 4) == 0x464c457f) {
        const std::map<uint32_t, std::string> machines = {{3, "x86"}, {40, "arm"}, {62, "x86-64"}};
        id.format = "elf";
        id.arch = machines.count(le(b, 18, 2)) ? machines.at(le(b, 18, 2)) : "?";
        id.shared = le(b, 16, 2) == 3; // ET_DYN: shared object or PIE
    } else if (b.size() >= 0x40 && le(b, 0, 2) == 0x5a4d) {
        const size_t pe = le(b, 0x3c, 4);
        if (pe + 24 <= b.size() && le(b, pe, 4) == 0x4550) {
            const std::map<uint32_t, std::string> machines = {{0x14c, "x86"}, {0x8664, "x86-64"}};
            id.format = "pe";
            id.arch = machines.count(le(b, pe + 4, 2)) ? machines.at(le(b, pe + 4, 2)) : "?";
            id.shared = (le(b, pe + 22, 2) & 0x2000) != 0; // IMAGE_FILE_DLL
        }
    } else if (b.size() >= 8 && (le(b, 0, 4) == 0xfeedface || le(b, 0, 4) == 0xfeedfacf)) {
        const std::map<uint32_t, std::string> cpus = {
            {7, "x86"}, {0x01000007, "x86-64"}, {0x0100000c, "arm64"}};
        id.format = "macho";
        id.arch = cpus.count(le(b, 4, 4)) ? cpus.at(le(b, 4, 4)) : "?";
        id.shared = b.size() >= 16 && le(b, 12, 4) == 6; // MH_DYLIB
    }
    return id;
}

TEST(CorpusTest, EveryFileIsWhatTheIndexSays)
{
    REQUIRE_CORPUS();
    for (const Corpus::Entry &entry : Corpus::entries()) {
        SCOPED_TRACE(entry.path);
        ASSERT_TRUE(std::filesystem::is_regular_file(entry.path));
        const Identity id = identify(entry.path);
        EXPECT_EQ(id.format, entry.format);
        EXPECT_EQ(id.arch, entry.arch);
        if (entry.kind == "lib") {
            EXPECT_TRUE(id.shared);
        }
    }
}

// Every kind the engine handles (and one it must reject) comes in releases
// that follow each other, for the diff and patch round trips.
TEST(CorpusTest, EveryKindHasConsecutiveReleases)
{
    REQUIRE_CORPUS();
    const struct
    {
        const char *format;
        const char *arch;
    } kinds[] = {{"elf", "x86"},   {"elf", "x86-64"},   {"elf", "arm"},    {"pe", "x86"},
                 {"pe", "x86-64"}, {"macho", "x86-64"}, {"macho", "arm64"}};
    for (const auto &kind : kinds) {
        SCOPED_TRACE(std::string(kind.format) + " " + kind.arch);
        const auto pairs = Corpus::consecutiveReleases(Corpus::select(kind.format, kind.arch));
        ASSERT_FALSE(pairs.empty());
        for (const auto &[older, newer] : pairs) {
            EXPECT_EQ(older.group, newer.group);
            EXPECT_NE(older.version, newer.version);
        }
    }
    // Each group is one file across releases: never two kinds in one group.
    std::map<std::string, std::set<std::string>> kindsOfGroup;
    for (const Corpus::Entry &entry : Corpus::entries())
        kindsOfGroup[entry.group].insert(entry.format + "/" + entry.arch + "/" + entry.kind);
    for (const auto &[group, kindsSeen] : kindsOfGroup)
        EXPECT_EQ(kindsSeen.size(), 1u) << group;
}

// The cross compilers build what the tests ask of them (their C libraries are
// separate packages, and without them nothing links).
TEST(CorpusTest, CrossCompilersBuildTheirKinds)
{
    const std::filesystem::path here =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const struct
    {
        const char *file;
        Identity expected;
    } fixtures[] = {
        {"i686-pie", {"elf", "x86", true}},      {"arm-arm", {"elf", "arm", true}},
        {"arm-thumb", {"elf", "arm", true}},     {"x86-exe.exe", {"pe", "x86", false}},
        {"x86-dll.dll", {"pe", "x86", true}},    {"x64-exe.exe", {"pe", "x86-64", false}},
        {"x64-dll.dll", {"pe", "x86-64", true}},
    };
    for (const auto &fixture : fixtures) {
        SCOPED_TRACE(fixture.file);
        const Identity id = identify((here / fixture.file).string());
        EXPECT_EQ(id.format, fixture.expected.format);
        EXPECT_EQ(id.arch, fixture.expected.arch);
        EXPECT_EQ(id.shared, fixture.expected.shared);
    }
}

} // namespace
