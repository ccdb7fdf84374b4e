// Update sessions against real HTTP servers serving release folders that the
// release tool built: the product ini step, the main task and the engine.

#include "enginerun.h"
#include "manifest/checksigfunc.h"
#include "manifest/inidownloadtaskspecification.h"
#include "manifest/installedrelease.h"
#include "manifest/productini.h"
#include "nginxserver.h"
#include "qvxsign/rsaverifier.h"
#include "session/maintaskspecification.h"
#include "session/updateengine.h"
#include "shell/appglobals.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"
#include "slowfileserver.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "qtprinters.h"

namespace {

// Upper bound in milliseconds for each QSignalSpy wait below; a wait that runs out returns false,
// and the assertion around it then fails the test instead of hanging.
constexpr int waitMs = 30000;

// Runs "qvxrelease build" on a small release tree.
bool buildRelease(const QString &channel, const char *product, int version,
                  const QByteArray &readme, QString *output)
{
    // Each product and version gets its own tree, such as tree-client-5, so the four builds in
    // SetUpTestSuite never mix files.
    const QString tree = TestSandbox::tempDir() +
                         QStringLiteral("/tree-%1-%2").arg(QLatin1String(product)).arg(version);
    // The description lies beside the tree rather than inside it, so it is not published as part
    // of the release.
    const QString description = tree + QStringLiteral(".txt");
    if (!TestSandbox::writeFile(tree + QStringLiteral("/bin/app"),
                                TestSandbox::randomBytes(300000, 1)) ||
        !TestSandbox::writeFile(tree + QStringLiteral("/docs/readme.txt"), readme) ||
        !TestSandbox::writeFile(tree + QStringLiteral("/lib/libx.so.1"), QByteArray(20000, 'x')) ||
        !TestSandbox::writeFile(description,
                                "# test release\nplain docs/*\ngzip lib/*\n"
                                "postinstall setup.sh linux64,--x::__QVX_DIR__/y,optional\n"))
        return false;
    // Signs with both test keys and writes into the channel folder, where the tests below read the
    // result as channel/<version>/<product>.
    const TestProcess::Result tool = TestProcess::runReleaseTool(
        {QStringLiteral("build"), tree, channel, QStringLiteral("--key"),
         QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--key"),
         QStringLiteral(QVX_TEST_MODERN_KEY), QStringLiteral("--product"), QLatin1String(product),
         QStringLiteral("--version"), QString::number(version), QStringLiteral("--input"),
         description});
    *output = QString::fromUtf8(tool.output);
    // The output is overwritten on every call, so after a chain of builds it holds the last build
    // that ran, which is the failing one.
    return tool.succeeded();
}

// Relative path -> content of every file below dir.
QMap<QString, QByteArray> filesBelow(const QString &dir)
{
    // Keys are paths relative to dir, e.g. dir/lib/libx.so.1.gz becomes "lib/libx.so.1.gz"; only
    // regular files are listed, and the QMap keeps them sorted.
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(dir).relativeFilePath(path), TestSandbox::readFile(path));
    }
    return files;
}

// One channel of four signed releases and one nginx serving it are made once for the whole suite;
// each test points the application at the server, and TearDown removes everything a session leaves
// behind so the next test starts clean.
class SessionTest : public ::testing::Test
{
protected:
    // Failures here are only recorded, not asserted; every test's SetUp then reports them with the
    // tool's or server's output.
    static void SetUpTestSuite()
    {
        // Called before any session runs, since every test here checks signatures.
        RsaVerifier::initCrypto();
        s_Channel = new QTemporaryDir(TestSandbox::tempDir() + QStringLiteral("/channel-XXXXXX"));
        QString output;
        // Client 5 and 6 and updater 5 and 7 are built; && stops at the first failing build, so
        // s_BuildOutput names that one.
        s_BuildOk = buildRelease(s_Channel->path(), "client", 5, "release five\n", &output) &&
                    buildRelease(s_Channel->path(), "client", 6, "release six\n", &output) &&
                    buildRelease(s_Channel->path(), "updater", 5, "release five\n", &output) &&
                    buildRelease(s_Channel->path(), "updater", 7, "release seven\n", &output);
        s_BuildOutput = output;
        s_Nginx = new NginxServer;
        // Serves the channel root, so URLs look like /5/client/...
        s_NginxOk = s_Nginx->start(s_Channel->path());
    }

