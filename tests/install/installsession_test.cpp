// Whole update sessions through the engine against nginx, serving releases
// that qvxrelease built from real trees of a few hundred files (nested
// folders, executables, shared libraries, packages, gzip and plain files):
// afterwards the installation equals the release tree byte for byte and by
// permission bits, or, after a fault, holds either the old or the new release, with
// nothing lost.

#include "enginerun.h"
#include "installtesthelpers.h"
#include "nginxserver.h"
#include "qvxsign/rsaverifier.h"
#include "session/updateengine.h"
#include "shell/appglobals.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qtprinters.h"

using namespace InstallTest;

namespace {

bool runTool(const QStringList &arguments, QString *output)
{
    const TestProcess::Result tool = TestProcess::runReleaseTool(arguments);
    *output += QString::fromUtf8(tool.output);
    return tool.succeeded();
}

// Writes the description beside the tree as "<tree>.desc", then has the tool build the tree into
// the channel folder as the given product and version, signed with both test keys. If the
// description cannot be written, the tool is never run.
bool build(const QString &tree, const QString &channel, const char *product, int version,
           const QByteArray &description, QString *output)
{
    const QString descriptionFile = tree + QStringLiteral(".desc");
    return writeFile(descriptionFile, description) &&
           runTool({QStringLiteral("build"), tree, channel, QStringLiteral("--key"),
                    QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--key"),
                    QStringLiteral(QVX_TEST_MODERN_KEY), QStringLiteral("--product"),
                    QLatin1String(product), QStringLiteral("--version"), QString::number(version),
                    QStringLiteral("--input"), descriptionFile},
                   output);
}

// Copies every regular file below from to the same relative path under to, keeping its permission
// bits. The first failed write ends the copy with false. Empty folders are not carried over,
// because only files are listed.
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        if (!writeFile(target, readFile(source), QFileInfo(source).permissions()))
            return false;
    }
    return true;
}

// The client release trees: version 10 is installed, version 11 is the
// target. Between them files change (also executables and a file with a
// private mode), appear in new folders, and disappear through delete lines.
void makeClientTrees(const QString &oldTree, const QString &newTree)
{
    // Spreads 320 files over three layouts by i % 4: 0 goes under docs, 1 under share, and 2 and 3
    // under res. For example, i = 7 gives res/r1/a3/b2/f7.dat.
    for (int i = 0; i < 320; ++i) {
        QString name;
        switch (i % 4) {
        case 0:
            name = QStringLiteral("docs/d%1/page%2.txt").arg(i % 3).arg(i);
            break;
        case 1:
            name = QStringLiteral("share/s%1/t%2/data%3.bin").arg(i % 5).arg(i % 2).arg(i);
            break;
        default:
            name =
                QStringLiteral("res/r%1/a%2/b%3/f%4.dat").arg(i % 3).arg(i % 4).arg(i % 5).arg(i);
        }
        // Sizes run from 200 to 4199 bytes with seed i; for example, i = 10 gives 200 + 530 = 730
        // bytes. The same array is written to the new tree unless it is replaced below.
        const QByteArray content = randomBytes(200 + (i * 53) % 4000, quint32(i));
        writeFile(oldTree + QLatin1Char('/') + name, content, mode644);
        // Every fifth file (i = 0, 5, 10, ...) gets new content of another size and seed. The rest
        // stay equal, so the session meets both changed and unchanged files.
        const QByteArray newContent =
            i % 5 == 0 ? randomBytes(300 + i, quint32(i + 1000)) : content;
        writeFile(newTree + QLatin1Char('/') + name, newContent, mode644);
    }
    // These twenty files exist only in the new tree, three folders deep under added/n0 to
    // added/n2.
    for (int i = 0; i < 20; ++i)
        writeFile(newTree + QStringLiteral("/added/n%1/deep/new%2.dat").arg(i % 3).arg(i),
                  randomBytes(1000 + i, quint32(5000 + i)), mode644);
    // These eight files exist only in the old tree, under gone/g0 and gone/g1. Like
    // res/r0/obsolete.txt, they can leave the installation only through the delete lines of the
    // description.
    for (int i = 0; i < 8; ++i)
        writeFile(oldTree + QStringLiteral("/gone/g%1/old%2.dat").arg(i % 2).arg(i), "obsolete",
                  mode644);
    writeFile(oldTree + QStringLiteral("/res/r0/obsolete.txt"), "obsolete", mode644);
    struct Executable
    {
        const char *name;
        int size;
    };
    // Each executable differs between the trees in content, seed and size (10 bytes larger in
    // release 11), so each one must be replaced while keeping its executable mode.
    for (const Executable &e :
         {Executable{"bin/qvxclient_linux_amd64", 150000},
          Executable{"qvxclient_runscript.sh", 300}, Executable{"lib/libqvxcore.so", 60000},
          Executable{"lib/libqvxnet.so.1", 40000}, Executable{"lib/plugins/libimg.so.4", 20000}}) {
        const QString name = QLatin1String(e.name);
        writeFile(oldTree + QLatin1Char('/') + name, randomBytes(e.size, quint32(qHash(name))),
                  executableMode());
        writeFile(newTree + QLatin1Char('/') + name,
                  randomBytes(e.size + 10, quint32(qHash(name) + 1)), executableMode());
    }
    // The release states every file's mode: what is executable in the tree
    // is executable after the update, and nothing else is, whatever its name.
    struct Moded
    {
        const char *name;
        const char *oldContent; // nullptr: not in the old tree
        int oldMode;
        const char *newContent;
        int newMode;
    };
    for (const Moded &m : {
             Moded{"lib/libqvxold.so.2", "v10", 0644, "v11", 0644},
             Moded{"bin/tools/x86/zstd", nullptr, 0, "new program", 0755},
             Moded{"bin/start.sh", "#!/bin/sh\nexit 0\n", 0755, "#!/bin/sh\nexit 1\n", 0755},
             Moded{"data/libnotes.so.1", nullptr, 0, "notes, not a library", 0644},
             Moded{"lib/libplain.so.4", "v10", 0644, "v11", 0644},
             Moded{"lib/was-executable.so.5", "v10", 0755, "v11", 0644},
             // Same content, other mode: nothing to download, only the mode.
             Moded{"bin/became-executable", "same", 0644, "same", 0755},
             Moded{"bin/update", "same", 0755, "same", 0644},
         }) {
        // Files without old content are created in the new tree only. All the others are written
        // to both trees with their own modes.
        const QString name = QLatin1Char('/') + QLatin1String(m.name);
        if (m.oldContent)
            writeFile(oldTree + name, m.oldContent, permissionsOf(m.oldMode));
        writeFile(newTree + name, m.newContent, permissionsOf(m.newMode));
    }
    // The mode is 600 in both trees, so the update has to carry a private mode as well as new
    // content.
    writeFile(oldTree + QStringLiteral("/config/private.key"), "old secret", mode600);
    writeFile(newTree + QStringLiteral("/config/private.key"), "new secret", mode600);
    // The post-install command arrives as a plain file of the release.
    writeFile(newTree + QStringLiteral("/tools/post.sh"),
              "#!/bin/sh\necho \"$@\" > \"$HOME/post-install-ran\"\n", mode644);
    // The script exits with status 1. Only release 13 names it as a post-install command.
    writeFile(newTree + QStringLiteral("/tools/fail.sh"), "#!/bin/sh\nexit 1\n", mode644);
}

