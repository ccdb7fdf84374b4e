// The real update executable, started as a user would start it.
#include "shell/logfile.h"

#include "qtprinters.h"
#include "testsandbox.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTime>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A copy of the update executable in an installation directory of its own,
// with a temporary directory (where the log and the instance socket live) and
// a home directory for the runs of this test.
class Installation
{
public:
    explicit Installation(const QString &tempDir)
        : m_TempDir(tempDir)
    {
        m_Exe = m_Dir.path() + QStringLiteral("/update");
        QFile::copy(TestSandbox::updateExecutable(), m_Exe);
    }

    std::unique_ptr<QProcess> start(const QStringList &args,
                                    const QString &home = TestSandbox::home()) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        auto process = startIn(env, args, home);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        return process;
    }

    // Started with nothing of the test's environment but the sanitizers'
    // settings: no display, no Qt platform, no PATH.
    std::unique_ptr<QProcess> startBare(const QStringList &args,
                                        const QProcessEnvironment &extra = {}) const
    {
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        QProcessEnvironment env;
        for (const QString &name : system.keys()) {
            if (name.endsWith(QLatin1String("SAN_OPTIONS")))
                env.insert(name, system.value(name));
        }
        env.insert(extra);
        return startIn(env, args, TestSandbox::home());
    }

    bool isValid() const { return QFile::exists(m_Exe); }
    QString directory() const { return m_Dir.path(); }
    void answerBoxes() { m_AnswerBoxes = true; }

private:
    std::unique_ptr<QProcess> startIn(QProcessEnvironment env, const QStringList &args,
                                      const QString &home) const
    {
        auto process = std::make_unique<QProcess>();
        env.insert(QStringLiteral("TMPDIR"), m_TempDir);
        env.insert(QStringLiteral("HOME"), home);
        if (m_AnswerBoxes) {
            // The window reports a rejected command line in a box before
            // the program ends; the preloaded answerer closes it.
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QVX_BOXANSWERER_PRELOAD));
            env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0"));
        }
        process->setProcessEnvironment(env);
        process->start(m_Exe, args);
        process->waitForStarted();
        return process;
    }

    QTemporaryDir m_Dir;
    QString m_TempDir;
    QString m_Exe;
    bool m_AnswerBoxes = false;
};

class UpdateProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TestSandbox::updateExecutable().isEmpty());
        ASSERT_TRUE(m_Temp.isValid());
        // The marker turns logging on for every run below.
        ASSERT_TRUE(TestSandbox::writeFile(m_Temp.path() + QStringLiteral("/qvx_update_log"), {}));
    }

    QString logDir() const { return m_Temp.path() + QStringLiteral("/quorvex_update_log"); }

    // The text of every log file, newest first.
    QList<QByteArray> logs() const
    {
        QList<QByteArray> texts;
        const QDir dir(logDir());
        for (const QString &name : dir.entryList(QDir::Files, QDir::Time))
            texts << TestSandbox::readFile(dir.filePath(name));
        return texts;
    }

    // Waits until some log holds the text; returns that log.
    QByteArray waitForLog(const QByteArray &text, int timeoutMs = 15000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            for (const QByteArray &log : logs()) {
                if (log.contains(text))
                    return log;
            }
            QThread::msleep(50);
        }
        return {};
    }

    // Log files are named to the second; a run that must not share the file of
    // the previous one starts in the next second.
    static void waitForNextSecond()
    {
        const int second = QTime::currentTime().second();
        while (QTime::currentTime().second() == second)
            QThread::msleep(10);
    }

    // What a session leaves once it has begun: the update.ini record next to
    // the executable, its temporary directory, a log with the start line.
    QStringList sessionTraces(const Installation &installation) const
    {
        QStringList traces;
        if (QFile::exists(installation.directory() + QStringLiteral("/update.ini")))
            traces << QStringLiteral("update.ini");
        traces
            << QDir(m_Temp.path()).entryList({QStringLiteral("quorvex_temp_*")}, QDir::AllEntries);
        for (const QByteArray &log : logs()) {
            if (log.contains("Quorvex updater started"))
                traces << QStringLiteral("a log of a started updater");
        }
        return traces;
    }

    static void stop(QProcess &process)
    {
        process.kill();
        process.waitForFinished(5000);
    }

    QTemporaryDir m_Temp;
};

