// The four slow file operations on real files: results, failure lines,
// journal records, and what is left at the destination after a failure.
// gzip data comes from the gzip program where it is installed.

#include "install/filecopytaskspecification.h"
#include "install/filetaskspecification_patch.h"
#include "installtesthelpers.h"
#include "tasks/fileunpacktaskspecification_lzma2.h"
#include "tasks/fileunpacktaskspecification_zip.h"
#include "tasks/rollback.h"
#include "testprocess.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "qtprinters.h"

using namespace InstallTest;

namespace {

// Filled by captureDebug while a patch case runs; each case clears it first.
QStringList g_DebugLines;
QMutex g_DebugMutex;

// Lines come from the worker thread and the main thread alike.
void captureDebug(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&g_DebugMutex);
    g_DebugLines << text;
}

// m_Journal is shared by every task a test runs, so tests either clear it or count the entries it
// has gained.
class SlowFileOpTest : public ::testing::Test
{
protected:
    QString path(const QString &relative) const
    {
        return m_Dir.path() + QLatin1Char('/') + relative;
    }

    // Runs the task with a journal; true when it finished.
    bool runTask(SlowFileOpSpecification *task, QStringList *lines)
    {
        // A timed-out run is recorded as a test failure, but the test goes on; failed and canceled
        // tasks both return false.
        TaskRun run(task);
        EXPECT_TRUE(run.run());
        *lines = run.messageTexts();
        return task->m_TaskState == TaskSpecification::TASK_FINISHED;
    }

    // The independent producer where there is one, zlib otherwise.
    QByteArray gzipOf(const QByteArray &content)
    {
        // findExecutable searches PATH and returns an empty string when gzip is not installed.
        const QString gzipProgram = QStandardPaths::findExecutable(QStringLiteral("gzip"));
        if (gzipProgram.isEmpty())
            return gzip(content);
        TestProcess::Options options;
        // The content goes to gzip's stdin; separate channels keep anything gzip writes to stderr
        // out of the compressed output, and -c sends that output to stdout.
        options.input = content;
        options.channels = TestProcess::Channels::Separate;
        return TestProcess::run(gzipProgram, {QStringLiteral("-c"), QStringLiteral("-9")}, options)
            .output;
    }

    QTemporaryDir m_Dir;
    RollbackDataList m_Journal;
};

// Copying onto an existing file must fail without touching it or journaling; copying to a new path
// records one FILE_CREATE entry for the destination.
TEST_F(SlowFileOpTest, CopyNeverOverwritesAndJournalsOnlySuccess)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("src")), "new"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("taken")), "old"));
    QStringList lines;
    FileCopyTaskSpecification onto(&m_Journal, path(QStringLiteral("src")),
                                   path(QStringLiteral("taken")), nullptr, 1.0);
    // The first task fails because "taken" already exists.
    EXPECT_FALSE(runTask(&onto, &lines));
    EXPECT_EQ(lines,
              QStringList{QStringLiteral("Could not copy '%1' to '%2'")
                              .arg(path(QStringLiteral("src")), path(QStringLiteral("taken")))});
    // A failed copy leaves nothing in the journal to roll back.
    EXPECT_TRUE(m_Journal.isEmpty());
    EXPECT_EQ(readFile(path(QStringLiteral("taken"))), QByteArray("old"));

    FileCopyTaskSpecification copy(&m_Journal, path(QStringLiteral("src")),
                                   path(QStringLiteral("dst")), nullptr, 1.0);
    EXPECT_TRUE(runTask(&copy, &lines));
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(readFile(path(QStringLiteral("dst"))), QByteArray("new"));
    // Exactly one entry, for the created destination, not for the source.
    ASSERT_EQ(m_Journal.size(), 1);
    EXPECT_EQ(m_Journal[0].m_Op, int(RollbackData::FILE_CREATE));
    EXPECT_EQ(m_Journal[0].m_Path, path(QStringLiteral("dst")));
}

