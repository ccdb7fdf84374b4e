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

#include <iterator>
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

// An uncompressed archive of three programs of three kinds, in both
// releases: every program is found inside the archive and paired with its
// new release.
TEST(PatchCommandBundle, ArchiveOfProgramsListsEveryElement)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const char *const members[] = {"x86_64-VER.so", "i686-VER.so", "x64-VER.dll"};
    const char *const kinds[] = {"kind 5", "kind 2", "kind 4"};
    std::vector<std::string> expected;
    for (const char *release : {"old", "new"}) {
        // tar's layout: a 512-byte header block before each member, zeros up
        // to the next block after it.
        QByteArray archive;
        for (std::size_t i = 0; i < std::size(members); ++i) {
            QString name = QString::fromLatin1(members[i]);
            name.replace(QStringLiteral("VER"), QString::fromLatin1(release));
            const QByteArray member =
                contentOf(QString::fromStdString(fixture(name.toLatin1().constData())));
            ASSERT_FALSE(member.isEmpty()) << name.toStdString();
            QByteArray header(512, '\0');
            header.replace(0, name.size(), name.toLatin1());
            header.replace(257, 5, "ustar");
            archive += header;
            if (QLatin1String(release) == QLatin1String("old")) {
                expected.push_back("element " + std::to_string(i) + ": " + kinds[i] + ", old " +
                                   std::to_string(archive.size()) + "+");
            }
            archive += member;
            archive += QByteArray((512 - member.size() % 512) % 512, '\0');
        }
        QFile file(QDir(work.path()).filePath(QString::fromLatin1(release)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(archive), archive.size());
    }
    const QDir dir(work.path());
    const std::string stats =
        roundTrip(dir.filePath(QStringLiteral("old")), dir.filePath(QStringLiteral("new")), dir);
    EXPECT_NE(stats.find("elements: 3"), std::string::npos) << stats;
    for (const std::string &line : expected)
        EXPECT_NE(stats.find(line), std::string::npos) << line << "\n" << stats;
}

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
