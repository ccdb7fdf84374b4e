// The planner over real files: a product ini in T, an installation in I.

#include "manifest/makedownloadreplacelisttaskspecification.h"
#include "manifest/productini.h"
#include "qvxsign/rsaverifier.h"
#include "shell/configuration.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include "qtprinters.h"
#include "testsandbox.h"

namespace {

QString sha512(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

using TestSandbox::readFile;

const QByteArray newContent("the new program, version 2\n");
const QByteArray oldContent("the old program, version 1\n");
const QByteArray otherContent("a program nobody released\n");
const QByteArray packageBytes("pretend package bytes");
const QByteArray patchBytes("pretend patch bytes");
const QByteArray patch2Bytes("another pretend patch");

// The debug lines written while it lives, from any thread.
class LogCapture
{
public:
    LogCapture()
    {
        s_Lines.clear();
        m_Previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_Previous); }
    QStringList lines() const
    {
        QMutexLocker lock(&s_Mutex);
        return s_Lines;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker lock(&s_Mutex);
        s_Lines.append(text);
    }
    static QMutex s_Mutex;
    static QStringList s_Lines;
    QtMessageHandler m_Previous;
};
QMutex LogCapture::s_Mutex;
QStringList LogCapture::s_Lines;

// Everything below a directory, directories with a trailing "/".
QStringList entriesBelow(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.append(it.fileInfo().isDir() ? path + QLatin1Char('/') : path);
    }
    return entries;
}

QStringList describe(const UpdatePlan &plan)
{
    QStringList lines;
    for (const DownloadEntry &d : plan.downloads)
        lines << QStringLiteral("download %1 %2 %3 %4")
                     .arg(d.section, d.fileName, d.sha512)
                     .arg(d.size);
    for (const ReplaceEntry &r : plan.replaces)
        lines << QStringLiteral("replace %1 %2 %3 %4 %5 %6")
                     .arg(r.section, r.fileName, r.sha512)
                     .arg(r.size)
                     .arg(r.targetName, r.patchFile);
    for (const DeleteEntry &d : plan.deletes)
        lines << QStringLiteral("delete %1 %2").arg(d.path).arg(d.recursive);
    for (const auto *list : {&plan.preInstalls, &plan.postInstalls})
        for (const InstallCommandEntry &c : *list)
            lines << QStringLiteral("command %1 %2 %3")
                         .arg(c.command, c.args.join(QLatin1Char('|')))
                         .arg(c.required);
    return lines;
}

// What one run of the planner gave.
struct PlannerRun
{
    bool result = false;
    UpdatePlan plan;
    QStringList messages;
    QList<qreal> progress;
    QStringList log;
};

