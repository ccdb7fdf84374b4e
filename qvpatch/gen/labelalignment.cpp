/*
 * Renumbers the new program's labels so that labels matching old ones reuse the old indexes. Each
 * program becomes a byte sequence in which reference slots are filled with a per-table
 * placeholder, and label targets and reference slots are recorded by position in that sequence. A
 * stored-form diff of the two sequences yields aligned runs. References and targets that fall in
 * those runs vote for (new index, old index) pairs. The pairs are then kept greedily one to one,
 * and every remaining new label gets a free or fresh index.
 */
#include "qvpatch/gen/labelalignment.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/gen/diffwriter.h"
#include "qvpatch/program/asmprogram.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

namespace qvpatch {

namespace {

// Selects the label table and vote table; its values index the two-element arrays throughout, so
// they must stay 0 and 1.
enum Table : uint8_t
{
    kAbs32 = 0,
    kRel32 = 1,
};

struct Reference
{
    // Offset of the reference's first placeholder byte in AbstractProgram::bytes, not an address.
    uint32_t position; // in the abstracted sequence
    Table table;
    AsmLabel *label;
};

// A program as a byte sequence with every reference replaced by the same
// placeholder, the references' positions, and where each label's target lies
// in the sequence.
struct AbstractProgram
{
    // Literal bytes copied as emitted, with each reference replaced by 4 or 8 copies of its
    // table's placeholder.
    std::vector<uint8_t> bytes;
    // Stays ascending because references are appended while the sequence grows; voteByReferences
    // binary-searches it.
    std::vector<Reference> references; // ascending positions
    // Per table: target position -> label, for labels whose target is code
    // or data the program emits.
    std::unordered_map<uint32_t, AsmLabel *> targets[2];
    // Reverse of targets, filled only for a label's first recorded position.
    std::unordered_map<const AsmLabel *, uint32_t> targetOf;
};

// The two tables use different bytes, so an abs32 slot never aligns with a rel32 slot of equal
// length.
constexpr uint8_t kPlaceholder[2] = {0xA5, 0x5A};

// Records, for both tables, any label whose address is the current rva at the sequence position
// about to be written. The first label stored at a position wins; a later duplicate neither
// replaces it nor enters targetOf.
void noteTargets(AsmProgram &program, uint32_t rva, AbstractProgram *abstract)
{
    const auto position = static_cast<uint32_t>(abstract->bytes.size());
    AsmLabelTable *tables[2] = {&program.abs32Labels(), &program.rel32Labels()};
    for (int t = 0; t < 2; ++t) {
        if (AsmLabel *label = tables[t]->find(rva)) {
            if (abstract->targets[t].emplace(position, label).second)
                abstract->targetOf.emplace(label, position);
        }
    }
}

void abstractProgram(AsmProgram &program, AbstractProgram *abstract)
{
    // Only a capacity hint: references add 4 or 8 bytes each, so the sequence can outgrow it.
    abstract->bytes.reserve(program.instructionCount() + 16);
    uint32_t rva = 0;
    // Targets are noted before the placeholder is written, so a label aimed at a reference slot
    // points at its first byte.
    auto addReference = [&](Table table, AsmLabel *label, std::size_t size) {
        noteTargets(program, rva, abstract);
        abstract->references.push_back(
            {static_cast<uint32_t>(abstract->bytes.size()), table, label});
        abstract->bytes.insert(abstract->bytes.end(), size, kPlaceholder[table]);
        rva += static_cast<uint32_t>(size);
    };
    for (std::size_t i = 0; i < program.instructionCount(); ++i) {
        const Insn &insn = program.instruction(i);
        switch (insn.kind) {
        // An origin moves rva but emits nothing, so code after a gap stays contiguous in the
        // sequence.
        case INSN_ORIGIN:
            rva = insn.rva;
            break;
        case INSN_BYTE:
            noteTargets(program, rva, abstract);
            abstract->bytes.push_back(insn.byteValue);
            ++rva;
            break;
        case INSN_BYTES:
            for (std::size_t k = 0; k < insn.length; ++k) {
                noteTargets(program, rva, abstract);
                abstract->bytes.push_back(insn.bytes[k]);
                ++rva;
            }
            break;
        case INSN_REL32:
            addReference(kRel32, insn.label, 4);
            break;
        case INSN_ABS32:
            addReference(kAbs32, insn.label, 4);
            break;
        case INSN_ABS64:
            // A 64-bit absolute reference goes to the abs32 table, but it takes 8 placeholder
            // bytes.
            addReference(kAbs32, insn.label, 8);
            break;
        case INSN_PCREL32:
        case INSN_DATAREL32:
            addReference(kRel32, insn.label, 4);
            break;
        case INSN_REL32_ARM:
            // A zero length falls back to a 4-byte slot.
            addReference(kRel32, insn.label, insn.length ? insn.length : 4);
            break;
        default:
            break;
        }
    }
}

// One aligned run: new positions [newStart, newStart + length) correspond
// to old positions from oldStart on.
struct AlignedRun
{
    int64_t newStart;
    int64_t oldStart;
    int64_t length;
};

// Reads the alignment from the control section of a diff. The stored form (method 0) keeps that
// section as plain 32-bit values. It is false only when the diff fails or its header is short.
bool alignSequences(const AbstractProgram &oldAbstract, const AbstractProgram &newAbstract,
                    std::vector<AlignedRun> *runs)
{
    DiffOptions options;
    options.method = 0;
    ByteSink diff;
    if (!writeDiff(oldAbstract.bytes.data(), oldAbstract.bytes.size(), newAbstract.bytes.data(),
                   newAbstract.bytes.size(), &diff, options))
        return false;
    ByteSource source(diff.data(), diff.length());
    uint8_t method = 0;
    uint32_t newSize = 0;
    uint32_t lengths[3] = {};
    // Header: method byte, new size, and three section lengths; only the first section, the
    // control triples, is read here.
    if (!source.readBytes(&method, 1) || !source.readU32(&newSize) ||
        !source.readU32(&lengths[0]) || !source.readU32(&lengths[1]) ||
        !source.readU32(&lengths[2]) || source.remaining() < lengths[0])
        return false;
    ByteSource control(source.next(), lengths[0]);
    int64_t newPosition = 0;
    int64_t oldPosition = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    // Each triple (x, y, z) covers x aligned bytes, then y new-only bytes, then moves the old
    // position by z. For example, (5, 2, -1) from (0, 0) gives the run new [0,5) to old 0, and the
    // next triple starts at new 7, old 4.
    while (newPosition < newSize && control.readS32(&x) && control.readS32(&y) &&
           control.readS32(&z)) {
        // A zero-length run would never contain a position, so none is stored.
        if (x > 0)
            runs->push_back({newPosition, oldPosition, x});
        newPosition += static_cast<int64_t>(x) + y;
        oldPosition += static_cast<int64_t>(x) + z;
    }
    return true;
}

struct PairVote
{
    uint64_t votes;
    int32_t newIndex;
    int32_t oldIndex;
};

// Gives every new label of one table its index: the matched ones their old
// label's, the others free old indexes between matched neighbours or fresh
// ones past the old range.
void assignIndexes(AsmLabelTable &oldTable, AsmLabelTable &newTable,
                   const std::unordered_map<const AsmLabel *, int32_t> &matchOf)
{
    // One past the largest old index; an index with no old counterpart starts here.
    int32_t oldEnd = 0;
    std::set<int32_t> freeIndexes;
    std::vector<bool> used;
    const GrowableArray<AsmLabel *> &oldLabels = oldTable.ascending();
    for (AsmLabel *label : oldLabels)
        oldEnd = std::max(oldEnd, label->index + 1);
    used.assign(static_cast<std::size_t>(oldEnd), false);
    const GrowableArray<AsmLabel *> &newLabels = newTable.ascending();
    std::vector<int32_t> matched(newLabels.size(), -1);
    for (std::size_t i = 0; i < newLabels.size(); ++i) {
        const auto found = matchOf.find(newLabels[i]);
        if (found != matchOf.end()) {
            matched[i] = found->second;
            used[static_cast<std::size_t>(found->second)] = true;
        }
    }
    for (AsmLabel *label : oldLabels) {
        if (label->index >= 0 && !used[static_cast<std::size_t>(label->index)])
            freeIndexes.insert(label->index);
    }
    // The old index of the next matched label in address order.
    std::vector<int32_t> nextMatched(newLabels.size() + 1, oldEnd);
    for (std::size_t i = newLabels.size(); i-- > 0;)
        nextMatched[i] = matched[i] >= 0 ? matched[i] : nextMatched[i + 1];

    int32_t previous = -1;
    int32_t fresh = oldEnd;
    for (std::size_t i = 0; i < newLabels.size(); ++i) {
        if (matched[i] >= 0) {
            newLabels[i]->index = matched[i];
            previous = matched[i];
            continue;
        }
        // Continuing that example with free {1, 2, 4}: the second label takes 1, because it lies
        // above 0 and below 3. The fourth takes 4, because it lies above 3 and below 5. A fifth
        // unmatched label would get fresh 5. Indexes thus stay ascending in address order wherever
        // free ones allow.
        const auto candidate = freeIndexes.upper_bound(previous);
        if (candidate != freeIndexes.end() && *candidate < nextMatched[i + 1]) {
            newLabels[i]->index = *candidate;
            freeIndexes.erase(candidate);
        } else {
            newLabels[i]->index = fresh++;
        }
        previous = newLabels[i]->index;
    }
}

using VoteTable = std::unordered_map<uint64_t, uint64_t>;

// Maps a new position through the runs (ascending new positions) to the old
// position aligned with it, or -1.
int64_t mapPosition(const std::vector<AlignedRun> &runs, int64_t position)
{
    // Finds the last run starting at or before the position; the runs' newStart values ascend as
    // alignSequences appends them.
    auto run = std::upper_bound(runs.begin(), runs.end(), position,
                                [](int64_t p, const AlignedRun &r) { return p < r.newStart; });
    if (run == runs.begin())
        return -1;
    --run;
    // For example, with the run {10, 40, 5}, position 12 maps to 42, and position 15 falls past
    // the run, giving -1.
    if (position >= run->newStart + run->length)
        return -1;
    return run->oldStart + (position - run->newStart);
}

// Votes per table, keyed by (new index, old index); the indexes are the
// disassembler's address-order numbering at this point.
void vote(VoteTable *votes, const AsmLabel *newLabel, const AsmLabel *oldLabel, uint64_t weight)
{
    // Labels with a negative index cannot be paired or packed into the key.
    if (newLabel->index < 0 || oldLabel->index < 0)
        return;
    // Casting through uint32_t keeps the old index from sign-extending into the new index's high
    // half.
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(newLabel->index)) << 32) |
                         static_cast<uint32_t>(oldLabel->index);
    (*votes)[key] += weight;
}

