/*
 * Tests applying ensemble patches. Most patches are built by hand from parts: a five-field header,
 * then an LZMA2 block holding a stream set of the transformation list, the parameter correction,
 * the element correction and the final correction. A table of edge cases changes one part each and
 * expects one status. The file tests check the order in which the files are opened, and that a
 * failure leaves the output alone. The last tests take patches from writeEnsemblePatch between
 * plain files, check that they round trip, and check that identical inputs give identical patches.
 */
#include "enginetestbytes.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/diffwriter.h"
#include "qvpatch/gen/ensemblepatchwriter.h"
#include "qvpatch/gen/lzma2writer.h"

#include "testsandbox.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace qvpatch;
using enginetest::checksumOf;
using enginetest::sinkBytes;
using enginetest::streamSet;

namespace {

using enginetest::Bytes;

// Writes each value in order with the sink's writeU32. The transformation lists built with it
// start with an element count, followed by kind, offset and length for each element.
Bytes varints(std::initializer_list<uint32_t> values)
{
    ByteSink sink;
    for (uint32_t value : values)
        sink.writeU32(value);
    return sinkBytes(sink);
}

// A stored diff, written by hand, that reproduces its old bytes of the given
// length: one triple taking all of them with zero differences.
Bytes identityDiff(uint32_t length)
{
    // The control stream holds one triple (length, 0, 0); for kEmptySetLength that is 15, 0, 0.
    ByteSink control;
    control.writeS32(int32_t(length));
    control.writeS32(0);
    control.writeS32(0);
    ByteSink sink;
    // After a method byte of zero come four counts: the length, the control stream's byte size,
    // the length again, and zero. The control bytes and then length zero bytes follow, the zeros
    // being the differences.
    const uint8_t method = 0;
    sink.writeBytes(&method, 1);
    sink.writeU32(length);
    sink.writeU32(uint32_t(control.length()));
    sink.writeU32(length);
    sink.writeU32(0);
    sink.writeBytes(control.data(), control.length());
    const Bytes zeros(length, 0);
    sink.writeBytes(zeros.data(), zeros.size());
    return sinkBytes(sink);
}

// The serialized empty ten-stream set every patch without elements predicts
// (its parameters) and transforms (its elements) into.
constexpr uint32_t kEmptySetLength = 15;
// With one element, the predicted parameters hold its empty nested set: one
// zero byte in stream 0.
constexpr uint32_t kOneElementParametersLength = 16;

// Uses the generator's own writeDiff, so the rows that call it check the reader against the
// writer's format.
Bytes diffOf(const Bytes &from, const Bytes &to)
{
    ByteSink sink;
    writeDiff(from.data(), from.size(), to.data(), to.size(), &sink);
    return sinkBytes(sink);
}

Bytes lzma2Block(const Bytes &content)
{
    ByteSink sink;
    writeLzma2Block(content.data(), content.size(), &sink);
    return sinkBytes(sink);
}

// 25 bytes; the element ranges in the table are worked out against this size.
const Bytes kOld = {'t', 'h', 'e', ' ', 'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e', ' ',
                    'o', 'f', ' ', 'a', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};
// 28 bytes, sharing its start and end with kOld, so the final correction has matches to use.
const Bytes kNew = {'t', 'h', 'e', ' ', 'n', 'e', 'w', ' ', 'f', 'i', 'l', 'e', ' ', 'o',
                    'f', ' ', 't', 'h', 'e', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm', '!'};

// The parts of an ensemble patch; the defaults make a valid patch without
// elements from kOld to kNew. Each case changes one thing.
struct PatchParts
{
    // First header field; the wrong_magic row adds one to it.
    uint32_t magic = 7696195;
    uint32_t version = 20110216;
    std::optional<uint32_t> sourceChecksum; // of kOld unless given
    std::optional<uint32_t> targetChecksum; // of kNew unless given
    uint32_t outputSizeHint = 0;
    // The fields are written in this order: magic, version, source checksum, target checksum, size
    // hint. The truncation rows cut the list from its end.
    int headerFields = 5; // fewer truncates the header
    Bytes transformations = varints({0});
    Bytes parameterCorrection = identityDiff(kEmptySetLength);
    Bytes elementCorrection = identityDiff(kEmptySetLength);
    Bytes finalCorrection = diffOf(kOld, kNew);
    std::optional<Bytes> body;       // the decompressed body, instead of the streams
    std::optional<Bytes> storedBody; // the bytes after the header, instead of a block
    Bytes trailing;

    Bytes bytes() const
    {
        ByteSink sink;
        const uint32_t fields[5] = {magic, version, sourceChecksum.value_or(checksumOf(kOld)),
                                    targetChecksum.value_or(checksumOf(kNew)), outputSizeHint};
        // Writes only the first headerFields entries; with 0 the patch is empty.
        for (int i = 0; i < headerFields; ++i)
            sink.writeU32(fields[i]);
        // A truncated header gets no body, so the patch ends right after its last field.
        if (headerFields == 5) {
            // storedBody comes first, then body, then the four streams in their fixed order. Only
            // the last two are compressed into a block.
            const Bytes block =
                storedBody ? *storedBody
                           : lzma2Block(body ? *body
                                             : streamSet({transformations, parameterCorrection,
                                                          elementCorrection, finalCorrection}));
            sink.writeBytes(block.data(), block.size());
            sink.writeBytes(trailing.data(), trailing.size());
        }
        return sinkBytes(sink);
    }
};

// One table row: name becomes the test's suffix, change edits default parts, old is the input the
// patch is applied to.
struct EdgeCase
{
    const char *name;
    std::function<void(PatchParts *)> change;
    Bytes old;
    PatchStatus expected;
};

Bytes concatenated(const Bytes &a, const Bytes &b)
{
    Bytes result = a;
    result.insert(result.end(), b.begin(), b.end());
    return result;
}

const EdgeCase kEdgeCases[] = {
    {"valid_zero_elements", [](PatchParts *) {}, kOld, C_OK},
    {"wrong_magic", [](PatchParts *p) { p->magic = 7696196; }, kOld, C_BAD_ENSEMBLE_MAGIC},
    {"no_magic", [](PatchParts *p) { p->headerFields = 0; }, kOld, C_BAD_ENSEMBLE_MAGIC},
    {"wrong_version", [](PatchParts *p) { p->version = 20110217; }, kOld, C_BAD_ENSEMBLE_VERSION},
    {"no_version", [](PatchParts *p) { p->headerFields = 1; }, kOld, C_BAD_ENSEMBLE_VERSION},
    {"header_without_size_hint", [](PatchParts *p) { p->headerFields = 4; }, kOld,
     C_BAD_ENSEMBLE_HEADER},
    {"header_without_target_checksum", [](PatchParts *p) { p->headerFields = 3; }, kOld,
     C_BAD_ENSEMBLE_HEADER},
    // The body is no LZMA2 block at all: a checksum mismatch must be found
    // before the body is looked at.
    {"old_checksum_before_decompression",
     [](PatchParts *p) {
         // Flipping the low bit spoils only the source checksum.
         p->sourceChecksum = checksumOf(kOld) ^ 1;
         p->storedBody = Bytes{0xFF, 0xFF, 0xFF};
     },
     kOld, C_BAD_CHECKSUM},
    {"body_not_lzma2",
     [](PatchParts *p) {
         p->storedBody = Bytes{0x29, 0x05, 0x01};
     },
     kOld, C_STREAM_ERROR},
    {"new_checksum", [](PatchParts *p) { p->targetChecksum = checksumOf(kNew) ^ 0x80000000u; },
     kOld, C_BAD_CHECKSUM},
    {"element_kind_0",
     [](PatchParts *p) {
         // One element of kind 0 at offset 0, length 4. Kind 8 in the next row is rejected with
         // the same header status, while kind 5 in later rows gets as far as the range check.
         p->transformations = varints({1, 0, 0, 4});
     },
     kOld, C_BAD_ENSEMBLE_HEADER},
    {"element_kind_8",
     [](PatchParts *p) {
         p->transformations = varints({1, 8, 0, 4});
     },
     kOld, C_BAD_ENSEMBLE_HEADER},
    {"element_kinds_missing",
     [](PatchParts *p) {
         // The count says two elements, but only one value follows it.
         p->transformations = varints({2, 5});
     },
     kOld, C_BAD_ENSEMBLE_HEADER},
    {"no_element_count", [](PatchParts *p) { p->transformations.clear(); }, kOld,
     C_BAD_ENSEMBLE_HEADER},
    {"element_at_end_with_length_0",
     [](PatchParts *p) {
         // Offset 25 with length 0 is in range for kOld. The element is therefore looked at and
         // fails recognition. Its single element needs 16 bytes of parameters, hence the changed
         // correction.
         p->transformations = varints({1, 5, uint32_t(kOld.size()), 0});
         p->parameterCorrection = identityDiff(kOneElementParametersLength);
     },
     kOld, C_INPUT_NOT_RECOGNIZED},
    {"element_of_plain_bytes",
     [](PatchParts *p) {
         // Kind 2 over all 25 bytes: plain text is not taken as that kind.
         p->transformations = varints({1, 2, 0, uint32_t(kOld.size())});
         p->parameterCorrection = identityDiff(kOneElementParametersLength);
     },
     kOld, C_INPUT_NOT_RECOGNIZED},
    {"element_offset_past_end",
     [](PatchParts *p) {
         // Offset 26 lies past the 25 bytes. The default parameter correction is kept, so the
         // range check must come first to give this status.
         p->transformations = varints({1, 5, uint32_t(kOld.size() + 1), 0});
     },
     kOld, C_ELEMENT_OUT_OF_RANGE},
    {"element_one_byte_too_long",
     [](PatchParts *p) {
         // 1 + 25 = 26, one past the end.
         p->transformations = varints({1, 5, 1, uint32_t(kOld.size())});
     },
     kOld, C_ELEMENT_OUT_OF_RANGE},
    // offset + length wraps around 32 bits: must not pass the range check.
    {"element_range_wraps",
     [](PatchParts *p) {
         // 2 + 0xFFFFFFFF is 1 in 32-bit arithmetic, which would look in range if the sum were
         // checked unwidened.
         p->transformations = varints({1, 5, 2, 0xFFFFFFFFu});
     },
     kOld, C_ELEMENT_OUT_OF_RANGE},
    {"element_length_missing",
     [](PatchParts *p) {
         // A length missing at the end of the list is reported as out of range, not as a header
         // error.
         p->transformations = varints({1, 5, 0});
     },
     kOld, C_ELEMENT_OUT_OF_RANGE},
    {"extra_bytes_after_transformation_list",
     [](PatchParts *p) {
         // A zero count followed by one extra value: leftover list bytes are rejected.
         p->transformations = varints({0, 0});
     },
     kOld, C_BAD_ENSEMBLE_HEADER},
    {"extra_bytes_after_lzma2_body", [](PatchParts *p) { p->trailing = Bytes(9, 0xEE); }, kOld,
     C_OK},
    {"body_not_a_stream_set",
     [](PatchParts *p) {
         // Three raw bytes are compressed properly but do not parse as a stream set.
         p->body = Bytes{1, 2, 3};
     },
     kOld, C_BAD_ENSEMBLE_HEADER},
    {"body_with_streams_missing", [](PatchParts *p) { p->body = streamSet({varints({0})}); }, kOld,
     C_APPLY_PATCH_FAILED},
    {"parameter_correction_corrupt",
     [](PatchParts *p) { p->parameterCorrection = identityDiff(kEmptySetLength + 1); }, kOld,
     C_APPLY_PATCH_FAILED},
    // A correction that turns the parameters into a set that is no stream set.
    {"corrected_parameters_not_a_set",
     [](PatchParts *p) {
         // Made against fifteen zero bytes, the size of the predicted empty set. Its two-byte
         // output cannot be read as a ten-stream set.
         p->parameterCorrection = diffOf(Bytes(kEmptySetLength, 0), {1, 2});
     },
     kOld, C_STREAM_ERROR},
    // Parameters left over that no element reads.
    {"corrected_parameters_left_over",
     [](PatchParts *p) {
         // Ten empty streams serialize to the predicted set. The target adds one byte to stream 0,
         // and with zero elements no reader takes it.
         p->parameterCorrection = diffOf(streamSet(std::vector<Bytes>(10)),
                                         streamSet({{7}, {}, {}, {}, {}, {}, {}, {}, {}, {}}));
     },
     kOld, C_STREAM_NOT_CONSUMED},
    {"corrected_elements_left_over",
     [](PatchParts *p) {
         // The same for the element set, with the extra byte in stream 3.
         p->elementCorrection = diffOf(streamSet(std::vector<Bytes>(10)),
                                       streamSet({{}, {}, {}, {4}, {}, {}, {}, {}, {}, {}}));
     },
     kOld, C_STREAM_NOT_CONSUMED},
    {"final_correction_corrupt", [](PatchParts *p) { p->finalCorrection = {9}; }, kOld,
     C_APPLY_PATCH_FAILED},
    {"old_file_differs", [](PatchParts *) {}, concatenated(kOld, {'x'}), C_BAD_CHECKSUM},
};

// Fixture with no state; each instance gets one row of kEdgeCases.
class EnsemblePatchEdgeCase : public testing::TestWithParam<EdgeCase>
{
};

TEST_P(EnsemblePatchEdgeCase, Streams)
{
    PatchParts parts;
    GetParam().change(&parts);
    // Built afresh for every row, because change edits a local copy of the defaults.
    const Bytes patchBytes = parts.bytes();
    const ByteSource old(GetParam().old.data(), GetParam().old.size());
    ByteSource patch(patchBytes.data(), patchBytes.size());
    ByteSink result;
    EXPECT_EQ(applyEnsemblePatchStreams(old, &patch, &result), GetParam().expected);
    // Output is compared only on success. After a failure, what the sink holds is not checked.
    if (GetParam().expected == C_OK) {
        EXPECT_EQ(sinkBytes(result), kNew);
    }
}

// Names each instance after its row, which is why the row names use underscores only.
INSTANTIATE_TEST_SUITE_P(Table, EnsemblePatchEdgeCase, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase> &row) {
                             return std::string(row.param.name);
                         });

class EnsemblePatchFiles : public testing::Test
{
protected:
    // Every path hands out names in this directory, which QTemporaryDir removes with the fixture.
    void SetUp() override { ASSERT_TRUE(m_Dir.isValid()); }

