// The check task around CheckSigFunc: what it reports, in which order, and
// that a result arriving after a reset is dropped.
#include "manifest/checksigfunc.h"
#include "manifest/checksignaturetaskspecification.h"
#include "qvxsign/rsaverifier.h"
#include "testprocess.h"
#include "testsandbox.h"
#include "testwait.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

// Weight passed to each task built in this file; nothing here reads progress, so any value the
// constructor accepts will do.
constexpr qreal weight = 0.25;

class CheckTaskTest : public ::testing::Test
{
protected:
    // Runs once for the suite, before any test builds a task, so the verifier's crypto setup is in
    // place before signature checks run.
    static void SetUpTestSuite() { RsaVerifier::initCrypto(); }

    void SetUp() override
    {
        // Each test gets a fresh 70000-byte file of 'q' in its own temporary directory. m_Digest
        // is the lowercase hex SHA-512 of those same bytes, computed here, so the expected value
        // never comes from the code under test.
        m_File = m_Dir.filePath(QStringLiteral("file.bin"));
        ASSERT_TRUE(TestSandbox::writeFile(m_File, QByteArray(70000, 'q')));
        m_Digest = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(70000, 'q'), QCryptographicHash::Sha512).toHex());
    }

    // Runs a check task to its end and returns its signals in order.
    QStringList run(const QString &expected, bool failOnMismatch,
                    TaskSpecification::TaskState *state = nullptr)
    {
        // The task is parented to m_Owner, so the fixture deletes it and run does not.
        auto *task =
            new CheckSignatureTaskSpecification(m_File, expected, failOnMismatch, &m_Owner, weight);
        QStringList lines;
        bool ended = false;
        QObject::connect(task, &TaskSpecification::message, [&lines](const QString &text) {
            lines << QStringLiteral("message: ") + text;
        });
        QObject::connect(task, &CheckSignatureTaskSpecification::checkDone,
                         [&lines, task](bool pass, CheckSignatureTaskSpecification *from) {
                             EXPECT_EQ(from, task);
                             // checkDone must fire while the task still reports TASK_RUNNING, so
                             // it always comes before the state turns to finished or failed.
                             EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_RUNNING);
                             // The flag is formatted as a number, so the expected lists read
                             // checkDone 1 or checkDone 0.
                             lines << QStringLiteral("checkDone %1").arg(pass);
                         });
        // Both finished and canceled set ended, so the wait stops on either outcome; a failed
        // check ends with canceled.
        QObject::connect(task, &TaskSpecification::finished, [&]() {
            lines << QStringLiteral("finished");
            ended = true;
        });
        QObject::connect(task, &TaskSpecification::canceled, [&]() {
            lines << QStringLiteral("canceled");
            ended = true;
        });
        task->execute();
        // Runs the event loop for up to 10 s, which lets queued results reach the slots above.
        EXPECT_TRUE(QTest::qWaitFor([&ended]() { return ended; }, 10000));
        // The state is optional; callers that compare only the signals pass nothing.
        if (state)
            *state = task->m_TaskState;
        return lines;
    }

    QTemporaryDir m_Dir;
    QObject m_Owner;
    QString m_File;
    QString m_Digest;
};

TEST_F(CheckTaskTest, MatchingDigestPassesInEitherCase)
{
    TaskSpecification::TaskState state;
    // Both lowercase and uppercase hex must pass, so the comparison ignores case.
    for (const QString &digest : {m_Digest, m_Digest.toUpper()}) {
        EXPECT_EQ(run(digest, true, &state),
                  (QStringList{QStringLiteral("checkDone 1"), QStringLiteral("finished")}));
        EXPECT_EQ(state, TaskSpecification::TASK_FINISHED);
    }
}

TEST_F(CheckTaskTest, EmptyFileHasTheDigestOfNothing)
{
    // Replaces the file from SetUp with an empty one; the expected value is the SHA-512 of zero
    // bytes, so an empty file is hashed rather than rejected.
    ASSERT_TRUE(TestSandbox::writeFile(m_File, QByteArray()));
    const QString empty = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha512).toHex());
    EXPECT_EQ(run(empty, true),
              (QStringList{QStringLiteral("checkDone 1"), QStringLiteral("finished")}));
}

