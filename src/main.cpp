#include "manifest/protobufhelper.h"
#include "manifest/updatechecker.h"
#include "session/updateengine.h"
#include "shell/configuration.h"
#include "shell/consolereport.h"
#include "shell/exitstatus.h"
#include "shell/logfile.h"
#include "shell/processtools.h"
#include "shell/sessionlock.h"
#include "shell/singleinstancechecker.h"
#include "shell/updateinidata.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int startTimerMs = 2000;

const char usageText[] =
    "Usage:\n"
    "  update                                     update to the latest version of the\n"
    "                                             configured channel (step one)\n"
    "  update CLIENTTYPE VERSION                  update to the given version\n"
    "  update --clientupdate [CLIENTTYPE VERSION [VERSIONSTRING|#]]\n"
    "                                             step two: update the client, then start it\n"
    "  update --nouser [CLIENTTYPE VERSION [VERSIONSTRING|#]]\n"
    "                                             step one as the client starts it when no\n"
    "                                             user asked: the target version given, or\n"
    "                                             asked from the version server without them\n"
    "  update --unattended [any form above]       no person there: no window, no question\n"
    "                                             waits (each takes its default answer),\n"
    "                                             progress and errors on standard error,\n"
    "                                             the client is not started; the status of\n"
    "                                             the whole update is the exit status\n"
    "  update --allow-downgrade ...               any form above; a target older than the\n"
    "                                             installed release is installed, not refused\n"
    "  update --help | -h                         this text\n"
    "  update --version                           the updater's version\n"
    "\n"
    "The channel comes from update.ini in $QVX_CONFIG_DIR (default ~/.qvxclient/) or\n"
    "next to the executable. Logging is on while $TMPDIR/qvx_update_log exists.\n"
    "Without a display, run it with --unattended or QT_QPA_PLATFORM=offscreen.\n"
    "SIGTERM or SIGINT cancels a running update; the installation is left as it was.\n"
    "\n"
    "Exit status:\n"
    "  0  updated                          4  cancelled\n"
    "  1  command line rejected            5  another updater is running\n"
    "  2  failed, installation unchanged   6  up to date\n"
    "  3  no display\n";

// "--help", "-h" and "--version" alone answer and end the program before
// anything of a session happens. Every other command line, these words among
// others included, goes to the configuration as before.
bool answeredInformationRequest(int argc, char *argv[])
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(usageText, stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("Quorvex updater %s\n", QVX_UPDATER_VERSION);
        return true;
    }
    return false;
}

// Set while the application object is being constructed. Qt reports a
// platform plugin that cannot start (no display, a display that does not
// answer, a platform that is not installed) only by a fatal message, which
// would abort the process; during construction nothing else is fatal.
std::atomic<bool> g_startingPlatform{false};

QByteArray noDisplayLine()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    QByteArray what;
    if (!platform.isEmpty())
        what = "the window system \"" + platform + "\" (QT_QPA_PLATFORM) could not start";
    else if (!display.isEmpty())
        what = "cannot open the display \"" + display + "\"";
    else if (!wayland.isEmpty())
        what = "no X display (DISPLAY is not set; QT_QPA_PLATFORM=wayland selects Wayland)";
    else
        what = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return "update: " + what +
           "; to run without a display, use --unattended or set QT_QPA_PLATFORM=offscreen\n";
}

// Qt looks for a file in the user's runtime directory while it starts its
// platform. Without XDG_RUNTIME_DIR (outside a desktop session) it warns and
// creates $TMPDIR/runtime-$USER, which nothing of the updater uses and
// nobody removes. For that look-up alone the variable names an empty private
// directory, which is removed, and the variable unset again, once the
// application object exists: the programs the updater starts get the
// environment it was given.
class StartupRuntimeDirectory
{
public:
    StartupRuntimeDirectory()
    {
        if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
            return;
        m_Dir = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                QStringLiteral("/quorvex_runtime_XXXXXX"));
        if (m_Dir->isValid())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_Dir->path()));
        else
            m_Dir.reset();
    }
    ~StartupRuntimeDirectory() { release(); }
    void release()
    {
        if (!m_Dir)
            return;
        qunsetenv("XDG_RUNTIME_DIR");
        m_Dir.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> m_Dir;
};