    QString path(const char *name) const { return m_Dir.filePath(QString::fromLatin1(name)); }
    QString write(const char *name, const Bytes &bytes) const
    {
        const QString p = path(name);
        TestSandbox::writeFile(
            p, QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())));
        return p;
    }
    static PatchStatus apply(const QString &old, const QString &patch, const QString &out)
    {
        // Passes paths in the local 8-bit file name encoding that QFile uses.
        return applyEnsemblePatchFiles(QFile::encodeName(old).constData(),
                                       QFile::encodeName(patch).constData(),
                                       QFile::encodeName(out).constData());
    }

    QTemporaryDir m_Dir;
};

TEST_F(EnsemblePatchFiles, WritesTheNewFile)
{
    const QString out = path("new");
    EXPECT_EQ(apply(write("old", kOld), write("patch", PatchParts().bytes()), out), C_OK);
    const QByteArray written = TestSandbox::readFile(out);
    EXPECT_EQ(Bytes(written.begin(), written.end()), kNew);
}

TEST_F(EnsemblePatchFiles, WrongMagicIsRejectedWithoutOpeningTheOldFile)
{
    PatchParts parts;
    // Rejected while the header is read, before the missing old file matters.
    parts.magic = 1;
    // The old path does not exist: had it been opened first, the status
    // would be 4.
    EXPECT_EQ(apply(path("missing-old"), write("patch", parts.bytes()), path("new")),
              C_BAD_ENSEMBLE_MAGIC);
    PatchParts wrongVersion;
    wrongVersion.version = 1;
    EXPECT_EQ(apply(path("missing-old"), write("patch", wrongVersion.bytes()), path("new")),
              C_BAD_ENSEMBLE_VERSION);
    // Neither rejection left a new file behind.
    EXPECT_FALSE(QFileInfo::exists(path("new")));
}

