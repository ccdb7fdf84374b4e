/*
 * Flushes a list of written files to the disk in a worker function, and fails, naming the first
 * path DiskSync::flushAll returns, when any cannot be flushed. The task only creates the worker,
 * handing it its own copy of the list.
 */
#include "fileflushlisttaskspecification.h"

#include "shell/disksync.h"

#include <QDebug>
#include <QThread>
#include <QtGlobal>

FileFlushListTaskSpecification::FileFlushListTaskSpecification(const QStringList &paths,
                                                               QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Paths(paths)
{
}

FileFlushListTaskSpecification::~FileFlushListTaskSpecification() = default;

ASyncFunc *FileFlushListTaskSpecification::createFunc()
{
    return new FileFlushListFunc(m_Paths);
}

FileFlushListFunc::FileFlushListFunc(const QStringList &paths)
    : m_Paths(paths)
{
}

FileFlushListFunc::~FileFlushListFunc() = default;

bool FileFlushListFunc::run()
{
    // Tests stretch the time between the last file written and the first
    // published, to stop the process inside the replace list.
    static const int pauseMs = qEnvironmentVariableIntValue("QVX_TEST_SLOW_REPLACE_MS");
    // Unset or zero (qEnvironmentVariableIntValue gives 0) means no pause; the variable is read
    // once per process.
    if (pauseMs > 0)
        QThread::msleep(ulong(pauseMs));
    // flushAll returns the paths it could not flush; an empty list means all of them reached the
    // disk.
    const QStringList failed = DiskSync::flushAll(m_Paths, false);
    qDebug() << "Flushed" << m_Paths.size() - failed.size() << "of" << m_Paths.size()
             << "written files";
    if (failed.isEmpty())
        return true;
    // Only the first failure is reported: one line however many files failed.
    emit message(QStringLiteral("Could not write '%1' to the disk").arg(failed.first()));
    return false;
}