TEST_F(UpdateProcessTest, RejectedCommandLineExitsWithOne)
{
    Installation installation(m_Temp.path());
    ASSERT_TRUE(installation.isValid());
    installation.answerBoxes();
    auto process = installation.start({QStringLiteral("client_linux_x86"), QStringLiteral("abc")});
    ASSERT_TRUE(process->waitForFinished(15000));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 1);

    const QList<QByteArray> texts = logs();
    ASSERT_EQ(texts.size(), 1);
    const QByteArray &log = texts.first();
    EXPECT_TRUE(log.contains("\t|\tDebug\t|\tQuorvex updater started\n")) << log.constData();
    EXPECT_TRUE(log.contains("\t|\tWarning\t|\tFailed to parse command line options, aborting\n"))
        << log.constData();
}

// Words that answer alone are client arguments in any longer command line.
TEST_F(UpdateProcessTest, InformationWordsAmongOtherArgumentsAreRejectedVersions)
{
    Installation installation(m_Temp.path());
    ASSERT_TRUE(installation.isValid());
    installation.answerBoxes();
    const QStringList commandLines[] = {
        {QStringLiteral("--help"), QStringLiteral("abc")},
        {QStringLiteral("--version"), QStringLiteral("-h")},
        {QStringLiteral("--nouser"), QStringLiteral("--help"), QStringLiteral("x")},
    };
    for (const QStringList &args : commandLines) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        auto process = installation.start(args);
        ASSERT_TRUE(process->waitForFinished(15000));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 1);
        EXPECT_FALSE(process->readAllStandardOutput().contains("Usage"));
    }
}

// The command-line forms the README shows, as the user reads them there.
QStringList readmeCommandLineForms()
{
    QStringList forms;
    const QString readme = QString::fromUtf8(
        TestSandbox::readFile(QStringLiteral(QVX_SOURCE_DIR) + QStringLiteral("/README.md")));
    const QRegularExpression comment(QStringLiteral("\\s+#\\s.*$"));
    for (const QString &line : readme.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("    update")))
            forms << QString(line).remove(comment).trimmed();
    }
    return forms;
}

struct InformationCase
{
    const char *name;
    const char *argument;
    const char *pattern; // in standard output
};

class UpdateInformationTest : public UpdateProcessTest,
                              public ::testing::WithParamInterface<InformationCase>
{
};

// Answered and ended before anything of a session, so also without a display.
TEST_P(UpdateInformationTest, AnswersWithoutStartingASession)
{
    const InformationCase &c = GetParam();
    Installation installation(m_Temp.path());
    ASSERT_TRUE(installation.isValid());
    auto process = installation.startBare({QLatin1String(c.argument)});
    ASSERT_TRUE(process->waitForFinished(15000));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0);
    const QString out = QString::fromUtf8(process->readAllStandardOutput());
    EXPECT_TRUE(QRegularExpression(QLatin1String(c.pattern)).match(out).hasMatch()) << out;
    EXPECT_TRUE(process->readAllStandardError().isEmpty());
    if (out.startsWith(QLatin1String("Usage"))) {
        const QStringList forms = readmeCommandLineForms();
        EXPECT_GE(forms.size(), 4);
        for (const QString &form : forms)
            EXPECT_TRUE(out.contains(form)) << "missing: " << form;
    }
    EXPECT_EQ(sessionTraces(installation), QStringList());
    EXPECT_FALSE(QFile::exists(logDir())) << "not even the log starts";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UpdateInformationTest,
    ::testing::Values(InformationCase{"Help", "--help", "^Usage:\n  update "},
                      InformationCase{"H", "-h", "^Usage:\n  update "},
                      InformationCase{"Version", "--version", "^Quorvex updater \\d+\\.\\d+\n$"}),
    [](const ::testing::TestParamInfo<InformationCase> &param) { return param.param.name; });

