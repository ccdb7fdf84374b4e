/*
 * Runs the qvxrelease executable named by QVX_RELEASE_EXE and checks its exit statuses, messages
 * and outputs for help, pack and unpack, diff and apply-diff, disasm and output publishing. Each
 * test gets a fresh temporary directory from the fixture, and path() and write() place every input
 * and output inside it. runTool starts one process per command and keeps stdout and stderr apart,
 * so a test can tell where a message went. directiveOf reads a package's header to tell a plain
 * package from a disassembled one. Some tests depend on strace or the corpus, and the slow corpus
 * tests skip themselves in sanitized builds.
 */
#include "corpus.h"
#include "qtprinters.h"
#include "synctrace.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include <sys/stat.h>

namespace {

// An exitCode of -1 stays when the process never ended, so no test mistakes it for a real status.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Records a failure and returns -1 with empty output when the tool does not end within the
// timeout, 120 seconds by default, so the checks that follow fail instead of waiting.
ToolRun runTool(const QStringList &arguments, int timeoutMs = 120000)
{
    ToolRun run;
    TestProcess::Options options;
    options.channels = TestProcess::Channels::Separate;
    options.timeoutMs = timeoutMs;
    const TestProcess::Result result =
        TestProcess::run(qEnvironmentVariable("QVX_RELEASE_EXE"), arguments, options);
    if (!result.ended) {
        ADD_FAILURE() << "qvxrelease did not run: "
                      << arguments.join(QLatin1Char(' ')).toStdString();
        return run;
    }
    run.exitCode = result.exitCode;
    run.out = QString::fromUtf8(result.output);
    run.err = QString::fromUtf8(result.errors);
    return run;
}

class ReleaseToolTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Without the variable every runTool call would start an empty program path, so the test
        // stops here.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("QVX_RELEASE_EXE"));
        ASSERT_TRUE(m_Dir.isValid());
    }

    QString path(const QString &name) const { return m_Dir.filePath(name); }
    QString path(const char *name) const { return path(QString::fromLatin1(name)); }

    // The path is returned even when writing fails; the EXPECT records the failure and the test
    // goes on.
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
    // The fixed seed gives the same pair of versions on every run, so size limits on the diffs
    // stay stable.
    QRandomGenerator random(17);
    // Byte values stay within 0 to 39, so the data compresses well.
    for (int i = 0; i < 200000; ++i)
        older->append(char(random.bounded(40)));
    *newer = *older;
    // The 300 random overwrites may hit the same position more than once.
    for (int i = 0; i < 300; ++i)
        (*newer)[random.bounded(newer->size())] = char(random.bounded(256));
    // The 777 bytes inserted at 5000 and the 1234 removed at 90000 shift later offsets, so a diff
    // must find moved data; newer ends up 200000 + 777 - 1234 = 199543 bytes long.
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
    // A relative name that is never created; it is only read when a command gets past its argument
    // checks.
    const QString a = QStringLiteral("a");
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
        {{QStringLiteral("pack"), a, a, QStringLiteral("--plain"), a}, 2, "too many arguments"},
        {{QStringLiteral("disasm")}, 2, "Usage: qvxrelease disasm FILE [--encoded OUT] [--list]"},
        {{QStringLiteral("disasm"), a, QStringLiteral("--encoded")}, 2, "needs a value"},
        {{QStringLiteral("disasm"), path("missing")}, 1, "cannot read"},
    };
    // The expected text is searched in stdout and stderr together, so each case passes whichever
    // stream the tool uses.
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.arguments);
        const std::string command = c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.exitCode, c.exitCode) << command;
        EXPECT_TRUE((run.out + run.err).contains(QLatin1String(c.text)))
            << command << "\n"
            << (run.out + run.err).toStdString();
    }
    // The pack of a missing input must fail before it creates its output.
    EXPECT_FALSE(QFile::exists(path("out")));
}

