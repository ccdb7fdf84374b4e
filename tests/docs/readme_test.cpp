// The README's examples, taken from the README itself, so that what a reader
// copies and what is tested cannot drift apart.
#include "nginxserver.h"
#include "testsandbox.h"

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

// The bodies of the fenced blocks marked with the language.
QStringList fencedBlocks(const QString &text, const QString &language)
{
    QStringList blocks;
    const QRegularExpression fence(QStringLiteral("^```%1\\n(.*?)^```$").arg(language),
                                   QRegularExpression::MultilineOption |
                                       QRegularExpression::DotMatchesEverythingOption);
    for (auto it = fence.globalMatch(text); it.hasNext();)
        blocks << it.next().captured(1);
    return blocks;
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

} // namespace