struct NoDisplayCase
{
    const char *name;
    const char *variable; // set for the run, or null
    const char *value;
    const char *missing; // what the line names
};

class UpdateNoDisplayTest : public UpdateProcessTest,
                            public ::testing::WithParamInterface<NoDisplayCase>
{
};

// One line on standard error naming what is missing and how to run without a
// display, an exit status of the program's own, and nothing of a session.
TEST_P(UpdateNoDisplayTest, SaysWhatIsMissingAndEnds)
{
    const NoDisplayCase &c = GetParam();
    Installation installation(m_Temp.path());
    ASSERT_TRUE(installation.isValid());
    QProcessEnvironment extra;
    if (c.variable)
        extra.insert(QLatin1String(c.variable), QLatin1String(c.value));
    auto process = installation.startBare({}, extra);
    ASSERT_TRUE(process->waitForFinished(15000));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << "no abort";
    EXPECT_EQ(process->exitCode(), 3);
    const QString err = QString::fromLocal8Bit(process->readAllStandardError());
    EXPECT_EQ(err.count(QLatin1Char('\n')), 1) << err;
    EXPECT_TRUE(err.endsWith(QLatin1Char('\n'))) << err;
    EXPECT_TRUE(err.startsWith(QLatin1String("update: "))) << err;
    EXPECT_TRUE(err.contains(QLatin1String(c.missing))) << err;
    EXPECT_TRUE(err.contains(QLatin1String("QT_QPA_PLATFORM=offscreen"))) << err;
    EXPECT_TRUE(process->readAllStandardOutput().isEmpty());
    EXPECT_EQ(sessionTraces(installation), QStringList());
    // Qt's own reason stays in the log for whoever turned it on.
    const QList<QByteArray> texts = logs();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts.first().contains("\t|\tFatal\t|\t")) << texts.first().constData();
}

INSTANTIATE_TEST_SUITE_P(
    Environments, UpdateNoDisplayTest,
    ::testing::Values(NoDisplayCase{"NoDisplayVariable", nullptr, nullptr,
                                    "neither DISPLAY nor WAYLAND_DISPLAY is set"},
                      NoDisplayCase{"OnlyWayland", "WAYLAND_DISPLAY", "wayland-77",
                                    "DISPLAY is not set"},
                      NoDisplayCase{"DisplayThatDoesNotAnswer", "DISPLAY", ":9876",
                                    "cannot open the display \":9876\""},
                      NoDisplayCase{"UnknownPlatform", "QT_QPA_PLATFORM", "nosuchplatform",
                                    "\"nosuchplatform\" (QT_QPA_PLATFORM) could not start"}),
    [](const ::testing::TestParamInfo<NoDisplayCase> &param) { return param.param.name; });