    static void TearDownTestSuite()
    {
        delete s_Nginx;
        delete s_Channel;
    }

    // Points every session at nginx; the poll test swaps in a slower server for its first run and
    // sets nginx back before its second.
    void SetUp() override
    {
        ASSERT_TRUE(s_BuildOk) << s_BuildOutput.toStdString();
        ASSERT_TRUE(s_NginxOk) << s_Nginx->errorText().toStdString();
        AppGlobals::setChannelBaseUrl(s_Nginx->url(QStringLiteral("/")));
    }

    void TearDown() override
    {
        // Clears the base URL so that no later test talks to this suite's server by accident.
        AppGlobals::setChannelBaseUrl(QString());
        QFile::remove(UpdateIniData::installIniPath());
        // With it the next test's older release would be refused as a downgrade.
        QFile::remove(configDir() + QLatin1String(InstalledRelease::fileName));
        // Removes the quorvex_temp_* session folders so that no test finds a previous session to
        // continue.
        TestSandbox::removeSessionDirectories();
        // A client session installs the release next to this executable;
        // the next test starts from an installation without it.
        for (const char *installed : {"bin", "docs", "lib"})
            QDir(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                 QLatin1String(installed))
                .removeRecursively();
    }

    // Where a built version lies in the channel, e.g. version 5 gives "<channel>/5".
    static QString releaseDir(int version)
    {
        return s_Channel->path() + QLatin1Char('/') + QString::number(version);
    }

    // Mode 0 works on the updater and its update_linux_amd64.ini, mode 1 on the client and
    // qvx_client_linux_amd64.ini; the client type follows from the mode.
    static void configure(Configuration &config, int mode, int version)
    {
        config.m_UpdateMode = mode;
        config.m_ClientVersion = version;
        config.m_ClientType = defaultClientType(mode);
    }

    static QTemporaryDir *s_Channel;
    static NginxServer *s_Nginx;
    static bool s_BuildOk;
    static bool s_NginxOk;
    static QString s_BuildOutput;
};

// s_BuildOk and s_NginxOk stay false until SetUpTestSuite succeeds, so a missing setup also fails
// every test.
QTemporaryDir *SessionTest::s_Channel = nullptr;
NginxServer *SessionTest::s_Nginx = nullptr;
bool SessionTest::s_BuildOk = false;
bool SessionTest::s_NginxOk = false;
QString SessionTest::s_BuildOutput;

TEST_F(SessionTest, IniTaskInFreshTempFetchesUnpacksAndChecks)
{
    QTemporaryDir temp;
    Configuration config;
    configure(config, 1, 5);
    config.m_TempDir = temp.path();
    QNetworkAccessManager manager;
    // An empty temp folder means the packed ini and its signature must both be fetched.
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification *)));
    task.execute();

    // The children exist as soon as execute() returns, before any event runs, so the plan can be
    // read here in creation order: fetch the packed ini, unpack it, fetch the signature, check it.
    const QList<TaskSpecification *> children =
        task.findChildren<TaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
    QStringList classes;
    QList<qreal> weights;
    for (const TaskSpecification *child : children) {
        classes << QLatin1String(child->metaObject()->className());
        weights << child->m_Weight;
    }
    EXPECT_EQ(classes, (QStringList{QStringLiteral("DownloadTaskSpecification"),
                                    QStringLiteral("FileUnpackTaskSpecification_lzma2"),
                                    QStringLiteral("DownloadTaskSpecification"),
                                    QStringLiteral("CheckSignatureTaskSpecification")}));
    ASSERT_EQ(weights.size(), 4);
    // Only the check's share of the weights is pinned; the other three are left free.
    EXPECT_NEAR(weights[3], 0.3334, 1e-9);

    // Once finished arrives, the unpacked ini must equal the one published in release 5.
    ASSERT_TRUE(finished.wait(waitMs));
    const QString name = QStringLiteral("qvx_client_linux_amd64.ini");
    EXPECT_EQ(TestSandbox::readFile(temp.path() + QLatin1Char('/') + name),
              TestSandbox::readFile(releaseDir(5) + QLatin1Char('/') + name));
}