TEST_F(CheckTaskTest, MismatchReportsThenFailsOrFinishes)
{
    QString wrong = m_Digest;
    // Turns the first hex digit into another valid one: 'a' becomes 'b' and anything else becomes
    // 'a'. The string stays well formed and differs in one character.
    wrong[0] = wrong[0] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');
    const QString failed = QStringLiteral("message: Signature check failed for ") + m_File;
    TaskSpecification::TaskState state;
    // With failOnMismatch false, the mismatch is reported through message and checkDone 0, yet the
    // task finishes. With true, the same two signals come before canceled and the state is
    // TASK_FAILED.
    EXPECT_EQ(run(wrong, false, &state),
              (QStringList{failed, QStringLiteral("checkDone 0"), QStringLiteral("finished")}));
    EXPECT_EQ(state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(run(wrong, true, &state),
              (QStringList{failed, QStringLiteral("checkDone 0"), QStringLiteral("canceled")}));
    EXPECT_EQ(state, TaskSpecification::TASK_FAILED);
}

TEST_F(CheckTaskTest, EmptyDigestNeedsSignatureFile)
{
    // No signature file beside the file: the signature check cannot pass.
    const QString failed = QStringLiteral("message: Signature check failed for ") + m_File;
    // An empty expected digest makes the task look for a file named by the path plus
    // CheckSigFunc::signatureSuffix(); the failed open is reported before the general failure.
    EXPECT_EQ(run(QString(), true),
              (QStringList{QStringLiteral("message: Could not open file %1%2 for reading")
                               .arg(m_File, CheckSigFunc::signatureSuffix()),
                           failed, QStringLiteral("checkDone 0"), QStringLiteral("canceled")}));
}

TEST_F(CheckTaskTest, SignatureWithEmbeddedKey)
{
    // Signed with the demo keys, which tests build into the updater.
    for (const char *key : {QVX_TEST_PRIVATE_KEY, QVX_TEST_MODERN_KEY}) {
        // Signs the file with both demo keys before the task runs; a tool failure stops the test
        // and prints the tool's output.
        const TestProcess::Result tool =
            TestProcess::runReleaseTool({QStringLiteral("sign"), QString::fromUtf8(key), m_File});
        ASSERT_TRUE(tool.succeeded()) << tool.output.toStdString();
    }
    // Skips unless the key embedded in the build equals the demo public key, since otherwise these
    // signatures cannot verify.
    if (TestSandbox::readFile(QStringLiteral(QVX_TEST_EMBEDDED_KEY)) !=
        TestSandbox::readFile(QStringLiteral(QVX_TEST_PUBLIC_KEY)))
        GTEST_SKIP() << "built with a release key other than the demo key";
    EXPECT_EQ(run(QString(), true),
              (QStringList{QStringLiteral("checkDone 1"), QStringLiteral("finished")}));
    // CheckSigFunc, run directly outside the task, must give the same answer.
    CheckSigFunc direct(m_File, QString());
    EXPECT_TRUE(direct.run());
}

TEST_F(CheckTaskTest, ResultAfterResetIsDropped)
{
    auto *task = new CheckSignatureTaskSpecification(m_File, m_Digest, true, &m_Owner, weight);
    int signalsSeen = 0;
    auto count = [&signalsSeen]() { ++signalsSeen; };
    QObject::connect(task, &CheckSignatureTaskSpecification::checkDone, count);
    QObject::connect(task, &TaskSpecification::finished, count);
    QObject::connect(task, &TaskSpecification::canceled, count);
    QObject::connect(task, &TaskSpecification::message, count);
    task->execute();
    // drainEvents then delivers the queued result; neither the counter nor the TASK_IDLE state may
    // change.
    task->reset(); // waits for the worker; its result is already queued
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_IDLE);
    drainEvents();
    EXPECT_EQ(signalsSeen, 0);
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_IDLE);
}

} // namespace
