/*
 * Runs one pre- or post-install program from the temporary directory and turns its end into a
 * result. Whether that result counts as a failure depends on the entry's required flag. The
 * timeouts must be set before createFunc, which copies them into each new function object. It also
 * wires the function's reboot request to the main window. When the program leaves with one of the
 * reboot codes, run() emits that request, and the window asks the user. runDone then ends the task
 * as finished or failed, but only while the task is still running.
 */
#include "prepostinstalltaskspecification.h"

#include "shell/appglobals.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(InstallCommandEntry *entry,
                                                                 Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Entry(entry)
    , m_Config(config)
{
}

PrePostInstallTaskSpecification::~PrePostInstallTaskSpecification() = default;

// The values are copied into each function object when createFunc builds it, so changing them
// affects only later runs.
void PrePostInstallTaskSpecification::setTimeouts(int startTimeoutMs, int finishTimeoutMs)
{
    m_StartTimeoutMs = startTimeoutMs;
    m_FinishTimeoutMs = finishTimeoutMs;
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(m_Entry, m_Config, m_StartTimeoutMs, m_FinishTimeoutMs);
    // When no window is returned, the reboot request is emitted to no receiver, and the command's
    // result is unchanged.
    if (QObject *window = AppGlobals::mainWindow()) {
        // The window is known here only by this slot's name: whoever registers a
        // window without it has broken the hand-over, not the user's install.
        const bool connected = connect(func, SIGNAL(reboot_with_confirmation()), window,
                                       SLOT(onRebootWithConfirmation()), Qt::QueuedConnection);
        Q_ASSERT_X(connected, "PrePostInstallTaskSpecification",
                   "the main window has no slot onRebootWithConfirmation()");
        // Q_ASSERT_X compiles to nothing in release builds, which would leave connected unused
        // without this line.
        Q_UNUSED(connected)
    }
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool ok)
{
    // A result that arrives after a reset belongs to no run: it must not end
    // the idle task and start its list's next command.
    if (m_TaskState != TASK_RUNNING)
        return;
    if (ok)
        setFinished();
    else
        setFailed();
}

PrePostInstallFunc::PrePostInstallFunc(InstallCommandEntry *entry, Configuration *config,
                                       int startTimeoutMs, int finishTimeoutMs)
    : m_Entry(entry)
    , m_Config(config)
    , m_StartTimeoutMs(startTimeoutMs)
    , m_FinishTimeoutMs(finishTimeoutMs)
{
}

PrePostInstallFunc::~PrePostInstallFunc() = default;

// A true result lets the list go on. A command that is not required returns true on every failure,
// so its failures are only reported, not fatal.
bool PrePostInstallFunc::run()
{
    const QString command = m_Entry->command;
    const bool required = m_Entry->required;
    const QString tempDir = m_Config->m_TempDir;
    QStringList arguments;
    // Each argument gets a "--" prefix: an entry argument "silent" reaches the program as
    // "--silent".
    for (const QString &argument : qAsConst(m_Entry->args))
        arguments.append(QStringLiteral("--") + argument);
    qDebug() << "Starting" << command << "args" << arguments;
    qDebug() << "temp dir:" << tempDir;
    emit message(QStringLiteral("Starting %1").arg(command));

    const QString program = tempDir + QDir::separator() + command;
    // Downloads are written without the executable bit; the program is one
    // of them. It gets the bit for this run only: a pre-install program may
    // also be a file of the release, installed later with the mode the
    // installation gives it.
    const QFileInfo programInfo(program);
    const QFileDevice::Permissions mode = programInfo.permissions();
    // Only an existing regular file that lacks the execute bit is changed. A missing program is
    // left to fail at start, and its mode is never touched.
    const bool madeExecutable = programInfo.isFile() && !programInfo.isExecutable();
    if (madeExecutable) {
        const bool permitted =
            QFile::setPermissions(program, mode | QFileDevice::ExeOwner | QFileDevice::ExeUser);
        qDebug() << "Making executable" << program << permitted;
    }
    // The guard restores the saved mode on every return below, whether the program failed to
    // start, timed out or ran to its end.
    const auto restoreMode = qScopeGuard([&] {
        if (madeExecutable)
            QFile::setPermissions(program, mode);
    });

    QProcess process;
    process.setWorkingDirectory(tempDir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    qDebug() << "Starting" << command << "state" << process.state();
    if (!process.waitForStarted(m_StartTimeoutMs)) {
        qDebug() << "Failed to start process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(QStringLiteral("Failed to start %1: %2").arg(command, process.errorString()));
        // A program that cannot start fails the task only when the entry is required.
        return !required;
    }
    qDebug() << "Wait for started completed";
    if (!process.waitForFinished(m_FinishTimeoutMs)) {
        qDebug() << "Failed to run process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(QStringLiteral("Failed to run %1: %2").arg(command, process.errorString()));
        // After the finish timeout the program is killed, and the bounded wait collects it before
        // the QProcess object goes out of scope.
        process.kill();
        process.waitForFinished(5000);
        return !required;
    }
    qDebug() << "Wait for finished completed";
    // With merged channels this one read holds the standard output and the standard error
    // together.
    const QByteArray output = process.readAll();
    qDebug() << "Output of" << command << output;
    // A crashed program's exit code means nothing, so it is taken as -1 and handled by the final
    // branch like any other unknown code.
    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << exitCode;

    if (exitCode == 0) {
        emit message(QStringLiteral("%1 completed sucessfully").arg(command));
        return true;
    }
    // Exit code 1 has the same outcome as an unknown code, but it gets its own message line.
    if (exitCode == 1) {
        emit message(QStringLiteral("Failed to complete %1, exit code: %2").arg(command).arg(1));
        return !required;
    }
    // Either reboot code counts as success. The reboot itself is only requested from the window,
    // never done here.
    if (exitCode == rebootExitCode || exitCode == rebootExitStatus) {
        emit message(QStringLiteral("%1 completed sucessfully, reboot required").arg(command));
        qDebug() << "Restart requested by" << command;
        emit reboot_with_confirmation();
        return true;
    }
    return !required;
}