// With the ini and its signature already in temp, nothing is fetched: a single check that carries
// all of the weight.
TEST_F(SessionTest, IniTaskWithFilesPresentOnlyChecks)
{
    QTemporaryDir temp;
    const QString name = QStringLiteral("update_linux_amd64.ini");
    for (const QString &file : {name, name + CheckSigFunc::signatureSuffix()})
        ASSERT_TRUE(QFile::copy(releaseDir(5) + QLatin1Char('/') + file,
                                temp.path() + QLatin1Char('/') + file));
    Configuration config;
    configure(config, 0, 5);
    config.m_TempDir = temp.path();
    QNetworkAccessManager manager;
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification *)));
    task.execute();
    const QList<TaskSpecification *> children =
        task.findChildren<TaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), 1);
    EXPECT_STREQ(children[0]->metaObject()->className(), "CheckSignatureTaskSpecification");
    EXPECT_EQ(children[0]->m_Weight, 1.0);
    ASSERT_TRUE(finished.wait(waitMs));
}

TEST_F(SessionTest, TamperedIniStopsTheSessionBeforePlanning)
{
    QTemporaryDir temp;
    const QString name = QStringLiteral("qvx_client_linux_amd64.ini");
    QByteArray ini = TestSandbox::readFile(releaseDir(5) + QLatin1Char('/') + name);
    // Same length, different name: the content no longer matches the copied signature.
    ini.replace("lib/libx.so.1.gz", "lib/libz.so.1.gz");
    ASSERT_TRUE(TestSandbox::writeFile(temp.path() + QLatin1Char('/') + name, ini));
    ASSERT_TRUE(
        QFile::copy(releaseDir(5) + QLatin1Char('/') + name + CheckSigFunc::signatureSuffix(),
                    temp.path() + QLatin1Char('/') + name + CheckSigFunc::signatureSuffix()));

    Configuration config;
    configure(config, 1, 5);
    config.m_TempDir = temp.path();
    QNetworkAccessManager manager;
    // The whole main task runs here, not just the ini step, so the test can show that planning
    // never starts.
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    QSignalSpy canceled(&task, SIGNAL(canceled(TaskSpecification *)));
    QSignalSpy messages(&task, SIGNAL(message(QString)));
    task.execute();
    // A failed check ends the task through canceled, not finished, exactly once.
    ASSERT_TRUE(canceled.wait(waitMs));
    EXPECT_EQ(canceled.size(), 1);
    EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED);

    QStringList texts;
    for (const QList<QVariant> &args : messages)
        texts << args.value(0).toString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Could not verify the product ini file. Aborting")))
        << texts.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Compiling download and replace list for client")));
    // Nothing is planned, so no download starts on the strength of an unverified ini.
    EXPECT_TRUE(task.plan().downloads.isEmpty());
    EXPECT_TRUE(task.plan().replaces.isEmpty());
    // The unverified copy is gone, so a later start fetches a fresh one.
    EXPECT_FALSE(QFileInfo::exists(temp.path() + QLatin1Char('/') + name));
}

