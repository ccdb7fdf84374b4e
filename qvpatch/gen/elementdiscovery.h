#pragma once

#include "qvpatch/program/executabletype.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvpatch {

// An executable found inside a file: its byte range and the kind the
// applier's detection gives that range.
struct DiscoveredElement
{
    std::size_t offset = 0;
    std::size_t length = 0;
    ExecutableType kind = ExecutableType::UNKNOWN;
};

// At most this many header checks run per file (and so at most this many
// elements are found): a file full of magic numbers that pass the cheap
// tests still costs a bounded number of detections.
constexpr std::size_t kMaxElementDetections = 1024;

// The executables of a file, in file order, none overlapping: the one at
// offset 0 when the detection accepts the whole file, and, when `embedded`
// is set, every further place where an ELF, PE or Mach-O header begins and
// the detection accepts the bytes from there to the end of the file. Each
// element has the length its headers describe; the scan goes on after it.
// An element inside the file must also disassemble (a cut-off executable's
// headers would otherwise claim the bytes after it); the one at offset 0 is
// taken as detected, as the transform finds whether it disassembles. A
// failed allocation gives what was found so far.
std::vector<DiscoveredElement> discoverElements(const uint8_t *bytes, std::size_t length,
                                                bool embedded);

// Old and new elements that correspond, as indexes into the two lists.
struct ElementPairing
{
    std::size_t oldIndex = 0;
    std::size_t newIndex = 0;
};

// Pairs old elements with new elements of the same kind, one to one, by how
// much content they share (sampled 8-byte windows), the most similar first;
// an element sharing too little with every free partner stays unpaired and
// is left to the final correction. Elements at offset 0 of both files that
// found no partner that way pair with each other (a file that is one
// executable is always described against its predecessor).
// The result is ordered by the new element's offset. Deterministic.
std::vector<ElementPairing> pairElements(const uint8_t *oldBytes,
                                         const std::vector<DiscoveredElement> &oldElements,
                                         const uint8_t *newBytes,
                                         const std::vector<DiscoveredElement> &newElements);

} // namespace qvpatch