// In the client description, docs and tools are stored plain, share is gzipped, the gone folder
// and one file are deleted, and tools/post.sh runs afterwards. The client test expects post.sh to
// receive "--dir --" followed by the install path.
const QByteArray clientDescription = "plain docs/*\nplain tools/*\ngzip share/*\n"
                                     "delete gone 2\ndelete res/r0/obsolete.txt 1\n"
                                     "postinstall tools/post.sh linux64,dir::__QVX_DIR__\n";

// Builds every release and starts nginx once for the whole suite. Each test then points the
// channel URL at that server and works on its own copy of an old tree.
class InstallSessionTest : public ::testing::Test
{
protected:
    // Sets umask 022 so that files and folders created here do not take their modes from the
    // environment of the run.
    static void SetUpTestSuite()
    {
        ::umask(022);
        RsaVerifier::initCrypto();
        // The release root lives in the sandbox's temp folder, and deleting it in
        // TearDownTestSuite removes it.
        s_Root = new QTemporaryDir(TestSandbox::tempDir() + QStringLiteral("/release-XXXXXX"));
        const QString root = s_Root->path();
        makeClientTrees(root + QStringLiteral("/client10"), root + QStringLiteral("/client11"));
        // The updater's own trees.
        writeFile(root + QStringLiteral("/updater20/update"), randomBytes(80000, 1),
                  executableMode());
        writeFile(root + QStringLiteral("/updater21/update"), randomBytes(80100, 2),
                  executableMode());
        for (const char *tree : {"/updater20", "/updater21"}) {
            writeFile(root + QLatin1String(tree) + QStringLiteral("/lib/libqvxupd.so.1"),
                      randomBytes(30000, 3), executableMode());
            writeFile(root + QLatin1String(tree) + QStringLiteral("/docs/license.txt"), "license",
                      mode644);
        }
        writeFile(root + QStringLiteral("/updater21/lib/libqvxnew.so.0"), randomBytes(5000, 4),
                  executableMode());

        const QString channel = root + QStringLiteral("/channel");
        QString output;
        // Releases 11 and 12 use the same tree and description, while 13 adds a failing
        // post-install line. The updater is built from its own tree as 21. Any failed step only
        // clears s_BuildOk, and SetUp then fails each test with the collected tool output.
        s_BuildOk = build(root + QStringLiteral("/client11"), channel, "client", 11,
                          clientDescription, &output) &&
                    build(root + QStringLiteral("/client11"), channel, "client", 12,
                          clientDescription, &output) &&
                    build(root + QStringLiteral("/client11"), channel, "client", 13,
                          clientDescription + "postinstall tools/fail.sh linux64\n", &output) &&
                    build(root + QStringLiteral("/updater21"), channel, "updater", 21,
                          "gzip lib/*\n", &output) &&
                    tamperInstalledDigest(channel + QStringLiteral("/12"), &output);
        s_BuildOutput = output;
        s_Nginx = new NginxServer;
        // nginx serves the channel folder. A failed start is reported in every test through SetUp.
        s_NginxOk = s_Nginx->start(channel);
    }

