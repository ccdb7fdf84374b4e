#include "qvpatch/gen/ensemblepatchwriter.h"

#include "qvpatch/gen/elementdiscovery.h"
#include "qvpatch/gen/labelalignment.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/codec/diffformat_p.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/ensembleformat_p.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/diffwriter.h"
#include "qvpatch/patcherx86_32.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace qvpatch {

namespace {

// Progress over the stages of one generation, each given a share of the whole.
class StagedProgress
{
public:
    explicit StagedProgress(const ProgressFunction &report)
        : m_Report(report)
    {
    }
    void enter(uint64_t begin, uint64_t end)
    {
        m_Begin = begin;
        m_End = end;
        report(0, 1);
    }
    void report(uint64_t done, uint64_t total) const
    {
        if (m_Report && total != 0)
            m_Report(m_Begin + (m_End - m_Begin) * done / total, kTotal);
    }
    ProgressFunction stageFunction() const
    {
        return [this](uint64_t done, uint64_t total) { report(done, total); };
    }
    static constexpr uint64_t kTotal = 1000;

private:
    const ProgressFunction &m_Report;
    uint64_t m_Begin = 0;
    uint64_t m_End = 0;
};

// Runs two independent steps, the first on a thread of its own when one can
// be started, and reports whether both succeeded. The steps share only
// read-only inputs; each writes its own outputs.
bool runBoth(const std::function<bool()> &first, const std::function<bool()> &second)
{
    bool firstOk = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            // An exception must not leave a thread; it fails the step.
            try {
                firstOk = first();
            } catch (const std::bad_alloc &) {
                firstOk = false;
            }
        });
    } catch (const std::system_error &) {
        firstOk = first();
    }
    const bool secondOk = second();
    if (worker.joinable())
        worker.join();
    return firstOk && secondOk;
}

// A stored (method 0) diff split into its parts.
struct StoredDiff
{
    uint32_t newSize = 0;
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
};

bool splitStoredDiff(const ByteSink &stored, StoredDiff *parts)
{
    ByteSource source(stored.data(), stored.length());
    uint8_t method = 0;
    uint32_t lengths[3] = {};
    if (!source.readBytes(&method, 1) || method != kDiffMethodStored ||
        !source.readU32(&parts->newSize) || !source.readU32(&lengths[0]) ||
        !source.readU32(&lengths[1]) || !source.readU32(&lengths[2]) ||
        source.remaining() != static_cast<std::size_t>(lengths[0]) + lengths[1] + lengths[2])
        return false;
    parts->control.init(source.next(), lengths[0]);
    parts->diff.init(source.next() + lengths[0], lengths[1]);
    parts->extra.init(source.next() + lengths[0] + lengths[1], lengths[2]);
    return true;
}

// The diff block is mostly runs of zero bytes; the longest matches pay there.
constexpr uint32_t kLongRunNiceLength = 273;

bool compressPart(const ByteSource &part, ByteSink *output, uint32_t niceLength,
                  uint32_t preset = 9)
{
    Lzma2EncoderSettings settings;
    settings.niceLength = niceLength;
    settings.preset = preset;
    return writeLzma2Block(part.next(), part.remaining(), output, settings);
}

// A range of the new file that a range of the final correction's old data
// (a rebuilt element) should reproduce.
struct AlignedRange
{
    std::size_t freshOffset = 0;
    std::size_t freshLength = 0;
    std::size_t oldOffset = 0;
    std::size_t oldLength = 0;
};