TEST_F(EnsemblePatchFiles, EmptyOldFileCannotBeMapped)
{
    // An empty old file gives the write-open status, not a read-side one, and creates no output.
    EXPECT_EQ(apply(write("old", {}), write("patch", PatchParts().bytes()), path("new")),
              C_WRITE_OPEN_ERROR);
    EXPECT_FALSE(QFileInfo::exists(path("new")));
}

TEST_F(EnsemblePatchFiles, MissingPatchFile)
{
    EXPECT_EQ(apply(write("old", kOld), path("no-patch"), path("new")), C_READ_OPEN_ERROR);
}

TEST_F(EnsemblePatchFiles, FailureLeavesAnExistingNewFileUntouched)
{
    // The output path already holds four bytes that must survive.
    const QString out = write("new", {'k', 'e', 'e', 'p'});
    PatchParts parts;
    // A target checksum of zero does not match kNew, so the patch fails after the new bytes are
    // made.
    parts.targetChecksum = 0;
    EXPECT_EQ(apply(write("old", kOld), write("patch", parts.bytes()), out), C_BAD_CHECKSUM);
    EXPECT_EQ(TestSandbox::readFile(out), QByteArray("keep"));
}

TEST_F(EnsemblePatchFiles, UnwritableNewFile)
{
    // The parent directories do not exist, so the output cannot be created.
    EXPECT_EQ(
        apply(write("old", kOld), write("patch", PatchParts().bytes()), path("no/such/dir/new")),
        C_WRITE_OPEN_ERROR);
}