// A planner run over one temporary installation. Every run is made twice,
// hashing each file when it is checked and hashing ahead on three threads,
// and both must give the same plan, messages, progress and log lines; the
// tests then look at the second.
class Planner : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { RsaVerifier::initCrypto(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_Temp.isValid() && m_Install.isValid());
        setMode(1);
        m_Config.m_InstallDir = m_Install.path();
        m_Config.m_TempDir = m_Temp.path();
    }

    void setMode(int mode) { m_Config.m_UpdateMode = mode; }
    QString tempPath(const QString &name) const
    {
        return m_Config.m_TempDir + QLatin1Char('/') + name;
    }
    QString installPath(const QString &name) const
    {
        return m_Install.path() + QLatin1Char('/') + name;
    }

    void writeIni(const QByteArray &text)
    {
        const QString path = tempPath(productIniName(m_Config.m_UpdateMode));
        ASSERT_TRUE(writeFile(path, text));
        // QSettings rereads a file it has read before only when its size or
        // time changed: rows of one size written within a millisecond would
        // be read as the first of them.
        static int rewrites = 0;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(++rewrites),
                                     QFileDevice::FileModificationTime));
    }

    PlannerRun runPlanner(int hashThreads)
    {
        PlannerRun run;
        LogCapture capture;
        {
            MakeDownloadReplaceListFunc func(&m_Config, &run.plan);
            func.setHashThreads(hashThreads);
            QObject::connect(&func, &ASyncFunc::message,
                             [&run](const QString &text) { run.messages.append(text); });
            QObject::connect(&func, &ASyncFunc::progress,
                             [&run](qreal value) { run.progress.append(value); });
            run.result = func.run();
        }
        run.log = capture.lines();
        return run;
    }

    bool plan()
    {
        // The first run may copy files into T; the second starts from the
        // same T.
        const QStringList before = entriesBelow(m_Config.m_TempDir);
        const PlannerRun serial = runPlanner(0);
        QStringList added = entriesBelow(m_Config.m_TempDir);
        std::sort(added.begin(), added.end(), std::greater<QString>()); // children first
        for (const QString &entry : qAsConst(added)) {
            if (!before.contains(entry)) {
                EXPECT_TRUE(entry.endsWith(QLatin1Char('/')) ? QDir().rmdir(entry)
                                                             : QFile::remove(entry))
                    << entry;
            }
        }
        const PlannerRun parallel = runPlanner(3);
        EXPECT_EQ(parallel.result, serial.result);
        EXPECT_EQ(describe(parallel.plan), describe(serial.plan));
        EXPECT_EQ(parallel.messages, serial.messages);
        EXPECT_EQ(parallel.progress, serial.progress);
        EXPECT_EQ(parallel.log, serial.log);
        m_Plan = parallel.plan;
        m_Messages += parallel.messages;
        m_Progress += parallel.progress;
        return parallel.result;
    }

    // A 5-field package line for bin/app.
    static QByteArray packageLine()
    {
        return "bin/app._lzma2_=" + sha512(packageBytes).toLatin1() +
               "::" + QByteArray::number(packageBytes.size()) +
               "::" + sha512(newContent).toLatin1() + "::" + QByteArray::number(newContent.size()) +
               "::bin/app\n";
    }
    static QByteArray patchLine(const char *name, const QByteArray &patch, const QByteArray &source,
                                const QByteArray &field4 = "7")
    {
        return QByteArray(name) + "=" + sha512(patch).toLatin1() +
               "::" + QByteArray::number(patch.size()) + "::" + sha512(source).toLatin1() +
               "::" + field4 + "::bin/app\n";
    }

    Configuration m_Config;
    UpdatePlan m_Plan;
    QStringList m_Messages;
    QList<qreal> m_Progress;
    QTemporaryDir m_Temp;
    QTemporaryDir m_Install;
};

// One row of the decision table for the file line of bin/app.
struct DecisionCase
{
    const char *name;
    int mode;
    const QByteArray *installed; // null: absent
    bool withPatch;              // a patch line from oldContent
    bool plainLine;              // a 2-field line for bin/app instead of the package line
    const QByteArray *inTemp;    // what T already holds under the download's name
    const char *download;        // expected download name, or "" for none
    bool replaced;
    bool patched;
    bool copiedToTemp;
};

class PlannerDecision : public Planner, public ::testing::WithParamInterface<DecisionCase>
{
};