// The final correction's old data is the old file followed by the rebuilt
// elements, and a rebuilt element is the new file's element but for a few
// bytes (a regenerated relocation table, say). Then the diff that pairs
// each new element byte for byte with its rebuilt bytes is as small as a
// matched one and needs no suffix sort over twice the file: a triple per
// element moves to its rebuilt bytes, adds the differences and appends
// whatever of the new file follows up to the next element (an archive's
// headers and padding) as extra bytes. The ranges come in the new file's
// order, their rebuilt bytes in ascending order. Null when more than one
// byte in 64 of the paired bytes differs or the extra bytes make up more
// than one in 64 of the new file; the caller matches instead.
bool writeAlignedDiff(const uint8_t *old, std::size_t oldLength,
                      const std::vector<AlignedRange> &ranges, const uint8_t *fresh,
                      std::size_t freshLength, ByteSink *stored)
{
    constexpr std::size_t kLargestOffset = 0x7FFFFFFF;
    if (ranges.empty() || oldLength > kLargestOffset || freshLength > kLargestOffset)
        return false;
    std::size_t paired = 0;
    for (const AlignedRange &r : ranges)
        paired += std::min(r.freshLength, r.oldLength);
    const std::size_t extra = freshLength - paired;
    if (paired == 0 || extra > freshLength / 64)
        return false;

    ByteSink control;
    ByteSink differences;
    ByteSink extraBytes;
    if (!differences.reserve(paired) || !extraBytes.reserve(extra))
        return false;
    uint8_t *difference = differences.data();
    std::size_t changed = 0;
    std::size_t freshAt = 0;
    std::size_t oldAt = 0;
    // The first triple only carries what comes before the first element.
    std::size_t copied = 0;
    for (std::size_t i = 0; i <= ranges.size(); ++i) {
        const std::size_t next = i < ranges.size() ? ranges[i].freshOffset : freshLength;
        if (next < freshAt || (i < ranges.size() && ranges[i].oldOffset < oldAt))
            return false;
        const std::size_t gap = next - freshAt;
        if (!extraBytes.writeBytes(fresh + freshAt, gap))
            return false;
        freshAt = next;
        const std::size_t seekTo = i < ranges.size() ? ranges[i].oldOffset : oldAt;
        if (!control.writeS32(static_cast<int32_t>(copied)) ||
            !control.writeS32(static_cast<int32_t>(gap)) ||
            !control.writeS32(static_cast<int32_t>(seekTo - oldAt)))
            return false;
        if (i == ranges.size())
            break;
        const AlignedRange &r = ranges[i];
        if (r.oldOffset + r.oldLength > oldLength || r.freshOffset + r.freshLength > freshLength)
            return false;
        copied = std::min(r.freshLength, r.oldLength);
        for (std::size_t k = 0; k < copied; ++k) {
            *difference = static_cast<uint8_t>(fresh[freshAt + k] - old[r.oldOffset + k]);
            changed += *difference != 0;
            ++difference;
        }
        freshAt += copied;
        oldAt = r.oldOffset + copied;
    }
    differences.commitReserved(paired);
    if (changed > paired / 64 || extraBytes.length() != extra)
        return false;
    const uint8_t method = kDiffMethodStored;
    return stored->writeBytes(&method, 1) && stored->writeSize(freshLength) &&
           stored->writeSize(control.length()) && stored->writeSize(differences.length()) &&
           stored->writeSize(extraBytes.length()) && stored->appendSink(control) &&
           stored->appendSink(differences) && stored->appendSink(extraBytes);
}

