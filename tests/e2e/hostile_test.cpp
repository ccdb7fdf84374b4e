// Servers and installations that work against the updater: the real update
// executable against a server on loopback that misbehaves on purpose, or
// against files planted in the installation. Nothing may grow without bound,
// and nothing outside the installation may change.
#include "e2etest.h"
#include "qtprinters.h"
#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

using namespace E2E;

namespace {

class HostileTest : public E2ETest
{
protected:
    void TearDown() override
    {
        if (m_Hostile.state() != QProcess::NotRunning) {
            m_Hostile.kill();
            m_Hostile.waitForFinished(5000);
        }
        E2ETest::TearDown();
    }

    // Starts tests/e2e/hostileserver.py in the given mode and points the
    // updater's alpha channel, release newVersion, at it.
    void useHostileChannel(const QStringList &modeAndArgs)
    {
        m_Hostile.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Hostile.start(QStringLiteral("/usr/bin/python3"),
                        QStringList{QStringLiteral(QVX_SOURCE_DIR "/tests/e2e/hostileserver.py")} +
                            modeAndArgs);
        ASSERT_TRUE(m_Hostile.waitForReadyRead(10000));
        const int port = m_Hostile.readLine().trimmed().toInt();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(TestSandbox::writeFile(
            configDir() + QStringLiteral("/update.ini"),
            QStringLiteral("[Channel]\nalpha=http://127.0.0.1:%1/\nalphaRevno=%2\n")
                .arg(port)
                .arg(newVersion)
                .toUtf8()));
    }

    void expectInstallationUnchanged()
    {
        // update.ini records the session, kept for a later continuation.
        QStringList changes = differences(
            snapshot(releaseTree(QStringLiteral("client"), oldVersion)), snapshot(install()));
        changes.removeAll(QStringLiteral("update.ini is extra"));
        EXPECT_EQ(changes, QStringList());
        EXPECT_EQ(differences(m_UserFilesBefore, userFiles()), QStringList());
    }

    QProcess m_Hostile;
};

TEST_F(HostileTest, EndlessProductIniIsCutOffAtItsLimit)
{
    useHostileChannel({QStringLiteral("endless")});
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Details: Update cancelled", 120000)) << logText().toStdString();
    EXPECT_EQ(logText().count("update_linux_amd64.ini._lzma2_ is larger than 67108864 bytes"), 5)
        << logText().toStdString();
    killSandboxProcesses();
    expectInstallationUnchanged();
}

} // namespace
