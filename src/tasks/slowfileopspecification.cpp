/*
 * Shared base for file tasks whose work runs on the thread pool. The task keeps the source, an
 * optional patch file, the destination and an output path, connects the work object, and on
 * success records the output in the rollback list. SlowFileOpFunc carries the paths to the worker
 * and can flush the output to disk after the work. The output path starts as the destination and
 * changes only through setOutputFile(), which has to come before execute().
 */
#include "slowfileopspecification.h"

#include "shell/disksync.h"
#include "tasks/rollback.h"

#include <QDebug>

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage,
                                                 RollbackDataList *rollbackList,
                                                 const QString &srcFile, const QString &dstFile,
                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(errorMessage, rollbackList, srcFile, QString(), dstFile, parent,
                              weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage,
                                                 RollbackDataList *rollbackList,
                                                 const QString &srcFile, const QString &patchFile,
                                                 const QString &dstFile, QObject *parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(rollbackList)
    , m_SrcFile(srcFile)
    , m_PatchFile(patchFile)
    , m_DstFile(dstFile)
    , m_OutputFile(dstFile)
    , m_ErrorMessage(errorMessage)
{
}

SlowFileOpSpecification::~SlowFileOpSpecification() = default;

void SlowFileOpSpecification::setOutputFile(const QString &path)
{
    m_OutputFile = path;
}

void SlowFileOpSpecification::connectFunc(ASyncFunc *func)
{
    ASyncTaskSpecification::connectFunc(func);
    auto *fileFunc = qobject_cast<SlowFileOpFunc *>(func);
    // The flush path is set before execute() hands the object to the pool, so the worker reads it
    // without a race. Without m_FlushOutput, or for a work object of another type, nothing is
    // flushed.
    if (m_FlushOutput && fileFunc)
        fileFunc->setFlushPath(m_OutputFile);
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // The rollback entry names m_OutputFile, the file the work really wrote. A failed run adds no
    // entry and reports m_ErrorMessage instead.
    if (ok && m_RollbackList)
        m_RollbackList->append(RollbackData(RollbackData::FILE_CREATE, m_OutputFile));
    if (!ok)
        emit message(m_ErrorMessage);
    ASyncTaskSpecification::runDone(ok);
}

SlowFileOpFunc::SlowFileOpFunc(const QString &srcFile, const QString &dstFile)
    : SlowFileOpFunc(srcFile, QString(), dstFile)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString &srcFile, const QString &patchFile,
                               const QString &dstFile)
    : m_SrcFile(srcFile)
    , m_PatchFile(patchFile)
    , m_DstFile(dstFile)
{
}

SlowFileOpFunc::~SlowFileOpFunc() = default;

bool SlowFileOpFunc::finishRun(bool result)
{
    // A failed run, or an empty flush path, keeps run()'s result as it is. A successful run whose
    // flush fails is reported as failed.
    if (!result || m_FlushPath.isEmpty())
        return result;
    if (DiskSync::flushFile(m_FlushPath))
        return true;
    qDebug() << "Could not flush" << m_FlushPath << "to the disk";
    return false;
}