// A continued session whose stored product ini is validly signed but does
// not work (here: the previous release's) fetches it once more and completes,
// instead of failing every continuation.
TEST_F(SessionTest, ContinuedSessionFetchesAStoredIniThatFailsAgain)
{
    QTemporaryDir temp;
    QTemporaryDir install;
    const QString name = QStringLiteral("qvx_client_linux_amd64.ini");
    // Both signature files are copied, so the stored release-5 ini verifies, while the
    // configuration asks for version 6.
    for (const QString &file :
         {name, name + QStringLiteral(".sig"), name + QStringLiteral(".ed25519")})
        ASSERT_TRUE(QFile::copy(releaseDir(5) + QLatin1Char('/') + file,
                                temp.path() + QLatin1Char('/') + file));
    Configuration config;
    configure(config, 1, 6);
    config.m_TempDir = temp.path();
    config.m_InstallDir = install.path();
    QNetworkAccessManager manager;
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification *)));
    QSignalSpy canceled(&task, SIGNAL(canceled(TaskSpecification *)));
    QSignalSpy messages(&task, SIGNAL(message(QString)));
    task.execute();
    // The spy records emissions made before wait() is called; if finished came during execute(),
    // wait would time out with it already recorded, so either case counts.
    ASSERT_TRUE(finished.wait(waitMs) || !finished.isEmpty());
    QStringList texts;
    for (const QList<QVariant> &args : messages)
        texts << args.value(0).toString();
    EXPECT_EQ(canceled.size(), 0) << texts.join(QLatin1Char('\n')).toStdString();
    // Exactly one retry message: the stored ini is fetched again once, not once per failure.
    EXPECT_EQ(texts.count(QStringLiteral(
                  "The product ini kept by the earlier run of this session did not work; "
                  "fetching it again")),
              1)
        << texts.join(QLatin1Char('\n')).toStdString();
    // After the retry, temp holds release 6's ini.
    EXPECT_EQ(TestSandbox::readFile(temp.path() + QLatin1Char('/') + name),
              TestSandbox::readFile(releaseDir(6) + QLatin1Char('/') + name));
}

TEST_F(SessionTest, UpdaterSessionDownloadsTheReleaseIntoTemp)
{
    Configuration config;
    configure(config, 0, 5);
    // EngineRun creates the temp folder and the session record; config.m_TempDir is read after the
    // run.
    EngineRun run(&config);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForEnd());
    ASSERT_EQ(run.finished.size(), 1) << run.messageTexts().join(QLatin1Char('\n')).toStdString();

    // Every published file of the section now lies in T under its key; the
    // updater's T is kept for the hand-over, only the record is gone.
    const QMap<QString, QByteArray> published =
        filesBelow(releaseDir(5) + QStringLiteral("/updater"));
    // One published file per tree file: bin/app._lzma2_, docs/readme.txt and lib/libx.so.1.gz.
    ASSERT_EQ(published.size(), 3);
    for (auto it = published.begin(); it != published.end(); ++it)
        EXPECT_EQ(TestSandbox::readFile(config.m_TempDir + QLatin1Char('/') + it.key()), it.value())
            << it.key().toStdString();
    // The updater keeps its temp folder for the hand-over but drops the session record.
    EXPECT_FALSE(QFileInfo::exists(UpdateIniData::installIniPath()));
    // The six steps of the updater's session weigh 0.1 + 0.05 + 0.4 + 0.1 +
    // 0.4 + 0.1; the root's own end then reports its full weight.
    QList<qreal> progress;
    for (const QList<QVariant> &args : run.progress)
        progress << args.value(0).toReal();
    ASSERT_GE(progress.size(), 2);
    // The second-to-last report is the sum of the six step weights: 0.1 + 0.05 + 0.4 + 0.1 + 0.4 +
    // 0.1 = 1.15.
    EXPECT_NEAR(progress[progress.size() - 2], 1.15, 1e-9);
    EXPECT_EQ(progress.last(), 1.0);
    EXPECT_TRUE(run.messageTexts().contains(QStringLiteral("Update successfully finished")));
    EXPECT_TRUE(run.errors.isEmpty());
}