// A reference at an aligned place: both point at corresponding labels.
void voteByReferences(const AbstractProgram &oldAbstract, const AbstractProgram &newAbstract,
                      const std::vector<AlignedRun> &runs, VoteTable votes[2])
{
    for (const Reference &reference : newAbstract.references) {
        const int64_t oldPosition = mapPosition(runs, reference.position);
        if (oldPosition < 0)
            continue;
        auto found = std::lower_bound(
            oldAbstract.references.begin(), oldAbstract.references.end(), oldPosition,
            [](const Reference &r, int64_t p) { return static_cast<int64_t>(r.position) < p; });
        // The old slot must begin exactly at the mapped position and belong to the same table; a
        // slot merely overlapping it gives no vote.
        if (found != oldAbstract.references.end() &&
            static_cast<int64_t>(found->position) == oldPosition && found->table == reference.table)
            vote(&votes[reference.table], reference.label, found->label, 1);
    }
}

// A label whose target sits at an aligned place: the old label there names
// the same code or data.
void voteByTargets(const AbstractProgram &oldAbstract, const AbstractProgram &newAbstract,
                   const std::vector<AlignedRun> &runs, VoteTable votes[2])
{
    // A target pair counts double a reference pair; both kinds add to the same (new, old) keys.
    constexpr uint64_t kTargetWeight = 2;
    for (int t = 0; t < 2; ++t) {
        for (const auto &[position, newLabel] : newAbstract.targets[t]) {
            const int64_t oldPosition = mapPosition(runs, position);
            if (oldPosition < 0)
                continue;
            const auto found = oldAbstract.targets[t].find(static_cast<uint32_t>(oldPosition));
            if (found != oldAbstract.targets[t].end())
                vote(&votes[t], newLabel, found->second, kTargetWeight);
        }
    }
}