// An empty new file whose creation fails must not count as written.
TEST_F(EnsemblePatchFiles, UnwritableEmptyNewFile)
{
    PatchParts parts;
    // Target checksum and final correction both describe an empty new file.
    parts.targetChecksum = checksumOf({});
    parts.finalCorrection = diffOf(kOld, {});
    const QString patch = write("patch", parts.bytes());
    EXPECT_EQ(apply(write("old", kOld), patch, path("no/such/dir/new")), C_WRITE_OPEN_ERROR);
    // The same patch works when the path is writable. Checking existence and size proves an empty
    // file was really created.
    EXPECT_EQ(apply(write("old", kOld), patch, path("empty")), C_OK);
    EXPECT_TRUE(QFileInfo::exists(path("empty")));
    EXPECT_EQ(QFileInfo(path("empty")).size(), 0);
}

// The generator's patches, between plain files (no executable inside), and
// applied to an old file they were not made for.
struct RoundTrip
{
    const char *name;
    Bytes old;
    Bytes fresh;
};

Bytes noise(int n, quint32 seed)
{
    const QByteArray bytes = TestSandbox::randomBytes(n, seed);
    return Bytes(bytes.begin(), bytes.end());
}

// Used with 200000 bytes, the loop flips 201 bytes (100, 1097, ... 199500). Then 300 'e' bytes go
// in at index 100000, giving 200300 bytes.
Bytes edited(Bytes bytes)
{
    for (std::size_t i = 100; i < bytes.size(); i += 997)
        bytes[i] ^= 0x5A;
    bytes.insert(bytes.begin() + bytes.size() / 2, 300, 'e');
    return bytes;
}