TEST_F(SessionTest, ClientSessionRemovesItsTempDirAtTheEnd)
{
    Configuration config;
    configure(config, 1, 6);
    EngineRun run(&config);
    ASSERT_TRUE(run.start());
    const QString temp = config.m_TempDir;
    // The temp folder exists once start() has returned, before any download ends.
    ASSERT_TRUE(QFileInfo(temp).isDir());
    ASSERT_TRUE(run.waitForEnd());
    ASSERT_EQ(run.finished.size(), 1) << run.messageTexts().join(QLatin1Char('\n')).toStdString();
    // Unlike the updater, a finished client session deletes its temp folder as well as its record.
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_FALSE(QFileInfo::exists(UpdateIniData::installIniPath()));
    EXPECT_EQ(run.engine.state(), UpdateEngine::FINISHED);
}

TEST_F(SessionTest, PollReportsPlannedTotalAndCancelledSessionContinues)
{
    // All three files download at once; the package of bin/app is held back
    // for longer than a poll interval.
    SlowFileServer slow(s_Channel->path(), 2500);
    ASSERT_TRUE(slow.start());
    // Only bin/app's package is held back, so the other two files can finish while it is still
    // arriving.
    slow.holdBack(QStringLiteral("5/client/bin/app._lzma2_"));
    AppGlobals::setChannelBaseUrl(slow.baseUrl());
    // The expected total is every file of release 5's client section plus the packed ini and its
    // signature, which the ini step fetched earlier in the same session.
    quint64 planned = 0;
    for (const QByteArray &bytes : filesBelow(releaseDir(5) + QStringLiteral("/client")))
        planned += quint64(bytes.size());
    // The finished downloads of the product ini count as well.
    for (const QString &name :
         {QStringLiteral("qvx_client_linux_amd64.ini._lzma2_"),
          QStringLiteral("qvx_client_linux_amd64.ini") + CheckSigFunc::signatureSuffix()})
        planned += quint64(QFileInfo(releaseDir(5) + QLatin1Char('/') + name).size());

    QString firstTemp;
    {
        Configuration config;
        configure(config, 1, 5);
        EngineRun run(&config);
        // Cancels on the first progress report made while downloading; the engine is the
        // connection context, so the lambda goes away with it.
        QObject::connect(&run.engine, &UpdateEngine::downloadProgress, &run.engine,
                         [&run](qulonglong, qulonglong, qulonglong, bool downloading) {
                             if (downloading)
                                 run.engine.cancelUpdate();
                         });
        ASSERT_TRUE(run.start());
        firstTemp = config.m_TempDir;
        ASSERT_TRUE(run.waitForEnd());
        ASSERT_EQ(run.canceled.size(), 1);
        ASSERT_GE(run.polls.size(), 2);
        // Report fields as the test reads them: 0 done bytes, 1 planned total, 3 whether
        // downloading; the first report already knows the full total and has fewer bytes than
        // that.
        const QList<QVariant> poll = run.polls.first();
        EXPECT_TRUE(poll.value(3).toBool());
        EXPECT_EQ(poll.value(1).toULongLong(), planned);
        EXPECT_LT(poll.value(0).toULongLong(), planned);
        // The closing report clears the counters.
        EXPECT_EQ(run.polls.last().value(1).toULongLong(), 0u);
        EXPECT_TRUE(run.messageTexts().contains(QStringLiteral("User aborted update")));
        EXPECT_EQ(run.engine.state(), UpdateEngine::CANCELED);
    }
    // The files that were complete stay for the next start, and so does what
    // arrived of the one held back: the start of the file, at most its half.
    EXPECT_TRUE(QFileInfo::exists(firstTemp + QStringLiteral("/docs/readme.txt")));
    const QByteArray served =
        TestSandbox::readFile(releaseDir(5) + QStringLiteral("/client/bin/app._lzma2_"));
    const QByteArray partial =
        TestSandbox::readFile(firstTemp + QStringLiteral("/bin/app._lzma2_"));
    EXPECT_GT(partial.size(), 0);
    // What arrived of the held-back file must be a true prefix of it, no longer than half.
    EXPECT_LE(partial.size(), served.size() / 2);
    EXPECT_TRUE(served.startsWith(partial));
    QFile kept(firstTemp + QStringLiteral("/docs/readme.txt"));
    // A time well in the past, so that a fresh download would leave a later modification time.
    const QDateTime past = QDateTime::currentDateTime().addDays(-3);
    ASSERT_TRUE(kept.open(QIODevice::ReadWrite));
    ASSERT_TRUE(kept.setFileTime(past, QFileDevice::FileModificationTime));
    kept.close();

    // Same version: the session continues in the same directory, and only
    // what is missing is fetched.
    AppGlobals::setChannelBaseUrl(s_Nginx->url(QStringLiteral("/")));
    Configuration config;
    configure(config, 1, 5);
    EngineRun run(&config);
    // initialize() alone finds the record for the same version and reuses its folder.
    ASSERT_TRUE(run.engine.initialize());
    EXPECT_EQ(config.m_TempDir, firstTemp);
    EXPECT_TRUE(
        run.messageTexts().contains(QStringLiteral("Previous update session for v. 5 found")));
    QDateTime modified;
    // Cleanup deletes temp at the end, so the time must be read when that message appears, not
    // after the run.
    QObject::connect(&run.engine, &UpdateEngine::message, &run.engine, [&](const QString &text) {
        // Before cleanup removes T: was the kept file fetched again?
        if (text == QStringLiteral("Remove temporary files..."))
            modified = QFileInfo(firstTemp + QStringLiteral("/docs/readme.txt")).lastModified();
    });
    ASSERT_TRUE(run.engine.startUpdate());
    ASSERT_TRUE(run.waitForEnd());
    ASSERT_EQ(run.finished.size(), 1) << run.messageTexts().join(QLatin1Char('\n')).toStdString();
    // Compared in whole seconds: an unchanged time shows the kept readme was not fetched again.
    EXPECT_EQ(modified.toSecsSinceEpoch(), past.toSecsSinceEpoch());
    // The partial file was continued, not fetched again.
    EXPECT_TRUE(run.messageTexts().contains(
        QStringLiteral("Resuming client/bin/app._lzma2_ from byte %1").arg(partial.size())))
        << run.messageTexts().join(QLatin1Char('\n')).toStdString();
}