// Pairs new labels with old ones, strongest votes first, each label at most
// once.
std::unordered_map<const AsmLabel *, int32_t> matchByVotes(const VoteTable &votes,
                                                           AsmLabelTable &newTable)
{
    std::vector<PairVote> pairs;
    pairs.reserve(votes.size());
    for (const auto &[key, count] : votes)
        pairs.push_back(
            {count, static_cast<int32_t>(key >> 32), static_cast<int32_t>(key & 0xFFFFFFFFu)});
    // The indexes break ties so that the order, and with it the patch, never
    // depends on the hash tables.
    std::sort(pairs.begin(), pairs.end(), [](const PairVote &a, const PairVote &b) {
        if (a.votes != b.votes)
            return a.votes > b.votes;
        if (a.newIndex != b.newIndex)
            return a.newIndex < b.newIndex;
        return a.oldIndex < b.oldIndex;
    });
    // Turns a new index from a vote key back into its label; gaps stay null and are skipped below.
    std::vector<AsmLabel *> byNewIndex;
    for (AsmLabel *label : newTable.ascending()) {
        if (label->index < 0)
            continue;
        const auto index = static_cast<std::size_t>(label->index);
        if (index >= byNewIndex.size())
            byNewIndex.resize(index + 1, nullptr);
        byNewIndex[index] = label;
    }
    std::unordered_map<const AsmLabel *, int32_t> matchOf;
    std::set<int32_t> takenOld;
    // Greedy: a weaker pair is dropped when its new label or its old index is already taken.
    for (const PairVote &pair : pairs) {
        AsmLabel *newLabel = byNewIndex[static_cast<std::size_t>(pair.newIndex)];
        if (!newLabel || matchOf.count(newLabel) || takenOld.count(pair.oldIndex))
            continue;
        matchOf.emplace(newLabel, pair.oldIndex);
        takenOld.insert(pair.oldIndex);
    }
    return matchOf;
}

} // namespace