    // Release 12 claims another digest for one installed file in the middle
    // of the list, under a valid signature: the file unpacks, then fails its
    // check while others are installed.
    static bool tamperInstalledDigest(const QString &release, QString *output)
    {
        const QString ini = release + QStringLiteral("/qvx_client_linux_amd64.ini");
        QByteArray text = readFile(ini);
        const QByteArray key = "res/r2/a2/b0/f170.dat._lzma2_=";
        // If the entry is missing, indexOf returns -1, and the whole build is marked failed.
        const int line = text.indexOf(key);
        if (line < 0)
            return false;
        // Field 3 of the line is the installed file's digest.
        int field = line;
        // Skips the first two "::" separators of the line to reach field 3. Its 128 characters,
        // the hex length of a SHA-512 digest, are overwritten with the digest of other text.
        for (int i = 0; i < 2; ++i)
            field = text.indexOf("::", field) + 2;
        text.replace(field, 128, sha512Hex("not the content").toLatin1());
        // The edited ini is packed again into its ._lzma2_ form and signed with both keys. The
        // signature therefore still verifies, and only the per-file digest check can catch the
        // change.
        return writeFile(ini, text) &&
               runTool({QStringLiteral("pack"), ini, ini + QStringLiteral("._lzma2_")}, output) &&
               runTool({QStringLiteral("sign"), QStringLiteral(QVX_TEST_PRIVATE_KEY), ini},
                       output) &&
               runTool({QStringLiteral("sign"), QStringLiteral(QVX_TEST_MODERN_KEY), ini}, output);
    }

    // Stops nginx before deleting the root it serves.
    static void TearDownTestSuite()
    {
        delete s_Nginx;
        delete s_Root;
    }

    void SetUp() override
    {
        // An ASSERT in SetUp keeps the test body from running when the suite's setup failed.
        ASSERT_TRUE(s_BuildOk) << s_BuildOutput.toStdString();
        ASSERT_TRUE(s_NginxOk) << s_Nginx->errorText().toStdString();
        AppGlobals::setChannelBaseUrl(s_Nginx->url(QStringLiteral("/")));
        // Removes any marker left by an earlier post-install run, so that its presence afterwards
        // proves this test's run.
        QFile::remove(TestSandbox::home() + QStringLiteral("/post-install-ran"));
    }

    void TearDown() override
    {
        // Clears the channel URL and update.ini, so the next test starts with no server and no
        // recorded session.
        AppGlobals::setChannelBaseUrl(QString());
        QFile::remove(UpdateIniData::installIniPath());
    }

    static QString tree(const char *name)
    {
        return s_Root->path() + QLatin1Char('/') + QLatin1String(name);
    }

    // A session for version into installDir: recorded in update.ini as
    // begun, so the engine continues it there (with a fresh directory T).
    static void prepare(Configuration &config, int mode, int version, const QString &installDir,
                        QString *tempDir)
    {
        // The tests pass mode 1 for client sessions and mode 0 for the updater session.
        config.m_UpdateMode = mode;
        config.m_ClientVersion = version;
        config.m_ClientType = defaultClientType(mode);
        *tempDir = QDir::tempPath() + QStringLiteral("/quorvex_temp_%1").arg(version);
        QDir(*tempDir).removeRecursively();
        QDir().mkpath(*tempDir);
        // Records the version, T, the install folder and the client type in update.ini. EngineRun
        // then continues from this record.
        UpdateIniData::modify(version, *tempDir, installDir, config.m_ClientType);
    }

    static QTemporaryDir *s_Root;
    static NginxServer *s_Nginx;
    static bool s_BuildOk;
    static bool s_NginxOk;
    static QString s_BuildOutput;
};