// Writes the diff from old to fresh in the method that makes the patch
// smallest. The matching runs once (unless aligned names parts of the old
// bytes that pair with fresh byte for byte, see writeAlignedDiff); the
// methods differ only in how the same control, diff and extra blocks are
// stored.
bool writeSmallestDiff(const uint8_t *old, std::size_t oldLength, const uint8_t *fresh,
                       std::size_t freshLength, ByteSink *output, uint8_t *chosenMethod,
                       std::size_t *compressedBytes, const ProgressFunction &progress,
                       int forcedMethod, const std::vector<AlignedRange> &aligned = {})
{
    ByteSink stored;
    if (!writeAlignedDiff(old, oldLength, aligned, fresh, freshLength, &stored)) {
        stored.release();
        DiffOptions options;
        options.method = kDiffMethodStored;
        options.progress = progress;
        if (!writeDiff(old, oldLength, fresh, freshLength, &stored, options))
            return false;
    }
    StoredDiff parts;
    if (!splitStoredDiff(stored, &parts)) {
        logError("ensemble patch writer: unexpected stored diff layout");
        return false;
    }

    auto threeBlockForm = [&parts](uint32_t preset, ByteSink *form) {
        const uint8_t method = kDiffMethodThreeBlocks;
        return form->writeBytes(&method, 1) && form->writeU32(parts.newSize) &&
               compressPart(parts.control, form, 0, preset) &&
               compressPart(parts.diff, form, kLongRunNiceLength, preset) &&
               compressPart(parts.extra, form, 0, preset);
    };
    // Method 2 compresses exactly the stored payload after the method byte
    // and the new size.
    auto oneBlockForm = [&stored](uint32_t preset, ByteSink *form) {
        ByteSource payload(stored.data(), stored.length());
        uint8_t method = 0;
        uint32_t newSize = 0;
        payload.readBytes(&method, 1);
        payload.readU32(&newSize);
        method = kDiffMethodOneBlock;
        return form->writeBytes(&method, 1) && form->writeU32(newSize) &&
               compressPart(payload, form, kLongRunNiceLength, preset);
    };

    // The patch body is compressed as a whole, so a stored diff costs about
    // what its one-block form does, without the second block's framing:
    // stored wins over one block. Three blocks win when compressing the
    // control, diff and extra bytes apart is smaller still. The forms are
    // compared at a fast preset, which ranks them as level 9 does at a
    // fraction of the time; only a chosen compressed form is made at level 9.
    constexpr uint32_t kEstimatePreset = 2;
    ByteSink threeBlockEstimate;
    ByteSink oneBlockEstimate;
    if (!threeBlockForm(kEstimatePreset, &threeBlockEstimate) ||
        !oneBlockForm(kEstimatePreset, &oneBlockEstimate))
        return false;
    *compressedBytes = std::min(threeBlockEstimate.length(), oneBlockEstimate.length());
    uint8_t best = threeBlockEstimate.length() < oneBlockEstimate.length() ? kDiffMethodThreeBlocks
                                                                           : kDiffMethodStored;
    if (forcedMethod >= kDiffMethodStored && forcedMethod <= kDiffMethodOneBlock)
        best = static_cast<uint8_t>(forcedMethod);
    *chosenMethod = best;
    switch (best) {
    case kDiffMethodThreeBlocks:
        return threeBlockForm(9, output);
    case kDiffMethodOneBlock:
        return oneBlockForm(9, output);
    default:
        return output->appendSink(stored);
    }
}

// The old element transformed through the applier's own patcher, so that the
// element correction is computed against exactly the bytes it will meet.
bool transformOldElement(const uint8_t *oldBytes, std::size_t oldLength,
                         const DiscoveredElement &element, unsigned format,
                         ByteSinkSet *transformed)
{
    ByteSink range;
    if (!range.writeSize(element.offset) || !range.writeSize(element.length))
        return false;
    ByteSource rangeSource;
    rangeSource.initFromSink(range);
    PatcherX86_32 patcher(oldBytes, oldLength, format);
    ByteSourceSet noParameters;
    return patcher.initParameters(&rangeSource) == C_OK &&
           patcher.transformElement(&noParameters, transformed) == C_OK;
}

std::size_t countOf(const AsmProgram &program, InsnKind kind)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < program.instructionCount(); ++i)
        n += program.instruction(i).kind == kind;
    return n;
}

