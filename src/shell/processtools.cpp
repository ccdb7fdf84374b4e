#include "processtools.h"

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
        QProcess::startDetached(path, args, dir);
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
    ::execv(path.constData(), argv.data());
    qDebug() << "Cannot run" << dir + QStringLiteral("/update") << std::strerror(errno);
}