TEST_P(PlannerDecision, FollowsTheTable)
{
    const DecisionCase &c = GetParam();
    setMode(c.mode);
    QByteArray ini = "[client]\n";
    if (c.plainLine)
        ini += "bin/app=" + sha512(newContent).toLatin1() +
               "::" + QByteArray::number(newContent.size()) + "\n";
    else
        ini += packageLine();
    if (c.withPatch)
        ini += patchLine("bin/app.v1_patch_", patchBytes, oldContent);
    writeIni(ini);
    if (c.installed) {
        ASSERT_TRUE(writeFile(installPath(QStringLiteral("bin/app")), *c.installed));
    }
    const QString downloadName = QLatin1String(c.download);
    const QString inTempName =
        c.plainLine ? QStringLiteral("bin/app") : QStringLiteral("bin/app._lzma2_");
    if (c.inTemp) {
        ASSERT_TRUE(writeFile(tempPath(inTempName), *c.inTemp));
    }

    ASSERT_TRUE(plan()) << m_Messages.join(QLatin1Char('\n'));

    if (downloadName.isEmpty()) {
        EXPECT_TRUE(m_Plan.downloads.isEmpty());
    } else {
        ASSERT_EQ(m_Plan.downloads.size(), 1);
        const DownloadEntry &d = m_Plan.downloads.first();
        EXPECT_EQ(d.section, QStringLiteral("client"));
        EXPECT_EQ(d.fileName, downloadName);
        const QByteArray &expected = c.patched     ? patchBytes
                                     : c.plainLine ? newContent
                                                   : packageBytes;
        EXPECT_EQ(d.sha512, sha512(expected));
        EXPECT_EQ(d.size, quint64(expected.size()));
    }
    ASSERT_EQ(m_Plan.replaces.size(), c.replaced ? 1 : 0);
    if (c.replaced) {
        const ReplaceEntry &r = m_Plan.replaces.first();
        EXPECT_EQ(r.fileName,
                  c.plainLine ? QStringLiteral("bin/app") : QStringLiteral("bin/app._lzma2_"));
        EXPECT_EQ(r.dstName(), QStringLiteral("bin/app"));
        EXPECT_EQ(r.hasPatch(), c.patched);
        if (c.patched) {
            EXPECT_EQ(r.patchFile, QStringLiteral("bin/app.v1_patch_"));
        }
    }
    EXPECT_EQ(readFile(tempPath(QStringLiteral("bin/app"))) == newContent, c.copiedToTemp);
}

const DecisionCase decisionCases[] = {
    {"Absent", 1, nullptr, true, false, nullptr, "bin/app._lzma2_", true, false, false},
    {"CurrentClient", 1, &newContent, true, false, nullptr, "", false, false, false},
    {"CurrentUpdaterIsCopied", 0, &newContent, false, false, nullptr, "", false, false, true},
    {"PatchMatches", 1, &oldContent, true, false, nullptr, "bin/app.v1_patch_", true, true, false},
    {"PatchMatchesUpdater", 0, &oldContent, true, false, nullptr, "bin/app.v1_patch_", true, true,
     false},
    {"Mismatch", 1, &otherContent, true, false, nullptr, "bin/app._lzma2_", true, false, false},
    {"PlainLineNeverPatched", 1, &oldContent, true, true, nullptr, "bin/app", true, false, false},
    {"PlainLineCurrent", 1, &newContent, false, true, nullptr, "", false, false, false},
    {"AlreadyInTemp", 1, nullptr, false, false, &packageBytes, "", true, false, false},
    {"WrongFileInTemp", 1, nullptr, false, false, &otherContent, "bin/app._lzma2_", true, false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, PlannerDecision, ::testing::ValuesIn(decisionCases),
                         [](const ::testing::TestParamInfo<DecisionCase> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(Planner, LaterPatchLineIsTriedFirst)
{
    // Both patches apply to the old file: the one read last wins.
    writeIni("[client]\n" + packageLine() + patchLine("bin/app.a_patch_", patchBytes, oldContent) +
             patchLine("bin/app.b_patch_", patch2Bytes, oldContent));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("bin/app")), oldContent));
    ASSERT_TRUE(plan());
    ASSERT_EQ(m_Plan.downloads.size(), 1);
    EXPECT_EQ(m_Plan.downloads[0].fileName, QStringLiteral("bin/app.b_patch_"));
    EXPECT_EQ(m_Plan.downloads[0].sha512, sha512(patch2Bytes));
    EXPECT_EQ(m_Plan.replaces[0].patchFile, QStringLiteral("bin/app.b_patch_"));
}