// The new element's encoded program, its labels numbered to resemble the
// old program's.
bool transformNewElement(const uint8_t *oldElement, std::size_t oldElementLength,
                         const uint8_t *newElement, std::size_t newElementLength,
                         const EnsemblePatchOptions &options, ByteSinkSet *transformed,
                         EnsembleElementStatistics *statistics)
{
    AsmProgram newProgram;
    if (disassembleElement(newElement, newElementLength, &newProgram, nullptr, options.format) !=
        C_OK)
        return false;
    if (options.alignLabels) {
        AsmProgram oldProgram;
        if (disassembleElement(oldElement, oldElementLength, &oldProgram, nullptr,
                               options.format) != C_OK)
            return false;
        LabelAlignmentStatistics alignment;
        if (!alignLabelIndexes(oldProgram, &newProgram, &alignment))
            return false;
        statistics->matchedLabels = alignment.matchedLabels;
        statistics->newLabels = alignment.newLabels;
        statistics->oldPointerReferences = countOf(oldProgram, INSN_ABS64);
        statistics->oldEhFrameReferences =
            countOf(oldProgram, INSN_PCREL32) + countOf(oldProgram, INSN_DATAREL32);
    }
    statistics->pointerReferences = countOf(newProgram, INSN_ABS64);
    statistics->ehFrameReferences =
        countOf(newProgram, INSN_PCREL32) + countOf(newProgram, INSN_DATAREL32);
    std::optional<EncodedProgram> encoded = encodeProgram(newProgram);
    return encoded && writeEncodedProgram(*encoded, transformed);
}

// Transforms each pair, old side through the applier's patcher, and keeps
// the pairs that transform on both sides, in the pairing's order. A pair
// that fails on either side is dropped: its bytes are left to the final
// correction like those of an element without a partner.
bool transformPairs(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                    const std::vector<DiscoveredElement> &oldElements,
                    const std::vector<DiscoveredElement> &newElements,
                    const std::vector<ElementPairing> &pairs, const EnsemblePatchOptions &options,
                    const StagedProgress &progress, ByteSinkSet *transformedOld,
                    ByteSinkSet *transformedNew, EnsemblePatchStatistics *statistics)
{
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        progress.report(i, pairs.size());
        const DiscoveredElement &oldElement = oldElements[pairs[i].oldIndex];
        const DiscoveredElement &newElement = newElements[pairs[i].newIndex];
        EnsembleElementStatistics element;
        element.kind = static_cast<uint32_t>(oldElement.kind);
        element.oldOffset = oldElement.offset;
        element.oldLength = oldElement.length;
        element.newOffset = newElement.offset;
        element.newLength = newElement.length;
        ByteSinkSet oldSet;
        ByteSinkSet newSet;
        if (!transformOldElement(oldBytes, oldLength, oldElement, options.format, &oldSet) ||
            !transformNewElement(oldBytes + oldElement.offset, oldElement.length,
                                 newBytes + newElement.offset, newElement.length, options, &newSet,
                                 &element))
            continue;
        if (!transformedOld->writeNestedSet(&oldSet) || !transformedNew->writeNestedSet(&newSet))
            return false;
        statistics->matchedLabels += element.matchedLabels;
        statistics->newLabels += element.newLabels;
        statistics->pointerReferences += element.pointerReferences;
        statistics->oldPointerReferences += element.oldPointerReferences;
        statistics->ehFrameReferences += element.ehFrameReferences;
        statistics->oldEhFrameReferences += element.oldEhFrameReferences;
        statistics->elements.push_back(element);
    }
    return true;
}

// The new elements assembled as the applier will: read back from the
// serialized transformed elements and reformed by the applier's patcher.
// Records where each one starts and how long it is.
bool reformNewElements(const ByteSink &serialized, std::size_t elementCount, unsigned format,
                       ByteSink *output, std::vector<std::pair<std::size_t, std::size_t>> *placed)
{
    ByteSourceSet elements;
    if (!elements.initFromBytes(serialized.data(), serialized.length()))
        return false;
    for (std::size_t i = 0; i < elementCount; ++i) {
        ByteSourceSet element;
        PatcherX86_32 patcher(nullptr, 0, format);
        const std::size_t start = output->length();
        if (!elements.readNestedSet(&element) || patcher.reformElement(&element, output) != C_OK)
            return false;
        placed->emplace_back(start, output->length() - start);
    }
    return true;
}

