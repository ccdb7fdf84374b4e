#pragma once

// The real-executable corpus: releases of programs and libraries that nobody
// here wrote (npm packages with native binaries, Debian library packages),
// cached outside the repository by scripts/fetch-corpus and listed in its
// index.tsv. Plain C++, so the engine's tests can use it without Qt.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Corpus {

// One cached file: a line of index.tsv.
struct Entry
{
    std::string path;    // absolute
    std::string group;   // one file across its releases ("npm/esbuild-linux-x64/esbuild")
    std::string arch;    // "x86", "x86-64", "arm", "arm64"
    std::string format;  // "elf", "pe", "macho"
    std::string kind;    // "exe", "lib"
    std::string version; // the release, as its publisher numbers it
};

// $QVX_CORPUS_DIR when set, else the directory the build was configured with
// (the fetch script's default, ~/.cache/quorvex-corpus of whoever configured).
std::string directory();

// Why the corpus cannot be used ("" when it can): no index, an unreadable or
// malformed index, or an index that lists nothing.
std::string missingReason();

// Whether a missing corpus fails a test instead of skipping it: under CI=true
// the fetch is part of the run, so a missing corpus is a fault, not a choice.
bool requiredHere();

// Every entry of the index, in its order (the releases of a group oldest
// first); empty when the corpus is missing.
std::vector<Entry> entries();

// The entries of one format and architecture; an empty argument matches all.
std::vector<Entry> select(const std::string &format, const std::string &arch = {});

// Each pair of consecutive releases of a group, among the given entries
// (which keep the index's order), older first.
std::vector<std::pair<Entry, Entry>> consecutiveReleases(const std::vector<Entry> &from);

} // namespace Corpus

// In a test body or SetUp(): skips the test, with the reason and the command
// that fills the corpus, when the corpus is missing; fails it instead under
// CI=true.
#define REQUIRE_CORPUS()                                                                           \
    do {                                                                                           \
        const std::string qvxCorpusMissing = Corpus::missingReason();                              \
        if (!qvxCorpusMissing.empty()) {                                                           \
            if (Corpus::requiredHere())                                                            \
                FAIL() << qvxCorpusMissing << " (CI=true: the corpus is required)";                \
            GTEST_SKIP() << qvxCorpusMissing;                                                      \
        }                                                                                          \
    } while (false)
