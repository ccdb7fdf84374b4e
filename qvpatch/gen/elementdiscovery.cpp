#include "qvpatch/gen/elementdiscovery.h"

#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/patcherx86_32.h"
#include "qvpatch/program/asmprogram.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>

namespace qvpatch {

namespace {

uint16_t load16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t load32(const uint8_t *p)
{
    return static_cast<uint32_t>(load16(p)) | static_cast<uint32_t>(load16(p + 2)) << 16;
}

// Tests the detectors would make anyway, done in place so that the common
// false magic (an "MZ" in text, an ELF object file inside an archive) costs
// no detection and does not count against the cap. Each test is a
// condition every detector of that format requires, so nothing the applier
// would accept is skipped.
bool mayBeElf(const uint8_t *p, std::size_t remaining)
{
    if (remaining < 52 || load32(p) != 0x464C457Fu || (load16(p + 16) & ~1u) != 2 ||
        load32(p + 20) != 1)
        return false;
    const uint16_t machine = load16(p + 18);
    return machine == 3 || machine == 40 || machine == 62;
}

bool mayBePe(const uint8_t *p, std::size_t remaining)
{
    if (remaining < 64 || p[0] != 'M' || p[1] != 'Z')
        return false;
    const uint32_t peOffset = load32(p + 60);
    return peOffset != 0 && peOffset % 8 == 0 && peOffset < remaining &&
           remaining - peOffset > 24 && load32(p + peOffset) == 0x00004550u;
}

bool mayBeMacho(const uint8_t *p, std::size_t remaining)
{
    if (remaining < 32)
        return false;
    const uint32_t magic = load32(p);
    const uint32_t cpu = load32(p + 4);
    const uint32_t fileType = load32(p + 12);
    return ((magic == 0xFEEDFACFu && cpu == 0x01000007u) || (magic == 0xFEEDFACEu && cpu == 7)) &&
           (fileType == 2 || fileType == 5 || fileType == 6 || fileType == 8);
}

// Bytes that begin one of the magics above: the scan looks at every other
// byte only through this table.
struct MagicStarts
{
    bool table[256] = {};
    MagicStarts()
    {
        table[0x7F] = true; // ELF
        table['M'] = true;  // PE's "MZ"
        table[0xCE] = true; // Mach-O 32-bit, little-endian
        table[0xCF] = true; // Mach-O 64-bit, little-endian
    }
};

// An element inside a file is only taken when it also disassembles. A
// header cut off from the rest of its executable (a truncated member of an
// archive) passes detection and describes bytes that belong to whatever
// follows it, the next library included; taken as an element it would
// hide that library and then fail to transform. Building the program costs
// a fraction of what transforming the element costs later. The element at
// offset 0 is the whole file's own executable and is taken as detected.
bool buildsProgram(const uint8_t *bytes, std::size_t length)
{
    AsmProgram program;
    return disassembleElement(bytes, length, &program) == C_OK;
}

bool mayBeExecutable(const uint8_t *p, std::size_t remaining)
{
    return mayBeElf(p, remaining) || mayBePe(p, remaining) || mayBeMacho(p, remaining);
}

// A bottom-k sketch of an element's content: the smallest hashes of its
// distinct 8-byte windows. Code that moved keeps its windows, so two
// versions of one library share much of their sketch and two different
// libraries little of it; an element with fewer distinct windows than the
// sketch holds is compared exactly.
constexpr std::size_t kSketchSize = 256;
using Sketch = std::vector<uint64_t>;

uint64_t windowHash(const uint8_t *p)
{
    uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    w *= 0x9E3779B97F4A7C15ull;
    w ^= w >> 29;
    w *= 0xBF58476D1CE4E5B9ull;
    return w ^ (w >> 32);
}

Sketch sketchOf(const uint8_t *bytes, std::size_t length)
{
    // A max-heap of the smallest hashes so far: once it is full nearly every
    // window is rejected by one comparison with its top.
    Sketch heap;
    heap.reserve(kSketchSize);
    for (std::size_t i = 0; i + 8 <= length; ++i) {
        const uint64_t h = windowHash(bytes + i);
        if (heap.size() == kSketchSize && h >= heap.front())
            continue;
        if (std::find(heap.begin(), heap.end(), h) != heap.end())
            continue;
        if (heap.size() == kSketchSize) {
            std::pop_heap(heap.begin(), heap.end());
            heap.pop_back();
        }
        heap.push_back(h);
        std::push_heap(heap.begin(), heap.end());
    }
    std::sort(heap.begin(), heap.end());
    return heap;
}

// The estimated share of windows two sketches have in common: among the k
// smallest hashes of their union, the fraction that both hold.
double similarity(const Sketch &a, const Sketch &b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t seen = 0;
    std::size_t common = 0;
    while (seen < kSketchSize && (i < a.size() || j < b.size())) {
        if (j == b.size() || (i < a.size() && a[i] < b[j])) {
            ++i;
        } else if (i == a.size() || b[j] < a[i]) {
            ++j;
        } else {
            ++i;
            ++j;
            ++common;
        }
        ++seen;
    }
    return seen == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(seen);
}

// Below this share of common windows two elements are taken as unrelated:
// a correction between them would cost about what the final correction
// pays for the new element alone. Two releases of one library share far
// more (x86-64: libzstd 1.5.4's security update 0.91, libssl 3.0.17 to
// 3.0.20 0.57, libcrypto 0.46), two different libraries of one build far
// less (0.008 to 0.023 between libzstd, libssl and libcrypto).
constexpr double kLeastSimilarity = 0.05;

} // namespace

std::vector<DiscoveredElement> discoverElements(const uint8_t *bytes, std::size_t length,
                                                bool embedded)
{
    static const MagicStarts kMagicStarts;
    std::vector<DiscoveredElement> elements;
    std::size_t detections = 0;
    std::size_t at = 0;
    try {
        while (at < length && detections < kMaxElementDetections) {
            const uint8_t *p = bytes + at;
            // The element at offset 0 is detected as a whole file always is.
            const bool candidate =
                at == 0 || (kMagicStarts.table[*p] && mayBeExecutable(p, length - at));
            if (candidate) {
                ++detections;
                const std::unique_ptr<Disassembler> found = detectDisassembler(p, length - at);
                if (found && found->length() != 0 &&
                    (at == 0 || buildsProgram(p, found->length()))) {
                    elements.push_back({at, found->length(), found->kind()});
                    at += found->length();
                    if (!embedded)
                        break;
                    continue;
                }
            }
            if (!embedded)
                break;
            ++at;
        }
    } catch (const std::bad_alloc &) {
        // What was found stays usable; the rest is left to the final
        // correction.
    }
    return elements;
}

std::vector<ElementPairing> pairElements(const uint8_t *oldBytes,
                                         const std::vector<DiscoveredElement> &oldElements,
                                         const uint8_t *newBytes,
                                         const std::vector<DiscoveredElement> &newElements)
{
    std::vector<ElementPairing> pairs;
    std::vector<bool> oldTaken(oldElements.size());
    std::vector<bool> newTaken(newElements.size());

    std::vector<Sketch> oldSketches(oldElements.size());
    std::vector<Sketch> newSketches(newElements.size());
    for (std::size_t i = 0; i < oldElements.size(); ++i)
        oldSketches[i] = sketchOf(oldBytes + oldElements[i].offset, oldElements[i].length);
    for (std::size_t j = 0; j < newElements.size(); ++j)
        newSketches[j] = sketchOf(newBytes + newElements[j].offset, newElements[j].length);

    struct Candidate
    {
        double similarity;
        std::size_t lengthDifference;
        std::size_t oldIndex;
        std::size_t newIndex;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < oldElements.size(); ++i) {
        for (std::size_t j = 0; j < newElements.size(); ++j) {
            if (oldElements[i].kind != newElements[j].kind)
                continue;
            const double s = similarity(oldSketches[i], newSketches[j]);
            if (s < kLeastSimilarity)
                continue;
            const std::size_t a = oldElements[i].length;
            const std::size_t b = newElements[j].length;
            candidates.push_back({s, a > b ? a - b : b - a, i, j});
        }
    }
    // Most similar first; among equals the closer sizes, then file order,
    // so that identical copies pair in order and nothing depends on the
    // sort's stability.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &x, const Candidate &y) {
        return std::make_tuple(-x.similarity, x.lengthDifference, x.oldIndex, x.newIndex) <
               std::make_tuple(-y.similarity, y.lengthDifference, y.oldIndex, y.newIndex);
    });
    for (const Candidate &c : candidates) {
        if (oldTaken[c.oldIndex] || newTaken[c.newIndex])
            continue;
        oldTaken[c.oldIndex] = true;
        newTaken[c.newIndex] = true;
        pairs.push_back({c.oldIndex, c.newIndex});
    }
    // Two files that each are one executable pair whatever they share, as a
    // rewritten program is still best described against its predecessor.
    // Only after the matching: in a bundle whose first library moved the
    // element at offset 0 has a better partner.
    if (!oldElements.empty() && !newElements.empty() && oldElements[0].offset == 0 &&
        newElements[0].offset == 0 && oldElements[0].kind == newElements[0].kind && !oldTaken[0] &&
        !newTaken[0])
        pairs.push_back({0, 0});
    // The applier appends the rebuilt elements in list order; in the new
    // file's order they line up with the new file for the final correction.
    std::sort(pairs.begin(), pairs.end(), [](const ElementPairing &x, const ElementPairing &y) {
        return x.newIndex < y.newIndex;
    });
    return pairs;
}

} // namespace qvpatch