StartupRuntimeDirectory *g_startupRuntimeDirectory = nullptr;

void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg && g_startingPlatform) {
        if (g_startupRuntimeDirectory)
            g_startupRuntimeDirectory->release();
        LogFile::instance()->write(type, text);
        LogFile::instance()->flush();
        std::fputs(noDisplayLine().constData(), stderr);
        std::fflush(stderr);
        // Before any object of ours exists there is nothing to tear down.
        std::_Exit(exitCode(ExitStatus::NoDisplay));
    }
    logMessageHandler(type, context, text);
}

// Locks what this run works on before anything is touched: the installation
// (in step two, the one its session record names) and the directory of the
// executable (in step two, the session directory). Returns the directory that
// another updater holds, or nothing.
QString directoryHeldByAnother(const QString &appDir)
{
    SessionLock::adoptHandedOver();
    QStringList dirs;
    if (QCoreApplication::arguments().value(1) == QLatin1String("--clientupdate")) {
        QString installDir;
        if (UpdateIniData::get(nullptr, nullptr, nullptr, &installDir) && !installDir.isEmpty())
            dirs << installDir;
    }
    dirs << appDir;
    for (const QString &dir : qAsConst(dirs)) {
        if (SessionLock::acquire(dir) == SessionLock::Result::HeldByPeer)
            return dir;
    }
    return QString();
}

void installTranslators(QApplication &app, const QString &appDir)
{
    const QString name = QLocale::system().name();
    // Installed whether or not the file was found: without one the program
    // simply stays in its source language.
    static QTranslator updateTranslator;
    static QTranslator qtTranslator;
    if (!updateTranslator.load(appDir + QStringLiteral("/translations/update_") + name))
        qDebug() << "No translation for" << name;
    app.installTranslator(&updateTranslator);
    qtTranslator.load(appDir + QStringLiteral("/translations/qt_") + name);
    app.installTranslator(&qtTranslator);
}

// A stop request (SIGTERM from a service manager, SIGINT from a terminal)
// reaches the event loop through a socket pair: the handler only writes one
// byte, the window cancels the session and the journal is played back.
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
    (void)written;
}

void listenForStopRequests(MainWindow *window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_stopPipe) != 0) {
        qDebug() << "No stop requests: socketpair failed";
        return;
    }
    auto *notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char bytes[16];
        while (::read(g_stopPipe[0], bytes, sizeof bytes) > 0) {
        }
        window->onStopRequested();
    });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Standard error of a run without a person is often a pipe to a logger; once
// the reader is gone a write there must fail, not kill the process in the
// middle of a session (before its journal could be played back). A handler
// that does nothing, unlike an ignored signal, is not handed on to the
// programs the updater starts.
void onBrokenPipe(int) {}