// The flags start false, so if suite setup never completes, every test fails in SetUp.
QTemporaryDir *InstallSessionTest::s_Root = nullptr;
NginxServer *InstallSessionTest::s_Nginx = nullptr;
bool InstallSessionTest::s_BuildOk = false;
bool InstallSessionTest::s_NginxOk = false;
QString InstallSessionTest::s_BuildOutput;

TEST_F(InstallSessionTest, ClientSessionBringsTheInstallationToTheRelease)
{
    // Each test installs over a fresh copy of release 10.
    QTemporaryDir install;
    ASSERT_TRUE(copyTree(tree("client10"), install.path()));
    Configuration config;
    QString temp;
    prepare(config, 1, 11, install.path(), &temp);
    EngineRun run(&config);
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.finished.size(), 1) << run.log().toStdString();
    // An empty list means the installation matches release 11 path for path, in content and in
    // mode, with the deleted files gone.
    EXPECT_EQ(differences(snapshot(tree("client11")), snapshot(install.path())), QStringList());
    EXPECT_NEAR(run.lastStepProgress(), 1.2, 1e-9);
    EXPECT_EQ(readFile(TestSandbox::home() + QStringLiteral("/post-install-ran")),
              "--dir --" + install.path().toUtf8() + "\n");
    // A successful session leaves no T behind.
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_TRUE(run.errors.isEmpty());
}

TEST_F(InstallSessionTest, FaultsLeaveNothingLost)
{
    struct Case
    {
        const char *name;
        int version;
        const char *expectedTree; // what the installation holds afterwards
        QString line;             // a line the session must have shown
    };
    // Both cases start from a fresh copy of release 10 and differ only in the release they ask
    // for.
    const Case cases[] = {
        // The file replacements are undone, old versions restored.
        {"digest mismatch", 12, "client10", QStringLiteral("rolling back file updates")},
        // Installing had succeeded and is kept; the session still fails.
        {"post-install fails", 13, "client11",
         QStringLiteral("Failed to complete tools/fail.sh, exit code: 1")},
    };
    for (const Case &c : cases) {
        QTemporaryDir install;
        ASSERT_TRUE(copyTree(tree("client10"), install.path()));
        Configuration config;
        QString temp;
        prepare(config, 1, c.version, install.path(), &temp);
        EngineRun run(&config);
        // run() still succeeds when the session fails. The failure shows up as one canceled signal
        // instead of finished.
        ASSERT_TRUE(run.run()) << c.name;
        EXPECT_EQ(run.canceled.size(), 1) << c.name << run.log().toStdString();
        EXPECT_TRUE(run.log().contains(c.line)) << c.name << run.log().toStdString();
        EXPECT_EQ(differences(snapshot(tree(c.expectedTree)), snapshot(install.path())),
                  QStringList())
            << c.name;
        // T is kept for a later continuation.
        EXPECT_TRUE(QFileInfo(temp).isDir()) << c.name;
        // TearDown runs only after the whole loop, so update.ini is removed here to give the
        // second case a clean record. A T left by the first case has another version and is not
        // touched.
        QFile::remove(UpdateIniData::installIniPath());
    }
}

TEST_F(InstallSessionTest, UpdaterSessionBuildsTheNewUpdaterInTemp)
{
    QTemporaryDir install;
    ASSERT_TRUE(copyTree(tree("updater20"), install.path()));
    // The snapshot taken before the session shows that the installed updater stays untouched; the
    // new updater is only assembled in T.
    const Tree before = snapshot(install.path());
    Configuration config;
    QString temp;
    prepare(config, 0, 21, install.path(), &temp);
    EngineRun run(&config);
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.finished.size(), 1) << run.log().toStdString();
    EXPECT_NEAR(run.lastStepProgress(), 1.15, 1e-9);
    EXPECT_EQ(differences(before, snapshot(install.path())), QStringList());
    // Every file of the new updater lies in T, changed or not.
    const Tree release = snapshot(tree("updater21"));
    for (auto it = release.begin(); it != release.end(); ++it) {
        // The snapshot marks folders with the content "/", so they are skipped. Every file must
        // lie in T with the release's bytes, changed or not.
        if (it.value().content != "/") {
            EXPECT_EQ(readFile(temp + QLatin1Char('/') + it.key()), it.value().content) << it.key();
        }
    }
    EXPECT_EQ(QFileInfo(temp + QStringLiteral("/update")).permissions(), executableMode());
    // The update.ini in T must name the mode 1 client type, T as dir and the old installation as
    // qvxdir.
    QSettings ini(temp + QStringLiteral("/update.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("current/type")).toString(), defaultClientType(1));
    EXPECT_EQ(ini.value(QStringLiteral("current/dir")).toString(), temp);
    EXPECT_EQ(ini.value(QStringLiteral("current/qvxdir")).toString(), install.path());
    // The session keeps T, and its name depends only on the version, so the test removes it
    // itself.
    QDir(temp).removeRecursively();
}

} // namespace
