// Replacing installed files on real directories: one file at a time, then
// whole lists with a failure in the middle, which must leave the installation
// exactly as it was (contents, permission bits, directories).

#include "install/filereplacelisttaskspecification.h"
#include "install/filereplacetaskspecification.h"
#include "installtesthelpers.h"
#include "qvxsign/rsaverifier.h"
#include "shell/configuration.h"
#include "synctrace.h"
#include "tasks/rollback.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "qtprinters.h"

using namespace InstallTest;

namespace {

class FileReplaceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { RsaVerifier::initCrypto(); }

    void SetUp() override
    {
        m_Config.m_TempDir = m_Temp.path();
        m_Config.m_InstallDir = m_Install.path();
    }

    QString temp(const QString &relative) const
    {
        return m_Temp.path() + QLatin1Char('/') + relative;
    }
    QString installed(const QString &relative) const
    {
        return m_Install.path() + QLatin1Char('/') + relative;
    }

    // Publishes content for installation at target in the given form and
    // returns the plan entry, as the download step would leave it in T.
    enum Form
    {
        Package,
        Gzip,
        Plain
    };
    ReplaceEntry publish(const QString &target, const QByteArray &content, Form form)
    {
        ReplaceEntry entry;
        entry.section = QStringLiteral("client");
        if (form == Plain) {
            entry.fileName = target;
            EXPECT_TRUE(writeFile(temp(target), content));
            return entry;
        }
        entry.fileName =
            target + (form == Package ? QStringLiteral("._lzma2_") : QStringLiteral(".gz"));
        EXPECT_TRUE(
            writeFile(temp(entry.fileName), form == Package ? package(content) : gzip(content)));
        entry.sha512 = sha512Hex(content);
        entry.size = quint64(content.size());
        entry.targetName = target;
        return entry;
    }

    QTemporaryDir m_Temp;
    QTemporaryDir m_Install;
    Configuration m_Config;
};

TEST_F(FileReplaceTest, EachFormReplacesKeepsTheModeAndJournalsTheBackup)
{
    struct Case
    {
        const char *target;
        Form form;
        bool existed;
    };
    const Case cases[] = {
        {"pkg/existing.dat", Package, true}, {"pkg/new.dat", Package, false},
        {"gz/existing.txt", Gzip, true},     {"gz/new.txt", Gzip, false},
        {"plain/existing", Plain, true},     {"plain/new", Plain, false},
    };
    for (const Case &c : cases) {
        const QString target = QLatin1String(c.target);
        const QByteArray content = randomBytes(30000, quint32(qHash(target)));
        if (c.existed) {
            ASSERT_TRUE(writeFile(installed(target), "previous version", mode600));
        } else {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(installed(target)).path()));
        }
        RollbackDataList journal;
        FileReplaceTaskSpecification task(publish(target, content, c.form), nullptr, &journal,
                                          &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        ASSERT_TRUE(run.run());
        ASSERT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED)
            << c.target << run.messageTexts().join(QLatin1Char('\n'));
        EXPECT_EQ(readFile(installed(target)), content) << c.target;
        const QString backup = QFileInfo(installed(target)).path() + QStringLiteral("/_old_") +
                               QFileInfo(target).fileName();
        if (c.existed) {
            EXPECT_EQ(QFileInfo(installed(target)).permissions(), mode600) << c.target;
            EXPECT_EQ(readFile(backup), QByteArray("previous version")) << c.target;
            ASSERT_EQ(journal.size(), 2) << c.target;
            EXPECT_EQ(journal[0].m_Op, int(RollbackData::FILE_RENAME));
            EXPECT_EQ(journal[1].m_Op, int(RollbackData::FILE_CREATE));
        } else {
            EXPECT_FALSE(QFileInfo::exists(backup)) << c.target;
            ASSERT_EQ(journal.size(), 1) << c.target;
            EXPECT_EQ(journal[0].m_Op, int(RollbackData::FILE_CREATE));
        }
        // Undoing what the task handed up brings the earlier state back.
        EXPECT_TRUE(journal.rollback(nullptr));
        if (c.existed) {
            EXPECT_EQ(readFile(installed(target)), QByteArray("previous version")) << c.target;
        } else {
            EXPECT_FALSE(QFileInfo::exists(installed(target))) << c.target;
        }
        EXPECT_FALSE(QFileInfo::exists(backup)) << c.target;
    }
}

