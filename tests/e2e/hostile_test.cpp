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

QByteArray varint(quint64 value)
{
    QByteArray bytes;
    while (value >= 0x80) {
        bytes += char(value | 0x80);
        value >>= 7;
    }
    return bytes + char(value);
}

QByteArray lengthDelimited(int field, const QByteArray &content)
{
    return varint(quint64(field) << 3 | 2) + varint(quint64(content.size())) + content;
}

// A Versions message with one channel, "stable".
QByteArray versionsMessage(int version, const QByteArray &versionString)
{
    const QByteArray channel = lengthDelimited(1, "stable") + varint(2 << 3) +
                               varint(quint64(version)) + lengthDelimited(3, versionString);
    return varint(1 << 3) + varint(1) + lengthDelimited(2, channel);
}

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

// A version string of 1 MiB from the version server once crashed the window
// while it painted the header. A message that large is refused whole now; a
// long string inside a message of acceptable size, or one with control
// characters, is no version string at all, and the update goes on.
TEST_F(HostileTest, HugeVersionStringIsIgnored)
{
    usePrivateChannel();
    ASSERT_TRUE(TestSandbox::writeFile(channelRoot() + QStringLiteral("/qvx-client-2"),
                                       versionsMessage(newVersion, QByteArray(60000, 'v'))));
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    int exitCode = -1;
    ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 120000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().left(100000).toStdString();
    expectUpdated();
    EXPECT_TRUE(logText().contains("Ignoring a version string of 60000 characters"));
    // Server strings are logged capped, not whole.
    EXPECT_FALSE(logText().contains(QByteArray(1000, 'v')));
}

// Release 1001, signed and whole, served as 1002: its release line gives it
// away, and nothing is installed or reported as a success.
TEST_F(HostileTest, OlderReleaseServedAsTheNewOneIsRefused)
{
    usePrivateChannel();
    const QString channel = channelRoot() + QStringLiteral("/updater-images/client/");
    ASSERT_TRUE(QDir(channel + QString::number(newVersion)).removeRecursively());
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"),
                                {QStringLiteral("-a"), channel + QString::number(oldVersion),
                                 channel + QString::number(newVersion)}),
              0);
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Details: Update cancelled", 120000)) << logText().toStdString();
    EXPECT_TRUE(logText().contains("The product ini is for updater release 1001, not for updater "
                                   "release 1002. Aborting"))
        << logText().toStdString();
    EXPECT_FALSE(logText().contains("Update successfully finished"));
    killSandboxProcesses();
    expectInstallationUnchanged();
    EXPECT_EQ(clientStarts(), 0);
}

// A directory of the installation that is a link to elsewhere: nothing is
// written or deleted through it; the replacement fails and is rolled back.
TEST_F(HostileTest, LinkedDirectoryInTheInstallationIsNotWrittenThrough)
{
    const QString outside = path(QStringLiteral("neighbour/data"));
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), install() + QStringLiteral("/data"), outside}),
        0);
    ASSERT_TRUE(QDir(install() + QStringLiteral("/data")).removeRecursively());
    ASSERT_TRUE(QFile::link(outside, install() + QStringLiteral("/data")));
    m_UserFilesBefore = userFiles();
    const Tree installBefore = snapshot(install());
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Details: Update cancelled", 120000)) << logText().toStdString();
    EXPECT_TRUE(logText().contains("/data' is a link")) << logText().toStdString();
    killSandboxProcesses();
    EXPECT_EQ(differences(m_UserFilesBefore, userFiles()), QStringList());
    QStringList changes = differences(installBefore, snapshot(install()));
    changes.removeAll(QStringLiteral("update.ini is extra"));
    EXPECT_EQ(changes, QStringList());
    EXPECT_TRUE(QFileInfo(install() + QStringLiteral("/data")).isSymLink());
}

// Links planted at the names a replacement writes aside (the staging name of
// the new file, the backup name of the old one) are removed, never written
// through; the update succeeds.
TEST_F(HostileTest, LinksAtStagingAndBackupNamesAreNotFollowed)
{
    const QString planted = path(QStringLiteral("neighbour/planted"));
    for (const char *prefix : {"_new_", "_old_"})
        ASSERT_TRUE(QFile::link(planted + QLatin1String(prefix),
                                install() + QLatin1Char('/') + QLatin1String(prefix) +
                                    QStringLiteral("qvxclient_linux_amd64")));
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    int exitCode = -1;
    ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 120000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();
    EXPECT_FALSE(QFileInfo::exists(planted + QStringLiteral("_new_")));
    EXPECT_FALSE(QFileInfo::exists(planted + QStringLiteral("_old_")));
}

// A channel that cuts the first answer for every larger file in the middle:
// each retry asks for the rest, and whatever the server answers to that (the
// rest, the rest from a wrong offset, 416, the whole file), both steps end
// with the release installed.
TEST_F(HostileTest, CutDownloadsEndWholeWhateverTheRangeAnswer)
{
    usePrivateChannelWithoutPatches();
    const qint64 size =
        QFileInfo(channelRoot() + QStringLiteral("/updater-images/client/1002/"
                                                 "client/qvxclient_linux_amd64._lzma2_"))
            .size();
    ASSERT_GT(size, 2);
    // The server cuts each first answer after half the file.
    const qint64 half = size / 2;
    struct Case
    {
        const char *answer;
        QString detail;
    };
    // The log file quotes the details, with quotes inside escaped.
    const QString file = QStringLiteral("client/qvxclient_linux_amd64._lzma2_");
    const Case cases[] = {
        {"resume", QStringLiteral("Resuming %1 from byte %2").arg(file).arg(half)},
        {"wrongstart", QStringLiteral("returned bytes \\\"bytes %1-%2/%3\\\" for bytes from %4")
                           .arg(half + 1)
                           .arg(size - 1)
                           .arg(size)
                           .arg(half)},
        {"refuse", QStringLiteral("%1 returned 416 for bytes from %2; downloading it whole")
                       .arg(file)
                       .arg(half)},
        {"whole",
         QStringLiteral("%1 returned the whole file; downloading it from the start").arg(file)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // Served from its working directory: a server whose command line
        // named the sandbox would count as one of the updater's processes.
        m_Hostile.setWorkingDirectory(channelRoot() + QStringLiteral("/updater-images/client"));
        useHostileChannel({QStringLiteral("files"), QStringLiteral("."), QLatin1String(c.answer)});
        int exitCode = -1;
        ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 120000, &exitCode));
        EXPECT_EQ(exitCode, 0);
        ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
        expectUpdated();
        EXPECT_TRUE(logText().contains(c.detail.toUtf8())) << c.detail.toStdString() << "\n"
                                                           << logText().toStdString();
        m_Hostile.kill();
        m_Hostile.waitForFinished(5000);
        startAgainFromOldRelease();
    }
}

} // namespace