// The fourth field: the old size alone (every release of the first format),
// or with the patch's format after "+f". A patch of a format this updater
// cannot apply is passed over: the file comes whole, the session goes on.
TEST_F(Planner, PatchOfAnUnknownFormatMeansTheWholeFile)
{
    struct Case
    {
        const char *field4;
        bool patched;
    };
    const Case cases[] = {
        {"7", true},     {"", true},       {"anything", true}, {"7+f1", true},  {"7+f2", true},
        {"7+f3", false}, {"7+f10", false}, {"7+f", false},     {"7+fx", false}, {"7+f99999", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field4);
        writeIni("[client]\n" + packageLine() +
                 patchLine("bin/app.v1_patch_", patchBytes, oldContent, c.field4));
        ASSERT_TRUE(writeFile(installPath(QStringLiteral("bin/app")), oldContent));
        ASSERT_TRUE(plan()) << m_Messages.join(QLatin1Char('\n')).toStdString();
        ASSERT_EQ(m_Plan.downloads.size(), 1);
        EXPECT_EQ(m_Plan.downloads[0].fileName, c.patched ? QStringLiteral("bin/app.v1_patch_")
                                                          : QStringLiteral("bin/app._lzma2_"));
        ASSERT_EQ(m_Plan.replaces.size(), 1);
        EXPECT_EQ(m_Plan.replaces[0].hasPatch(), c.patched);
    }
}

TEST_F(Planner, FirstMatchingPatchWins)
{
    writeIni("[client]\n" + packageLine() + patchLine("bin/app.a_patch_", patchBytes, oldContent) +
             patchLine("bin/app.b_patch_", patch2Bytes, otherContent));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("bin/app")), oldContent));
    ASSERT_TRUE(plan());
    ASSERT_EQ(m_Plan.downloads.size(), 1);
    EXPECT_EQ(m_Plan.downloads[0].fileName, QStringLiteral("bin/app.a_patch_"));
}

TEST_F(Planner, InvalidFileLineIsSkipped)
{
    writeIni("[client]\nbroken.txt=aa::1::2\n"
             "good.txt=" +
             sha512(newContent).toLatin1() + "::27\n");
    ASSERT_TRUE(plan());
    EXPECT_TRUE(m_Messages.contains(
        QStringLiteral("Warning: product ini contains invalid line in section client")));
    ASSERT_EQ(m_Plan.downloads.size(), 1);
    EXPECT_EQ(m_Plan.downloads[0].fileName, QStringLiteral("good.txt"));
    EXPECT_EQ(m_Plan.downloads[0].size, 27u);
}

TEST_F(Planner, InvalidPatchLineFailsThePlan)
{
    writeIni("[client]\n" + packageLine() + "bin/app.x_patch_=aa::1::bb::bin/app\n");
    EXPECT_FALSE(plan());
    EXPECT_TRUE(m_Messages.contains(
        QStringLiteral("Warning: product ini contains invalid line in section client")));
}

// Release files under the names the updater gives its own working files
// (backup and staging beside an installed file, the old copy of a patched
// file in T) fail the plan, naming the file, before anything is downloaded;
// names that only resemble them are planned as usual.
TEST_F(Planner, WorkingNamesFailThePlan)
{
    const QByteArray plain = "=" + sha512(newContent).toLatin1() + "::27\n";
    struct Case
    {
        QByteArray line;
        const char *refused; // the name the message gives, or null
    };
    const Case cases[] = {
        {"qvxclient_linux_amd64_old" + plain, "qvxclient_linux_amd64_old"},
        {"data/_old_readme.txt" + plain, "data/_old_readme.txt"},
        {"data/_new_readme.txt" + plain, "data/_new_readme.txt"},
        {"bin/app._lzma2_=" + sha512(newContent).toLatin1() +
             "::27::" + sha512(newContent).toLatin1() + "::27::bin/_old_app\n",
         "bin/_old_app"},
        {"data/bold" + plain, nullptr},
        {"data/old_notes.txt" + plain, nullptr},
        {"data/readme_old.txt" + plain, nullptr},
    };
    int padding = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.constData());
        m_Messages.clear();
        // A size of its own per case: QSettings takes a file of the same size
        // and time for the one it has read already.
        writeIni("; " + QByteArray(++padding, 'x') + "\n[client]\n" + c.line);
        if (!c.refused) {
            EXPECT_TRUE(plan());
            EXPECT_EQ(m_Plan.downloads.size(), 1);
            continue;
        }
        EXPECT_FALSE(plan());
        EXPECT_TRUE(m_Messages.contains(
            QStringLiteral("The release names the file '%1' in section client, a name the "
                           "updater keeps for its own working files. Aborting")
                .arg(QLatin1String(c.refused))))
            << m_Messages.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(m_Plan.downloads.isEmpty());
    }
}

