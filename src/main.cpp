#include "manifest/protobufhelper.h"
#include "manifest/updatechecker.h"
#include "session/updateengine.h"
#include "shell/configuration.h"
#include "shell/logfile.h"
#include "shell/singleinstancechecker.h"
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
    "  update --allow-downgrade ...               any form above; a target older than the\n"
    "                                             installed release is installed, not refused\n"
    "  update --help | -h                         this text\n"
    "  update --version                           the updater's version\n"
    "\n"
    "The channel comes from update.ini in $QVX_CONFIG_DIR (default ~/.qvxclient/) or\n"
    "next to the executable. Logging is on while $TMPDIR/qvx_update_log exists.\n"
    "Without a display, run it with QT_QPA_PLATFORM=offscreen.\n"
    "\n"
    "Exit status: 0 finished, cancelled or another updater already runs; 1 command\n"
    "line rejected or configuration failed; 2 fatal update error; 3 no display.\n";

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

        UpdateEngine::removeQt4Files(appDir);
        for (const QString &sub :
             {QString(), QStringLiteral("/old"), QStringLiteral("/imageformats"),
              QStringLiteral("/accessible"), QStringLiteral("/sqldrivers")})
            UpdateEngine::removeOldFiles(appDir + sub);
        QDir(appDir).rmdir(QStringLiteral("old")); // only when empty
        qDebug() << "Removing old files done";

        if (SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"))) {
            qDebug() << "Detected other instance running, aborting";
            return 0;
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