// Seen from outside, on a real run of the replacement test above: each new
// file reaches the disk before its rename, and its directory after it.
TEST(FileReplaceDurabilityTest, FileIsFlushedBeforeItsRenameAndItsDirectoryAfter)
{
    QVX_REQUIRE_STRACE();
    QList<SyncTrace::Call> calls;
    QString output;
    ASSERT_TRUE(SyncTrace::trace(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral(
            "--gtest_filter=FileReplaceTest.EachFormReplacesKeepsTheModeAndJournalsTheBackup")},
        &calls, &output))
        << output.toStdString();
    const auto isPublish = [](const SyncTrace::Call &call) {
        return !call.isFlush() &&
               QFileInfo(call.path).fileName().startsWith(ReplaceEntry::stagingPrefix());
    };
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), isPublish), 6);
    EXPECT_EQ(SyncTrace::orderProblems(calls, isPublish), QStringList());
}

TEST_F(FileReplaceTest, DigestMismatchRestoresTheInstalledFile)
{
    for (const Form form : {Package, Gzip}) {
        const QString target = form == Package ? QStringLiteral("a.bin") : QStringLiteral("b.bin");
        ASSERT_TRUE(writeFile(installed(target), "installed", mode600));
        ReplaceEntry entry = publish(target, "new content", form);
        entry.sha512 = sha512Hex("something else");
        RollbackDataList journal;
        FileReplaceTaskSpecification task(entry, nullptr, &journal, &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        ASSERT_TRUE(run.run());
        EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED);
        EXPECT_TRUE(run.messageTexts().contains(
            QStringLiteral("Signature check failed for %1").arg(installed(target))))
            << run.messageTexts().join(QLatin1Char('\n'));
        EXPECT_TRUE(journal.isEmpty());
        const Tree after = snapshot(m_Install.path());
        ASSERT_EQ(after.size(), 1 + (form == Gzip ? 1 : 0));
        EXPECT_EQ(readFile(installed(target)), QByteArray("installed"));
        EXPECT_EQ(QFileInfo(installed(target)).permissions(), mode600);
    }
}

// A patch reads the installed version from a copy taken into T, in a folder
// of T that the downloads did not make. The copy is there whatever the patch
// then makes of it (here: nothing, it is not a patch), and the failed
// patch leaves no staging file in the installation.
TEST_F(FileReplaceTest, PatchTakesTheInstalledVersionFromACopyInT)
{
    const QString target = QStringLiteral("deep/er/lib.dat");
    ASSERT_TRUE(writeFile(installed(target), "installed version", mode644));
    ASSERT_TRUE(writeFile(temp(QStringLiteral("patches/lib.dat_patch_")), "not a patch"));
    ReplaceEntry entry;
    entry.section = QStringLiteral("client");
    entry.fileName = target + QStringLiteral("._lzma2_");
    entry.targetName = target;
    entry.patchFile = QStringLiteral("patches/lib.dat_patch_");
    entry.sha512 = sha512Hex("new version");
    RollbackDataList journal;
    FileReplaceTaskSpecification task(entry, nullptr, &journal, &m_Config, nullptr, 1.0);
    TaskRun run(&task);
    ASSERT_TRUE(run.run());
    EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(readFile(temp(target + QStringLiteral("_old"))), QByteArray("installed version"));
    EXPECT_EQ(readFile(installed(target)), QByteArray("installed version"));
    EXPECT_EQ(snapshot(m_Install.path()).keys(),
              (QStringList{QStringLiteral("deep"), QStringLiteral("deep/er"), target}));
}