void surviveBrokenPipes()
{
    struct sigaction action = {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

// The arguments the application object gets: a run without a person needs
// no display, so unless the environment names a window system it runs on
// the offscreen one. Passed as Qt's own "-platform" option, not through the
// environment, so the programs it starts get the environment it was given.
std::vector<char *> applicationArguments(int argc, char *argv[], bool unattended)
{
    static char platformOption[] = "-platform";
    static char offscreen[] = "offscreen";
    std::vector<char *> args(argv, argv + argc);
    if (unattended && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        args.push_back(platformOption);
        args.push_back(offscreen);
    }
    args.push_back(nullptr);
    return args;
}

} // namespace

int main(int argc, char *argv[])
{
    if (answeredInformationRequest(argc, argv))
        return 0;

    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QString::fromLocal8Bit(argv[i]);
    const bool unattended = Configuration::asksForUnattended(rawArguments);
    if (unattended)
        surviveBrokenPipes();

    ProtobufHelper::verifyVersion();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");

    LogFile::instance();
    qInstallMessageHandler(startupMessageHandler);

    int result = 0;
    QStringList handOver;
    QString handOverDir;
    {
        StartupRuntimeDirectory runtimeDirectory;
        g_startupRuntimeDirectory = &runtimeDirectory;
        g_startingPlatform = true;
        std::vector<char *> appArgs = applicationArguments(argc, argv, unattended);
        int appArgc = int(appArgs.size()) - 1;
        QApplication app(appArgc, appArgs.data());
        g_startingPlatform = false;
        g_startupRuntimeDirectory = nullptr;
        runtimeDirectory.release();
        const QString appDir = QCoreApplication::applicationDirPath();
        qDebug() << "Quorvex updater started";

        const QString held = directoryHeldByAnother(appDir);
        if (!held.isEmpty()) {
            // Its window comes to the front; this one changes nothing.
            SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"));
            qWarning() << "Another updater works on" << held << ", aborting";
            std::fprintf(stderr,
                         "update: another updater is already working on %s; this one stopped "
                         "and changed nothing\n",
                         QFile::encodeName(held).constData());
            if (unattended)
                ConsoleReport::line(
                    QStringLiteral("exit status 5 (%1)")
                        .arg(QLatin1String(exitStatusText(ExitStatus::AnotherUpdaterRunning))));
            return exitCode(ExitStatus::AnotherUpdaterRunning);
        }

        UpdateEngine::removeQt4Files(appDir);
        for (const QString &sub :
             {QString(), QStringLiteral("/old"), QStringLiteral("/imageformats"),
              QStringLiteral("/accessible"), QStringLiteral("/sqldrivers")})
            UpdateEngine::removeOldFiles(appDir + sub);
        QDir(appDir).rmdir(QStringLiteral("old")); // only when empty
        qDebug() << "Removing old files done";

        if (SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"))) {
            qDebug() << "Detected other instance running, aborting";
            if (unattended)
                ConsoleReport::line(QStringLiteral("another updater of this installation is "
                                                   "running; exit status 5"));
            return exitCode(ExitStatus::AnotherUpdaterRunning);
        }
        // Every end of the run carries its status (the window ends the loop
        // with it), so closing the window must not end the loop by itself.
        app.setQuitOnLastWindowClosed(false);

        installTranslators(app, appDir);

        Configuration configuration;
        configuration.m_Unattended = unattended;
        MainWindow window(&configuration);
        QObject::connect(&configuration, &Configuration::versionQueryNeeded, &configuration,
                         [&configuration] { UpdateChecker::queryFor(&configuration); });

        if (!configuration.parseCommandLineOptions()) {
            qWarning() << "Failed to parse command line options, aborting";
            std::fputs(usageText, stderr);
            if (unattended)
                ConsoleReport::line(QStringLiteral("exit status 1 (command line rejected)"));
            return exitCode(ExitStatus::RejectedCommandLine);
        }
        listenForStopRequests(&window);

        QTimer::singleShot(startTimerMs, &window, SLOT(onStartUpdate()));
        window.updateHeader();
        window.show();
        window.delete_force_update_files();
        result = app.exec();
        handOver = window.stepTwoHandOver();
        handOverDir = configuration.m_TempDir;
    }

    if (!handOver.isEmpty()) {
        LogFile::instance()->flush();
        // Returns only when step two could not be started.
        ProcessTools::replaceWithClientUpdater(handOverDir, handOver);
        ConsoleReport::line(
            QStringLiteral("error: could not start step two from %1").arg(handOverDir));
        result = exitCode(ExitStatus::FailedUnchanged);
    }
    if (unattended) {
        ConsoleReport::line(QStringLiteral("exit status %1 (%2)")
                                .arg(result)
                                .arg(QLatin1String(exitStatusText(ExitStatus(result)))));
    }

    LogFile::instance()->flush();
    ProtobufHelper::shutdown();
    return result;
}
