#include "processtools.h"

#include "sessionlock.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <vector>

#include <cerrno>
#include <cstring>
#include <unistd.h>

void ProcessTools::startQvxClient(const QString &installDir)
{
    qDebug() << "startQvxClient";
    const QString path = installDir + QStringLiteral("/qvxclient_runscript.sh");
    qDebug() << "starting " << path;
    QProcess::startDetached(path, {}, installDir);
}

void ProcessTools::startClientUpdater(const QString &dir, const QStringList &args)
{
    qDebug() << "startClientUpdater" << dir << args;
    const QString path = dir + QStringLiteral("/update");
    qDebug() << "startNewUpdater_linux" << path;
    if (QFileInfo::exists(path)) {
        qDebug() << "starting" << path;
        // The new updater continues this session: it takes over the locks,
        // so no other updater can start on the installation in between.
        QProcess process;
        process.setProgram(path);
        process.setArguments(args);
        process.setWorkingDirectory(dir);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(SessionLock::handOverVariable(),
                           QString::fromLatin1(SessionLock::prepareHandOver()));
        process.setProcessEnvironment(environment);
        process.startDetached();
        SessionLock::handOverDone();
    } else {
        qDebug() << "Failed to find" << path;
    }
}

void ProcessTools::replaceWithClientUpdater(const QString &dir, const QStringList &args)
{
    qDebug() << "replaceWithClientUpdater" << dir << args;
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/update"));
    std::vector<QByteArray> encoded;
    encoded.reserve(size_t(args.size()) + 1);
    encoded.push_back(path);
    for (const QString &arg : args)
        encoded.push_back(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &arg : encoded)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::chdir(QFile::encodeName(dir).constData()) != 0) {
        qDebug() << "Cannot change to" << dir << std::strerror(errno);
        return;
    }
    // The same process goes on as step two: its locks travel as they do to a
    // started updater, so the installation is never free in between.
    qputenv(SessionLock::handOverVariable().toLocal8Bit().constData(),
            SessionLock::prepareHandOver());
    ::execv(path.constData(), argv.data());
    qunsetenv(SessionLock::handOverVariable().toLocal8Bit().constData());
    SessionLock::handOverDone();
    qDebug() << "Cannot run" << dir + QStringLiteral("/update") << std::strerror(errno);
}
