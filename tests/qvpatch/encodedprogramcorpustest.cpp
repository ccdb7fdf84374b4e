// Real ELF executables and libraries of the corpus, through the whole path an
// element takes: disassembly, label trimming, encoding, the stored form, and
// assembly back into machine code, which must be the element's own bytes.
#include "qvpatch/asmprogram.h"
#include "qvpatch/bytesink.h"
#include "qvpatch/bytesinkset.h"
#include "qvpatch/bytesourceset.h"
#include "qvpatch/encodedprogram.h"
#include "qvpatch/executabletype.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/mappedfile.h"

#include "corpus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>

using namespace qvpatch;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Files whose literal disassembly drops bytes, so that their assembly differs
// from the element and only a package's diff restores them. The ARM rule for
// REL tables passes over the entries it compared up to the first one that is
// not an abs32 location; in this library the second R_ARM_RELATIVE entry
// points into .init_array, which is not PROGBITS, so two entries are
// dropped there (and the section walk repeats bytes elsewhere).
const std::set<std::string> kNotExact = {
    "npm/rollup-rollup-linux-arm-gnueabihf/rollup.linux-arm-gnueabihf.node",
};

TEST(EncodedProgramCorpusTest, ElfFilesReassembleByteForByte)
{
    REQUIRE_CORPUS();
    std::set<std::string> seenGroups;
    int checked = 0;
    for (const Corpus::Entry &entry : Corpus::select("elf")) {
        if (entry.arch == "arm64")
            continue;
        // One release per group keeps the run short; the releases of a group
        // are built alike.
        if (!seenGroups.insert(entry.group).second)
            continue;
        MappedFile file(entry.path.c_str());
        ASSERT_TRUE(file.valid()) << entry.path;
        if (kSanitized && file.size() > (1u << 20))
            continue;
        SCOPED_TRACE(entry.path);
        std::size_t length = 0;
        std::unique_ptr<AsmProgram> program = disassembleElement(file.data(), file.size(), &length);
        ASSERT_TRUE(program);
        const std::size_t labels = program->rel32Labels().size();
        ASSERT_TRUE(program->TrimLabels());
        std::optional<EncodedProgram> encoded = encodeProgram(*program);
        ASSERT_TRUE(encoded);
        ByteSinkSet streams;
        ASSERT_TRUE(writeEncodedProgram(*encoded, &streams));
        ByteSink stored;
        ASSERT_TRUE(streams.serializeTo(&stored));
        ByteSourceSet sources;
        ASSERT_TRUE(sources.initFromBytes(stored.data(), stored.length()));
        std::optional<EncodedProgram> read = readEncodedProgram(&sources);
        ASSERT_TRUE(read);
        ByteSink machine;
        ASSERT_TRUE(assembleProgram(*read, &machine));
        const bool exact =
            machine.length() == length && std::memcmp(machine.data(), file.data(), length) == 0;
        std::printf("%-78s %-14s %9zu/%9zu abs32 %5zu rel32 %6zu (%6zu) %s\n", entry.path.c_str(),
                    executableTypeName(program->kind()), length, file.size(),
                    program->abs32Labels().size(), program->rel32Labels().size(), labels,
                    exact ? "exact" : "differs");
        EXPECT_EQ(exact, kNotExact.count(entry.group) == 0);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

} // namespace
