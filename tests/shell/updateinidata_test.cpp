/*
 * Tests UpdateIniData, which keeps a "current" record (version, dir, qvxdir, type) in the file at
 * installIniPath(). modify writes that record. get reads it back and returns false, writing none
 * of its outputs, when the record is missing or invalid. modifyTempIni copies a valid record into
 * another directory with the client type, and markFinished/isFinished mark a session on the
 * record. Several tests force failures with a file size limit, an immutable directory or a traced
 * run, and check that the record on disk is always either the old one or the whole new one.
 */
#include "shell/updateinidata.h"

#include "qtprinters.h"
#include "synctrace.h"
#include "testsandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

namespace {

// m_SessionDir is a fresh directory that exists, used as the record's dir, because get rejects a
// dir that is gone.
class UpdateIniDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_SessionDir.isValid());
        // installIniPath is shared by every test, so a record left by an earlier test or run is
        // removed first.
        QFile::remove(UpdateIniData::installIniPath());
    }
    void TearDown() override { QFile::remove(UpdateIniData::installIniPath()); }

    void writeInstallIni(const QByteArray &text)
    {
        ASSERT_TRUE(TestSandbox::writeFile(UpdateIniData::installIniPath(), text));
    }

    QTemporaryDir m_SessionDir;
};

TEST_F(UpdateIniDataTest, RoundTrip)
{
    const QString dir = m_SessionDir.path();
    // The qvxdir holds a space, so the round trip also shows that such values come back intact.
    ASSERT_TRUE(UpdateIniData::modify(4711, dir, QStringLiteral("/opt/quorvex client"),
                                      QStringLiteral("update_linux_amd64")));
    int version = 0;
    QString type, readDir, qvxdir;
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &readDir, &qvxdir));
    EXPECT_EQ(version, 4711);
    EXPECT_EQ(type, QStringLiteral("update_linux_amd64"));
    EXPECT_EQ(readDir, dir);
    EXPECT_EQ(qvxdir, QStringLiteral("/opt/quorvex client"));
    // With every output null it still tells whether the record is valid.
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

// Seen from outside, on a real run of the round trip above: the new record
// reaches the disk before its rename, and its name after it.
TEST(UpdateIniDurabilityTest, RecordIsFlushedBeforeItsRenameAndItsDirectoryAfter)
{
    QVX_REQUIRE_STRACE();
    QList<SyncTrace::Call> calls;
    QString output;
    // Reruns this test binary, filtered to RoundTrip, under SyncTrace, so the calls checked come
    // from a real modify; output is shown if tracing fails.
    ASSERT_TRUE(SyncTrace::trace(QCoreApplication::applicationFilePath(),
                                 {QStringLiteral("--gtest_filter=UpdateIniDataTest.RoundTrip")},
                                 &calls, &output))
        << output.toStdString();
    // A publish is a call that is not a flush and that touches a file named update.ini;
    // orderProblems checks the flushes against these calls.
    const auto isPublish = [](const SyncTrace::Call &call) {
        return !call.isFlush() && QFileInfo(call.target).fileName() == QLatin1String("update.ini");
    };
    EXPECT_GE(std::count_if(calls.begin(), calls.end(), isPublish), 1);
    EXPECT_EQ(SyncTrace::orderProblems(calls, isPublish), QStringList());
}

TEST_F(UpdateIniDataTest, ModifyKeepsTheOtherGroups)
{
    // The Channel and update groups have nothing to do with the record; they must survive because
    // modify merges into the file instead of replacing it.
    writeInstallIni("[Channel]\nbeta=true\n\n[update]\nstreams=3\n");
    ASSERT_TRUE(UpdateIniData::modify(5, m_SessionDir.path(), QStringLiteral("/i"),
                                      QStringLiteral("client_linux_amd64")));
    QSettings settings(UpdateIniData::installIniPath(), QSettings::IniFormat);
    EXPECT_TRUE(settings.value(QStringLiteral("Channel/beta")).toBool());
    EXPECT_EQ(settings.value(QStringLiteral("update/streams")).toInt(), 3);
}

