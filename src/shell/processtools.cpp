#include "processtools.h"

#include "sessionlock.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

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
