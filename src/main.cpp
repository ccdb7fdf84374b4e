#include "manifest/protobufhelper.h"
#include "manifest/updatechecker.h"
#include "session/updateengine.h"
#include "shell/configuration.h"
#include "shell/exitstatus.h"
#include "shell/logfile.h"
#include "shell/sessionlock.h"
#include "shell/singleinstancechecker.h"
#include "shell/updateinidata.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int startTimerMs = 2000;
// The window system could not be reached; nothing of a session has started.
constexpr int exitNoDisplay = 3;

const char usageText[] =
    "Usage:\n"
    "  update                                     update to the latest version of the\n"
    "                                             configured channel (step one)\n"
    "  update CLIENTTYPE VERSION                  update to the given version\n"
    "  update --clientupdate [CLIENTTYPE VERSION [VERSIONSTRING|#]]\n"
    "                                             step two: update the client, then start it\n"
    "  update --nouser [CLIENTTYPE VERSION [VERSIONSTRING|#]]\n"
    "  update --help | -h                         this text\n"
    "  update --version                           the updater's version\n"
    "\n"
    "The channel comes from update.ini in $QVX_CONFIG_DIR (default ~/.qvxclient/) or\n"
    "next to the executable. Logging is on while $TMPDIR/qvx_update_log exists.\n"
    "Without a display, run it with QT_QPA_PLATFORM=offscreen.\n"
    "\n"
    "Exit status: 0 finished or cancelled; 1 command line rejected or configuration\n"
    "failed; 2 fatal update error; 3 no display; 5 another updater already works on\n"
    "this installation.\n";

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
    return "update: " + what + "; to run without a display, set QT_QPA_PLATFORM=offscreen\n";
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
        std::_Exit(exitNoDisplay);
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

} // namespace

int main(int argc, char *argv[])
{
    if (answeredInformationRequest(argc, argv))
        return 0;

    ProtobufHelper::verifyVersion();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");

    LogFile::instance();
    qInstallMessageHandler(startupMessageHandler);

    int result = 0;
    {
        StartupRuntimeDirectory runtimeDirectory;
        g_startupRuntimeDirectory = &runtimeDirectory;
        g_startingPlatform = true;
        QApplication app(argc, argv);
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
            return exitCode(ExitStatus::AnotherUpdaterRunning);
        }

        installTranslators(app, appDir);

        Configuration configuration;
        MainWindow window(&configuration);
        QObject::connect(&configuration, &Configuration::versionQueryNeeded, &configuration,
                         [&configuration] { UpdateChecker::queryFor(&configuration); });

        if (!configuration.parseCommandLineOptions()) {
            qWarning() << "Failed to parse command line options, aborting";
            return 1;
        }

        QTimer::singleShot(startTimerMs, &window, SLOT(onStartUpdate()));
        window.updateHeader();
        window.show();
        window.delete_force_update_files();
        result = app.exec();
    }

    LogFile::instance()->flush();
    ProtobufHelper::shutdown();
    return result;
}