TEST_F(UpdateIniDataTest, InvalidRecordsChangeNoOutput)
{
    const QString dir = m_SessionDir.path();
    const QByteArray valid = "version=12\ndir=" + dir.toUtf8() + "\nqvxdir=/i\ntype=t\n";
    const struct
    {
        const char *name;
        QByteArray ini;
    } cases[] = {
        {"no file", QByteArray()},
        {"no record", "[update]\nstreams=2\n"},
        {"version abc", "[current]\nversion=abc\ndir=" + dir.toUtf8() + "\nqvxdir=/i\ntype=t\n"},
        {"no version", "[current]\ndir=" + dir.toUtf8() + "\nqvxdir=/i\ntype=t\n"},
        {"empty type", "[current]\nversion=12\ndir=" + dir.toUtf8() + "\nqvxdir=/i\ntype=\n"},
        {"empty dir", "[current]\nversion=12\ndir=\nqvxdir=/i\ntype=t\n"},
        {"dir gone", "[current]\nversion=12\ndir=" + dir.toUtf8() + "/gone\nqvxdir=/i\ntype=t\n"},
    };
    // Each case starts with no file, so text from the previous case cannot leak in; a null ini
    // leaves the file absent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(UpdateIniData::installIniPath());
        if (!c.ini.isNull())
            writeInstallIni(c.ini);
        // Sentinel values: get must leave every output unchanged on failure, not just some of
        // them.
        int version = -1;
        QString type = QStringLiteral("keep"), readDir = QStringLiteral("keep"),
                qvxdir = QStringLiteral("keep");
        EXPECT_FALSE(UpdateIniData::get(&version, &type, &readDir, &qvxdir));
        EXPECT_EQ(version, -1);
        EXPECT_EQ(type, QStringLiteral("keep"));
        EXPECT_EQ(readDir, QStringLiteral("keep"));
        EXPECT_EQ(qvxdir, QStringLiteral("keep"));
    }
    // The same record with its dir present is valid: the table above differs
    // from it in one thing each.
    writeInstallIni("[current]\n" + valid);
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(UpdateIniDataTest, ModifyTempIniForcesTheClientType)
{
    ASSERT_TRUE(UpdateIniData::modify(88, m_SessionDir.path(), QStringLiteral("/opt/q"),
                                      QStringLiteral("update_linux_amd64")));
    QTemporaryDir newUpdaterDir;
    // Reads the install record and writes update.ini into the given directory.
    ASSERT_TRUE(UpdateIniData::modifyTempIni(newUpdaterDir.path()));

    QSettings copy(newUpdaterDir.path() + QStringLiteral("/update.ini"), QSettings::IniFormat);
    copy.beginGroup(QStringLiteral("current"));
    EXPECT_EQ(copy.value(QStringLiteral("version")).toInt(), 88);
    EXPECT_EQ(copy.value(QStringLiteral("dir")).toString(), m_SessionDir.path());
    EXPECT_EQ(copy.value(QStringLiteral("qvxdir")).toString(), QStringLiteral("/opt/q"));
    // modify stored update_linux_amd64, but the copy carries client_linux_amd64.
    EXPECT_EQ(copy.value(QStringLiteral("type")).toString(), QStringLiteral("client_linux_amd64"));
}

TEST_F(UpdateIniDataTest, ModifyTempIniNeedsAValidRecord)
{
    QTemporaryDir newUpdaterDir;
    // With no record, it fails and leaves no file behind.
    EXPECT_FALSE(UpdateIniData::modifyTempIni(newUpdaterDir.path()));
    EXPECT_FALSE(QFile::exists(newUpdaterDir.path() + QStringLiteral("/update.ini")));
}

TEST_F(UpdateIniDataTest, WriteFailureIsReported)
{
    // A directory where the file should be cannot be written, not even by root.
    ASSERT_TRUE(QDir().mkpath(m_SessionDir.path() + QStringLiteral("/blocked/update.ini")));
    // modify still succeeds because the install record lives elsewhere; only the copy fails, since
    // update.ini in blocked is a directory.
    EXPECT_TRUE(
        UpdateIniData::modify(1, m_SessionDir.path(), QStringLiteral("/i"), QStringLiteral("t")));
    EXPECT_FALSE(UpdateIniData::modifyTempIni(m_SessionDir.path() + QStringLiteral("/blocked")));
}

