// The README's examples, taken from the README itself, so that what a reader
// copies and what is tested cannot drift apart.
#include "shell/exitstatus.h"

#include "nginxserver.h"
#include "testsandbox.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString readme()
{
    return QString::fromUtf8(
        TestSandbox::readFile(QStringLiteral(QVX_SOURCE_DIR) + QStringLiteral("/README.md")));
}

// The bodies of the fenced blocks marked with the language, without the
// indentation of their fence (a block inside a list item is indented).
QStringList fencedBlocks(const QString &text, const QString &language)
{
    QStringList blocks;
    const QRegularExpression fence(QStringLiteral("^( *)```%1\\n(.*?)^\\1```$").arg(language),
                                   QRegularExpression::MultilineOption |
                                       QRegularExpression::DotMatchesEverythingOption);
    for (auto it = fence.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const int indent = match.capturedLength(1);
        QStringList lines = match.captured(2).split(QLatin1Char('\n'));
        for (QString &line : lines)
            line.remove(0, indent);
        blocks << lines.join(QLatin1Char('\n'));
    }
    return blocks;
}

QString sourcePath(const char *relative)
{
    return QStringLiteral(QVX_SOURCE_DIR "/") + QLatin1String(relative);
}

TEST(ReadmeTest, EveryNginxConfigurationPassesNginxTest)
{
    const QString nginx = NginxServer::executable();
    ASSERT_FALSE(nginx.isEmpty()) << "nginx is not installed (scripts/install-deps installs it)";
    const QStringList configurations = fencedBlocks(readme(), QStringLiteral("nginx"));
    ASSERT_FALSE(configurations.isEmpty()) << "no ```nginx block in the README";
    for (const QString &configuration : configurations) {
        SCOPED_TRACE(configuration.toStdString());
        // As the README says to run it: from the directory holding the file.
        QTemporaryDir prefix;
        ASSERT_TRUE(prefix.isValid());
        const QString file = prefix.filePath(QStringLiteral("nginx.conf"));
        ASSERT_TRUE(TestSandbox::writeFile(file, configuration.toUtf8()));
        QProcess process;
        process.setWorkingDirectory(prefix.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(nginx,
                      {QStringLiteral("-t"), QStringLiteral("-p"), prefix.path(),
                       QStringLiteral("-e"), QStringLiteral("stderr"), QStringLiteral("-c"), file});
        ASSERT_TRUE(process.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(process.readAll());
        EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("test is successful"))) << output.toStdString();
    }
}

// The shell block of the README's release from scratch, run as it stands in
// a directory that holds what its first step made: the product build (this
// build, whose updater trusts the demo key) and the key pair (the demo's).
TEST(ReadmeTest, TheReleaseFromScratchPublishesASignedRelease)
{
    const QStringList blocks = fencedBlocks(readme(), QStringLiteral("sh"));
    ASSERT_EQ(blocks.size(), 1) << "one ```sh block, the release from scratch";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(
        QFile::link(QStringLiteral(QVX_BUILD_DIR), dir.filePath(QStringLiteral("build-product"))));
    ASSERT_TRUE(QFile::copy(sourcePath("keys/demo/demo_private.der"),
                            dir.filePath(QStringLiteral("release_private.der"))));
    ASSERT_TRUE(QFile::copy(sourcePath("keys/demo/demo_public.der"),
                            dir.filePath(QStringLiteral("release_public.der"))));
    ASSERT_TRUE(QFile::copy(sourcePath("keys/demo/demo_modern_private.der"),
                            dir.filePath(QStringLiteral("modern_private.der"))));
    ASSERT_TRUE(QFile::copy(sourcePath("keys/demo/demo_modern_public.der"),
                            dir.filePath(QStringLiteral("modern_public.der"))));

    QProcess shell;
    shell.setWorkingDirectory(dir.path());
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("bash"), {QStringLiteral("-euo"), QStringLiteral("pipefail"),
                                         QStringLiteral("-c"), blocks.first()});
    ASSERT_TRUE(shell.waitForFinished(120000));
    const std::string output = QString::fromLocal8Bit(shell.readAll()).toStdString();
    ASSERT_EQ(shell.exitStatus(), QProcess::NormalExit) << output;
    ASSERT_EQ(shell.exitCode(), 0) << output;

    const QString release = dir.filePath(QStringLiteral("www/updater-images/client/1002/"));
    for (const char *name :
         {"qvx_client_linux_amd64.ini", "qvx_client_linux_amd64.ini._lzma2_",
          "qvx_client_linux_amd64.ini.sig", "update_linux_amd64.ini", "update_linux_amd64.ini.sig",
          "qvx_client_linux_amd64.ini.ed25519", "update_linux_amd64.ini.ed25519",
          "client/update._lzma2_", "client/data/readme.txt", "updater/update._lzma2_"})
        EXPECT_TRUE(QFile::exists(release + QLatin1String(name))) << name << "\n" << output;
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("www/qvx-client-2"))));
    // A copy of the tree is an installation: the updater starts its run script.
    EXPECT_TRUE(
        QFileInfo(dir.filePath(QStringLiteral("client/qvxclient_runscript.sh"))).isExecutable());
}

// The README's one table of exit statuses is the program's: every status
// of the code, in order, with the words the program's own last line uses.
TEST(ReadmeTest, ExitStatusTableIsTheProgramsOwn)
{
    const QString text = readme();
    const int start = text.indexOf(QStringLiteral("\n### Exit statuses\n"));
    ASSERT_GE(start, 0) << "no exit status section";
    QStringList rows;
    const QRegularExpression row(QStringLiteral("^\\| (\\d+) \\| ([^|]+) \\|"),
                                 QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        EXPECT_GT(match.capturedStart(), start) << "a status row outside the section";
        rows << match.captured(1) + QLatin1Char(' ') + match.captured(2);
    }
    QStringList expected;
    for (int status = 0; status <= exitCode(ExitStatus::UpToDate); ++status)
        expected << QString::number(status) + QLatin1Char(' ') +
                        QLatin1String(exitStatusText(ExitStatus(status)));
    EXPECT_EQ(rows, expected);
}

} // namespace
