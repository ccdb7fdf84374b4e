/*
 * Reads the corpus index once per process and answers every query from that one parse. readIndex
 * opens index.tsv in the directory chosen by directory() and turns each line that is neither empty
 * nor starting with '#' into a six-field Entry. A missing file, a malformed line or an empty list
 * yields no entries and an error text that names the fetch command. cachedIndex keeps the result,
 * error included, in a static, so missingReason, entries and select all see the same snapshot;
 * consecutiveReleases works only on the list it is given.
 */
#include "corpus.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Corpus {

namespace {

struct Index
{
    std::vector<Entry> entries;
    std::string error;
};

// std::getline drops a trailing empty field: "a\tb\t" gives two fields, not three, so a row whose
// last column is empty fails the six-field check.
std::vector<std::string> splitTabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

Index readIndex()
{
    Index index;
    const std::string dir = directory();
    const std::string fetch =
        "run scripts/fetch-corpus " + dir + " (it needs npm's registry and Debian's archive)";
    std::ifstream in(dir + "/index.tsv");
    if (!in) {
        index.error = "no real-executable corpus in " + dir + ": " + fetch;
        return index;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> f = splitTabs(line);
        // Only path and group must be non-empty; the other four columns may be blank. One bad line
        // discards every entry read so far, so callers never get part of an index.
        if (f.size() != 6 || f[0].empty() || f[1].empty()) {
            index.error = dir + "/index.tsv line " + std::to_string(number) +
                          " is not \"path group arch format kind version\": " + fetch;
            index.entries.clear();
            return index;
        }
        // Index paths are relative to the corpus directory.
        index.entries.push_back({dir + "/" + f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    if (index.entries.empty())
        index.error = dir + "/index.tsv lists no files: " + fetch;
    return index;
}

// The index is read once per test executable; the fetch script replaces it
// whole, so a test never sees half of one.
const Index &cachedIndex()
{
    // A function-local static is initialized once, even across threads. A corpus fetched later in
    // the same run goes unseen.
    static const Index index = readIndex();
    return index;
}

} // namespace

std::string directory()
{
    const char *dir = std::getenv("QVX_CORPUS_DIR");
    // An empty QVX_CORPUS_DIR counts as unset.
    if (dir && *dir)
        return dir;
    return QVX_CORPUS_DEFAULT_DIR;
}

std::string missingReason()
{
    return cachedIndex().error;
}

bool requiredHere()
{
    const char *ci = std::getenv("CI");
    // Only the exact value "true" counts; "1" or "TRUE" does not.
    return ci && std::string(ci) == "true";
}

std::vector<Entry> entries()
{
    return cachedIndex().entries;
}

std::vector<Entry> select(const std::string &format, const std::string &arch)
{
    std::vector<Entry> chosen;
    for (const Entry &entry : cachedIndex().entries) {
        if ((format.empty() || entry.format == format) && (arch.empty() || entry.arch == arch))
            chosen.push_back(entry);
    }
    return chosen;
}

std::vector<std::pair<Entry, Entry>> consecutiveReleases(const std::vector<Entry> &from)
{
    std::vector<std::pair<Entry, Entry>> pairs;
    // Each entry is paired with the first later entry of its group, so for A1, B1, A2, A3 the
    // result is (A1,A2), (A2,A3). The last release of a group starts no pair. The cost is
    // quadratic in the list length.
    for (size_t i = 0; i < from.size(); ++i) {
        // The next release of the same group, wherever the filter left it.
        for (size_t j = i + 1; j < from.size(); ++j) {
            if (from[j].group == from[i].group) {
                pairs.emplace_back(from[i], from[j]);
                break;
            }
        }
    }
    return pairs;
}

} // namespace Corpus