bool alignLabelIndexes(AsmProgram &oldProgram, AsmProgram *newProgram,
                       LabelAlignmentStatistics *statistics)
{
    AbstractProgram oldAbstract;
    AbstractProgram newAbstract;
    // Both abstractions and the voting read the disassembler's indexes, so no index may change
    // until every vote is cast.
    abstractProgram(oldProgram, &oldAbstract);
    abstractProgram(*newProgram, &newAbstract);
    std::vector<AlignedRun> runs;
    if (!alignSequences(oldAbstract, newAbstract, &runs))
        return false;

    VoteTable votes[2];
    voteByReferences(oldAbstract, newAbstract, runs, votes);
    voteByTargets(oldAbstract, newAbstract, runs, votes);

    AsmLabelTable *oldTables[2] = {&oldProgram.abs32Labels(), &oldProgram.rel32Labels()};
    AsmLabelTable *newTables[2] = {&newProgram->abs32Labels(), &newProgram->rel32Labels()};
    statistics->matchedLabels = 0;
    statistics->newLabels = 0;
    // Each table is matched and renumbered on its own. Renumbering table 0 leaves table 1's votes
    // valid, because matchOf is keyed by label pointers taken before assignIndexes runs.
    for (int t = 0; t < 2; ++t) {
        const std::unordered_map<const AsmLabel *, int32_t> matchOf =
            matchByVotes(votes[t], *newTables[t]);
        statistics->matchedLabels += matchOf.size();
        // Counts every label of the new tables, matched or not.
        statistics->newLabels += newTables[t]->ascending().size();
        assignIndexes(*oldTables[t], *newTables[t], matchOf);
    }
    return true;
}

} // namespace qvpatch
