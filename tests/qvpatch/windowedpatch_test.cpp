/*
 * Makes windowed patches between an old buffer and a changed copy with writeWindowedPatch, stores
 * old and patch in a temporary directory, and applies them with applyEnsemblePatchFiles. One test
 * checks that each kind of change gives the new bytes exactly and that small changes give small
 * patches. The other damages the patch or the old file and expects a given status, with the new
 * path unchanged and no extra file left.
 */
#include "logcapture.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/windowedpatchwriter.h"
#include "qvpatch/windowedpatch.h"

#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace qvpatch;

namespace {

using Bytes = std::vector<uint8_t>;

// About one position in seven takes a full random byte; the rest are 'a', 'b' or 'c', so the data
// repeats enough to diff well. A chosen position uses two draws, and the same seed gives the same
// bytes.
Bytes randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (uint8_t &b : bytes)
        b = uint8_t(random() % 7 == 0 ? random() : 'a' + random() % 3);
    return bytes;
}

QByteArray toQt(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

struct Pair
{
    const char *name;
    std::function<Bytes(const Bytes &old)> makeNew;
};

// 300000 bytes span nine full windows of 32768 plus a shorter last one.
constexpr std::size_t kOldSize = 300000;
constexpr uint32_t kWindow = 32768;

// Whatever happened between the versions, the patch applied through the
// updater's patch entry point gives the new file byte for byte: windows that
// did not change are copies, the others diffs from the old bytes around
// them.
TEST(WindowedPatchTest, EveryKindOfChangeAppliesByteForByte)
{
    const Pair pairs[] = {
        {"unchanged", [](const Bytes &old) { return old; }},
        {"scattered bytes",
         [](const Bytes &old) {
             Bytes n = old;
             // Starting at 7 and stepping 9973 changes about 31 scattered bytes, at most a few per
             // window.
             for (std::size_t i = 7; i < n.size(); i += 9973)
                 n[i] ^= 0x33;
             return n;
         }},
        {"bytes inserted early (everything after shifts)",
         [](const Bytes &old) {
             Bytes n = old;
             // 700 bytes inserted at offset 1000 move every later byte, so no later window lines
             // up with its old position.
             n.insert(n.begin() + 1000, 700, 'x');
             return n;
         }},
        {"cut short", [](const Bytes &old) { return Bytes(old.begin(), old.end() - 50001); }},
        {"grown",
         [](const Bytes &old) {
             Bytes n = old;
             const Bytes more = randomBytes(90000, 4);
             n.insert(n.end(), more.begin(), more.end());
             return n;
         }},
        {"emptied", [](const Bytes &) { return Bytes(); }},
    };
    const Bytes old = randomBytes(kOldSize, 1);
    QTemporaryDir dir;
    for (const Pair &pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Bytes newer = pair.makeNew(old);
        ByteSink patch;
        WindowedPatchOptions options;
        options.windowSize = kWindow;
        options.margin = 4096;
        ASSERT_TRUE(writeWindowedPatch(old.data(), old.size(), newer.data(), newer.size(), &patch,
                                       options));
        if (std::string(pair.name) == "unchanged") {
            // Unchanged windows are stored as copies, so the whole patch stays under 200 bytes.
            EXPECT_LT(patch.length(), 200u); // copies only
        }
        if (std::string(pair.name) == "scattered bytes") {
            // About 31 flipped bytes must cost less than a tenth of the new size.
            EXPECT_LT(patch.length(), newer.size() / 10);
        }
        const QString oldPath = dir.filePath(QStringLiteral("old"));
        const QString patchPath = dir.filePath(QStringLiteral("patch"));
        const QString newPath = dir.filePath(QStringLiteral("new"));
        ASSERT_TRUE(TestSandbox::writeFile(oldPath, toQt(old)));
        ASSERT_TRUE(TestSandbox::writeFile(
            patchPath,
            QByteArray(reinterpret_cast<const char *>(patch.data()), int(patch.length()))));
        // Removed first, so a file left by the previous pair cannot pass the comparison.
        QFile::remove(newPath);
        EXPECT_EQ(applyEnsemblePatchFiles(QFile::encodeName(oldPath).constData(),
                                          QFile::encodeName(patchPath).constData(),
                                          QFile::encodeName(newPath).constData()),
                  C_OK);
        EXPECT_EQ(TestSandbox::readFile(newPath), toQt(newer));
    }
}

// Untrusted patches: each fault gives its status, and the new path keeps
// what it held, with no half-written file beside it.
TEST(WindowedPatchTest, FaultsAreRefusedAndLeaveTheNewPathAlone)
{
    const Bytes old = randomBytes(kOldSize, 2);
    Bytes newer = old;
    // Flips every 4999th byte starting at 11, so that windows hold diffs, not copies.
    for (std::size_t i = 11; i < newer.size(); i += 4999)
        newer[i] ^= 0x5a;
    ByteSink written;
    WindowedPatchOptions options;
    options.windowSize = kWindow;
    ASSERT_TRUE(
        writeWindowedPatch(old.data(), old.size(), newer.data(), newer.size(), &written, options));
    const Bytes patch(written.data(), written.data() + written.length());
    struct Case
    {
        const char *name;
        std::function<void(Bytes *patch, Bytes *old)> fault;
        PatchStatus status;
    };
    const Case cases[] = {
        {"cut in the header", [](Bytes *p, Bytes *) { p->resize(12); }, C_BAD_ENSEMBLE_HEADER},
        {"cut in a window", [](Bytes *p, Bytes *) { p->resize(p->size() - 40); },
         C_BAD_ENSEMBLE_HEADER},
        {"bytes after the last window", [](Bytes *p, Bytes *) { p->push_back(0); },
         C_BAD_ENSEMBLE_HEADER},
        {"another old file of the same size", [](Bytes *, Bytes *o) { (*o)[100000] ^= 1; },
         C_BAD_CHECKSUM},
        {"an old file of another size", [](Bytes *, Bytes *o) { o->pop_back(); }, C_BAD_CHECKSUM},
        {"windows of no bytes",
         [](Bytes *p, Bytes *o) {
             ByteSink header;
             header.writeBytes(kWindowedPatchMagic, sizeof kWindowedPatchMagic);
             // Replaces the whole patch with a bare header: the magic, then six 32-bit fields, the
             // first one the real old size. No window data follows.
             for (const uint32_t field : {uint32_t(o->size()), 0u, 1u, 0u, 0u, 0u})
                 header.writeU32(field);
             *p = Bytes(header.data(), header.data() + header.length());
         },
         C_BAD_ENSEMBLE_HEADER},
        {"a range outside the old file", [](Bytes *, Bytes *o) { o->resize(o->size() / 2); },
         C_BAD_CHECKSUM},
    };
    QTemporaryDir dir;
    const QString newPath = dir.filePath(QStringLiteral("new"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, so every fault starts from the intact patch and old file.
        Bytes badPatch = patch;
        Bytes badOld = old;
        c.fault(&badPatch, &badOld);
        ASSERT_TRUE(TestSandbox::writeFile(dir.filePath(QStringLiteral("old")), toQt(badOld)));
        ASSERT_TRUE(TestSandbox::writeFile(dir.filePath(QStringLiteral("patch")), toQt(badPatch)));
        // A known marker in the new path; it must survive every refused apply.
        ASSERT_TRUE(TestSandbox::writeFile(newPath, "kept"));
        LogCapture log;
        EXPECT_EQ(applyEnsemblePatchFiles(
                      QFile::encodeName(dir.filePath(QStringLiteral("old"))).constData(),
                      QFile::encodeName(dir.filePath(QStringLiteral("patch"))).constData(),
                      QFile::encodeName(newPath).constData()),
                  c.status);
        EXPECT_EQ(TestSandbox::readFile(newPath), QByteArray("kept"));
        // Exactly old, patch and new: a refused apply leaves no temporary or partial file in the
        // directory.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }
}

} // namespace
