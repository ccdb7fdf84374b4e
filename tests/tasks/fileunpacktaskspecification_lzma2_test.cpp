// The package unpack task: journal records, failure line, untouched output.

#include "corpus.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/gen/packagewriter.h"
#include "tasks/fileunpacktaskspecification_lzma2.h"
#include "tasks/rollback.h"
#include "testsandbox.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "qtprinters.h"

namespace {

// Each test gets a fresh temporary directory and a package built from m_Content by
// writePlainPackage. The package is held in m_Package as raw bytes, which the tests write to disk
// themselves.
class UnpackTask : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // If the temporary directory could not be created, every path() below would be
        // meaningless, so the fixture stops here.
        ASSERT_TRUE(m_Dir.isValid());
        qvpatch::ByteSink package;
        ASSERT_TRUE(
            qvpatch::writePlainPackage(reinterpret_cast<const uint8_t *>(m_Content.constData()),
                                       std::size_t(m_Content.size()), &package));
        // The sink's bytes are copied into a QByteArray, whose int length bounds how large a
        // package this fixture can hold.
        m_Package =
            QByteArray(reinterpret_cast<const char *>(package.data()), int(package.length()));
    }

    QString path(const char *name) const { return m_Dir.filePath(QLatin1String(name)); }

    // Runs the task to its end; true when it finished.
    bool run(FileUnpackTaskSpecification_lzma2 &task, QStringList *messages)
    {
        // The spies are attached before execute(), so a task that emits finished, canceled or
        // message synchronously inside execute() is still recorded.
        QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification *)));
        QSignalSpy canceled(&task, SIGNAL(canceled(TaskSpecification *)));
        QSignalSpy texts(&task, SIGNAL(message(QString)));
        task.execute();
        // qWaitFor keeps the event loop running for up to 10 seconds, letting the task's queued
        // work proceed, and either ending signal stops the wait.
        const bool ended =
            QTest::qWaitFor([&]() { return !finished.isEmpty() || !canceled.isEmpty(); }, 10000);
        EXPECT_TRUE(ended);
        for (const QList<QVariant> &args : texts)
            *messages << args.value(0).toString();
        // A run that only emitted canceled returns false. So does a timeout, which has already
        // failed the EXPECT above.
        return !finished.isEmpty();
    }

    QTemporaryDir m_Dir;
    // The 27-byte line repeated 500 times gives 13,500 bytes of content.
    QByteArray m_Content = QByteArray("content of the packed file\n").repeated(500);
    QByteArray m_Package;
};

TEST_F(UnpackTask, JournalsTheOutputOnce)
{
    ASSERT_TRUE(TestSandbox::writeFile(path("a._lzma2_"), m_Package));
    RollbackDataList journal;
    FileUnpackTaskSpecification_lzma2 task(&journal, path("a._lzma2_"), path("a"), nullptr, 1.0);
    QStringList messages;
    ASSERT_TRUE(run(task, &messages));
    EXPECT_EQ(TestSandbox::readFile(path("a")), m_Content);
    // A successful unpack into a path that did not exist must leave exactly one FILE_CREATE
    // record, naming the destination.
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal[0].m_Op, int(RollbackData::FILE_CREATE));
    EXPECT_EQ(journal[0].m_Path, path("a"));
    EXPECT_TRUE(messages.isEmpty());
}

// A release's executables come as disassemblies plus a diff (directive 2);
// the task decodes them like any other package.
TEST_F(UnpackTask, UnpacksADisassembledLibrary)
{
    REQUIRE_CORPUS();
    QString library;
    // Only the first matching entry is taken; the isEmpty() check ignores later duplicates.
    for (const Corpus::Entry &entry : Corpus::entries()) {
        if (entry.group == "deb/libzstd1-i386/libzstd.so.1.5.4" && library.isEmpty())
            library = QString::fromStdString(entry.path);
    }
    ASSERT_FALSE(library.isEmpty()) << "the corpus lacks libzstd for i386";
    const QByteArray content = TestSandbox::readFile(library);
    qvpatch::ByteSink package;
    uint32_t directive = 0;
    // writePackage reports through directive how it encoded the input, and this library must come
    // out as directive 2.
    ASSERT_TRUE(qvpatch::writePackage(reinterpret_cast<const uint8_t *>(content.constData()),
                                      std::size_t(content.size()), &package, {}, &directive));
    EXPECT_EQ(directive, 2u);
    ASSERT_TRUE(TestSandbox::writeFile(
        path("libzstd.so._lzma2_"),
        QByteArray(reinterpret_cast<const char *>(package.data()), int(package.length()))));
    RollbackDataList journal;
    FileUnpackTaskSpecification_lzma2 task(&journal, path("libzstd.so._lzma2_"), path("libzstd.so"),
                                           nullptr, 1.0);
    QStringList messages;
    ASSERT_TRUE(run(task, &messages));
    EXPECT_TRUE(TestSandbox::readFile(path("libzstd.so")) == content);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(UnpackTask, WithoutJournalRecordsNothing)
{
    ASSERT_TRUE(TestSandbox::writeFile(path("a._lzma2_"), m_Package));
    // A null journal pointer must still let the task unpack. Only the output is checked here.
    FileUnpackTaskSpecification_lzma2 task(nullptr, path("a._lzma2_"), path("a"), nullptr, 1.0);
    QStringList messages;
    ASSERT_TRUE(run(task, &messages));
    EXPECT_EQ(TestSandbox::readFile(path("a")), m_Content);
}

TEST_F(UnpackTask, CorruptPackageLeavesTheDestinationAlone)
{
    QByteArray corrupt = m_Package;
    // Flips one bit (0x40) in the third-last byte. The length stays the same, but the task must
    // then reject the package.
    corrupt[corrupt.size() - 3] = char(corrupt[corrupt.size() - 3] ^ 0x40);
    // Three bad inputs are tried in turn: the flipped byte, the first half of the package and an
    // empty file. Each must fail in the same way.
    for (const QByteArray &bad : {corrupt, m_Package.left(m_Package.size() / 2), QByteArray()}) {
        ASSERT_TRUE(TestSandbox::writeFile(path("a._lzma2_"), bad));
        // The destination is rewritten before each pass, so a change made by an earlier pass
        // cannot go unnoticed.
        ASSERT_TRUE(TestSandbox::writeFile(path("a"), "installed before"));
        RollbackDataList journal;
        FileUnpackTaskSpecification_lzma2 task(&journal, path("a._lzma2_"), path("a"), nullptr,
                                               1.0);
        QStringList messages;
        EXPECT_FALSE(run(task, &messages));
        EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED);
        // Exactly one message is expected, with the source and the destination substituted in that
        // order.
        EXPECT_EQ(
            messages,
            QStringList{
                QStringLiteral("Could not unpack '%1' to '%2'").arg(path("a._lzma2_"), path("a"))});
        EXPECT_EQ(TestSandbox::readFile(path("a")), QByteArray("installed before"));
        // A failed unpack must add no journal record.
        EXPECT_TRUE(journal.isEmpty());
    }
}

} // namespace
