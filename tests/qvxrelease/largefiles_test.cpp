// qvxrelease with files of gigabytes, on sparse files so that the real sizes
// cost little disk: the limits of each form are stated before any work, and
// a gzip file above 4 GiB holds the whole file (checked with gzip itself).

#include "testprocess.h"
#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qtprinters.h"

namespace {

struct Result
{
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

Result runProgram(const QString &program, const QStringList &args)
{
    TestProcess::Options options;
    options.channels = TestProcess::Channels::Separate;
    options.timeoutMs = 500000;
    const TestProcess::Result run = TestProcess::run(program, args, options);
    Result result;
    if (run.ended)
        result.exitCode = run.exitCode;
    result.output = run.output;
    result.errors = run.errors;
    return result;
}

// A sparse file of the size with a few marked bytes (at the start, around the
// 4 GiB boundary and at the end), so that a copy cut anywhere shows. Empty
// when the filesystem cannot hold a file of that size.
QString sparseFile(const QString &path, qint64 size, char mark)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return QString();
    for (const qint64 at : {qint64(0), (qint64(1) << 32) - 1, qint64(1) << 32, size - 1}) {
        if (at < 0 || at >= size || !file.seek(at) || file.write(&mark, 1) != 1)
            return QString();
    }
    return path;
}

QStringList buildArguments(const QString &tree, const QString &channel)
{
    return {QStringLiteral("build"),
            tree,
            channel,
            QStringLiteral("--key"),
            QStringLiteral(QVX_TEST_PRIVATE_KEY),
            QStringLiteral("--product"),
            QStringLiteral("client"),
            QStringLiteral("--version"),
            QStringLiteral("4")};
}

constexpr qint64 kAbovePackageLimit = (qint64(1) << 32) + (qint64(1) << 20) + 7;

class LargeFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        m_Tree = m_Dir.filePath(QStringLiteral("tree"));
        m_Channel = m_Dir.filePath(QStringLiteral("channel"));
        if (sparseFile(m_Tree + QStringLiteral("/assets/big.bin"), kAbovePackageLimit, 'n')
                .isEmpty())
            GTEST_SKIP() << "the filesystem of " << m_Dir.path().toStdString()
                         << " cannot hold a sparse file of " << kAbovePackageLimit << " bytes";
        ASSERT_TRUE(TestSandbox::writeFile(m_Tree + QStringLiteral("/small.txt"), "small"));
    }

    QString description(const char *text) const
    {
        const QString path = m_Dir.filePath(QStringLiteral("release.txt"));
        EXPECT_TRUE(TestSandbox::writeFile(path, text));
        return path;
    }

    QTemporaryDir m_Dir;
    QString m_Tree;
    QString m_Channel;
};

// Files the description puts in a form too small for them fail the build
// before anything is packed or written, with the file, the form and the
// limit named.
TEST_F(LargeFiles, AFileAboveTheLimitOfItsNamedFormFailsBeforeWork)
{
    struct Case
    {
        const char *description;
        const char *expected;
    };
    const Case cases[] = {
        {"package assets/*\n",
         "assets/big.bin: 4296015879 bytes, above the limit of a package, 4 GiB (4294967295 "
         "bytes)"},
        {"plain *.txt\npackage *\n",
         "assets/big.bin: 4296015879 bytes, above the limit of a package, 4 GiB (4294967295 "
         "bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        const Result result =
            runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                       buildArguments(m_Tree, m_Channel) +
                           QStringList{QStringLiteral("--input"), description(c.description)});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.errors.contains(c.expected)) << result.errors.toStdString();
        // Not one file was packed: the channel folder was never made.
        EXPECT_FALSE(QFileInfo::exists(m_Channel));
    }

    // The pack and patch commands state theirs too.
    const QString big = m_Tree + QStringLiteral("/assets/big.bin");
    const Result pack =
        runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                   {QStringLiteral("pack"), big, m_Dir.filePath(QStringLiteral("p"))});
    EXPECT_EQ(pack.exitCode, 1);
    EXPECT_TRUE(pack.errors.contains("above the limit of a package, 4 GiB (4294967295 bytes)"))
        << pack.errors.toStdString();
    const Result patch =
        runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                   {QStringLiteral("patch"), big, big, m_Dir.filePath(QStringLiteral("q"))});
    EXPECT_EQ(patch.exitCode, 1);
    EXPECT_TRUE(patch.errors.contains("above the limit of a patch, 2 GiB (2147483647 bytes)"))
        << patch.errors.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_Dir.filePath(QStringLiteral("p"))));
    EXPECT_FALSE(QFileInfo::exists(m_Dir.filePath(QStringLiteral("q"))));
}