// Stream 0: the element count, the kinds, then each old range.
bool writeTransformationList(const std::vector<EnsembleElementStatistics> &elements, ByteSink *list)
{
    if (!list->writeSize(elements.size()))
        return false;
    for (const EnsembleElementStatistics &element : elements) {
        if (!list->writeU32(element.kind))
            return false;
    }
    // The applier appends the rebuilt elements in this order; it is the new
    // file's order, so the old ranges may come in any order.
    for (const EnsembleElementStatistics &element : elements) {
        if (!list->writeSize(element.oldOffset) || !list->writeSize(element.oldLength))
            return false;
    }
    return true;
}

// Stream 1. The patcher expects no parameters, so the correction reproduces
// the prediction (one empty nested set per element).
bool writeParameterCorrection(std::size_t elementCount, const EnsemblePatchOptions &options,
                              ByteSink *correction, EnsemblePatchStatistics *statistics)
{
    ByteSink predicted;
    {
        ByteSinkSet parameters;
        for (std::size_t i = 0; i < elementCount; ++i) {
            ByteSinkSet none;
            if (!parameters.writeNestedSet(&none))
                return false;
        }
        if (!parameters.serializeTo(&predicted))
            return false;
    }
    return writeSmallestDiff(
        predicted.data(), predicted.length(), predicted.data(), predicted.length(), correction,
        &statistics->streamMethods[kParameterCorrectionStream],
        &statistics->streamCompressedBytes[kParameterCorrectionStream], {}, options.diffMethod);
}

// The old file followed by the new elements as the applier rebuilds them,
// and where each new element's rebuilt bytes lie in it.
bool rebuildFinalCorrectionOld(const uint8_t *oldBytes, std::size_t oldLength,
                               const ByteSink &newElements,
                               const std::vector<EnsembleElementStatistics> &elements,
                               unsigned format, ByteSink *reformed,
                               std::vector<AlignedRange> *aligned)
{
    std::vector<std::pair<std::size_t, std::size_t>> rebuilt;
    if (!reformed->writeBytes(oldBytes, oldLength) ||
        !reformNewElements(newElements, elements.size(), format, reformed, &rebuilt))
        return false;
    // Each new element against its rebuilt bytes, which follow the old file
    // in the list's order (the new file's).
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const EnsembleElementStatistics &e = elements[i];
        aligned->push_back({e.newOffset, e.newLength, rebuilt[i].first, rebuilt[i].second});
    }
    return true;
}

// Streams 2 and 3. They are independent (the final correction starts from
// the new elements, not from their correction): each gets a core. Progress
// follows the final correction, the larger. Leaves in reformed the final
// correction's old data, whose length is the applier's output size hint.
bool writeCorrections(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                      std::size_t newLength, ByteSink *oldElements, ByteSink *newElements,
                      const EnsemblePatchOptions &options, const StagedProgress &progress,
                      ByteSinkSet *body, ByteSink *reformed, EnsemblePatchStatistics *statistics)
{
    const bool corrected = runBoth(
        [&] {
            const bool ok =
                writeSmallestDiff(oldElements->data(), oldElements->length(), newElements->data(),
                                  newElements->length(), &body->stream(kElementCorrectionStream),
                                  &statistics->streamMethods[kElementCorrectionStream],
                                  &statistics->streamCompressedBytes[kElementCorrectionStream], {},
                                  options.diffMethod);
            oldElements->release();
            return ok;
        },
        [&] {
            // The ranges live in standard containers; running out of memory
            // here must not leave this thread while the other still runs.
            std::vector<AlignedRange> aligned;
            try {
                if (!rebuildFinalCorrectionOld(oldBytes, oldLength, *newElements,
                                               statistics->elements, options.format, reformed,
                                               &aligned))
                    return false;
            } catch (const std::bad_alloc &) {
                return false;
            }
            return writeSmallestDiff(reformed->data(), reformed->length(), newBytes, newLength,
                                     &body->stream(kFinalCorrectionStream),
                                     &statistics->streamMethods[kFinalCorrectionStream],
                                     &statistics->streamCompressedBytes[kFinalCorrectionStream],
                                     progress.stageFunction(), options.diffMethod, aligned);
        });
    newElements->release();
    return corrected;
}

