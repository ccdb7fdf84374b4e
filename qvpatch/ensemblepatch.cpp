#include "qvpatch/ensemblepatch.h"

#include "qvpatch/base/buffers_p.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/base/growablearray.h"
#include "qvpatch/base/mappedfile.h"
#include "qvpatch/codec/diff.h"
#include "qvpatch/codec/lzmaioout.h"
#include "qvpatch/ensembleformat_p.h"
#include "qvpatch/patcherx86_32.h"
#include "qvpatch/windowedpatch.h"

#include <new>

#include <sys/stat.h>

namespace qvpatch {

namespace {

struct EnsembleHeader
{
    uint32_t sourceChecksum = 0;
    uint32_t targetChecksum = 0;
    uint32_t outputSizeHint = 0;
    unsigned format = 1;
};

PatchStatus readHeader(ByteSource *patch, EnsembleHeader *header)
{
    uint32_t magic = 0;
    if (!patch->readU32(&magic) || magic != kEnsembleMagic) {
        logError("ensemble patch: bad magic");
        return C_BAD_ENSEMBLE_MAGIC;
    }
    uint32_t version = 0;
    if (!patch->readU32(&version) || ensembleFormatOf(version) == 0) {
        logError("ensemble patch: bad version");
        return C_BAD_ENSEMBLE_VERSION;
    }
    header->format = ensembleFormatOf(version);
    if (!patch->readU32(&header->sourceChecksum) || !patch->readU32(&header->targetChecksum) ||
        !patch->readU32(&header->outputSizeHint)) {
        logError("ensemble patch: header is truncated");
        return C_BAD_ENSEMBLE_HEADER;
    }
    return C_OK;
}

// The patchers of one application, deleted with it.
class PatcherList
{
public:
    PatcherList() = default;
    ~PatcherList()
    {
        for (TransformationPatcher *patcher : m_Patchers)
            delete patcher;
    }
    PatcherList(const PatcherList &) = delete;
    PatcherList &operator=(const PatcherList &) = delete;