TEST_F(Planner, OnlyTopLevelKeysMeansNoFiles)
{
    writeIni("top=1::2\n[General]\nalso=1::2\n");
    EXPECT_FALSE(plan());
    EXPECT_EQ(m_Messages.last(), QStringLiteral("No files in product ini"));
}

TEST_F(Planner, MissingIniMeansNoFiles)
{
    EXPECT_FALSE(plan());
    EXPECT_EQ(m_Messages.last(), QStringLiteral("No files in product ini"));
}

// Names from the manifest that would leave T or I.
struct EscapeCase
{
    const char *name;
    const char *line;
    bool planFails;
};

class PlannerEscape : public Planner, public ::testing::WithParamInterface<EscapeCase>
{
};

TEST_P(PlannerEscape, IsAnInvalidLine)
{
    const QByteArray digest = sha512(newContent).toLatin1();
    QByteArray line = GetParam().line;
    line.replace("DIGEST", digest);
    // A valid line after it shows whether planning went on.
    setMode(0); // the updater mode also copies into T
    writeIni("[client]\n" + line + "\nzz_good.txt=" + digest + "::27\n");
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("x")), newContent));
    const bool ok = plan();
    EXPECT_EQ(ok, !GetParam().planFails);
    EXPECT_TRUE(m_Messages.contains(
        QStringLiteral("Warning: product ini contains invalid line in section client")))
        << m_Messages.join(QLatin1Char('\n'));
    if (ok) {
        ASSERT_EQ(m_Plan.downloads.size(), 1);
        EXPECT_EQ(m_Plan.downloads[0].fileName, QStringLiteral("zz_good.txt"));
        EXPECT_EQ(m_Plan.replaces.size(), 1);
    }
    EXPECT_FALSE(QFileInfo::exists(m_Temp.path() + QStringLiteral("/../x")));
}

const EscapeCase escapeCases[] = {
    {"DotDotKey", "..\\..\\evil=DIGEST::27", false},
    {"InnerDotDotKey", "a\\..\\..\\evil=DIGEST::27", false},
    {"DotDotTarget", "x._lzma2_=DIGEST::27::DIGEST::27::../x", false},
    {"AbsoluteTarget", "x._lzma2_=DIGEST::27::DIGEST::27::/tmp/x", false},
    {"DotDotPatchName", "..\\p_patch_=DIGEST::27::DIGEST::1::x", true},
};

INSTANTIATE_TEST_SUITE_P(M8, PlannerEscape, ::testing::ValuesIn(escapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(Planner, InstallCommandOutsideTempIsSkipped)
{
    writeIni("[postinstall]\n..\\run.sh=linux64\ngood.sh=linux64\n");
    ASSERT_TRUE(plan());
    ASSERT_EQ(m_Plan.postInstalls.size(), 1);
    EXPECT_EQ(m_Plan.postInstalls[0].command, QStringLiteral("good.sh"));
    EXPECT_TRUE(m_Messages.contains(
        QStringLiteral("Warning: product ini contains invalid line in section postinstall")));
}

// Delete keys are followed from I and section names name folders of the
// release: neither may lead outside.
TEST_F(Planner, DeleteKeysAndSectionsOutsideAreInvalid)
{
    const QString outside = m_Install.path() + QStringLiteral("_outside");
    ASSERT_TRUE(writeFile(outside + QStringLiteral("/f"), "keep"));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("inside")), "x"));
    const QByteArray outsideName = QFileInfo(outside).fileName().toUtf8();
    const QByteArray digest = sha512(newContent).toLatin1();
    writeIni("[delete]\n..\\" + outsideName + "\\f=0\n..\\" + outsideName + "=2\n" +
             QFile::encodeName(outside) + "=2\ninside\\..\\..\\" + outsideName + "=2\ninside=0\n" +
             "[..]\nfile.txt=" + digest + "::27\n");
    ASSERT_TRUE(plan()) << m_Messages.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(m_Plan.deletes.size(), 1);
    EXPECT_EQ(m_Plan.deletes[0].path, QStringLiteral("inside"));
    EXPECT_EQ(m_Plan.downloads.size(), 0);
    EXPECT_EQ(m_Messages.count(
                  QStringLiteral("Warning: product ini contains invalid line in section delete")),
              4);
    EXPECT_TRUE(m_Messages.contains(
        QStringLiteral("Warning: product ini contains invalid line in section ..")));
    QDir(outside).removeRecursively();
}