// What a process killed during a replacement leaves behind, and what the
// next replacement of the same file must make of it: the installed name only
// ever holds a whole file, a backup whose installed name is gone is the
// version to restore, and a staging file is never installed.
TEST_F(FileReplaceTest, ContinuesFromWhatAKilledReplacementLeft)
{
    struct Case
    {
        const char *name;
        bool installed;       // a whole file under the installed name
        bool backup;          // "_old_" + name
        bool staging;         // a half-written "_new_" + name
        bool succeeds;        // else the digest check fails
        const char *restored; // what undo must leave under the installed name
    };
    const Case cases[] = {
        {"moved aside, killed while writing", false, true, true, true, "backup"},
        {"moved aside, killed while writing, then fails", false, true, true, false, "backup"},
        {"moved aside, killed before writing", false, true, false, true, "backup"},
        {"killed before moving aside", true, false, true, true, "installed"},
        {"stale backup beside a whole file", true, true, false, false, "installed"},
    };
    int i = 0;
    for (const Case &c : cases) {
        const QString target = QStringLiteral("lib/libf%1.so.1").arg(i++);
        const QString backup =
            installed(QStringLiteral("lib/_old_") + QFileInfo(target).fileName());
        const QString staging =
            installed(QStringLiteral("lib/_new_") + QFileInfo(target).fileName());
        ASSERT_TRUE(QDir().mkpath(QFileInfo(installed(target)).path()));
        if (c.installed) {
            ASSERT_TRUE(writeFile(installed(target), "installed", mode600));
        }
        if (c.backup) {
            ASSERT_TRUE(writeFile(backup, "backup", mode644));
        }
        if (c.staging) {
            ASSERT_TRUE(writeFile(staging, "half writ"));
        }
        const QByteArray content = randomBytes(5000, quint32(i));
        ReplaceEntry entry = publish(target, content, Package);
        if (!c.succeeds)
            entry.sha512 = sha512Hex("something else");
        RollbackDataList journal;
        FileReplaceTaskSpecification task(entry, nullptr, &journal, &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        ASSERT_TRUE(run.run()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(staging)) << c.name;
        const QFileDevice::Permissions restoredMode =
            QByteArray(c.restored) == "backup" ? mode644 : mode600;
        if (c.succeeds) {
            ASSERT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED)
                << c.name << run.messageTexts().join(QLatin1Char('\n'));
            EXPECT_EQ(readFile(installed(target)), content) << c.name;
            // A shared library gets the executable flag, whatever it replaced.
            EXPECT_EQ(QFileInfo(installed(target)).permissions(), executableMode()) << c.name;
            EXPECT_EQ(readFile(backup), QByteArray(c.restored)) << c.name;
            ASSERT_EQ(journal.size(), 2) << c.name;
            EXPECT_EQ(journal[0].m_Op, int(RollbackData::FILE_RENAME));
            EXPECT_EQ(journal[1].m_Op, int(RollbackData::FILE_CREATE));
            EXPECT_EQ(journal[1].m_Path, installed(target));
            EXPECT_TRUE(journal.rollback(nullptr)) << c.name;
        } else {
            EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED) << c.name;
            EXPECT_TRUE(journal.isEmpty()) << c.name;
        }
        // Undone, the earlier whole version is back under its name, with its
        // mode, and nothing of ours is left beside it.
        EXPECT_EQ(readFile(installed(target)), QByteArray(c.restored)) << c.name;
        EXPECT_EQ(QFileInfo(installed(target)).permissions(), restoredMode) << c.name;
        EXPECT_FALSE(QFileInfo::exists(backup)) << c.name;
        EXPECT_FALSE(QFileInfo::exists(staging)) << c.name;
    }
}

// While the new version is written and checked, the installed name holds
// nothing at all (the earlier version is aside): a kill at that moment can
// never leave a partial file under it.
TEST_F(FileReplaceTest, InstalledNameNeverShowsAnUncheckedFile)
{
    const QString target = QStringLiteral("big.dat");
    ASSERT_TRUE(writeFile(installed(target), "installed", mode600));
    ReplaceEntry entry = publish(target, randomBytes(3000000, 7), Gzip);
    entry.sha512 = sha512Hex("something else");
    RollbackDataList journal;
    FileReplaceTaskSpecification task(entry, nullptr, &journal, &m_Config, nullptr, 1.0);
    TaskRun run(&task);
    QStringList seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &task, [&] {
        const QByteArray now = readFile(installed(target));
        if (!now.isEmpty() && now != "installed" && !seen.contains(QString::number(now.size())))
            seen << QString::number(now.size());
    });
    poll.start(0);
    ASSERT_TRUE(run.run());
    EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(seen, QStringList());
    EXPECT_EQ(readFile(installed(target)), QByteArray("installed"));
    EXPECT_EQ(snapshot(m_Install.path()).size(), 1);
}