// A file above 4 GiB that only the default would pack goes to gzip, said on
// standard error, and the gzip file holds every byte of it: gzip itself
// decompresses it to the content whose digest the product ini states. An
// earlier version above the limit of an ensemble patch gets a windowed
// patch, also said, which applies to give the file byte for byte.
TEST_F(LargeFiles, AFileAboveFourGibibytesIsPublishedWholeAsGzip)
{
    const QString previous = m_Dir.filePath(QStringLiteral("previous"));
    ASSERT_FALSE(sparseFile(previous + QStringLiteral("/assets/big.bin"), kAbovePackageLimit, 'o')
                     .isEmpty());
    const Result result = runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                                     buildArguments(m_Tree, m_Channel) +
                                         QStringList{QStringLiteral("--previous"), previous});
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    EXPECT_TRUE(result.errors.contains("note: assets/big.bin is published as gzip: its 4296015879 "
                                       "bytes are above the limit of a package, 4 GiB"))
        << result.errors.toStdString();
    EXPECT_TRUE(result.errors.contains("note: assets/big.bin gets windowed patches: it is above "
                                       "the limit of an ensemble patch, 2 GiB"))
        << result.errors.toStdString();

    const QString release = m_Channel + QStringLiteral("/4/");
    QSettings ini(release + QStringLiteral("qvx_client_linux_amd64.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("client"));
    const QStringList keys = ini.allKeys();
    ASSERT_EQ(keys.size(), 3) << keys.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(keys.contains(QStringLiteral("assets/big.bin.gz")));
    EXPECT_TRUE(keys.contains(QStringLiteral("small.txt._lzma2_")));
    const QStringList patches =
        keys.filter(QRegularExpression(QStringLiteral("^assets/big\\.bin\\.[0-9a-f]{16}_patch_$")));
    ASSERT_EQ(patches.size(), 1) << keys.join(QLatin1Char(' ')).toStdString();
    const QStringList fields =
        ini.value(QStringLiteral("assets/big.bin.gz")).toString().split(QStringLiteral("::"));
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields[3], QString::number(kAbovePackageLimit));

    const Result gunzip =
        runProgram(QStringLiteral("sh"),
                   {QStringLiteral("-c"), QStringLiteral("gzip -dc \"$1\" | sha512sum"),
                    QStringLiteral("sh"), release + QStringLiteral("client/assets/big.bin.gz")});
    ASSERT_EQ(gunzip.exitCode, 0) << gunzip.errors.toStdString();
    EXPECT_EQ(gunzip.output.left(128), fields[2].toLatin1());

    // The windowed patch from the earlier version, applied by the updater's
    // patch entry point, gives the file byte for byte; it is a small part of
    // the gzip file it saves downloading.
    const QString patch = release + QStringLiteral("client/") + patches.first();
    const QString gzipFile = release + QStringLiteral("client/assets/big.bin.gz");
    EXPECT_LT(QFileInfo(patch).size(), QFileInfo(gzipFile).size() / 4);
    const QString applied = m_Dir.filePath(QStringLiteral("applied.bin"));
    const Result apply = runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                                    {QStringLiteral("apply-patch"),
                                     previous + QStringLiteral("/assets/big.bin"), patch, applied});
    ASSERT_EQ(apply.exitCode, 0) << apply.errors.toStdString();
    const Result compare =
        runProgram(QStringLiteral("cmp"), {applied, m_Tree + QStringLiteral("/assets/big.bin")});
    EXPECT_EQ(compare.exitCode, 0) << compare.output.toStdString();
    QFile::remove(applied);
}

} // namespace
