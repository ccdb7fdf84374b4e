/*
 * A base for immediate file operations: execute marks the task running, calls the subclass's doOp
 * and finishes or fails it before returning. linkOnTheWay checks each parent component with lstat,
 * and addRollback appends to the journal when one was given.
 */
#include "fastfileoptaskspecification.h"

#include "tasks/rollback.h"

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path,
                                                         RollbackDataList *rollbackList,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_RollbackList(rollbackList)
    , m_Path(path)
{
}

FastFileOpTaskSpecification::~FastFileOpTaskSpecification() = default;

void FastFileOpTaskSpecification::execute()
{
    m_TaskState = TASK_RUNNING;
    if (doOp())
        setFinished();
    else
        setFailed();
}

QString FastFileOpTaskSpecification::linkOnTheWay(const QString &base, const QString &relative)
{
    // Empty parts are skipped, so "x//y/f" is walked as x, y, f.
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = base;
    // The last part is never tested: for base "/opt/a" and relative "x/y/f", only /opt/a/x and
    // /opt/a/x/y are checked with lstat.
    for (int i = 0; i + 1 < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return QString(); // missing: created later as a directory of ours
        if (S_ISLNK(info.st_mode))
            return path;
    }
    return QString();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData &record)
{
    if (m_RollbackList)
        m_RollbackList->append(record);
}