// A file system that takes only part of the record (full, or a size limit):
// the record on the disk stays the one before, never a partial one. The file
// size limit makes every write past it fail, as a full disk does.
TEST_F(UpdateIniDataTest, ShortWriteKeepsTheRecordBefore)
{
    // The new record's dir is this dir plus "/" and 60 characters, so it is 61 bytes longer than
    // before. Hence the limits 0, 20, before.size() and before.size()+40 all fall short of the new
    // record.
    const QByteArray before =
        "[Channel]\nbeta=true\n\n[current]\ndir=" + QFile::encodeName(m_SessionDir.path()) +
        "\nqvxdir=/opt/quorvex\ntype=client_linux_amd64\nversion=1001\n";
    const QString longDir =
        m_SessionDir.path() + QStringLiteral("/") + QString(60, QLatin1Char('d'));
    ASSERT_TRUE(QDir().mkpath(longDir));
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, the write fails
    // with EFBIG instead.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    for (const rlim_t limit :
         {rlim_t(0), rlim_t(20), rlim_t(before.size()), rlim_t(before.size() + 40)}) {
        SCOPED_TRACE(limit);
        writeInstallIni(before);
        struct rlimit small = saved;
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = UpdateIniData::modify(1002, longDir, QStringLiteral("/opt/quorvex"),
                                                   QStringLiteral("client_linux_amd64"));
        // The limit is restored before the checks, so the test's own file reads and later writes
        // are not limited.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_FALSE(written);
        EXPECT_EQ(TestSandbox::readFile(UpdateIniData::installIniPath()), before);
        // No leftover file beside the record either.
        EXPECT_FALSE(QFileInfo::exists(UpdateIniData::installIniPath() + QStringLiteral(".new")));
    }
    ::signal(SIGXFSZ, previousHandler);
    // With room again the record is replaced whole, the other groups kept.
    ASSERT_TRUE(UpdateIniData::modify(1002, longDir, QStringLiteral("/opt/quorvex"),
                                      QStringLiteral("client_linux_amd64")));
    // After the loop, with no limit, modify succeeds, and both the new values and the Channel
    // group are present.
    int version = 0;
    QString dir;
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, 1002);
    EXPECT_EQ(dir, longDir);
    EXPECT_TRUE(TestSandbox::readFile(UpdateIniData::installIniPath()).contains("beta=true"));
}

// A directory where no new file can be made (full, or immutable here) but
// whose record can still be opened: writing the record in place would
// truncate it, and a short write would leave it partial. The record is
// written aside or not at all.
TEST_F(UpdateIniDataTest, RecordIsNeverRewrittenInPlace)
{
    // modifyTempIni needs a valid install record to copy.
    ASSERT_TRUE(UpdateIniData::modify(1001, m_SessionDir.path(), QStringLiteral("/opt/quorvex"),
                                      QStringLiteral("update_linux_amd64")));
    QTemporaryDir session;
    ASSERT_TRUE(session.isValid());
    const QString record = session.path() + QStringLiteral("/update.ini");
    // A different record (version 1000) already sits in the target directory and must stay byte
    // for byte.
    const QByteArray before = "[current]\ndir=/tmp/quorvex_temp_0\nqvxdir=/opt/quorvex\n"
                              "type=client_linux_amd64\nversion=1000\n";
    ASSERT_TRUE(TestSandbox::writeFile(record, before));
    // chattr +i on the directory refuses new entries even to root, while the existing update.ini
    // can still be opened; without that the test has no such directory and skips.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), session.path()}) != 0)
        GTEST_SKIP() << "chattr +i does not work here: no directory refuses new files to root";
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 30 bytes is enough for an in-place rewrite to truncate the file and leave part of a record,
    // so an unchanged file shows nothing was written in place.
    small.rlim_cur = 30;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = UpdateIniData::modifyTempIni(session.path());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    // The flag is cleared so that QTemporaryDir can remove the directory.
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), session.path()});
    EXPECT_FALSE(written);
    EXPECT_EQ(TestSandbox::readFile(record), before);
}

TEST_F(UpdateIniDataTest, FinishedMarkIsKeptWithTheRecord)
{
    ASSERT_TRUE(UpdateIniData::modify(7, m_SessionDir.path(), QStringLiteral("/opt/quorvex"),
                                      QStringLiteral("client_linux_amd64")));
    // A freshly written record is not finished; marking it keeps its version.
    EXPECT_FALSE(UpdateIniData::isFinished(UpdateIniData::installIniPath()));
    ASSERT_TRUE(UpdateIniData::markFinished());
    EXPECT_TRUE(UpdateIniData::isFinished(UpdateIniData::installIniPath()));
    int version = 0;
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    EXPECT_EQ(version, 7);
    // A new record is a new session: not finished.
    ASSERT_TRUE(UpdateIniData::modify(8, m_SessionDir.path(), QStringLiteral("/opt/quorvex"),
                                      QStringLiteral("client_linux_amd64")));
    // modify writes a new record without the mark.
    EXPECT_FALSE(UpdateIniData::isFinished(UpdateIniData::installIniPath()));
}

} // namespace