// The signature does not say which release a manifest belongs to; its
// release line does, and it must name the release that was asked for.
TEST_F(Planner, ReleaseLineMustNameTheRequestedRelease)
{
    struct Case
    {
        const char *line; // before the sections; empty: none
        int mode;
        const char *refusal; // empty: accepted
    };
    const Case cases[] = {
        {"", 1, ""},
        {"; quorvex release: client 1002\n", 1, ""},
        {"; quorvex release: updater 1002\n", 0, ""},
        {"; quorvex release: client 1001\n", 1,
         "The product ini is for client release 1001, not for client release 1002. Aborting"},
        {"; quorvex release: updater 1002\n", 1,
         "The product ini is for updater release 1002, not for client release 1002. Aborting"},
        {"; quorvex release: client\n", 1,
         "The product ini is for client release 0, not for client release 1002. Aborting"},
    };
    const QByteArray digest = sha512(newContent).toLatin1();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        setMode(c.mode);
        m_Config.m_ClientVersion = 1002;
        m_Messages.clear();
        writeIni(QByteArray(c.line) + "[client]\nfile.txt=" + digest + "::27\n");
        const bool refused = *c.refusal != 0;
        EXPECT_EQ(plan(), !refused);
        if (refused) {
            EXPECT_EQ(m_Messages.last(), QLatin1String(c.refusal));
        } else {
            ASSERT_EQ(m_Plan.downloads.size(), 1);
        }
    }
}

TEST_F(Planner, DeleteKinds)
{
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("olddir/inner/f")), "x"));
    for (const char *name : {"plain", "kind10", "kind11", "kind12", "kind13", "text", "kind9"})
        ASSERT_TRUE(writeFile(installPath(QLatin1String(name)), "x"));
    writeIni("[delete]\nolddir=2\nplain=0\nkind10=10\nkind11=11\nkind12=12\nkind13=13\n"
             "text=abc\nkind9=9\nmissing=2\n");
    ASSERT_TRUE(plan());
    QStringList planned;
    for (const DeleteEntry &entry : qAsConst(m_Plan.deletes))
        planned << entry.path + (entry.recursive ? QStringLiteral(" recursive") : QString());
    EXPECT_EQ(planned, (QStringList{QStringLiteral("kind12"), QStringLiteral("kind9"),
                                    QStringLiteral("olddir recursive"), QStringLiteral("plain"),
                                    QStringLiteral("text")}));
}

// A delete a killed update had begun: the file is gone, moved aside to its
// backup. The line is planned all the same, so that the replace list, which
// finishes such deletes, removes the backup; a line whose file and backup
// are both gone stays out of the plan.
TEST_F(Planner, DeleteWhoseFileWasMovedAsideIsPlanned)
{
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("data/_old_notes.txt")), "earlier"));
    writeIni("[delete]\ndata/notes.txt=0\ndata/gone.txt=0\n");
    ASSERT_TRUE(plan());
    ASSERT_EQ(m_Plan.deletes.size(), 1);
    EXPECT_EQ(m_Plan.deletes.at(0).path, QStringLiteral("data/notes.txt"));
}

