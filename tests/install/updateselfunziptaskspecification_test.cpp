// Step one of an update: the new updater is built in T only, checked, made
// executable and given its update.ini and translations.

#include "install/updateselfunziptaskspecification.h"
#include "installtesthelpers.h"
#include "qvxsign/rsaverifier.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qtprinters.h"

using namespace InstallTest;

namespace {

class SelfUnzipTest : public ::testing::Test
{
protected:
    // Runs once for the suite, before any SetUp.
    static void SetUpTestSuite() { RsaVerifier::initCrypto(); }

    // Update mode 0, temp and install directories from two fresh temporary directories, and
    // install ini data with 7 and defaultClientType(0); the success test reads 7 and the install
    // path back from the temp update.ini.
    void SetUp() override
    {
        m_Config.m_UpdateMode = 0;
        m_Config.m_TempDir = m_Temp.path();
        m_Config.m_InstallDir = m_Install.path();
        ASSERT_TRUE(
            UpdateIniData::modify(7, m_Temp.path(), m_Install.path(), defaultClientType(0)));
        // Translations are written next to the test binary; the success test expects only the
        // update_*.qm files to reach the temp directory.
        m_Translations = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
        ASSERT_TRUE(writeFile(m_Translations + QStringLiteral("/update_de.qm"), "de"));
        ASSERT_TRUE(writeFile(m_Translations + QStringLiteral("/update_fr.qm"), "fr"));
        ASSERT_TRUE(writeFile(m_Translations + QStringLiteral("/qt_de.qm"), "qt"));
        // The installed updater, which must stay as it is.
        ASSERT_TRUE(
            writeFile(m_Install.path() + QStringLiteral("/update"), "old updater", mode755));
        ASSERT_TRUE(writeFile(m_Install.path() + QStringLiteral("/lib/libqvx.so.1"), "old lib"));
    }

    // The translations directory is outside both temporary directories, and the install ini is
    // removed explicitly, so the next test starts without either.
    void TearDown() override
    {
        QDir(m_Translations).removeRecursively();
        QFile::remove(UpdateIniData::installIniPath());
    }

    QString temp(const QString &relative) const
    {
        return m_Temp.path() + QLatin1Char('/') + relative;
    }

    // Builds one entry of each kind: an lzma2 package for the updater, a gzip file for the library
    // and a plain file that already lies in place. The packed entries carry the digest and size of
    // their unpacked bytes, and EXPECT_TRUE is used because a fatal assertion cannot appear in a
    // function that returns a value.
    QList<ReplaceEntry> plan()
    {
        ReplaceEntry updater;
        updater.fileName = QStringLiteral("update._lzma2_");
        updater.targetName = QStringLiteral("update");
        updater.sha512 = sha512Hex(m_NewUpdater);
        updater.size = quint64(m_NewUpdater.size());
        EXPECT_TRUE(writeFile(temp(updater.fileName), package(m_NewUpdater)));
        ReplaceEntry lib;
        lib.fileName = QStringLiteral("lib/libqvx.so.1.gz");
        lib.targetName = QStringLiteral("lib/libqvx.so.1");
        lib.sha512 = sha512Hex(m_NewLib);
        lib.size = quint64(m_NewLib.size());
        EXPECT_TRUE(writeFile(temp(lib.fileName), gzip(m_NewLib)));
        // A plain line's download already lies in place.
        ReplaceEntry plain;
        plain.fileName = QStringLiteral("docs/readme.txt");
        EXPECT_TRUE(writeFile(temp(plain.fileName), "readme"));
        // Order matters to the failure test, which changes list[0] (the updater) and list[1] (the
        // library).
        return {updater, lib, plain};
    }

    QTemporaryDir m_Temp;
    QTemporaryDir m_Install;
    Configuration m_Config;
    QString m_Translations;
    // Different seeds, so the updater and the library never have equal content.
    const QByteArray m_NewUpdater = randomBytes(40000, 11);
    const QByteArray m_NewLib = randomBytes(30000, 12);
};

TEST_F(SelfUnzipTest, BuildsTheNewUpdaterInTempOnly)
{
    // The installed tree is taken before the task runs and compared after it, so any file created,
    // changed or removed there shows up as a difference.
    const Tree installBefore = snapshot(m_Install.path());
    // A translation already in the temp directory must not be replaced by the copy next to the
    // test binary.
    ASSERT_TRUE(writeFile(temp(QStringLiteral("translations/update_de.qm")), "already here"));
    QList<ReplaceEntry> list = plan();
    UpdateSelfUnzipTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRun run(&task);
    ASSERT_TRUE(run.run());
    ASSERT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED)
        << run.messageTexts().join(QLatin1Char('\n'));
    EXPECT_EQ(differences(installBefore, snapshot(m_Install.path())), QStringList());
    EXPECT_EQ(readFile(temp(QStringLiteral("update"))), m_NewUpdater);
    // executableMode() is 0755 less the current umask, so with umask 022 the file gets 0755.
    EXPECT_EQ(QFileInfo(temp(QStringLiteral("update"))).permissions(), executableMode());
    EXPECT_EQ(readFile(temp(QStringLiteral("lib/libqvx.so.1"))), m_NewLib);
    EXPECT_EQ(readFile(temp(QStringLiteral("docs/readme.txt"))), QByteArray("readme"));

