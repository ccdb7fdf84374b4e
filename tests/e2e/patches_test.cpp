// Release 1002 carries patches from 1001 for the files that changed: the real
// updater fetches those instead of the packages and applies them, and a patch
// that arrives damaged stops the session before anything is replaced.
#include "e2etest.h"
#include "qtprinters.h"
#include "testsandbox.h"

#include <QDir>

using namespace E2E;

namespace {

const QString clientFolder = QStringLiteral("/updater-images/client/%1/client/").arg(newVersion);

// The patch of the new release for one installed file (of release 1001).
QString patchOf(const QString &channel, const QString &target)
{
    const QStringList found =
        QDir(channel + clientFolder).entryList({target + QStringLiteral(".*_patch_")}, QDir::Files);
    return found.size() == 1 ? found.first() : QString();
}

class PatchTest : public E2ETest
{
protected:
    const QStringList m_Changed{QStringLiteral("qvxclient_linux_amd64"),
                                QStringLiteral("libqvxdemo.so.1")};
};

TEST_F(PatchTest, ChangedExecutableAndLibraryArriveAsPatches)
{
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    int exitCode = -1;
    ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();

    QStringList fetched;
    for (const Request &request : requests()) {
        EXPECT_EQ(request.status, 200) << request.path;
        if (request.path.startsWith(clientFolder))
            fetched << request.path.mid(clientFolder.size());
    }
    for (const QString &target : m_Changed) {
        const QString patch = patchOf(channelRoot(), target);
        ASSERT_FALSE(patch.isEmpty()) << target;
        EXPECT_EQ(fetched.count(patch), 1) << fetched.join(QLatin1Char(' '));
        EXPECT_FALSE(fetched.contains(target + QStringLiteral("._lzma2_")))
            << fetched.join(QLatin1Char(' '));
        EXPECT_TRUE(logText().contains("Found patch for \"" + target.toUtf8() + "._lzma2_\""))
            << logText().toStdString();
    }
}

TEST_F(PatchTest, DamagedPatchFailsItsDigestCheckAndNothingChanges)
{
    usePrivateChannel();
    const QString patch = patchOf(channelRoot(), m_Changed.first());
    ASSERT_FALSE(patch.isEmpty());
    const QString file = channelRoot() + clientFolder + patch;
    QByteArray bytes = TestSandbox::readFile(file);
    ASSERT_FALSE(bytes.isEmpty());
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5a);
    ASSERT_TRUE(TestSandbox::writeFile(file, bytes));
    ASSERT_TRUE(startServer()) << m_Server.errorText();

    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
    const QByteArray log = logText();
    EXPECT_TRUE(log.contains("Signature check failed for")) << log.toStdString();
    EXPECT_TRUE(log.contains(patch.toUtf8())) << log.toStdString();
    killSandboxProcesses();

    EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), oldVersion)),
                          snapshot(install())),
              QStringList());
    EXPECT_EQ(clientStarts(), 0);
    EXPECT_EQ(differences(m_UserFilesBefore, userFiles()), QStringList());
}

} // namespace