TEST_F(Planner, BackupOfACurrentFileIsDeleted)
{
    // An interrupted update replaced bin/app and died before removing its
    // backup and a staging file of an earlier attempt; doc.txt was never
    // touched and has neither.
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("bin/app")), newContent));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("bin/_old_app")), oldContent));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("bin/_new_app")), "half"));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("doc.txt")), newContent));
    const QByteArray lines = "[client]\n" + packageLine() +
                             "doc.txt=" + sha512(newContent).toLatin1() +
                             "::" + QByteArray::number(newContent.size()) + "\n";
    writeIni(lines);
    ASSERT_TRUE(plan());
    EXPECT_TRUE(m_Plan.replaces.isEmpty());
    ASSERT_EQ(m_Plan.deletes.size(), 2);
    EXPECT_EQ(m_Plan.deletes.at(0).path, QStringLiteral("bin/_old_app"));
    EXPECT_EQ(m_Plan.deletes.at(1).path, QStringLiteral("bin/_new_app"));
    EXPECT_FALSE(m_Plan.deletes.at(0).recursive);
    EXPECT_FALSE(m_Plan.deletes.at(1).recursive);

    // The updater's own session never deletes anything in the installation.
    setMode(0);
    m_Plan.clear();
    writeIni(lines);
    ASSERT_TRUE(plan());
    EXPECT_TRUE(m_Plan.deletes.isEmpty());
}

TEST_F(Planner, InstallCommands)
{
    writeIni("[postinstall]\n"
             "setup.sh=linux64::win32,--x::__QVX_DIR__/conf.txt,optional\n"
             "twice.sh=linux64::LINUX64\n"
             "win.exe=win32\n"
             "empty.sh=\n"
             "required.sh=linux64,a::b,anything\n"
             "[preinstall]\n"
             "pre.sh=linux64,__QVX_DIR__\n");
    ASSERT_TRUE(plan());
    ASSERT_EQ(m_Plan.postInstalls.size(), 4);
    EXPECT_EQ(m_Plan.postInstalls[0].command, QStringLiteral("required.sh"));
    EXPECT_TRUE(m_Plan.postInstalls[0].required);
    EXPECT_EQ(m_Plan.postInstalls[0].args, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(m_Plan.postInstalls[1].command, QStringLiteral("setup.sh"));
    EXPECT_FALSE(m_Plan.postInstalls[1].required);
    EXPECT_EQ(m_Plan.postInstalls[1].args,
              (QStringList{QStringLiteral("--x"), m_Install.path() + QStringLiteral("/conf.txt")}));
    EXPECT_EQ(m_Plan.postInstalls[2].command, QStringLiteral("twice.sh"));
    EXPECT_EQ(m_Plan.postInstalls[3].command, QStringLiteral("twice.sh"));
    EXPECT_TRUE(m_Plan.postInstalls[3].args.isEmpty());
    ASSERT_EQ(m_Plan.preInstalls.size(), 1);
    EXPECT_EQ(m_Plan.preInstalls[0].args, QStringList{m_Install.path()});
}

TEST_F(Planner, CurrentInstallProgramsAreCopiedIntoTemp)
{
    // Commands start their program from T, where only changed files arrive.
    const auto line = [](const char *name, const QByteArray &content) {
        return QByteArray(name) + "=" + sha512(content).toLatin1() +
               "::" + QByteArray::number(content.size()) + "\n";
    };
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("tools/post.sh")), newContent));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("pre.sh")), newContent));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("changed.sh")), oldContent));
    ASSERT_TRUE(writeFile(installPath(QStringLiteral("unlisted.sh")), newContent));
    writeIni("[client]\n" + line("tools/post.sh", newContent) + line("pre.sh", newContent) +
             line("changed.sh", newContent) +
             "[postinstall]\ntools/post.sh=linux64\nchanged.sh=linux64\nunlisted.sh=linux64\n"
             "[preinstall]\npre.sh=linux64\n");
    ASSERT_TRUE(plan());
    EXPECT_EQ(readFile(tempPath(QStringLiteral("tools/post.sh"))), newContent);
    EXPECT_EQ(readFile(tempPath(QStringLiteral("pre.sh"))), newContent);
    // Downloaded, not copied: the installed one is the old program.
    ASSERT_EQ(m_Plan.downloads.size(), 1);
    EXPECT_EQ(m_Plan.downloads.at(0).fileName, QStringLiteral("changed.sh"));
    EXPECT_FALSE(QFileInfo::exists(tempPath(QStringLiteral("changed.sh"))));
    // Not a file of the release: nothing vouches for the installed copy.
    EXPECT_FALSE(QFileInfo::exists(tempPath(QStringLiteral("unlisted.sh"))));
}