TEST_F(FileReplaceTest, ExecutableFlagFollowsTheInstalledName)
{
    struct Case
    {
        const char *target;
        bool executable;
    };
    const Case cases[] = {
        {"update", true},     {"lib/libx.so.0", true},  {"bin/qvxclient_linux_amd64", true},
        {"update.sh", false}, {"lib/libx.so.2", false}, {"lib/libx.so.1.2", false}};
    // Never writable by others: 0755 less the umask.
    const mode_t previousMask = ::umask(022);
    for (const unsigned mask : {022u, 077u, 002u}) {
        ::umask(mask);
        const QString target = QStringLiteral("bin/update");
        ASSERT_TRUE(writeFile(installed(target), "old", mode644));
        RollbackDataList journal;
        FileReplaceTaskSpecification task(publish(target, "new", Gzip), nullptr, &journal,
                                          &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        ASSERT_TRUE(run.run());
        ASSERT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED) << mask;
        EXPECT_EQ(QFileInfo(installed(target)).permissions(), permissionsOf(0755 & ~mask)) << mask;
    }
    ::umask(previousMask);
    for (const Case &c : cases) {
        const QString target = QLatin1String(c.target);
        ASSERT_TRUE(writeFile(installed(target), "old", mode644));
        RollbackDataList journal;
        FileReplaceTaskSpecification task(publish(target, "new", Gzip), nullptr, &journal,
                                          &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        ASSERT_TRUE(run.run());
        ASSERT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED) << c.target;
        EXPECT_EQ(QFileInfo(installed(target)).permissions(),
                  c.executable ? executableMode() : mode644)
            << c.target;
    }
}

// Where the release states modes, the installed file takes the tree's mode:
// executable or not, whatever its name says and whatever mode the file it
// replaces had (less any execute permission for a file that is not).
TEST_F(FileReplaceTest, StatedModeWinsOverTheNameAndTheReplacedMode)
{
    using Mode = ReplaceEntry::Mode;
    struct Case
    {
        const char *target;
        int installedMode; // -1: not installed yet
        Mode mode;
        QFileDevice::Permissions expected;
    };
    const Case cases[] = {
        {"bin/tools/zstd", -1, Mode::Executable, executableMode()},
        {"bin/run.sh", 0644, Mode::Executable, executableMode()},
        {"bin/private-tool", 0700, Mode::Executable, executableMode()},
        {"lib/libcurl.so.4", 0755, Mode::NotExecutable, mode644},
        {"data/libnotes.so.1", -1, Mode::NotExecutable, mode644},
        {"update", 0755, Mode::NotExecutable, mode644},
        {"data/secret.txt", 0600, Mode::NotExecutable, permissionsOf(0600)},
        {"data/libq.so.1", 0644, Mode::ByName, executableMode()},
        {"data/plain.txt", 0755, Mode::ByName, mode755},
    };
    for (const Case &c : cases) {
        const QString target = QLatin1String(c.target);
        // The replace list makes missing folders; a single replacement does not.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(installed(target)).path()));
        if (c.installedMode >= 0) {
            ASSERT_TRUE(writeFile(installed(target), "old"));
            ASSERT_TRUE(QFile::setPermissions(installed(target), permissionsOf(c.installedMode)));
        }
        for (const Form form : {Package, Plain}) {
            ReplaceEntry entry = publish(target, "new " + QByteArray(c.target), form);
            entry.mode = c.mode;
            if (form == Plain && QFileInfo::exists(installed(target)))
                continue; // a plain copy never replaces an installed file
            RollbackDataList journal;
            FileReplaceTaskSpecification task(entry, nullptr, &journal, &m_Config, nullptr, 1.0);
            TaskRun run(&task);
            ASSERT_TRUE(run.run());
            ASSERT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED) << c.target;
            EXPECT_EQ(QFileInfo(installed(target)).permissions(), c.expected)
                << c.target << " form " << form;
            if (c.installedMode < 0)
                ASSERT_TRUE(QFile::remove(installed(target)));
            else
                ASSERT_TRUE(
                    QFile::setPermissions(installed(target), permissionsOf(c.installedMode)));
        }
    }
}

// The verified product ini states the unpacked size: a package or gzip file
// that unpacks to more fails and the installed file stays.
TEST_F(FileReplaceTest, UnpackedFileLargerThanPlannedIsRejected)
{
    for (const Form form : {Package, Gzip}) {
        const QString target = QStringLiteral("data/big.bin");
        ASSERT_TRUE(writeFile(installed(target), "old", mode644));
        ReplaceEntry entry = publish(target, randomBytes(50000, 5), form);
        entry.size = 49999;
        RollbackDataList journal;
        FileReplaceTaskSpecification task(entry, nullptr, &journal, &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        ASSERT_TRUE(run.run());
        EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED) << int(form);
        EXPECT_EQ(readFile(installed(target)), QByteArray("old")) << int(form);
    }
}