// A damaged package must fail without changing a destination that already exists; a good one
// unpacks to a new path and adds one journal entry.
TEST_F(SlowFileOpTest, PackageUnpackJournalsOnceAndLeavesTheDestinationOnFailure)
{
    const QByteArray content = randomBytes(70000, 3);
    const QByteArray packed = package(content);
    ASSERT_FALSE(packed.isEmpty());
    QByteArray corrupt = packed;
    // Flips a single bit three bytes from the end; the rest of the package is left as it is.
    corrupt[corrupt.size() - 3] = char(corrupt[corrupt.size() - 3] ^ 0x40);
    ASSERT_TRUE(writeFile(path(QStringLiteral("good._lzma2_")), packed));
    ASSERT_TRUE(writeFile(path(QStringLiteral("bad._lzma2_")), corrupt));
    ASSERT_TRUE(writeFile(path(QStringLiteral("kept")), "kept"));

    QStringList lines;
    FileUnpackTaskSpecification_lzma2 bad(&m_Journal, path(QStringLiteral("bad._lzma2_")),
                                          path(QStringLiteral("kept")), nullptr, 1.0);
    EXPECT_FALSE(runTask(&bad, &lines));
    EXPECT_EQ(lines, QStringList{QStringLiteral("Could not unpack '%1' to '%2'")
                                     .arg(path(QStringLiteral("bad._lzma2_")),
                                          path(QStringLiteral("kept")))});
    // The existing destination keeps its content after the failure.
    EXPECT_EQ(readFile(path(QStringLiteral("kept"))), QByteArray("kept"));
    EXPECT_TRUE(m_Journal.isEmpty());

    FileUnpackTaskSpecification_lzma2 good(&m_Journal, path(QStringLiteral("good._lzma2_")),
                                           path(QStringLiteral("out")), nullptr, 1.0);
    EXPECT_TRUE(runTask(&good, &lines));
    EXPECT_EQ(readFile(path(QStringLiteral("out"))), content);
    ASSERT_EQ(m_Journal.size(), 1);
    EXPECT_EQ(m_Journal[0].m_Path, path(QStringLiteral("out")));

    // Without a journal nothing is recorded.
    FileUnpackTaskSpecification_lzma2 unjournalled(nullptr, path(QStringLiteral("good._lzma2_")),
                                                   path(QStringLiteral("out2")), nullptr, 1.0);
    EXPECT_TRUE(runTask(&unjournalled, &lines));
    // Still the one entry from the good run.
    EXPECT_EQ(m_Journal.size(), 1);
}

TEST_F(SlowFileOpTest, GunzipCases)
{
    // 50000 random bytes followed by 100000 copies of 'a', so the stream holds both data that does
    // not compress and data that compresses well.
    const QByteArray content = randomBytes(50000, 4) + QByteArray(100000, 'a');
    const QByteArray gz = gzipOf(content);
    // Guards against an empty result from gzipOf, for example when the gzip program fails.
    ASSERT_GT(gz.size(), 100);
    const QByteArray notGzip = "plain text, not gzip at all\n";
    struct Case
    {
        const char *name;
        QByteArray source; // empty name: no source file
        bool ok;
        QByteArray expected; // content of the destination when ok
    };
    // Data without a gzip header is passed through unchanged and an empty stream gives an empty
    // file; only a stream cut in half or a missing source fails.
    const Case cases[] = {
        {"whole", gz, true, content},
        {"empty-stream", gzipOf(QByteArray()), true, QByteArray()},
        {"not-gzip", notGzip, true, notGzip},
        {"truncated", gz.left(gz.size() / 2), false, QByteArray()},
        {"missing", QByteArray(), false, QByteArray()},
    };
    for (const Case &c : cases) {
        // For example, the case "whole" reads whole.gz and writes whole.out.
        const QString source = path(QStringLiteral("%1.gz").arg(QLatin1String(c.name)));
        const QString destination = path(QStringLiteral("%1.out").arg(QLatin1String(c.name)));
        // Chosen by name: the missing case writes no source file at all.
        if (qstrcmp(c.name, "missing") != 0) {
            ASSERT_TRUE(writeFile(source, c.source));
        }
        QStringList lines;
        // Cleared so the size checks count only this case's entry.
        m_Journal.clear();
        FileUnpackTaskSpecification_zip task(&m_Journal, source, destination, nullptr, 1.0);
        EXPECT_EQ(runTask(&task, &lines), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(lines.isEmpty()) << c.name;
            EXPECT_EQ(readFile(destination), c.expected) << c.name;
            EXPECT_EQ(m_Journal.size(), 1) << c.name;
        } else {
            EXPECT_EQ(lines,
                      QStringList{
                          QStringLiteral("Could not unzip '%1' to '%2'").arg(source, destination)})
                << c.name;
            // After a failure the destination does not exist, not even partly written.
            EXPECT_FALSE(QFileInfo::exists(destination)) << c.name;
            EXPECT_TRUE(m_Journal.isEmpty()) << c.name;
        }
    }
}