// Each command's help names and explains every argument and option of its
// usage line and says what its exit statuses mean.
TEST_F(ReleaseToolTest, EveryCommandExplainsItself)
{
    const ToolRun overview = runTool({QStringLiteral("--help")});
    ASSERT_EQ(overview.exitCode, 0);
    QStringList commands;
    // Command lines of the overview start with two spaces, the command name and a space; the
    // capture keeps the name.
    const QRegularExpression commandLine(QStringLiteral("^  ([a-z-]+) "),
                                         QRegularExpression::MultilineOption);
    for (auto it = commandLine.globalMatch(overview.out); it.hasNext();)
        commands << it.next().captured(1);
    ASSERT_GE(commands.size(), 9) << overview.out.toStdString();

    for (const QString &command : commands) {
        SCOPED_TRACE(command.toStdString());
        const ToolRun run = runTool({command, QStringLiteral("--help")});
        EXPECT_EQ(run.exitCode, 0);
        const QString usagePrefix =
            QStringLiteral("Usage: qvxrelease ") + command + QLatin1Char(' ');
        ASSERT_TRUE(run.out.startsWith(usagePrefix)) << run.out.toStdString();
        // The usage is the first line after the prefix; the body is everything after that first
        // line.
        const QString usage = run.out.section(QLatin1Char('\n'), 0, 0).mid(usagePrefix.size());
        const QString body = run.out.section(QLatin1Char('\n'), 1);

        // The positional arguments (before any option) and every option.
        QStringList explained;
        // Brackets are stripped, so "[--encoded" becomes "--encoded" and "OUT]" becomes "OUT".
        // Once an option appears, later plain words are option values and are not listed: "FILE
        // [--encoded OUT] [--list]" gives FILE, --encoded and --list.
        bool positional = true;
        for (const QString &token : usage.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString word = QString(token).remove(QLatin1Char('[')).remove(QLatin1Char(']'));
            if (word.startsWith(QLatin1String("--"))) {
                positional = false;
                explained << word;
            } else if (positional) {
                explained << word;
            }
        }
        explained.removeDuplicates();
        // An ellipsis marks repetition and has no line of its own to explain it.
        explained.removeAll(QStringLiteral("..."));
        for (const QString &word : explained) {
            // A line of the body that starts with two or more spaces and then the word, ending at
            // a word boundary, counts as its explanation.
            const QRegularExpression line(
                QStringLiteral("^  +%1\\b").arg(QRegularExpression::escape(word)),
                QRegularExpression::MultilineOption);
            EXPECT_TRUE(line.match(body).hasMatch())
                << "no line explains " << word.toStdString() << "\n"
                << run.out.toStdString();
        }
        EXPECT_TRUE(body.contains(QLatin1String("\nExit status: 0 "))) << run.out.toStdString();
        EXPECT_TRUE(body.contains(QLatin1String("2 usage"))) << run.out.toStdString();
        EXPECT_TRUE(run.err.isEmpty());
    }
}

// The tool starts as a plain program: Qt's loading would cost more than a
// whole package decode.
TEST_F(ReleaseToolTest, LinksNoQt)
{
    TestProcess::Options options;
    options.channels = TestProcess::Channels::Separate;
    const TestProcess::Result ldd =
        TestProcess::run(QStringLiteral("ldd"), {qEnvironmentVariable("QVX_RELEASE_EXE")}, options);
    ASSERT_TRUE(ldd.succeeded());
    const QString libraries = QString::fromLocal8Bit(ldd.output);
    EXPECT_TRUE(libraries.contains(QLatin1String("liblzma"))) << libraries.toStdString();
    EXPECT_FALSE(libraries.contains(QLatin1String("libQt"))) << libraries.toStdString();
}

