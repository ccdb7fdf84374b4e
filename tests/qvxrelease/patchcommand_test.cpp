// qvxrelease patch and apply-patch on real executables: small programs
// built at test time in two releases by each compiler, and the corpus's
// consecutive releases. The patches are applied by the updater's engine
// (apply-patch goes through applyEnsemblePatchFiles).
#include "corpus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ToolRun
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

ToolRun runTool(const QStringList &arguments)
{
    ToolRun run;
    QProcess process;
    process.start(QStringLiteral(QVX_RELEASE_TOOL), arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(600000)) {
        ADD_FAILURE() << "qvxrelease did not run: "
                      << arguments.join(QLatin1Char(' ')).toStdString();
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the patch, applies it, and applies it to a file it was not made
// for. Returns the tool's --stats output.
std::string roundTrip(const QString &oldPath, const QString &newPath, const QDir &work)
{
    const QString patch = work.filePath(QStringLiteral("patch"));
    const QString out = work.filePath(QStringLiteral("out"));
    const QString rejected = work.filePath(QStringLiteral("rejected"));
    QFile::remove(out);
    QFile::remove(rejected);

    const ToolRun made =
        runTool({QStringLiteral("patch"), oldPath, newPath, patch, QStringLiteral("--stats")});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const ToolRun applied = runTool({QStringLiteral("apply-patch"), oldPath, patch, out});
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_TRUE(contentOf(out) == contentOf(newPath)) << "the patched file differs from NEW";

    // NEW itself is a file the patch was not made for (old and new differ).
    const ToolRun wrongOld = runTool({QStringLiteral("apply-patch"), newPath, patch, rejected});
    EXPECT_EQ(wrongOld.exitCode, 1);
    EXPECT_NE(wrongOld.err.find("(status 8)"), std::string::npos) << wrongOld.err;
    EXPECT_FALSE(QFileInfo::exists(rejected));
    return made.out;
}

std::string fixture(const char *name)
{
    return QDir(QStringLiteral(QVX_FIXTURE_DIR)).filePath(QString::fromLatin1(name)).toStdString();
}

struct FixturePair
{
    const char *name;
    const char *oldFile;
    const char *newFile;
    const char *elements; // the --stats line the pair must give
};

const FixturePair kFixturePairs[] = {
    {"elf64_x86_64_shared", "x86_64-old.so", "x86_64-new.so", "elements: 1"},
    {"elf32_i686_shared", "i686-old.so", "i686-new.so", "elements: 1"},
    {"elf32_i686_pie", "i686-old-pie", "i686-new-pie", "elements: 1"},
    {"elf32_arm", "arm-old.so", "arm-new.so", "elements: 1"},
    {"elf32_thumb", "thumb-old.so", "thumb-new.so", "elements: 1"},
    {"pe32_dll", "x86-old.dll", "x86-new.dll", "elements: 1"},
    {"pe32plus_dll", "x64-old.dll", "x64-new.dll", "elements: 1"},
    // A program in the old release and plain text in the new: no pair of
    // elements, the final correction carries everything.
    {"executable_to_text", "x86_64-old.so", "ensemble-new.c", "elements: 0"},
};

class PatchCommandFixtures : public testing::TestWithParam<FixturePair>
{
};

TEST_P(PatchCommandFixtures, RoundTrip)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const std::string stats =
        roundTrip(QString::fromStdString(fixture(GetParam().oldFile)),
                  QString::fromStdString(fixture(GetParam().newFile)), QDir(work.path()));
    EXPECT_NE(stats.find(GetParam().elements), std::string::npos) << stats;
}

INSTANTIATE_TEST_SUITE_P(Compilers, PatchCommandFixtures, testing::ValuesIn(kFixturePairs),
                         [](const testing::TestParamInfo<FixturePair> &row) {
                             return std::string(row.param.name);
                         });

// Every pair of consecutive releases in the corpus small enough for a test
// run (the large ones are measured by bench/patches).
TEST(PatchCommandCorpus, ConsecutiveReleasesRoundTrip)
{
    REQUIRE_CORPUS();
    constexpr qint64 kLargestFile = 1200000;
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    int pairs = 0;
    for (const auto &[older, newer] : Corpus::consecutiveReleases(Corpus::entries())) {
        const QString oldPath = QString::fromStdString(older.path);
        const QString newPath = QString::fromStdString(newer.path);
        if (QFileInfo(oldPath).size() > kLargestFile || QFileInfo(newPath).size() > kLargestFile)
            continue;
        if (contentOf(oldPath) == contentOf(newPath))
            continue;
        SCOPED_TRACE(older.group + " " + older.version + " -> " + newer.version);
        const std::string stats = roundTrip(oldPath, newPath, QDir(work.path()));
        if (older.format == "elf" || older.format == "pe") {
            EXPECT_NE(stats.find("elements: 1"), std::string::npos) << stats;
        }
        ++pairs;
    }
    EXPECT_GT(pairs, 0);
}

} // namespace
