// Install commands run as real processes: small shell scripts written into T
// the way the download step leaves them (not executable), their arguments,
// exit codes, the restart request and the time limits.

#include "install/prepostinstalllisttaskspecification.h"
#include "install/prepostinstalltaskspecification.h"
#include "installtesthelpers.h"
#include "shell/appglobals.h"
#include "shell/configuration.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "qtprinters.h"

using namespace InstallTest;

namespace {

// Stands in for the main window's restart question.
class RebootReceiver : public QObject
{
    Q_OBJECT

public:
    // Reset to zero before each case, so it counts only the restart requests of one command.
    int calls = 0;

public slots:
    // Reached through AppGlobals::setMainWindow; in ExitCodesAndOutcomes only the exit 1010 case
    // expects it to be called, once.
    void onRebootWithConfirmation() { ++calls; }
};

// Each test gets a fresh temporary directory set as m_TempDir; commands are named by file name
// alone and written into that directory.
class InstallCommandTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Config.m_TempDir = m_Temp.path(); }
    // Clears the main window so the RebootReceiver that ExitCodesAndOutcomes keeps on its stack is
    // not left registered for later tests.
    void TearDown() override { AppGlobals::setMainWindow(nullptr); }

    // mode644 leaves the script non-executable, as the download step leaves it, so the task must
    // run it without the execute bit.
    void script(const QString &name, const QByteArray &body)
    {
        ASSERT_TRUE(
            writeFile(m_Temp.path() + QLatin1Char('/') + name, "#!/bin/sh\n" + body, mode644));
    }

    QTemporaryDir m_Temp;
    Configuration m_Config;
};

// The script writes each argument it gets on its own line to "$0.out", next to itself, so the test
// can read back exactly what was passed.
TEST_F(InstallCommandTest, ArgumentsGetTheDoubleDashPrefix)
{
    script(QStringLiteral("args.sh"), "for a in \"$@\"; do echo \"$a\"; done > \"$0.out\"\n");
    // The second round passes no arguments; the > redirect truncates args.sh.out, so the file must
    // then be empty.
    for (const QStringList &args :
         {QStringList{QStringLiteral("a"), QStringLiteral("b c")}, QStringList()}) {
        InstallCommandEntry entry{QStringLiteral("args.sh"), args, true};
        PrePostInstallTaskSpecification task(&entry, &m_Config, nullptr, 0.1);
        TaskRun run(&task);
        ASSERT_TRUE(run.run());
        EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED);
        EXPECT_EQ(run.messageTexts(),
                  (QStringList{QStringLiteral("Starting args.sh"),
                               QStringLiteral("args.sh completed sucessfully")}));
        QByteArray expected;
        // For a and "b c" this gives "--a\n--b c\n": "b c" has to arrive as one argument, not
        // split at the space.
        for (const QString &arg : args)
            expected += "--" + arg.toUtf8() + "\n";
        EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/args.sh.out")), expected);
    }
}

TEST_F(InstallCommandTest, ExitCodesAndOutcomes)
{
    RebootReceiver window;
    AppGlobals::setMainWindow(&window);
    struct Case
    {
        const char *command;
        QByteArray body; // empty: no such program
        bool required;
        bool ok;
        QString line; // after "Starting %1"; %1 is the command
        int reboots;
    };
    // Exit 1 gives a failure line and fails only a required command. Exit 2 and a crash add no
    // line after "Starting". Exit 1010 arrives as 242 and counts as success with one restart
    // request. A missing program fails only when required.
    const Case cases[] = {
        {"zero.sh", "exit 0\n", true, true, QStringLiteral("%1 completed sucessfully"), 0},
        {"one.sh", "exit 1\n", true, false, QStringLiteral("Failed to complete %1, exit code: 1"),
         0},
        {"one.sh", "exit 1\n", false, true, QStringLiteral("Failed to complete %1, exit code: 1"),
         0},
        {"two.sh", "exit 2\n", true, false, QString(), 0},
        {"two.sh", "exit 2\n", false, true, QString(), 0},
        {"crash.sh", "kill -SEGV $$\n", true, false, QString(), 0},
        // A program's exit(1010) arrives as 1010 modulo 256.
        {"reboot.sh", "exit 1010\n", true, true,
         QStringLiteral("%1 completed sucessfully, reboot required"), 1},
        {"missing", QByteArray(), true, false, QStringLiteral("Failed to start %1: "), 0},
        {"missing", QByteArray(), false, true, QStringLiteral("Failed to start %1: "), 0},
    };
    // Names such as one.sh repeat; script() rewrites the file for each case.
    for (const Case &c : cases) {
        const QString command = QLatin1String(c.command);
        // An empty body writes no file, so the command does not exist.
        if (!c.body.isEmpty())
            script(command, c.body);
        window.calls = 0;
        InstallCommandEntry entry{command, {}, c.required};
        PrePostInstallTaskSpecification task(&entry, &m_Config, nullptr, 0.1);
        TaskRun run(&task);
        ASSERT_TRUE(run.run());
        EXPECT_EQ(task.m_TaskState,
                  c.ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED)
            << c.command << c.required;
        const QStringList lines = run.messageTexts();
        EXPECT_EQ(lines.value(0), QStringLiteral("Starting %1").arg(command));
        // No expected line means "Starting" is the only message.
        if (c.line.isEmpty()) {
            EXPECT_EQ(lines.size(), 1) << c.command << lines.join(QLatin1Char('|'));
        } else {
            // startsWith because the "Failed to start" line ends with error text that is not
            // fixed.
            EXPECT_TRUE(lines.value(1).startsWith(c.line.arg(command)))
                << c.command << lines.join(QLatin1Char('|'));
        }
        EXPECT_EQ(window.calls, c.reboots) << c.command;
        // The program may be a file of the release, installed after the
        // pre-install commands: it keeps the mode its download had.
        if (!c.body.isEmpty()) {
            EXPECT_EQ(QFileInfo(m_Temp.path() + QLatin1Char('/') + command).permissions(), mode644)
                << c.command;
        }
    }
}