// The directive of a package: the third varint of its header.
int directiveOf(const QByteArray &package)
{
    // Each varint stores 7 bits per byte, low bits first, and a set high bit means another byte
    // follows. For bytes 05 80 01 02 the fields are 5, then 0 + (1 << 7) = 128, then 2, so the
    // result is 2. A package shorter than its header stops the inner loop at the end and returns
    // what was read.
    int field = 0;
    int at = 0;
    for (int i = 0; i < 3; ++i) {
        uint32_t value = 0;
        for (int shift = 0; at < package.size(); shift += 7) {
            const auto byte = static_cast<uint8_t>(package[at++]);
            value |= uint32_t(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                break;
        }
        field = int(value);
    }
    return field;
}

// Files no disassembler accepts are packed plain, with or without --plain.
// Every output goes through one publishing path: its data reaches the disk
// before its rename, its directory after it.
TEST_F(ReleaseToolTest, OutputIsFlushedBeforeItsRenameAndItsDirectoryAfter)
{
    QVX_REQUIRE_STRACE();
    const QString in = write("in", QByteArray(5000, 'p'));
    QList<SyncTrace::Call> calls;
    QString output;
    ASSERT_TRUE(SyncTrace::trace(qEnvironmentVariable("QVX_RELEASE_EXE"),
                                 {QStringLiteral("pack"), in, path("pkg")}, &calls, &output))
        << output.toStdString();
    const QString package = path("pkg");
    // Every traced call on the package path except flushes counts as publishing; exactly one must
    // exist, and orderProblems checks it against the flushes around it.
    const auto isPublish = [&package](const SyncTrace::Call &call) {
        return !call.isFlush() && call.target == package;
    };
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), isPublish), 1);
    EXPECT_EQ(SyncTrace::orderProblems(calls, isPublish), QStringList());
}

TEST_F(ReleaseToolTest, PackAndUnpackRoundTrip)
{
    QByteArray older;
    QByteArray newer;
    makeVersions(&older, &newer);
    // Program-like data, an empty file and a single byte, each with and without --plain; none of
    // them is disassembled, so every package has directive 1.
    for (const QByteArray &content : {older, QByteArray(), QByteArray("x")}) {
        for (bool plain : {false, true}) {
            const QString in = write("in", content);
            QStringList arguments{QStringLiteral("pack"), in, path("pkg")};
            if (plain)
                arguments << QStringLiteral("--plain");
            const ToolRun pack = runTool(arguments);
            ASSERT_EQ(pack.exitCode, 0) << pack.err.toStdString();
            // Progress is only written to a terminal, and here stderr is a pipe.
            EXPECT_TRUE(pack.err.isEmpty()) << "no progress unless on a terminal";
            EXPECT_EQ(directiveOf(TestSandbox::readFile(path("pkg"))), 1);
            const ToolRun unpack = runTool({QStringLiteral("unpack"), path("pkg"), path("out")});
            ASSERT_EQ(unpack.exitCode, 0) << unpack.err.toStdString();
            EXPECT_EQ(TestSandbox::readFile(path("out")), content);
        }
    }
}