TEST_F(SessionTest, WrongFileFromServerIsDeletedAndFailsTheSession)
{
    const QString served = releaseDir(7) + QStringLiteral("/updater/lib/libx.so.1.gz");
    const QByteArray original = TestSandbox::readFile(served);
    QByteArray wrong = original;
    // XOR with 0x55 always changes the byte, here the middle byte of the gzip file, so the
    // signature check must fail.
    wrong[wrong.size() / 2] = char(wrong[wrong.size() / 2] ^ 0x55);
    ASSERT_TRUE(TestSandbox::writeFile(served, wrong));

    Configuration config;
    configure(config, 0, 7);
    QString temp;
    {
        EngineRun run(&config);
        ASSERT_TRUE(run.start());
        temp = config.m_TempDir;
        ASSERT_TRUE(run.waitForEnd());
        // The channel is mended before any assertion can stop the test, so later tests always see
        // the original file.
        ASSERT_TRUE(TestSandbox::writeFile(served, original));
        ASSERT_EQ(run.canceled.size(), 1);
        EXPECT_TRUE(run.messageTexts().contains(
            QStringLiteral("Signature check failed for %1/lib/libx.so.1.gz").arg(temp)))
            << run.messageTexts().join(QLatin1Char('\n')).toStdString();
        // A failed check must not be reported as a user abort.
        EXPECT_FALSE(run.messageTexts().contains(QStringLiteral("User aborted update")));
    }
    EXPECT_FALSE(QFileInfo::exists(temp + QStringLiteral("/lib/libx.so.1.gz")));
    // The bad file is deleted but the session record stays, so the next start continues in the
    // same folder.
    EXPECT_TRUE(QFileInfo::exists(UpdateIniData::installIniPath()));

    // With the server mended, the same version continues and completes.
    Configuration again;
    configure(again, 0, 7);
    EngineRun run(&again);
    ASSERT_TRUE(run.start());
    // Same version, same folder: the continued session fetches only the missing file and
    // completes.
    EXPECT_EQ(again.m_TempDir, temp);
    ASSERT_TRUE(run.waitForEnd());
    ASSERT_EQ(run.finished.size(), 1);
    EXPECT_EQ(TestSandbox::readFile(temp + QStringLiteral("/lib/libx.so.1.gz")), original);
}

