/*
 * Drives the qvxrelease executable, named by QVX_RELEASE_EXE, as a child process and checks its
 * exit codes, messages and output files. Each test gets a fresh temporary directory from the
 * fixture, writes its inputs there through TestSandbox and compares results byte for byte. runTool
 * is the one path to the tool. It turns a hang or a crash into exit code -1 with a recorded
 * failure, so later assertions fail instead of the test blocking. makeVersions builds a repeatable
 * pair of similar inputs for the pack and diff round trips.
 */
#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <sys/stat.h>

namespace {

// Result of one tool run. exitCode stays -1 unless the process started, finished within the
// timeout and exited normally.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun runTool(const QStringList &arguments, int timeoutMs = 120000)
{
    ToolRun run;
    QProcess process;
    process.start(qEnvironmentVariable("QVX_RELEASE_EXE"), arguments);
    // If the process does not start within 10 s or runs past timeoutMs, a failure is recorded. The
    // process is then killed and reaped before the default run is returned.
    if (!process.waitForStarted(10000) || !process.waitForFinished(timeoutMs)) {
        ADD_FAILURE() << "qvxrelease did not run: "
                      << arguments.join(QLatin1Char(' ')).toStdString();
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash counts as -1, so it can never match an expected exit code of 0, 1 or 2.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Output is read only after the process has finished, so both streams hold everything it
    // wrote.
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

class ReleaseToolTest : public testing::Test
{
protected:
    // Every test needs the tool path and a usable directory. Fatal assertions here stop the test
    // before any run.
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("QVX_RELEASE_EXE"));
        ASSERT_TRUE(m_Dir.isValid());
    }

    QString path(const QString &name) const { return m_Dir.filePath(name); }
    QString path(const char *name) const { return path(QString::fromLatin1(name)); }

    // Writes content under the temporary directory and returns the full path, so callers can pass
    // it straight into tool arguments.
    QString write(const char *name, const QByteArray &content) const
    {
        const QString p = path(name);
        EXPECT_TRUE(TestSandbox::writeFile(p, content));
        return p;
    }

    QTemporaryDir m_Dir;
};

// Two versions that share most of their bytes, as program releases do.
void makeVersions(QByteArray *older, QByteArray *newer)
{
    // The fixed seed 17 gives the same buffers on every run. older is 200000 bytes drawn from 40
    // values. newer copies it, overwrites 300 random positions with any byte, inserts 777 'N'
    // bytes at offset 5000 and drops 1234 bytes at 90000, ending at 200000 + 777 - 1234 = 199543
    // bytes.
    QRandomGenerator random(17);
    for (int i = 0; i < 200000; ++i)
        older->append(char(random.bounded(40)));
    *newer = *older;
    for (int i = 0; i < 300; ++i)
        (*newer)[random.bounded(newer->size())] = char(random.bounded(256));
    newer->insert(5000, QByteArray(777, 'N'));
    newer->remove(90000, 1234);
}

TEST_F(ReleaseToolTest, CommandLineErrorsAndHelp)
{
    struct Case
    {
        QStringList arguments;
        int exitCode;
        const char *text; // expected in the output
    };
    const QString a = QStringLiteral("a");
    // Exit code 2 marks usage errors and 0 marks help. Code 1 marks a failure while working, as
    // the unreadable input shows. The text is searched in stdout and stderr together, so either
    // stream may carry it.
    const Case cases[] = {
        {{}, 2, "no command given"},
        {{QStringLiteral("--help")}, 0, "apply-diff OLD DIFF OUT [--header]"},
        {{QStringLiteral("frobnicate")}, 2, "unknown command 'frobnicate'"},
        {{QStringLiteral("pack"), a}, 2, "Usage: qvxrelease pack IN OUT"},
        {{QStringLiteral("unpack"), a, a, a}, 2, "too many arguments"},
        {{QStringLiteral("diff"), a, a, a, QStringLiteral("--method"), QStringLiteral("3")},
         2,
         "--method must be 0, 1 or 2"},
        {{QStringLiteral("diff"), a, a, a, QStringLiteral("--method")}, 2, "needs a value"},
        {{QStringLiteral("apply-diff"), a, a, a, QStringLiteral("--method"), QStringLiteral("1")},
         2,
         "unknown option '--method'"},
        {{QStringLiteral("pack"), QStringLiteral("--help")}, 0, "Usage: qvxrelease pack IN OUT"},
        {{QStringLiteral("pack"), path("missing"), path("out")}, 1, "cannot read"},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.arguments);
        const std::string command = c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.exitCode, c.exitCode) << command;
        EXPECT_TRUE((run.out + run.err).contains(QLatin1String(c.text)))
            << command << "\n"
            << (run.out + run.err).toStdString();
    }
    // The failed pack of a missing input must not have created its output.
    EXPECT_FALSE(QFile::exists(path("out")));
}