TEST_F(Planner, ManyFilesInEveryState)
{
    // Enough files in every row of the decision table, some unreadable and
    // some large, that the hashing threads run ahead of the checks and finish
    // out of order; plan() compares the result with hashing one by one.
    const QByteArray large(3 * 1024 * 1024 + 5, 'x');
    QByteArray ini = "[client]\n";
    int expectedDownloads = 0;
    for (int i = 0; i < 300; ++i) {
        const QByteArray name = "dir" + QByteArray::number(i % 7) + "/f" + QByteArray::number(i);
        const QByteArray content = i % 50 == 0 ? large + name : "content of " + name;
        const QByteArray package = "package of " + name;
        const QByteArray patch = "patch of " + name;
        const QByteArray old = "old " + content;
        ini += name + "._lzma2_=" + sha512(package).toLatin1() +
               "::" + QByteArray::number(package.size()) + "::" + sha512(content).toLatin1() +
               "::" + QByteArray::number(content.size()) + "::" + name + "\n";
        ini += name + ".p_patch_=" + sha512(patch).toLatin1() +
               "::" + QByteArray::number(patch.size()) + "::" + sha512(old).toLatin1() +
               "::1::" + name + "\n";
        const QString installed = installPath(QString::fromLatin1(name));
        switch (i % 6) {
        case 0: // absent
            ++expectedDownloads;
            break;
        case 1: // current
            ASSERT_TRUE(writeFile(installed, content));
            break;
        case 2: // patched
            ASSERT_TRUE(writeFile(installed, old));
            ++expectedDownloads;
            break;
        case 3: // changed by someone
            ASSERT_TRUE(writeFile(installed, "edited " + content));
            ++expectedDownloads;
            break;
        case 4: // absent, its package already downloaded
            ASSERT_TRUE(writeFile(tempPath(QString::fromLatin1(name + "._lzma2_")), package));
            break;
        case 5: // unreadable: a directory where the file should be
            ASSERT_TRUE(QDir().mkpath(installed));
            ++expectedDownloads;
            break;
        }
    }
    writeIni(ini);
    ASSERT_TRUE(plan());
    EXPECT_EQ(m_Plan.downloads.size(), expectedDownloads);
    EXPECT_EQ(m_Plan.replaces.size(), 250);
}

TEST_F(Planner, ProgressCountsFileAndDeleteLines)
{
    // Five keys in all; the patch and command lines do not advance progress.
    writeIni("[client]\na.txt=00::1\nb.txt=00::1\nb.txt.x_patch_=00::1::00::0::b.txt\n"
             "[delete]\nnothing=0\n[postinstall]\nrun.sh=linux64\n");
    ASSERT_TRUE(plan());
    EXPECT_EQ(m_Progress, (QList<qreal>{0.2, 0.4, 0.6}));
}

TEST_F(Planner, TaskReplacesTargetOnlyOnSuccess)
{
    UpdatePlan target;
    target.deletes.append(DeleteEntry{QStringLiteral("kept"), false});
    {
        writeIni("[client]\nbroken_patch_=1\n");
        MakeDownloadReplaceListTaskSpecification task(&m_Config, &target, nullptr, 0.05);
        QSignalSpy canceled(&task, SIGNAL(canceled(TaskSpecification *)));
        task.execute();
        ASSERT_TRUE(canceled.wait(10000));
        ASSERT_EQ(target.deletes.size(), 1);
    }
    QTemporaryDir freshTemp; // a new path, so no cached copy of the old ini is read
    m_Config.m_TempDir = freshTemp.path();
    writeIni("[client]\na.txt=00::1\n");
    MakeDownloadReplaceListTaskSpecification task(&m_Config, &target, nullptr, 0.05);
    QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification *)));
    task.execute();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(target.deletes.isEmpty());
    ASSERT_EQ(target.downloads.size(), 1);
    EXPECT_EQ(target.downloads[0].fileName, QStringLiteral("a.txt"));
}

} // namespace