// Previous session records and what initialize does with their directories.
TEST_F(SessionTest, AnotherVersionRemovesOnlyTheUpdatersOwnDirectory)
{
    // A folder with the updater's own name pattern, recorded for version 4 while version 5 now
    // starts.
    const QString own = QDir::tempPath() + QStringLiteral("/quorvex_temp_77");
    ASSERT_TRUE(TestSandbox::writeFile(own + QStringLiteral("/sub/file"), "old download"));
    ASSERT_TRUE(UpdateIniData::modify(4, own, QString(), defaultClientType(1)));
    {
        Configuration config;
        configure(config, 1, 5);
        EngineRun run(&config);
        ASSERT_TRUE(run.engine.initialize());
        EXPECT_FALSE(QFileInfo::exists(own));
        EXPECT_TRUE(run.messageTexts().contains(
            QStringLiteral("Cleanup previous session (v. 4, %1) files...").arg(own)));
        EXPECT_TRUE(run.messageTexts().contains(QStringLiteral("Ok")));
        // The old folder is emptied and removed, and the session gets a fresh folder, which the
        // record now names with version 5.
        EXPECT_NE(config.m_TempDir, own);
        int version = 0;
        QString dir;
        ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
        EXPECT_EQ(version, 5);
        EXPECT_EQ(dir, config.m_TempDir);
    }

    // A record naming a directory the updater did not make: never emptied,
    // never continued, whatever the version.
    QTemporaryDir foreign(TestSandbox::home() + QStringLiteral("/documents-XXXXXX"));
    ASSERT_TRUE(
        TestSandbox::writeFile(foreign.path() + QStringLiteral("/precious.txt"), "keep me"));
    // Version 4 differs from the running one and version 5 equals it; in both cases the foreign
    // folder keeps its contents and a new quorvex_temp_ folder takes its place in the record.
    for (int recordedVersion : {4, 5}) {
        ASSERT_TRUE(UpdateIniData::modify(recordedVersion, foreign.path(), QString(),
                                          defaultClientType(1)));
        Configuration config;
        configure(config, 1, 5);
        EngineRun run(&config);
        ASSERT_TRUE(run.engine.initialize());
        EXPECT_EQ(TestSandbox::readFile(foreign.path() + QStringLiteral("/precious.txt")),
                  QByteArray("keep me"));
        EXPECT_NE(config.m_TempDir, foreign.path());
        EXPECT_TRUE(
            QFileInfo(config.m_TempDir).fileName().startsWith(QStringLiteral("quorvex_temp_")));
        QString dir;
        ASSERT_TRUE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
        EXPECT_EQ(dir, config.m_TempDir);
    }
}

TEST_F(SessionTest, InvalidProxyReachesTheListenerAtInitialize)
{
    const QString proxy = QStringLiteral("http://[bad");
    // Confirms the text is rejected by QUrl even in tolerant mode, so the invalid-proxy path is
    // really taken.
    ASSERT_FALSE(QUrl(proxy, QUrl::TolerantMode).isValid());
    {
        // Scoped so that QSettings writes the file when destroyed, before the engine reads it.
        QSettings settings(UpdateIniData::installIniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/proxy"), proxy);
    }
    Configuration config;
    configure(config, 1, 5);
    EngineRun run(&config); // the window connects after construction
    // initialize() reports the bad proxy through exactly one fatal signal carrying the text,
    // returns false and leaves no active session.
    EXPECT_FALSE(run.engine.initialize());
    ASSERT_EQ(run.fatal.size(), 1);
    EXPECT_EQ(run.fatal.first().value(0).toString(),
              QStringLiteral("'http://[bad' is an invalid proxy specification"));
    EXPECT_FALSE(run.engine.isSessionActive());
}

} // namespace