// The tool starts as a plain program: Qt's loading would cost more than a
// whole package decode.
TEST_F(ReleaseToolTest, LinksNoQt)
{
    // Reads the dynamic dependencies with ldd. liblzma must be linked, and no Qt library may be.
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {qEnvironmentVariable("QVX_RELEASE_EXE")});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    ASSERT_EQ(ldd.exitCode(), 0);
    const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    EXPECT_TRUE(libraries.contains(QLatin1String("liblzma"))) << libraries.toStdString();
    EXPECT_FALSE(libraries.contains(QLatin1String("libQt"))) << libraries.toStdString();
}

TEST_F(ReleaseToolTest, PackAndUnpackRoundTrip)
{
    QByteArray older;
    QByteArray newer;
    makeVersions(&older, &newer);
    // Covers the 200000-byte older buffer, an empty file and a single byte. The same in, pkg and
    // out paths are overwritten in each round.
    for (const QByteArray &content : {older, QByteArray(), QByteArray("x")}) {
        const QString in = write("in", content);
        const ToolRun pack = runTool({QStringLiteral("pack"), in, path("pkg")});
        ASSERT_EQ(pack.exitCode, 0) << pack.err.toStdString();
        EXPECT_TRUE(pack.err.isEmpty()) << "no progress unless on a terminal";
        const ToolRun unpack = runTool({QStringLiteral("unpack"), path("pkg"), path("out")});
        ASSERT_EQ(unpack.exitCode, 0) << unpack.err.toStdString();
        EXPECT_EQ(TestSandbox::readFile(path("out")), content);
    }
}

// Outputs are regular files: a device, pipe, directory or link at the output
// path is refused and left as it was, never replaced by a file.
TEST_F(ReleaseToolTest, OutputThatIsNotARegularFileIsRefused)
{
    const QString in = write("in", QByteArray(3000, 'x'));
    // Builds one of each refused kind: a FIFO, a directory and a symlink to a file holding "keep".
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkdir(path("dir")));
    ASSERT_TRUE(QFile::link(write("target", "keep"), path("link")));
    for (const QString &out : {path("fifo"), path("dir"), path("link")}) {
        SCOPED_TRACE(out.toStdString());
        const ToolRun run = runTool({QStringLiteral("pack"), in, out});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(QStringLiteral("it exists and is not a regular file")))
            << run.err.toStdString();
    }
    // lstat checks the FIFO entry itself and does not follow it.
    struct stat info;
    ASSERT_EQ(::lstat(QFile::encodeName(path("fifo")).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(QFileInfo(path("dir")).isDir());
    EXPECT_TRUE(QFileInfo(path("link")).isSymLink());
    // The link's target must keep its content, so the tool did not write through the link.
    EXPECT_EQ(TestSandbox::readFile(path("target")), QByteArray("keep"));
    // Regular files, system entries such as the FIFO, and hidden names are all listed. Any name
    // containing ".tmp" counts as a leftover temporary file.
    EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot |
                                           QDir::Hidden)
                  .filter(QStringLiteral(".tmp")),
              QStringList());
}

TEST_F(ReleaseToolTest, RejectedPackageShowsTheEngineMessageAndKeepsTheOutput)
{
    const QString garbage = write("garbage", QByteArray("not a package at all"));
    const QString out = write("out", QByteArray("keep me"));
    // A file that is not a package fails with exit 1 and the decoder's own message. The existing
    // OUT stays untouched.
    const ToolRun run = runTool({QStringLiteral("unpack"), garbage, out});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QLatin1String("qvxrelease: not lzma file")))
        << run.err.toStdString();
    EXPECT_EQ(TestSandbox::readFile(out), QByteArray("keep me"));

    const QString pkg = path("pkg");
    ASSERT_EQ(runTool({QStringLiteral("pack"), write("in", QByteArray(5000, 'p')), pkg}).exitCode,
              0);
    QByteArray damaged = TestSandbox::readFile(pkg);
    damaged[2] = char(damaged[2] ^ 0x01); // the magic
    write("damaged", damaged);
    const ToolRun bad = runTool({QStringLiteral("unpack"), path("damaged"), out});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(TestSandbox::readFile(out), QByteArray("keep me"));
    // The five expected files are garbage, out, in, pkg and damaged. Any extra file is output left
    // by the failed unpack.
    EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files).size(), 5) << "no leftovers beside OUT";
}

