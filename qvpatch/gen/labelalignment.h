#pragma once

#include <cstddef>

namespace qvpatch {

class AsmProgram;

struct LabelAlignmentStatistics
{
    std::size_t matchedLabels = 0; // new labels given an old label's index
    std::size_t newLabels = 0;     // labels of the new program
};

// Renumbers the new program's labels so that a label corresponding to an old
// label gets that label's index: unchanged code then encodes to identical
// index columns. The programs are aligned as byte sequences in which every
// reference is the same placeholder (so code whose addresses moved still
// matches); references at aligned places and labels whose targets sit at
// aligned places vote for label pairs, and the best-supported pairs are kept
// one to one. A label without a counterpart takes a free old index between
// the indexes of its matched neighbours in address order, or one past the
// old indexes. Deterministic. Throws std::bad_alloc when memory runs out;
// false when the alignment diff fails.
bool alignLabelIndexes(AsmProgram &oldProgram, AsmProgram *newProgram,
                       LabelAlignmentStatistics *statistics);

} // namespace qvpatch