// A link planted at an unpacker's destination (a dangling one included) is
// never written through: the unpack fails and the link's target stays as it
// was.
TEST_F(SlowFileOpTest, UnpackersNeverWriteThroughALink)
{
    const QByteArray content = randomBytes(20000, 6);
    ASSERT_TRUE(writeFile(path(QStringLiteral("file.gz")), gzipOf(content)));
    ASSERT_TRUE(writeFile(path(QStringLiteral("file._lzma2_")), package(content)));
    // Each of the four rounds removes outside and linked first, so no round sees what the one
    // before it left.
    for (const bool dangling : {false, true}) {
        for (const bool zip : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << (zip ? "gzip" : "lzma2") << ", dangling " << dangling);
            const QString outside = path(QStringLiteral("outside"));
            const QString destination = path(QStringLiteral("linked"));
            QFile::remove(outside);
            QFile::remove(destination);
            if (!dangling) {
                ASSERT_TRUE(writeFile(outside, "outside"));
            }
            // In the dangling rounds the link points at a path that does not exist; the check
            // below shows the failed unpack did not create it.
            ASSERT_TRUE(QFile::link(outside, destination));
            QStringList lines;
            // Both unpackers run through the base type and without a journal.
            std::unique_ptr<SlowFileOpSpecification> task;
            if (zip)
                task = std::make_unique<FileUnpackTaskSpecification_zip>(
                    nullptr, path(QStringLiteral("file.gz")), destination, nullptr, 1.0);
            else
                task = std::make_unique<FileUnpackTaskSpecification_lzma2>(
                    nullptr, path(QStringLiteral("file._lzma2_")), destination, nullptr, 1.0);
            EXPECT_FALSE(runTask(task.get(), &lines));
            // In the dangling rounds outside must still be absent, in the others still present
            // with its original text.
            EXPECT_EQ(QFileInfo::exists(outside), !dangling);
            if (!dangling) {
                EXPECT_EQ(readFile(outside), QByteArray("outside"));
            }
        }
    }
}

// Each broken patch must fail with two lines for the user, log an engine status and the reason
// line after it, leave "new" as "untouched" and journal nothing.
TEST_F(SlowFileOpTest, PatchFailuresSayWhatFailedAndLogTheEngineStatus)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("old")), "old content"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("new")), "untouched"));
    // Magic 7696195 and version 20110216 as varints, then no body.
    const QByteArray header = QByteArray::fromHex("c3ded50388b7cb09");
    struct Case
    {
        const char *name;
        QByteArray patch;
        int status;
        QString reason;    // the extra debug line, if any
        const char *shown; // what the user reads about the cause
    };
    // wrong-version keeps the header's first four bytes and replaces the rest with a single byte;
    // header-only has no body; other-old-file adds three zero bytes.
    const Case cases[] = {
        {"wrong-magic", QByteArray("not a patch"), 5, QStringLiteral("Not an ensemble patch"),
         "the file is not a patch"},
        {"wrong-version", header.left(4) + QByteArray::fromHex("01"), 6,
         QStringLiteral("Wrong version patch"),
         "the patch has a version this updater does not know"},
        {"header-only", header, 7, QStringLiteral("Corrupt patch"),
         "the patch is damaged (its header does not decode)"},
        // Checksums and size hint 0: the old file is not the one it was made
        // for (status 8 has no reason line of its own).
        {"other-old-file", header + QByteArray::fromHex("000000"), 8, QString(),
         "the installed file is not the one the patch was made for, or the patch is damaged "
         "(checksum mismatch)"},
    };
    for (const Case &c : cases) {
        const QString patch = path(QLatin1String(c.name));
        ASSERT_TRUE(writeFile(patch, c.patch));
        // Cleared so the lookup below finds only this case's lines.
        g_DebugLines.clear();
        // The capturing handler is installed only around runTask and the previous one is restored
        // right after, so other output of the test run is left alone.
        const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
        QStringList lines;
        FileTaskSpecification_patch task(&m_Journal, path(QStringLiteral("old")), patch,
                                         path(QStringLiteral("new")), nullptr, 1.0);
        const bool ok = runTask(&task, &lines);
        qInstallMessageHandler(previous);
        EXPECT_FALSE(ok) << c.name;
        // First the cause in words, then the generic line that names the old file and the
        // destination.
        EXPECT_EQ(lines,
                  (QStringList{QStringLiteral("The patch %1 could not be applied to %2: %3")
                                   .arg(patch, path(QStringLiteral("old")), QLatin1String(c.shown)),
                               QStringLiteral("Could not patch '%1' to '%2'")
                                   .arg(path(QStringLiteral("old")), path(QStringLiteral("new")))}))
            << c.name;
#ifndef QT_NO_DEBUG_OUTPUT // a build without debug output has no reason lines
        // QStringList::indexOf matches a regular expression against whole entries, so the trailing
        // .* allows text after the status.
        const int at = g_DebugLines.indexOf(
            QRegularExpression(QStringLiteral("ApplyEnsemblePatch status = %1 .*").arg(c.status)));
        ASSERT_GE(at, 0) << c.name << g_DebugLines.join(QLatin1Char('\n'));
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(g_DebugLines.value(at + 1), c.reason) << c.name;
        } else {
            // Status 8 logs "Patch result false" right after its status line.
            EXPECT_EQ(g_DebugLines.value(at + 1), QStringLiteral("Patch result false")) << c.name;

        }
#endif
        EXPECT_EQ(readFile(path(QStringLiteral("new"))), QByteArray("untouched")) << c.name;
        // Checked in every round, so none of the four failures may add an entry.
        EXPECT_TRUE(m_Journal.isEmpty());
    }
}

} // namespace