TEST(EnsemblePatchWriter, RoundTripsAndRejectsOtherOldFiles)
{
    const Bytes large = noise(200000, 7);
    const RoundTrip cases[] = {
        {"small_edit", kOld, kNew},       {"identical", large, large},
        {"edited", large, edited(large)}, {"to_empty", kOld, {}},
        {"from_one_byte", {'x'}, large},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink patch;
        EnsemblePatchStatistics statistics;
        // Default options; statistics are filled in for the checks below.
        ASSERT_TRUE(writeEnsemblePatch(c.old.data(), c.old.size(), c.fresh.data(), c.fresh.size(),
                                       &patch, {}, &statistics));
        // Plain files hold no executable, so the writer finds no elements.
        EXPECT_EQ(statistics.elementCount, 0u);
        EXPECT_EQ(statistics.patchBytes, patch.length());

        const ByteSource old(c.old.data(), c.old.size());
        ByteSource source(patch.data(), patch.length());
        ByteSink result;
        ASSERT_EQ(applyEnsemblePatchStreams(old, &source, &result), C_OK);
        EXPECT_EQ(sinkBytes(result), c.fresh);

        // One appended byte is enough for the source checksum to reject the patch, even for the
        // one-byte case.
        Bytes other = c.old;
        other.push_back(0);
        const ByteSource otherOld(other.data(), other.size());
        ByteSource again(patch.data(), patch.length());
        ByteSink rejected;
        EXPECT_EQ(applyEnsemblePatchStreams(otherOld, &again, &rejected), C_BAD_CHECKSUM);
    }
}

TEST(EnsemblePatchWriter, IsDeterministic)
{
    const Bytes old = noise(50000, 3);
    const Bytes fresh = edited(old);
    ByteSink first;
    ByteSink second;
    ASSERT_TRUE(writeEnsemblePatch(old.data(), old.size(), fresh.data(), fresh.size(), &first));
    ASSERT_TRUE(writeEnsemblePatch(old.data(), old.size(), fresh.data(), fresh.size(), &second));
    // Two runs on the same inputs must produce identical bytes.
    EXPECT_EQ(sinkBytes(first), sinkBytes(second));
}

} // namespace