// The optional fail.sh is passed over, the required one stops the list, and the last ok.sh never
// runs.
TEST_F(InstallCommandTest, ListStopsAtTheFirstFailedRequiredCommand)
{
    script(QStringLiteral("ok.sh"), "echo ran >> \"$0.log\"\n");
    script(QStringLiteral("fail.sh"), "exit 1\n");
    QList<InstallCommandEntry> commands{{QStringLiteral("ok.sh"), {}, true},
                                        {QStringLiteral("fail.sh"), {}, false},
                                        {QStringLiteral("fail.sh"), {}, true},
                                        {QStringLiteral("ok.sh"), {}, true}};
    PrePostInstallListTaskSpecification list(&commands, &m_Config, nullptr, 0.1);
    TaskRun run(&list);
    ASSERT_TRUE(run.run());
    EXPECT_EQ(list.m_TaskState, TaskSpecification::TASK_FAILED);
    // The list itself first says "Starting install condition", then each command adds its own
    // lines.
    EXPECT_EQ(run.messageTexts(),
              (QStringList{
                  QStringLiteral("Starting install condition"), QStringLiteral("Starting ok.sh"),
                  QStringLiteral("ok.sh completed sucessfully"), QStringLiteral("Starting fail.sh"),
                  QStringLiteral("Failed to complete fail.sh, exit code: 1"),
                  QStringLiteral("Starting fail.sh"),
                  QStringLiteral("Failed to complete fail.sh, exit code: 1")}));
    // ok.sh appends with >>, so a single "ran" line proves the fourth entry did not run.
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/ok.sh.log")), QByteArray("ran\n"));

    QList<InstallCommandEntry> none;
    PrePostInstallListTaskSpecification empty(&none, &m_Config, nullptr, 0.1);
    TaskRun emptyRun(&empty);
    ASSERT_TRUE(emptyRun.run());
    EXPECT_EQ(empty.m_TaskState, TaskSpecification::TASK_FINISHED);
    // An empty list finishes without any message, not even "Starting install condition".
    EXPECT_TRUE(emptyRun.messageTexts().isEmpty());
}

TEST_F(InstallCommandTest, CommandThatRunsTooLongIsKilled)
{
    // exec makes the sleep take over the shell's pid, so the recorded pid is the process the limit
    // has to end.
    script(QStringLiteral("slow.sh"), "echo $$ > \"$0.pid\"\nexec sleep 120\n");
    InstallCommandEntry entry{QStringLiteral("slow.sh"), {}, true};
    PrePostInstallTaskSpecification task(&entry, &m_Config, nullptr, 0.1);
    // Only the second limit is lowered, to 300 ms, far below the 120 s sleep.
    task.setTimeouts(PrePostInstallTaskSpecification::defaultTimeoutMs, 300);
    TaskRun run(&task);
    ASSERT_TRUE(run.run());
    EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FAILED);
    // Exactly "Starting slow.sh" and the failure line.
    ASSERT_EQ(run.messageTexts().size(), 2);
    EXPECT_TRUE(run.messageTexts()[1].startsWith(QStringLiteral("Failed to run slow.sh: ")));
    const QByteArray pid = readFile(m_Temp.path() + QStringLiteral("/slow.sh.pid")).trimmed();
    ASSERT_FALSE(pid.isEmpty());
    // A killed process that has not been waited for still has a /proc entry, so its absence shows
    // it was killed and reaped.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)));
}

// The limit is the same for an optional command; only the outcome differs.
TEST_F(InstallCommandTest, OptionalCommandThatRunsTooLongLetsTheListGoOn)
{
    script(QStringLiteral("sleeper.sh"), "exec sleep 60\n");
    InstallCommandEntry entry{QStringLiteral("sleeper.sh"), {}, false};
    PrePostInstallTaskSpecification task(&entry, &m_Config, nullptr, 0.1);
    task.setTimeouts(PrePostInstallTaskSpecification::defaultTimeoutMs, 300);
    TaskRun run(&task);
    ASSERT_TRUE(run.run());
    // The time limit still ends the command, but an optional one leaves the task finished.
    EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(
        run.messageTexts().value(1).startsWith(QStringLiteral("Failed to run sleeper.sh: ")));
}

} // namespace

#include "prepostinstalltaskspecification_test.moc"
