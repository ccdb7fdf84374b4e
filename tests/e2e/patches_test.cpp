// Release 1002 carries patches from 1001 for the files that changed: the real
// updater fetches those instead of the packages and applies them (the
// executable's in the second ensemble format); a patch
// that arrives damaged stops the session before anything is replaced, and one
// that passes its digest check but does not apply rolls the files back.
#include "e2etest.h"
#include "qtprinters.h"
#include "testsandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>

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

bool runTool(const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"), args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

QByteArray sha512Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
}

class PatchTest : public E2ETest
{
protected:
    // Damages the executable's patch in a private channel; with resign, the
    // product ini is changed to the damaged patch's digest and signed again,
    // so that only applying the patch can tell. Returns the patch's name.
    QString damageExecutablePatch(bool resign)
    {
        usePrivateChannel();
        const QString patch = patchOf(channelRoot(), m_Changed.first());
        const QString file = channelRoot() + clientFolder + patch;
        const QByteArray before = TestSandbox::readFile(file);
        if (patch.isEmpty() || before.isEmpty())
            return {};
        QByteArray after = before;
        after[after.size() / 2] = char(after[after.size() / 2] ^ 0x5a);
        if (!TestSandbox::writeFile(file, after))
            return {};
        if (resign) {
            const QString ini = channelRoot() +
                                QStringLiteral("/updater-images/client/%1/").arg(newVersion) +
                                QStringLiteral("qvx_client_linux_amd64.ini");
            QByteArray text = TestSandbox::readFile(ini);
            if (!text.contains(sha512Hex(before)))
                return {};
            text.replace(sha512Hex(before), sha512Hex(after));
            if (!TestSandbox::writeFile(ini, text) ||
                !runTool({QStringLiteral("pack"), ini, ini + QStringLiteral("._lzma2_")}) ||
                !runTool({QStringLiteral("sign"),
                          QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_private.der"), ini}) ||
                !runTool({QStringLiteral("sign"),
                          QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_modern_private.der"),
                          ini}))
                return {};
        }
        return patch;
    }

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
    // The client executable's patch line names the format its patch's header
    // has: "+f2" in the fourth field for the second ensemble format (version
    // 20261213), nothing for the first, which the writer keeps where the
    // second's references do not pay (on the demo executable the two come
    // within a few per cent of each other, and which wins depends on the
    // build type). OlderInstalledUpdaterTakesTheNewReleases installs a
    // second-format patch of a real library, where the second clearly wins.
    const QString executable = m_Changed.first();
    const QByteArray ini = TestSandbox::readFile(
        channelRoot() + QStringLiteral("/updater-images/client/%1/").arg(newVersion) +
        QStringLiteral("qvx_client_linux_amd64.ini"));
    const QByteArray patch =
        TestSandbox::readFile(channelRoot() + clientFolder + patchOf(channelRoot(), executable));
    const bool second = patch.mid(4, 4) == QByteArray("\xDD\xD2\xD4\x09", 4);
    EXPECT_EQ(ini.contains("+f2::" + executable.toUtf8() + "\n"), second) << ini.toStdString();
}

TEST_F(PatchTest, DamagedPatchFailsItsDigestCheckAndNothingChanges)
{
    const QString patch = damageExecutablePatch(false);
    ASSERT_FALSE(patch.isEmpty());
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
    const QByteArray log = logText();
    EXPECT_TRUE(log.contains("Signature check failed for")) << log.toStdString();
    EXPECT_TRUE(log.contains(patch.toUtf8())) << log.toStdString();
    killSandboxProcesses();
    expectUnchanged();
}

TEST_F(PatchTest, SignedPatchThatDoesNotApplyRollsBack)
{
    ASSERT_FALSE(damageExecutablePatch(true).isEmpty());
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
    const QByteArray log = logText();
    EXPECT_TRUE(log.contains("Could not patch")) << log.toStdString();
    EXPECT_TRUE(log.contains("rolling back file updates")) << log.toStdString();
    killSandboxProcesses();
    expectUnchanged();
}

} // namespace