// Two updaters starting together never share or truncate a log. The names
// of the coming minute are taken beforehand, so every start meets a taken
// name whichever second it falls in.
TEST_F(UpdateProcessTest, UpdatersStartingTogetherKeepTheirLogs)
{
    // Two installations, so that neither start is turned away as a second
    // instance; they share the temporary directory and so the log directory.
    Installation installation(m_Temp.path());
    Installation otherInstallation(m_Temp.path());
    ASSERT_TRUE(installation.isValid() && otherInstallation.isValid());
    installation.answerBoxes();
    otherInstallation.answerBoxes();
    const QDateTime now = QDateTime::currentDateTime();
    QStringList taken;
    for (int second = 0; second < 60; ++second) {
        QString name = LogFile::fileNameFor(now.addSecs(second));
        taken << name;
        ASSERT_TRUE(TestSandbox::writeFile(logDir() + QLatin1Char('/') + name, "taken\n"));
    }

    const QStringList rejected{QStringLiteral("client_linux_x86"), QStringLiteral("abc")};
    auto first = installation.start(rejected);
    auto second = otherInstallation.start(rejected);
    for (QProcess *process : {first.get(), second.get()}) {
        ASSERT_TRUE(process->waitForFinished(15000));
        EXPECT_EQ(process->exitCode(), 1);
    }

    const QDir dir(logDir());
    QStringList ours;
    for (const QString &name : dir.entryList(QDir::Files)) {
        const QByteArray text = TestSandbox::readFile(dir.filePath(name));
        if (taken.contains(name)) {
            EXPECT_EQ(text, QByteArray("taken\n")) << qPrintable(name);
            continue;
        }
        ours << name;
        EXPECT_EQ(text.count("Quorvex updater started"), 1) << text.constData();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^update__[-0-9_]+-[23]\\.log$"))
                        .match(name)
                        .hasMatch())
            << qPrintable(name);
    }
    EXPECT_EQ(ours.size(), 2) << qPrintable(ours.join(QLatin1Char(' ')));
}

// Outside a desktop session (no XDG_RUNTIME_DIR) Qt would make a runtime
// directory of its own in $TMPDIR and warn about it on every start.
TEST_F(UpdateProcessTest, QtLeavesNothingInTheTemporaryDirectory)
{
    Installation installation(m_Temp.path());
    ASSERT_TRUE(installation.isValid());
    installation.answerBoxes();
    QProcessEnvironment offscreen;
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    auto process = installation.startBare(
        {QStringLiteral("client_linux_x86"), QStringLiteral("abc")}, offscreen);
    ASSERT_TRUE(process->waitForFinished(15000));
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_EQ(
        QDir(m_Temp.path())
            .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList{QStringLiteral("quorvex_update_log"), QStringLiteral("qvx_update_log")}));
    const QList<QByteArray> texts = logs();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_FALSE(texts.first().contains("XDG_RUNTIME_DIR")) << texts.first().constData();
}

TEST_F(UpdateProcessTest, NothingIsLoggedWithoutTheMarker)
{
    QFile::remove(m_Temp.path() + QStringLiteral("/qvx_update_log"));
    Installation installation(m_Temp.path());
    installation.answerBoxes();
    auto process = installation.start({QStringLiteral("client_linux_x86"), QStringLiteral("abc")});
    ASSERT_TRUE(process->waitForFinished(15000));
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_FALSE(QFile::exists(logDir()));
    EXPECT_TRUE(process->readAllStandardOutput().isEmpty());
}

TEST_F(UpdateProcessTest, OneUpdaterPerInstallationAndUser)
{
    Installation installation(m_Temp.path());
    Installation otherInstallation(m_Temp.path());
    ASSERT_TRUE(installation.isValid() && otherInstallation.isValid());

    auto first = installation.start({});
    // It listens before it reads its command line.
    const QByteArray firstLog = waitForLog("Empty cmdline params");
    ASSERT_FALSE(firstLog.isEmpty());

    waitForNextSecond();
    auto second = installation.start({});
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 5) << "another updater is running";
    const QByteArray secondLog = waitForLog("Detected other instance running, aborting");
    EXPECT_FALSE(secondLog.isEmpty());
    EXPECT_FALSE(secondLog.contains("parseCommandLineOptions"));
    EXPECT_FALSE(waitForLog("otherInstanceActivate \"#\"").isEmpty());
    EXPECT_EQ(first->state(), QProcess::Running);

    // Another installation, and the same one for another user, run on their own.
    QTemporaryDir otherHome;
    for (const bool otherUser : {false, true}) {
        SCOPED_TRACE(otherUser ? "other user" : "other installation");
        waitForNextSecond();
        auto independent =
            otherUser ? installation.start({}, otherHome.path()) : otherInstallation.start({});
        EXPECT_FALSE(independent->waitForFinished(3000));
        EXPECT_EQ(independent->state(), QProcess::Running);
        stop(*independent);
    }
    stop(*first);
}

} // namespace