    QSettings ini(temp(QStringLiteral("update.ini")), QSettings::IniFormat);
    // The temp ini gets defaultClientType(1), though SetUp gave defaultClientType(0).
    EXPECT_EQ(ini.value(QStringLiteral("current/type")).toString(), defaultClientType(1));
    EXPECT_EQ(ini.value(QStringLiteral("current/version")).toInt(), 7);
    EXPECT_EQ(ini.value(QStringLiteral("current/qvxdir")).toString(), m_Install.path());

    EXPECT_EQ(readFile(temp(QStringLiteral("translations/update_de.qm"))),
              QByteArray("already here"));
    EXPECT_EQ(readFile(temp(QStringLiteral("translations/update_fr.qm"))), QByteArray("fr"));
    // qt_de.qm does not match update_*, so it is not copied.
    EXPECT_FALSE(QFileInfo::exists(temp(QStringLiteral("translations/qt_de.qm"))));
}

// Each fault must fail the task and leave the installed updater unchanged; every fault except
// NoUpdateIni still leaves a temp update.ini.
TEST_F(SelfUnzipTest, FailuresEndTheTask)
{
    enum Fault
    {
        WrongDigest,    // an extracted file differs from the product ini
        CorruptPackage, // extraction fails
        PatchFails,     // patches cannot be applied by this build
        NoUpdateIni     // the temporary update.ini cannot be written
    };
    for (const Fault fault : {WrongDigest, CorruptPackage, PatchFails, NoUpdateIni}) {
        // Each round rebuilds the temp directory and its ini data, so every fault starts from the
        // same state as in SetUp.
        QDir(m_Temp.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(m_Temp.path()));
        ASSERT_TRUE(
            UpdateIniData::modify(7, m_Temp.path(), m_Install.path(), defaultClientType(0)));
        QList<ReplaceEntry> list = plan();
        QString line;
        if (fault == WrongDigest) {
            // Only the library's expected digest changes; the message names the extracted file in
            // the temp directory.
            list[1].sha512 = sha512Hex("other");
            line = QStringLiteral("Signature check failed for %1")
                       .arg(temp(QStringLiteral("lib/libqvx.so.1")));
        } else if (fault == CorruptPackage) {
            // Replaces the updater's package with bytes that are not a package, so unpacking to
            // temp/update fails.
            ASSERT_TRUE(writeFile(temp(list[0].fileName), "not a package"));
            line = QStringLiteral("Could not unpack '%1' to '%2'")
                       .arg(temp(list[0].fileName), temp(QStringLiteral("update")));
        } else if (fault == PatchFails) {
            // With a patch file set, the expected message patches lib/libqvx.so.1_old into
            // lib/libqvx.so.1, both inside the temp directory.
            list[1].patchFile = QStringLiteral("lib/libqvx.so.1_patch_");
            ASSERT_TRUE(writeFile(temp(list[1].patchFile), "patch"));
            line = QStringLiteral("Could not patch '%1' to '%2'")
                       .arg(temp(QStringLiteral("lib/libqvx.so.1_old")),
                            temp(QStringLiteral("lib/libqvx.so.1")));
        } else {
            // Without the install ini the temp update.ini is not written, and this case is
            // reported through the error signal.
            QFile::remove(UpdateIniData::installIniPath());
        }
        UpdateSelfUnzipTaskSpecification task(&list, &m_Config, nullptr, 0.4);
        TaskRun run(&task);
        ASSERT_TRUE(run.run()) << int(fault);
        EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED) << int(fault);
        if (fault == NoUpdateIni) {
            // Exactly one error line, and no temp update.ini is left behind.
            EXPECT_EQ(run.errorTexts(),
                      QStringList{QStringLiteral("Failed to write temp update.ini. The updater "
                                                 "does not seem to have the required write "
                                                 "permissions.")});
            EXPECT_FALSE(QFileInfo::exists(temp(QStringLiteral("update.ini"))));
        } else {
            EXPECT_TRUE(run.messageTexts().contains(line))
                << int(fault) << run.messageTexts().join(QLatin1Char('\n'));
            // The hand-over is still prepared, as after success.
            EXPECT_TRUE(QFileInfo::exists(temp(QStringLiteral("update.ini")))) << int(fault);
        }
        // The installed updater keeps its old content whichever fault occurred.
        EXPECT_EQ(readFile(m_Install.path() + QStringLiteral("/update")),
                  QByteArray("old updater"));
    }
}

} // namespace