// The header and the compressed body.
bool writeEnvelope(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                   std::size_t newLength, std::size_t outputSizeHint, unsigned format,
                   ByteSinkSet *body, ByteSink *patch)
{
    ByteSink serializedBody;
    if (!body->serializeTo(&serializedBody))
        return false;
    // Stored corrections are mostly runs of zero bytes: longest matches pay.
    // Their bytes hardly depend on the previous byte or on the position:
    // without that context (lc 1, pb 0) the libraries' patches were 2.6-3.6 %
    // smaller; on the esbuild pairs it makes no difference.
    Lzma2EncoderSettings bodySettings;
    bodySettings.niceLength = kLongRunNiceLength;
    bodySettings.segments[bodySettings.segmentCount++] = Lzma2Segment{0, 1, 0, 0};
    const uint32_t version = format >= 2 ? kEnsembleVersion2 : kEnsembleVersion;
    return patch->writeU32(kEnsembleMagic) && patch->writeU32(version) &&
           patch->writeU32(engineChecksum(oldBytes, oldLength)) &&
           patch->writeU32(engineChecksum(newBytes, newLength)) &&
           patch->writeSize(outputSizeHint) &&
           writeLzma2Block(serializedBody.data(), serializedBody.length(), patch, bodySettings);
}

// Never hand out a patch that does not apply.
bool patchReproduces(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                     std::size_t newLength, const uint8_t *patch, std::size_t patchLength)
{
    const ByteSource old(oldBytes, oldLength);
    ByteSource written(patch, patchLength);
    ByteSink result;
    if (applyEnsemblePatchStreams(old, &written, &result) != C_OK || result.length() != newLength ||
        (newLength != 0 && std::memcmp(result.data(), newBytes, newLength) != 0)) {
        logError("ensemble patch writer: the written patch does not reproduce the new file");
        return false;
    }
    return true;
}

bool writeEnsemblePatchBody(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                            std::size_t newLength, ByteSink *patch,
                            const EnsemblePatchOptions &options,
                            EnsemblePatchStatistics *statistics)
{
    StagedProgress progress(options.progress);
    progress.enter(0, 400);
    const std::vector<DiscoveredElement> oldFound =
        discoverElements(oldBytes, oldLength, options.embeddedElements);
    const std::vector<DiscoveredElement> newFound =
        discoverElements(newBytes, newLength, options.embeddedElements);
    const std::vector<ElementPairing> pairs = pairElements(oldBytes, oldFound, newBytes, newFound);

    ByteSinkSet transformedOld;
    ByteSinkSet transformedNew;
    if (!transformPairs(oldBytes, oldLength, newBytes, oldFound, newFound, pairs, options, progress,
                        &transformedOld, &transformedNew, statistics))
        return false;
    statistics->elementCount = statistics->elements.size();

    ByteSinkSet body;
    if (!writeTransformationList(statistics->elements, &body.stream(kTransformationListStream)) ||
        !writeParameterCorrection(statistics->elementCount, options,
                                  &body.stream(kParameterCorrectionStream), statistics))
        return false;

    ByteSink oldElements;
    ByteSink newElements;
    if (!transformedOld.serializeTo(&oldElements) || !transformedNew.serializeTo(&newElements))
        return false;
    statistics->transformedOldBytes = oldElements.length();
    statistics->transformedNewBytes = newElements.length();
    progress.enter(400, 950);
    ByteSink reformed;
    if (!writeCorrections(oldBytes, oldLength, newBytes, newLength, &oldElements, &newElements,
                          options, progress, &body, &reformed, statistics))
        return false;
    statistics->assembledBytes = reformed.length() - oldLength;
    const std::size_t outputSizeHint = reformed.length();
    reformed.release();

    progress.enter(950, 1000);
    for (unsigned i = 0; i < 4; ++i)
        statistics->streamBytes[i] = body.stream(i).length();
    const std::size_t start = patch->length();
    if (!writeEnvelope(oldBytes, oldLength, newBytes, newLength, outputSizeHint, options.format,
                       &body, patch))
        return false;
    statistics->patchBytes = patch->length() - start;
    if (!patchReproduces(oldBytes, oldLength, newBytes, newLength, patch->data() + start,
                         patch->length() - start))
        return false;
    progress.report(1, 1);
    return true;
}

} // namespace