// A list of many files, a third of them replacing installed ones, in nested
// directories of which some must be created, in all three forms.
class ReplaceListTest : public FileReplaceTest
{
protected:
    QList<ReplaceEntry> makeList(int n, QMap<QString, QByteArray> *expected)
    {
        QList<ReplaceEntry> list;
        for (int i = 0; i < n; ++i) {
            const QString target = QStringLiteral("d%1/sub%2/f%3.bin").arg(i % 4).arg(i % 3).arg(i);
            const QByteArray content = randomBytes(2000 + 37 * i, quint32(i + 1));
            if (i % 4 == 0) {
                EXPECT_TRUE(writeFile(installed(target), "old " + QByteArray::number(i),
                                      i % 2 ? mode600 : mode644));
            }
            list << publish(target, content, Form(i % 3));
            expected->insert(target, content);
        }
        return list;
    }
};

TEST_F(ReplaceListTest, SuccessInstallsEverythingAndDropsTheBackups)
{
    ASSERT_TRUE(writeFile(installed(QStringLiteral("untouched.txt")), "stays"));
    QMap<QString, QByteArray> expected;
    QList<ReplaceEntry> list = makeList(30, &expected);
    FileReplaceListTaskSpecification task(&list, nullptr, &m_Config, nullptr, 1.0);
    TaskRun run(&task);
    ASSERT_TRUE(run.run(60000));
    ASSERT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED)
        << run.messageTexts().join(QLatin1Char('\n'));
    EXPECT_EQ(run.messageTexts().value(0), QStringLiteral("Starting file updates"));
    QMap<QString, QByteArray> files;
    for (auto it = expected.begin(); it != expected.end(); ++it)
        files.insert(it.key(), readFile(installed(it.key())));
    EXPECT_EQ(files, expected);
    const Tree after = snapshot(m_Install.path());
    for (auto it = after.begin(); it != after.end(); ++it)
        EXPECT_FALSE(QFileInfo(it.key()).fileName().startsWith(QLatin1String("_old_"))) << it.key();
    // The changes are kept: a reset afterwards undoes nothing.
    task.reset();
    EXPECT_EQ(readFile(installed(list.first().dstName())), expected.value(list.first().dstName()));
}

// Current files whose mode the release states otherwise get it once every
// replacement succeeded; never through a link, and not at all after a
// failure.
TEST_F(ReplaceListTest, CurrentFilesTakeTheStatedModeAfterSuccessOnly)
{
    QTemporaryDir outside;
    const QString outsideFile = outside.path() + QStringLiteral("/victim");
    ASSERT_TRUE(writeFile(outsideFile, "not ours", mode644));
    ASSERT_TRUE(QFile::link(outside.path(), installed(QStringLiteral("linked"))));
    ASSERT_TRUE(writeFile(installed(QStringLiteral("bin/tool")), "current", mode644));
    ASSERT_TRUE(writeFile(installed(QStringLiteral("lib/libz.so.1")), "current", mode755));
    const QList<ModeEntry> modes{{QStringLiteral("bin/tool"), true},
                                 {QStringLiteral("lib/libz.so.1"), false},
                                 {QStringLiteral("linked/victim"), true}};

    for (const bool fail : {true, false}) {
        QMap<QString, QByteArray> expected;
        QList<ReplaceEntry> list = makeList(3, &expected);
        if (fail)
            list[1].sha512 = sha512Hex("something else");
        FileReplaceListTaskSpecification task(&list, nullptr, &m_Config, nullptr, 1.0);
        task.setModeList(&modes);
        TaskRun run(&task);
        ASSERT_TRUE(run.run(60000));
        ASSERT_EQ(task.m_TaskState,
                  fail ? TaskSpecification::TASK_FAILED : TaskSpecification::TASK_FINISHED);
        EXPECT_EQ(QFileInfo(installed(QStringLiteral("bin/tool"))).permissions(),
                  fail ? mode644 : executableMode());
        EXPECT_EQ(QFileInfo(installed(QStringLiteral("lib/libz.so.1"))).permissions(),
                  fail ? mode755 : mode644);
        EXPECT_EQ(QFileInfo(outsideFile).permissions(), mode644);
    }
}

