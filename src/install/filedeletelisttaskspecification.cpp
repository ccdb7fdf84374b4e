#include "filedeletelisttaskspecification.h"

#include "install/fastfileoptaskspecification.h"
#include "install/filedeletetaskspecification.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry> *deleteList,
                                                                 Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_DeleteList(deleteList)
    , m_Config(config)
{
}

FileDeleteListTaskSpecification::~FileDeleteListTaskSpecification() = default;

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::reset()
{
    deleteSubTasks();
    TaskSpecification::reset();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const int n = m_DeleteList->size();
    for (const DeleteEntry &entry : qAsConst(*m_DeleteList)) {
        // A directory of the installation that is a link leads elsewhere:
        // nothing is deleted through it.
        const QString link =
            QDir::isAbsolutePath(entry.path)
                ? QString()
                : FastFileOpTaskSpecification::linkOnTheWay(m_Config->m_InstallDir, entry.path);
        if (!link.isEmpty()) {
            qDebug() << "Not deleting" << entry.path << "through the link" << link;
            emit message(QStringLiteral("Not deleting '%1': '%2' is a link").arg(entry.path, link));
            continue;
        }
        const QString path = QDir::isAbsolutePath(entry.path)
                                 ? entry.path
                                 : m_Config->m_InstallDir + QLatin1Char('/') + entry.path;
        // Gone already is as good as deleted. A file or a whole tree that
        // stays is something the release does not have, and the session must
        // not report success. A directory deleted only when empty may hold
        // the user's files: it stays without failing.
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        const bool mustSucceed = entry.recursive || !info.isDir() || info.isSymLink();
        addSubTask(
            new FileDeleteTaskSpecification(mustSucceed, path, entry.recursive, this, 1.0 / n));
    }
    m_TaskState = TASK_RUNNING;
    startSubTasks();
}