TEST_F(ReleaseToolTest, DiffAndApplyRoundTripForEveryMethod)
{
    QByteArray older;
    QByteArray newer;
    makeVersions(&older, &newer);
    const QString oldPath = write("old", older);
    const QString newPath = write("new", newer);
    // Six runs, three methods each with and without --header, reuse the d and out paths.
    for (const char *method : {"0", "1", "2"}) {
        for (bool header : {false, true}) {
            QStringList diffArgs = {
                QStringLiteral("diff"), oldPath, newPath, path("d"), QStringLiteral("--method"),
                QLatin1String(method)};
            QStringList applyArgs = {QStringLiteral("apply-diff"), oldPath, path("d"), path("out")};
            if (header) {
                diffArgs << QStringLiteral("--header");
                applyArgs << QStringLiteral("--header");
            }
            const ToolRun diff = runTool(diffArgs);
            ASSERT_EQ(diff.exitCode, 0) << diff.err.toStdString();
            // Method 0 is held only to the new file's size plus 100 bytes. Methods 1 and 2 must
            // stay under 20000 bytes, about a tenth of the 199543-byte newer file, which shows
            // they reuse the old content.
            EXPECT_LT(QFile(path("d")).size(), method[0] == '0' ? newer.size() + 100 : 20000)
                << method;
            const ToolRun apply = runTool(applyArgs);
            ASSERT_EQ(apply.exitCode, 0) << apply.err.toStdString();
            EXPECT_EQ(TestSandbox::readFile(path("out")), newer) << method << header;
        }
    }

    // The last diff has a header: it refuses an old file it was not made from,
    // and a reader that expects no header sees the magic as a bad method.
    const QString other = write("other", newer);
    // Removing out first lets the next check prove that the rejected apply wrote nothing.
    QFile::remove(path("out"));
    // other holds the new content, not the old, so the header's check of the old file must refuse
    // it.
    const ToolRun wrongOld = runTool(
        {QStringLiteral("apply-diff"), other, path("d"), path("out"), QStringLiteral("--header")});
    EXPECT_EQ(wrongOld.exitCode, 1);
    EXPECT_FALSE(QFile::exists(path("out")));
    const ToolRun noHeader =
        runTool({QStringLiteral("apply-diff"), oldPath, path("d"), path("out")});
    EXPECT_EQ(noHeader.exitCode, 1);
    EXPECT_TRUE(noHeader.err.contains(QLatin1String("Invalid compression method")))
        << noHeader.err.toStdString();
}

// Two real releases of an x86-64 program, from npm. Skipped only when npm or
// its registry cannot be reached.
TEST_F(ReleaseToolTest, RealExecutablesRoundTrip)
{
    // This variable is set in sanitizer builds, where the real binaries make the run too slow.
    if (qEnvironmentVariableIsSet("QVX_SANITIZED"))
        GTEST_SKIP() << "too slow in a sanitizer build; the other round trips cover the code";
    const QString cache = qEnvironmentVariable("QVX_FIXTURE_CACHE");
    QProcess fetch;
    // Merging the channels lets the skip message carry all of the fetch script's output.
    fetch.setProcessChannelMode(QProcess::MergedChannels);
    // The script fills the cache directory it is given with both releases. A timeout or a nonzero
    // exit skips the test rather than failing it.
    fetch.start(qEnvironmentVariable("QVX_FIXTURE_SCRIPT"), {cache});
    if (!fetch.waitForFinished(240000) || fetch.exitCode() != 0)
        GTEST_SKIP() << "esbuild releases unavailable (npm unreachable?): "
                     << fetch.readAll().toStdString();
    const QString older = cache + QStringLiteral("/esbuild-0.19.0");
    const QString newer = cache + QStringLiteral("/esbuild-0.19.1");

    const ToolRun diff =
        runTool({QStringLiteral("diff"), older, newer, path("d"), QStringLiteral("--header")});
    ASSERT_EQ(diff.exitCode, 0) << diff.err.toStdString();
    const ToolRun apply = runTool(
        {QStringLiteral("apply-diff"), older, path("d"), path("out"), QStringLiteral("--header")});
    ASSERT_EQ(apply.exitCode, 0) << apply.err.toStdString();
    EXPECT_EQ(TestSandbox::readFile(path("out")), TestSandbox::readFile(newer));

    const qint64 newSize = QFile(newer).size();
    const qint64 diffSize = QFile(path("d")).size();
    std::cout << "esbuild 0.19.0 -> 0.19.1: " << newSize << " bytes, diff " << diffSize
              << ", package " << QFile(path("pkg")).size() << "\n";
    // A diff under a tenth of the new binary shows that shared code was matched.
    EXPECT_LT(diffSize, newSize / 10) << "the diff must find the shared code";
}

} // namespace