// Seen from outside, on a real run of the list test above: every new file
// reaches the disk before its rename, and each directory is flushed after the
// renames into it, once for all its files rather than once per file.
TEST(ReplaceListDurabilityTest, FilesAreFlushedBeforeTheirRenamesAndEachDirectoryOnceAfter)
{
    QVX_REQUIRE_STRACE();
    QList<SyncTrace::Call> calls;
    QString output;
    ASSERT_TRUE(SyncTrace::trace(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral(
            "--gtest_filter=ReplaceListTest.SuccessInstallsEverythingAndDropsTheBackups")},
        &calls, &output))
        << output.toStdString();
    const auto isPublish = [](const SyncTrace::Call &call) {
        return !call.isFlush() &&
               QFileInfo(call.path).fileName().startsWith(ReplaceEntry::stagingPrefix());
    };
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), isPublish), 30);
    EXPECT_EQ(SyncTrace::orderProblems(calls, isPublish), QStringList());
    const auto firstPublish = std::find_if(calls.begin(), calls.end(), isPublish);
    QMap<QString, int> directoryFlushes;
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (isPublish(*it))
            directoryFlushes.insert(QFileInfo(it->target).path(), 0);
    }
    for (auto it = firstPublish; it != calls.end(); ++it) {
        if (it->isFlush() && directoryFlushes.contains(it->path))
            ++directoryFlushes[it->path];
    }
    EXPECT_EQ(directoryFlushes.size(), 12);
    for (auto it = directoryFlushes.begin(); it != directoryFlushes.end(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();

    // The installed versions stay under their names until every new file is
    // written and on the disk; then each is moved aside right before its
    // new version takes the name, so the name is missing only between the
    // two renames.
    const auto isMoveAside = [](const SyncTrace::Call &call) {
        return !call.isFlush() && !call.target.isEmpty() &&
               QFileInfo(call.target).fileName().startsWith(ReplaceEntry::backupPrefix());
    };
    int lastStagingFlush = -1;
    int moves = 0;
    for (int i = 0; i < calls.size(); ++i) {
        if (calls[i].isFlush() &&
            QFileInfo(calls[i].path).fileName().startsWith(ReplaceEntry::stagingPrefix()))
            lastStagingFlush = i;
    }
    for (int i = 0; i < calls.size(); ++i) {
        if (!isMoveAside(calls[i]))
            continue;
        ++moves;
        EXPECT_GT(i, lastStagingFlush) << calls[i].path.toStdString();
        ASSERT_LT(i + 1, calls.size());
        EXPECT_TRUE(isPublish(calls[i + 1])) << calls[i + 1].path.toStdString();
        EXPECT_EQ(calls[i + 1].target, calls[i].path);
    }
    // makeList puts an installed version under every fourth name.
    EXPECT_EQ(moves, 8);
}

TEST_F(ReplaceListTest, FailureInTheMiddleLeavesTheInstallationAsItWas)
{
    // One entry fails in the middle while others are done, running or
    // pending.
    enum Fault
    {
        CorruptPackage,
        WrongDigest,
        Cancel
    };
    for (const Fault fault : {CorruptPackage, WrongDigest, Cancel}) {
        QTemporaryDir install;
        m_Config.m_InstallDir = install.path();
        ASSERT_TRUE(writeFile(install.path() + QStringLiteral("/d0/keep.txt"), "kept", mode600));
        QList<ReplaceEntry> list;
        for (int i = 0; i < 45; ++i) {
            const QString target = QStringLiteral("d%1/sub%2/f%3.bin").arg(i % 4).arg(i % 3).arg(i);
            const QByteArray content = randomBytes(20000 + 37 * i, quint32(i + 1));
            if (i % 4 == 0) {
                ASSERT_TRUE(writeFile(install.path() + QLatin1Char('/') + target,
                                      "old " + QByteArray::number(i), i % 2 ? mode600 : mode644));
            }
            list << publish(target, content, Form(i % 3));
        }
        const Tree before = snapshot(install.path());
        if (fault == CorruptPackage) {
            // Entry 24 is a package replacing an installed file.
            QByteArray bytes = readFile(temp(list[24].fileName));
            bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x10);
            ASSERT_TRUE(writeFile(temp(list[24].fileName), bytes));
        } else if (fault == WrongDigest) {
            list[25].sha512 = sha512Hex("not this");
        }
        FileReplaceListTaskSpecification task(&list, nullptr, &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        int started = 0;
        QObject::connect(&task, &TaskSpecification::message, &task, [&](const QString &text) {
            if (fault == Cancel && text.startsWith(QLatin1String("add/replace")) && ++started == 20)
                task.cancel();
        });
        ASSERT_TRUE(run.run(60000));
        EXPECT_EQ(task.m_TaskState, fault == Cancel ? TaskSpecification::TASK_CANCELED
                                                    : TaskSpecification::TASK_FAILED);
        EXPECT_TRUE(run.messageTexts().contains(QStringLiteral("rolling back file updates")));
        // Some replacements had completed before the failure.
        EXPECT_GE(run.messageTexts().filter(QStringLiteral("add/replace")).size(), 20);
        EXPECT_EQ(differences(before, snapshot(install.path())), QStringList()) << int(fault);
    }
}

// A directory the release deletes whole must be deletable before the list
// commits: the delete list removes it after the commit, where a failure would
// leave the release installed but for that tree. Each way a tree can refuse
// (chattr +i on a file deep in it or on the directory, chattr +a on a
// folder in it, a file system mounted in it) fails the list, naming what
// stands in the way, and leaves the installation as it was; once it can go,
// the same list succeeds.
TEST_F(ReplaceListTest, TreeTheReleaseDeletesThatCannotGoFailsTheListBeforeItCommits)
{
    struct Case
    {
        const char *blocker; // below the installation
        const char *how;     // chattr flag, or "mount"
        const char *why;
    };
    const Case cases[] = {
        {"gone/sub/deep.txt", "+i", "is immutable or append-only"},
        {"gone", "+i", "is immutable or append-only"},
        {"gone/sub", "+a", "is immutable or append-only"},
        {"gone/sub", "mount", "is a mount point"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.blocker) + " " + c.how);
        QTemporaryDir install;
        m_Config.m_InstallDir = install.path();
        const QString root = install.path() + QLatin1Char('/');
        ASSERT_TRUE(writeFile(root + QStringLiteral("app.bin"), "old app", mode644));
        ASSERT_TRUE(writeFile(root + QStringLiteral("gone/top.txt"), "top"));
        ASSERT_TRUE(writeFile(root + QStringLiteral("gone/sub/deep.txt"), "deep"));
        QList<ReplaceEntry> list{publish(QStringLiteral("app.bin"), "new app", Package),
                                 publish(QStringLiteral("new/file.txt"), "new file", Gzip)};
        QList<DeleteEntry> deletes{{QStringLiteral("gone"), true}};
        const Tree before = snapshot(install.path());

        const QString blocker = root + QLatin1String(c.blocker);
        const bool mount = QLatin1String(c.how) == QLatin1String("mount");
        const int set =
            mount ? QProcess::execute(QStringLiteral("mount"),
                                      {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                       QStringLiteral("tmpfs"), blocker})
                  : QProcess::execute(QStringLiteral("chattr"), {QLatin1String(c.how), blocker});
        if (set != 0) {
            std::cout << "skipped: cannot " << c.how << " " << c.blocker << " here\n";
            continue;
        }
        const auto release = [&] {
            if (mount)
                return QProcess::execute(QStringLiteral("umount"), {blocker});
            return QProcess::execute(QStringLiteral("chattr"),
                                     {QLatin1Char('-') + QLatin1String(c.how + 1), blocker});
        };
        {
            FileReplaceListTaskSpecification task(&list, &deletes, &m_Config, nullptr, 1.0);
            TaskRun run(&task);
            const bool ran = run.run(60000);
            EXPECT_EQ(release(), 0);
            const Tree after = snapshot(install.path());
            ASSERT_TRUE(ran);
            EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED);
            EXPECT_TRUE(run.messageTexts().contains(
                QStringLiteral("Could not delete '%1': '%2' %3")
                    .arg(root + QStringLiteral("gone"), blocker, QLatin1String(c.why))))
                << run.messageTexts().join(QLatin1Char('\n'));
            EXPECT_TRUE(run.messageTexts().contains(QStringLiteral("rolling back file updates")));
            EXPECT_EQ(differences(before, after), QStringList());
        }
        FileReplaceListTaskSpecification task(&list, &deletes, &m_Config, nullptr, 1.0);
        TaskRun run(&task);
        ASSERT_TRUE(run.run(60000));
        EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED)
            << run.messageTexts().join(QLatin1Char('\n'));
        EXPECT_EQ(readFile(root + QStringLiteral("app.bin")), QByteArray("new app"));
    }
}

} // namespace
