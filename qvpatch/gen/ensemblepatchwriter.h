#pragma once

#include "qvpatch/gen/lzma2writer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvpatch {

class ByteSink;

struct EnsemblePatchOptions
{
    // Give the new elements' labels the indexes of their old counterparts
    // (false numbers them in address order, as the disassembler does).
    bool alignLabels = true;
    // Look for executables inside the files as well as at their start.
    bool embeddedElements = true;
    // The diff method of every correction (0, 1 or 2); any other value
    // picks the smallest per correction.
    int diffMethod = -1;
    // The ensemble format written: 1, which every updater applies, or 2,
    // whose x86-64 ELF elements also carry their 8-byte pointers as
    // references (docs/qvpatch.md); only updaters that know it apply it.
    unsigned format = 1;
    // With format 2: also write the first format's patch and keep the
    // smaller (the first on a tie, since more updaters read it). The second
    // format's references cost a little where a file has few of them. When
    // no element (with aligned labels) has any, the bodies are the same and
    // the first format's patch is the second's with its version replaced.
    bool smallerOfBoth = true;
    // Reports the whole generation's progress (done out of total).
    ProgressFunction progress;
};

// One element of a written patch: the old range the patch transforms and
// the new range it was paired with.
struct EnsembleElementStatistics
{
    uint32_t kind = 0;
    std::size_t oldOffset = 0;
    std::size_t oldLength = 0;
    std::size_t newOffset = 0;
    std::size_t newLength = 0;
    std::size_t matchedLabels = 0;
    std::size_t newLabels = 0;
    std::size_t pointerReferences = 0;
    // Second format: the .eh_frame fields counted from their own address.
    std::size_t ehFrameReferences = 0;
    // Of the old element's program, when labels are aligned.
    std::size_t oldPointerReferences = 0;
    std::size_t oldEhFrameReferences = 0;
};

// What a written patch is made of, for reports and benchmarks.
struct EnsemblePatchStatistics
{
    std::size_t elementCount = 0;
    // The elements in the order of the transformation list.
    std::vector<EnsembleElementStatistics> elements;
    // Per body stream (transformation list, parameter correction, element
    // correction, final correction): its bytes inside the body and the diff
    // method chosen for it (0 for the list).
    std::size_t streamBytes[4] = {};
    uint8_t streamMethods[4] = {};
    // Per correction: its size compressed on its own (the smaller of its
    // three-block and one-block forms at a fast preset), about what it adds
    // to the patch.
    std::size_t streamCompressedBytes[4] = {};
    // Bytes of the transformed old and new elements the element correction
    // turns into one another, and of the assembled new elements.
    std::size_t transformedOldBytes = 0;
    std::size_t transformedNewBytes = 0;
    std::size_t assembledBytes = 0;
    // Labels of the new elements given an old label's index (all elements).
    std::size_t matchedLabels = 0;
    std::size_t newLabels = 0;
    std::size_t patchBytes = 0;
    // The format of the patch written (see smallerOfBoth).
    unsigned format = 1;
    // Second format: the 8-byte pointers of the new elements' programs, and
    // of the old ones' when labels are aligned.
    std::size_t pointerReferences = 0;
    std::size_t oldPointerReferences = 0;
    // Second format: the .eh_frame fields (pc_begin, LSDA and personality
    // pointers) of the new elements' programs, and of the old ones'.
    std::size_t ehFrameReferences = 0;
    std::size_t oldEhFrameReferences = 0;
    // With smallerOfBoth: the sizes of the two patches compared (0 when
    // only one format was written).
    std::size_t firstFormatBytes = 0;
    std::size_t secondFormatBytes = 0;
};

// Appends an ensemble patch that turns the old bytes into the new ones
// (see applyEnsemblePatchStreams). The executables of the old bytes, at
// their start and (with embeddedElements) inside them, are paired with
// executables of the same kind in the new bytes (see discoverElements and
// pairElements); every pair that both sides can disassemble becomes an
// element, and whatever no element covers is left to the final correction
// (a patch may have no elements at all). Deterministic: the
// same inputs give the same bytes. The patch is applied to the old bytes
// before the call returns, and the call fails unless that gives exactly the
// new bytes. Inputs must be shorter than 2 GiB. Logs at level ERROR and
// returns false on failure.
bool writeEnsemblePatch(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                        std::size_t newLength, ByteSink *patch,
                        const EnsemblePatchOptions &options = {},
                        EnsemblePatchStatistics *statistics = nullptr);

} // namespace qvpatch