TEST_F(ReleaseToolTest, DisasmRejectsWhatNoDisassemblerAccepts)
{
    // The literal is split so that 'E', itself a hex digit, is not read into the \x7f escape.
    // Neither input gets past the disassemblers.
    for (const QByteArray &content : {QByteArray("\x7f"
                                                 "ELF but not really"),
                                      QByteArray()}) {
        const ToolRun run = runTool({QStringLiteral("disasm"), write("in", content),
                                     QStringLiteral("--encoded"), path("encoded")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(
            run.err.contains(QLatin1String("is not an executable that can be disassembled")))
            << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        // A refused input must leave no encoded output behind.
        EXPECT_FALSE(QFile::exists(path("encoded")));
    }
}

// Outputs are regular files: a device, pipe, directory or link at the output
// path is refused and left as it was, never replaced by a file.
TEST_F(ReleaseToolTest, OutputThatIsNotARegularFileIsRefused)
{
    const QString in = write("in", QByteArray(3000, 'x'));
    // A FIFO, a directory and a symlink to a file holding "keep" take the output path in turn.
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
    struct stat info;
    // lstat reads the FIFO itself, so the check shows it is still a FIFO and was not replaced.
    ASSERT_EQ(::lstat(QFile::encodeName(path("fifo")).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(QFileInfo(path("dir")).isDir());
    EXPECT_TRUE(QFileInfo(path("link")).isSymLink());
    EXPECT_EQ(TestSandbox::readFile(path("target")), QByteArray("keep"));
    // No name containing ".tmp" may be left in the directory after the refusals.
    EXPECT_EQ(QDir(m_Dir.path())
                  .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden)
                  .filter(QStringLiteral(".tmp")),
              QStringList());
}

TEST_F(ReleaseToolTest, RejectedPackageShowsTheEngineMessageAndKeepsTheOutput)
{
    const QString garbage = write("garbage", QByteArray("not a package at all"));
    const QString out = write("out", QByteArray("keep me"));
    const ToolRun run = runTool({QStringLiteral("unpack"), garbage, out});
    EXPECT_EQ(run.exitCode, 1);
    // The prefix shows the engine's own message is passed through with the tool's name.
    EXPECT_TRUE(run.err.contains(QLatin1String("qvxrelease: not lzma file")))
        << run.err.toStdString();
    EXPECT_EQ(TestSandbox::readFile(out), QByteArray("keep me"));

    const QString pkg = path("pkg");
    ASSERT_EQ(runTool({QStringLiteral("pack"), write("in", QByteArray(5000, 'p')), pkg}).exitCode,
              0);
    QByteArray damaged = TestSandbox::readFile(pkg);
    // Flips the low bit of byte 2, which lies in the magic, so the engine rejects it before any
    // decoding.
    damaged[2] = char(damaged[2] ^ 0x01); // the magic
    write("damaged", damaged);
    const ToolRun bad = runTool({QStringLiteral("unpack"), path("damaged"), out});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(TestSandbox::readFile(out), QByteArray("keep me"));
    // The five files are garbage, out, in, pkg and damaged; a sixth would be a temporary left by
    // the failed unpack.
    EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files).size(), 5) << "no leftovers beside OUT";
}

TEST_F(ReleaseToolTest, DiffAndApplyRoundTripForEveryMethod)
{
    QByteArray older;
    QByteArray newer;
    makeVersions(&older, &newer);
    const QString oldPath = write("old", older);
    const QString newPath = write("new", newer);
    // Every method with and without a header, each diff made and then applied to the same old
    // file.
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
            // Method 0 may stay close to the new file's size, at most 100 bytes above it; the
            // other methods must find the shared data and stay under 20000 bytes.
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
    // Removed so the exists check below shows that the refused apply made no output.
    QFile::remove(path("out"));
    // "other" holds newer's bytes, not older's, so the old file in the header does not match.
    const ToolRun wrongOld = runTool(
        {QStringLiteral("apply-diff"), other, path("d"), path("out"), QStringLiteral("--header")});
    EXPECT_EQ(wrongOld.exitCode, 1);
    EXPECT_FALSE(QFile::exists(path("out")));
    // The last diff was made with method 2 and --header, since the loops end on those values.
    const ToolRun noHeader =
        runTool({QStringLiteral("apply-diff"), oldPath, path("d"), path("out")});
    EXPECT_EQ(noHeader.exitCode, 1);
    EXPECT_TRUE(noHeader.err.contains(QLatin1String("Invalid compression method")))
        << noHeader.err.toStdString();
}

// Two real releases of an x86-64 program, from the corpus.
TEST_F(ReleaseToolTest, RealExecutablesRoundTrip)
{
    if (qEnvironmentVariableIsSet("QVX_SANITIZED"))
        GTEST_SKIP() << "too slow in a sanitizer build; the other round trips cover the code";
    REQUIRE_CORPUS();
    QString older;
    QString newer;
    // When an entry repeats, a later one replaces the earlier path.
    for (const Corpus::Entry &entry : Corpus::entries()) {
        if (entry.group != "npm/esbuild-linux-x64/esbuild")
            continue;
        if (entry.version == "0.19.0")
            older = QString::fromStdString(entry.path);
        if (entry.version == "0.19.1")
            newer = QString::fromStdString(entry.path);
    }
    ASSERT_FALSE(older.isEmpty() || newer.isEmpty()) << "the corpus lacks esbuild 0.19.0 or 0.19.1";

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
    // Less than a tenth of the new file means the diff reused most of the old release's bytes.
    EXPECT_LT(diffSize, newSize / 10) << "the diff must find the shared code";
}

// A small real library of each ELF kind: packed as a disassembly (smaller
// than plain) and unpacked byte for byte; disasm describes it.
TEST_F(ReleaseToolTest, RealElfPackagesAndDisassembly)
{
    if (qEnvironmentVariableIsSet("QVX_SANITIZED"))
        GTEST_SKIP() << "too slow in a sanitizer build; the engine tests cover the code";
    REQUIRE_CORPUS();
    struct Kind
    {
        const char *group;
        const char *name;
    };
    // Each group is paired with the kind name the disasm listing must report first.
    const Kind kinds[] = {
        {"deb/libzstd1-i386/libzstd.so.1.5.4", "EXE_ELF_32_X86"},
        {"deb/libzstd1-amd64/libzstd.so.1.5.4", "ELF_64_X64"},
        {"deb/libzstd1-armhf/libzstd.so.1.5.4", "ELF_32_ARM"},
    };
    for (const Kind &kind : kinds) {
        QString file;
        for (const Corpus::Entry &entry : Corpus::entries()) {
            // Only the first entry of each group is used.
            if (entry.group == kind.group && file.isEmpty())
                file = QString::fromStdString(entry.path);
        }
        ASSERT_FALSE(file.isEmpty()) << "the corpus lacks " << kind.group;
        SCOPED_TRACE(kind.group);
        const QByteArray content = TestSandbox::readFile(file);

        ASSERT_EQ(runTool({QStringLiteral("pack"), file, path("pkg")}).exitCode, 0);
        ASSERT_EQ(runTool({QStringLiteral("pack"), file, path("plain"), QStringLiteral("--plain")})
                      .exitCode,
                  0);
        const QByteArray package = TestSandbox::readFile(path("pkg"));
        const QByteArray plain = TestSandbox::readFile(path("plain"));
        // Directive 2 marks the disassembled package and 1 the plain one from --plain.
        EXPECT_EQ(directiveOf(package), 2);
        EXPECT_EQ(directiveOf(plain), 1);
        EXPECT_LT(package.size(), plain.size());
        std::cout << kind.group << ": " << content.size() << " bytes, plain " << plain.size()
                  << ", disassembled " << package.size() << " ("
                  << double(package.size()) / double(plain.size()) << "x)\n";
        const ToolRun unpack = runTool({QStringLiteral("unpack"), path("pkg"), path("out")});
        ASSERT_EQ(unpack.exitCode, 0) << unpack.err.toStdString();
        EXPECT_TRUE(TestSandbox::readFile(path("out")) == content);

        const ToolRun disasm = runTool({QStringLiteral("disasm"), file, QStringLiteral("--list"),
                                        QStringLiteral("--encoded"), path("encoded")});
        ASSERT_EQ(disasm.exitCode, 0) << disasm.err.toStdString();
        const QStringList lines = disasm.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_GT(lines.size(), 15);
        EXPECT_EQ(lines[0], QStringLiteral("kind: ") + QLatin1String(kind.name));
        // The whole file is covered: the first count equals the second, which is the file's size.
        EXPECT_EQ(lines[1], QStringLiteral("length: %1 of %1 bytes").arg(content.size()));
        // The listing has as many lines of each kind as the summary counts.
        for (const char *name : {"ORIGIN", "REL32", "ABS32", "REL32_ARM", "BYTES"}) {
            const QString summary = QStringLiteral("  %1: ").arg(QLatin1String(name));
            int counted = -1;
            int listed = 0;
            for (const QString &line : lines) {
                if (line.startsWith(summary))
                    counted = line.mid(summary.size()).toInt();
                // A listing line names its kind in its second space-separated field.
                if (line.section(QLatin1Char(' '), 1, 1) == QLatin1String(name))
                    ++listed;
            }
            EXPECT_EQ(listed, counted) << name;
        }
        // The "before trimming" line is expected once for the ARM library and never for the other
        // two.
        EXPECT_EQ(lines.filter(QStringLiteral("before trimming")).size(),
                  QLatin1String(kind.name) == QLatin1String("ELF_32_ARM") ? 1 : 0);
        const QByteArray encoded = TestSandbox::readFile(path("encoded"));
        // The encoded output must start with the fixed five-byte header.
        EXPECT_TRUE(encoded.startsWith(QByteArray("\xEA\x9A\xCA\x09\x0A")));
        // The element's encoded program sits in the package as its program
        // source, so the two hold the same stored form.
        EXPECT_GT(encoded.size(), content.size() / 2);
    }
}

} // namespace