    bool add(TransformationPatcher *patcher)
    {
        if (!patcher)
            return false;
        if (!m_Patchers.append(patcher)) {
            delete patcher;
            return false;
        }
        return true;
    }
    std::size_t size() const { return m_Patchers.size(); }
    TransformationPatcher &operator[](std::size_t i) { return *m_Patchers[i]; }

private:
    GrowableArray<TransformationPatcher *> m_Patchers{8};
};

// The body's streams; a stream the set does not have reads as empty.
ByteSource *bodyStream(ByteSourceSet &body, std::size_t i, ByteSource *empty)
{
    return i < body.count() ? &body.stream(i) : empty;
}

// writeWholeFile reports the bytes written, which cannot tell an empty new
// file from one that could not be created; the file itself can.
bool wroteWholeFile(const char *path, const ByteSink &bytes)
{
    if (writeWholeFile(path, bytes.data(), bytes.length()) != bytes.length())
        return false;
    if (bytes.length() != 0)
        return true;
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

// Reads the transformation list: the element count, the kinds, then each
// element's range through its patcher. The list must be consumed exactly.
PatchStatus readTransformations(ByteSource *list, const ByteSource &base, unsigned format,
                                PatcherList *patchers)
{
    uint32_t count = 0;
    if (!list->readU32(&count)) {
        logError("ensemble patch: element count cannot be read");
        return C_BAD_ENSEMBLE_HEADER;
    }
    // Each kind takes at least one byte, so the count cannot make more
    // patchers than the list has bytes.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0;
        if (!list->readU32(&kind) || kind < kFirstElementKind || kind > kLastElementKind) {
            logError("ensemble patch: bad element kind");
            return C_BAD_ENSEMBLE_HEADER;
        }
        if (!patchers->add(new (std::nothrow)
                               PatcherX86_32(base.next(), base.remaining(), format))) {
            logError("ensemble patch: out of memory");
            return C_STREAM_ERROR;
        }
    }
    for (std::size_t i = 0; i < patchers->size(); ++i) {
        const PatchStatus status = (*patchers)[i].initParameters(list);
        if (status != C_OK)
            return status;
    }
    if (!list->consumed()) {
        logError("ensemble patch: bytes after the transformation list");
        return C_BAD_ENSEMBLE_HEADER;
    }
    return C_OK;
}

// Applies a correction to the serialized form of the predicted items; the
// generator computed the correction against exactly these bytes. The
// corrected set borrows its bytes from storage.
PatchStatus subpatch(ByteSinkSet *predicted, ByteSource *correction, ByteSourceSet *corrected,
                     ByteSink *storage)
{
    // The serialized form is the set's header followed by its streams; the
    // diff reads the streams where they are instead of a copy of them all
    // (an element's streams are about as large as the element).
    ByteSink header;
    if (!predicted->serializeHeaderTo(&header)) {
        logError("ensemble patch: could not serialize a stream set");
        return C_STREAM_ERROR;
    }
    BytePiece serialized[1 + ByteSinkSet::kStreamCount];
    serialized[0] = {header.data(), header.length()};
    for (std::size_t i = 0; i < ByteSinkSet::kStreamCount; ++i)
        serialized[1 + i] = {predicted->stream(i).data(), predicted->stream(i).length()};
    if (!applyDiff(serialized, 1 + ByteSinkSet::kStreamCount, correction, storage, false))
        return C_APPLY_PATCH_FAILED;
    if (!corrected->initFromBytes(storage->data(), storage->length())) {
        logError("ensemble patch: corrected stream set does not parse");
        return C_STREAM_ERROR;
    }
    return C_OK;
}

PatchStatus predictParameters(PatcherList &patchers, ByteSinkSet *predicted)
{
    for (std::size_t i = 0; i < patchers.size(); ++i) {
        ByteSinkSet parameters;
        const PatchStatus status = patchers[i].predictParameters(&parameters);
        if (status != C_OK)
            return status;
        if (!predicted->writeNestedSet(&parameters)) {
            logError("ensemble patch: could not write parameters");
            return C_STREAM_ERROR;
        }
    }
    return C_OK;
}

PatchStatus transformUp(PatcherList &patchers, ByteSourceSet *parameters, ByteSinkSet *transformed)
{
    for (std::size_t i = 0; i < patchers.size(); ++i) {
        ByteSourceSet elementParameters;
        if (!parameters->readNestedSet(&elementParameters)) {
            logError("ensemble patch: could not read element parameters");
            return C_STREAM_ERROR;
        }
        ByteSinkSet element;
        const PatchStatus status = patchers[i].transformElement(&elementParameters, &element);
        if (status != C_OK)
            return status;
        if (!elementParameters.allConsumed()) {
            logError("ensemble patch: element parameters left unread");
            return C_STREAM_NOT_CONSUMED;
        }
        if (!transformed->writeNestedSet(&element)) {
            logError("ensemble patch: could not write transformed element");
            return C_STREAM_ERROR;
        }
    }
    if (!parameters->allConsumed()) {
        logError("ensemble patch: parameters left unread");
        return C_STREAM_NOT_CONSUMED;
    }
    return C_OK;
}

// The rebuilt elements go to output. The final correction applies to the old
// file followed by them, and is given the two as pieces, so the old file is
// not copied in front of the elements.
PatchStatus transformDown(PatcherList &patchers, ByteSourceSet *elements, const ByteSource &base,
                          uint32_t outputSizeHint, ByteSink *output)
{
    const std::size_t elementsHint =
        outputSizeHint > base.remaining() ? outputSizeHint - base.remaining() : 0;
    if (!output->reserve(output->length() + elementsHint)) {
        logError("ensemble patch: out of memory");
        return C_STREAM_ERROR;
    }
    for (std::size_t i = 0; i < patchers.size(); ++i) {
        ByteSourceSet element;
        if (!elements->readNestedSet(&element)) {
            logError("ensemble patch: could not read corrected element");
            return C_STREAM_ERROR;
        }
        const PatchStatus status = patchers[i].reformElement(&element, output);
        if (status != C_OK)
            return status;
        if (!element.allConsumed()) {
            logError("ensemble patch: corrected element left unread");
            return C_STREAM_NOT_CONSUMED;
        }
    }
    if (!elements->allConsumed()) {
        logError("ensemble patch: corrected elements left unread");
        return C_STREAM_NOT_CONSUMED;
    }
    return C_OK;
}

} // namespace

namespace {

// oldFile, when given, is the mapping behind old: its pages are dropped
// while the old file is not read (from the end of the transformation until
// the final correction, which reads little of it), so that the old file and
// the element's encoded forms are not resident at the same time.
PatchStatus applyEnsemble(const ByteSource &old, ByteSource *patch, ByteSink *newFile,
                          const MappedFile *oldFile)
{
    EnsembleHeader header;
    PatchStatus status = readHeader(patch, &header);
    if (status != C_OK)
        return status;
    const ByteSource base = old;
    if (engineChecksum(base.next(), base.remaining()) != header.sourceChecksum) {
        logError("ensemble patch: the old file is not the one the patch was made for");
        return C_BAD_CHECKSUM;
    }

    const ByteSource bodyBlock = *patch;
    ByteSink bodyBytes;
    if (!readLzma2Block(patch, &bodyBytes))
        return C_STREAM_ERROR;
    ByteSourceSet body;
    if (!body.initFromBytes(bodyBytes.data(), bodyBytes.length())) {
        // A body that does not parse has no streams: the first read fails.
        body = ByteSourceSet();
    }
    ByteSource empty;

    PatcherList patchers;
    status = readTransformations(bodyStream(body, kTransformationListStream, &empty), base,
                                 header.format, &patchers);
    if (status != C_OK)
        return status;

    ByteSink parameterStorage;
    ByteSourceSet parameters;
    {
        ByteSinkSet predicted;
        status = predictParameters(patchers, &predicted);
        if (status == C_OK)
            status = subpatch(&predicted, bodyStream(body, kParameterCorrectionStream, &empty),
                              &parameters, &parameterStorage);
        if (status != C_OK)
            return status;
    }

    // A stored final correction is about as large as the new file and is
    // only read at the end: the body is decoded again then, rather than
    // held through the element transformations with everything else. The
    // element correction, a small compressed diff, is kept aside.
    ByteSink elementCorrectionBytes;
    ByteSource elementCorrection;
    {
        const ByteSource *stream = bodyStream(body, kElementCorrectionStream, &empty);
        if (!elementCorrectionBytes.writeBytes(stream->next(), stream->remaining())) {
            logError("ensemble patch: out of memory");
            return C_STREAM_ERROR;
        }
        elementCorrection.initFromSink(elementCorrectionBytes);
        body = ByteSourceSet();
        bodyBytes.release();
    }

    ByteSink output;
    {
        ByteSink elementStorage;
        ByteSourceSet elements;
        {
            ByteSinkSet transformed;
            status = transformUp(patchers, &parameters, &transformed);
            // The disassemblies' small blocks are freed by now.
            releaseFreedMemory();
            if (oldFile)
                oldFile->dropResidentPages();
            if (status == C_OK)
                status = subpatch(&transformed, &elementCorrection, &elements, &elementStorage);
            if (status != C_OK)
                return status;
        }
        status = transformDown(patchers, &elements, base, header.outputSizeHint, &output);
        if (status != C_OK)
            return status;
    }

    ByteSource again = bodyBlock;
    if (!readLzma2Block(&again, &bodyBytes))
        return C_STREAM_ERROR;
    if (!body.initFromBytes(bodyBytes.data(), bodyBytes.length()))
        body = ByteSourceSet();
    const BytePiece finalOld[2] = {{base.next(), base.remaining()},
                                   {output.data(), output.length()}};
    if (!applyDiff(finalOld, 2, bodyStream(body, kFinalCorrectionStream, &empty), newFile, false))
        return C_APPLY_PATCH_FAILED;
    if (engineChecksum(newFile->data(), newFile->length()) != header.targetChecksum) {
        logError("ensemble patch: the new file's checksum does not match");
        return C_BAD_CHECKSUM;
    }
    return C_OK;
}

} // namespace

PatchStatus applyEnsemblePatchStreams(const ByteSource &old, ByteSource *patch, ByteSink *newFile)
{
    return applyEnsemble(old, patch, newFile, nullptr);
}

PatchStatus applyEnsemblePatchFiles(const char *oldPath, const char *patchPath, const char *newPath)
{
    MappedFile patchFile(patchPath);
    if (!patchFile.valid()) {
        logError("ensemble patch: cannot map the patch file");
        return C_READ_OPEN_ERROR;
    }
    // Files too large for an ensemble patch come with a windowed one.
    if (isWindowedPatch(patchFile.data(), patchFile.size())) {
        patchFile.release();
        return applyWindowedPatchFiles(oldPath, patchPath, newPath);
    }
    {
        // A dry run: a patch with a bad header is rejected before the old
        // file is touched.
        ByteSource patch(patchFile.data(), patchFile.size());
        EnsembleHeader header;
        const PatchStatus status = readHeader(&patch, &header);
        if (status != C_OK)
            return status;
    }
    MappedFile oldFile(oldPath);
    if (!oldFile.valid()) {
        logError("ensemble patch: cannot map the old file");
        return C_WRITE_OPEN_ERROR;
    }
    const ByteSource old(oldFile.data(), oldFile.size());
    ByteSource patch(patchFile.data(), patchFile.size());
    ByteSink result;
    const PatchStatus status = applyEnsemble(old, &patch, &result, &oldFile);
    if (status != C_OK)
        return status;
    // Nothing exists at newPath until here.
    if (!wroteWholeFile(newPath, result)) {
        logError("ensemble patch: could not write the new file");
        return C_WRITE_OPEN_ERROR;
    }
    return C_OK;
}

unsigned ensemblePatchFormat(const uint8_t *bytes, std::size_t size)
{
    ByteSource source(bytes, size);
    uint32_t magic = 0;
    uint32_t version = 0;
    if (!source.readU32(&magic) || magic != kEnsembleMagic || !source.readU32(&version))
        return 0;
    return ensembleFormatOf(version);
}

} // namespace qvpatch