namespace {

bool writeOneFormat(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                    std::size_t newLength, ByteSink *patch, const EnsemblePatchOptions &options,
                    EnsemblePatchStatistics *statistics)
{
    *statistics = EnsemblePatchStatistics();
    statistics->format = options.format;
    // The label alignment works with standard containers; running out of
    // memory there is a failed generation like any other.
    try {
        if (writeEnsemblePatchBody(oldBytes, oldLength, newBytes, newLength, patch, options,
                                   statistics))
            return true;
    } catch (const std::bad_alloc &) {
        logError("ensemble patch writer: out of memory");
        return false;
    }
    logError("ensemble patch writer: could not write the patch");
    return false;
}

} // namespace

bool writeEnsemblePatch(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                        std::size_t newLength, ByteSink *patch, const EnsemblePatchOptions &options,
                        EnsemblePatchStatistics *statistics)
{
    constexpr std::size_t kLargestInput = 0x7FFFFFFF;
    if (options.format < 1 || options.format > 2) {
        logError("ensemble patch writer: unknown format");
        return false;
    }
    if (oldLength > kLargestInput || newLength > kLargestInput) {
        logError("ensemble patch writer: input too large");
        return false;
    }
    EnsemblePatchStatistics unused;
    if (!statistics)
        statistics = &unused;
    if (options.format == 1 || !options.smallerOfBoth)
        return writeOneFormat(oldBytes, oldLength, newBytes, newLength, patch, options, statistics);

    ByteSink second;
    EnsemblePatchStatistics secondStatistics;
    if (!writeOneFormat(oldBytes, oldLength, newBytes, newLength, &second, options,
                        &secondStatistics))
        return false;
    ByteSink first;
    EnsemblePatchStatistics firstStatistics;
    if (options.alignLabels && secondStatistics.pointerReferences == 0 &&
        secondStatistics.oldPointerReferences == 0 && secondStatistics.ehFrameReferences == 0 &&
        secondStatistics.oldEhFrameReferences == 0) {
        // No element, old or new, has anything of the second format: the
        // first format's body is the same, and only the version differs
        // (two varints of four bytes each, after the four-byte magic).
        constexpr std::size_t kVersionAt = 4;
        constexpr std::size_t kVersionLength = 4;
        ByteSink version;
        if (!version.writeU32(kEnsembleVersion) || version.length() != kVersionLength ||
            second.length() < kVersionAt + kVersionLength ||
            !first.writeBytes(second.data(), kVersionAt) || !first.appendSink(version) ||
            !first.writeBytes(second.data() + kVersionAt + kVersionLength,
                              second.length() - kVersionAt - kVersionLength) ||
            !patchReproduces(oldBytes, oldLength, newBytes, newLength, first.data(),
                             first.length()))
            return false;
        *statistics = secondStatistics;
        statistics->format = 1;
        statistics->firstFormatBytes = first.length();
        statistics->secondFormatBytes = second.length();
        return patch->appendSink(first);
    }
    EnsemblePatchOptions firstOptions = options;
    firstOptions.format = 1;
    firstOptions.progress = nullptr;
    if (!writeOneFormat(oldBytes, oldLength, newBytes, newLength, &first, firstOptions,
                        &firstStatistics))
        return false;
    const bool secondWins = second.length() < first.length();
    *statistics = secondWins ? secondStatistics : firstStatistics;
    statistics->firstFormatBytes = first.length();
    statistics->secondFormatBytes = second.length();
    return patch->appendSink(secondWins ? second : first);
}

} // namespace qvpatch
