// The writer's label alignment: new labels that correspond to old ones get
// their indexes, so that unchanged code encodes to unchanged index columns.
#include "enginetestbytes.h"
#include "qvpatch/gen/labelalignment.h"
#include "qvpatch/program/asmprogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

using namespace qvpatch;

namespace {

using enginetest::Bytes;

// Code-like filler, different for every seed.
Bytes filler(uint32_t seed, std::size_t n = 48)
{
    Bytes bytes(n);
    uint32_t state = seed * 2654435761u + 12345;
    for (uint8_t &byte : bytes) {
        state = state * 1103515245u + 12345;
        byte = static_cast<uint8_t>(state >> 23);
    }
    return bytes;
}

// A program of filler runs, each followed by a rel32 reference to a target.
struct Piece
{
    uint32_t fillerSeed;
    uint32_t target;
};

void build(AsmProgram *program, const std::vector<Piece> &pieces, std::vector<Bytes> *keep)
{
    ASSERT_TRUE(program->emitOrigin(0x1000));
    for (const Piece &piece : pieces) {
        keep->push_back(filler(piece.fillerSeed));
        ASSERT_TRUE(program->emitBytes(keep->back().data(), keep->back().size()));
        ASSERT_TRUE(program->emitRel32(program->findOrMakeRel32Label(piece.target)));
    }
    program->assignLabelIndexes();
}

std::map<uint32_t, int32_t> indexesByRva(AsmProgram &program)
{
    std::map<uint32_t, int32_t> result;
    for (AsmLabel *label : program.rel32Labels().ascending())
        result[label->rva] = label->index;
    return result;
}

struct AlignmentCase
{
    const char *name;
    std::vector<Piece> oldPieces;
    std::vector<Piece> newPieces;
    std::map<uint32_t, int32_t> expected; // new rva -> index
};

const AlignmentCase kCases[] = {
    // A function added in front moves every address-order index by one;
    // aligned, the old labels keep theirs and the new one comes after them.
    {"label_inserted_in_front",
     {{1, 0x2000}, {2, 0x3000}, {3, 0x4000}},
     {{9, 0x1800}, {1, 0x2100}, {2, 0x3100}, {3, 0x4100}},
     {{0x1800, 3}, {0x2100, 0}, {0x3100, 1}, {0x4100, 2}}},
    // The code around the middle reference changed: its label matches
    // nothing and takes the old index left free between its neighbours.
    {"changed_label_takes_the_free_index_between_neighbours",
     {{1, 0x2000}, {2, 0x3000}, {3, 0x4000}},
     {{1, 0x2000}, {7, 0x3050}, {3, 0x4000}},
     {{0x2000, 0}, {0x3050, 1}, {0x4000, 2}}},
    // Unchanged programs keep their numbering.
    {"unchanged",
     {{1, 0x2000}, {2, 0x3000}},
     {{1, 0x2000}, {2, 0x3000}},
     {{0x2000, 0}, {0x3000, 1}}},
    // Two references in unchanged code swap targets' order in memory: the
    // labels follow the code, not the addresses.
    {"targets_reordered",
     {{1, 0x2000}, {2, 0x3000}, {3, 0x4000}},
     {{1, 0x3800}, {2, 0x2800}, {3, 0x4000}},
     {{0x2800, 1}, {0x3800, 0}, {0x4000, 2}}},
};

class LabelAlignment : public testing::TestWithParam<AlignmentCase>
{
};

TEST_P(LabelAlignment, GivesCorrespondingLabelsTheOldIndexes)
{
    std::vector<Bytes> keep;
    keep.reserve(16);
    AsmProgram oldProgram(ExecutableType::ELF_64_X64);
    AsmProgram newProgram(ExecutableType::ELF_64_X64);
    build(&oldProgram, GetParam().oldPieces, &keep);
    build(&newProgram, GetParam().newPieces, &keep);
    LabelAlignmentStatistics statistics;
    ASSERT_TRUE(alignLabelIndexes(oldProgram, &newProgram, &statistics));
    EXPECT_EQ(indexesByRva(newProgram), GetParam().expected);
    EXPECT_EQ(statistics.newLabels, GetParam().expected.size());
}

INSTANTIATE_TEST_SUITE_P(Table, LabelAlignment, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AlignmentCase> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
