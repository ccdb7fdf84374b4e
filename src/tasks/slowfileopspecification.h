#pragma once

#include "tasks/asynctaskspecification.h"

#include <QString>

#include <limits>

class RollbackDataList;

// A file operation that may take long (copy, unpack, patch), run on the
// thread pool. The task keeps the paths and the one failure line the user
// sees; the details of a failure go to the debug log only. On success it
// journals the output file (FILE_CREATE), so that rolling the group back
// deletes it.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
    Q_DISABLE_COPY(SlowFileOpSpecification)

public:
    // errorMessage is the complete failure line; rollbackList may be null
    // (nothing is journalled) and is not owned.
    SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList,
                            const QString &srcFile, const QString &dstFile, QObject *parent,
                            qreal weight);
    SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList,
                            const QString &srcFile, const QString &patchFile,
                            const QString &dstFile, QObject *parent, qreal weight);
    ~SlowFileOpSpecification() override;

    // Writes the result to path instead of the destination (which the
    // failure line still names) and journals path. The caller publishes it.
    void setOutputFile(const QString &path);
    // An unpacked output larger than this fails the operation while it is
    // being written (the verified product ini states the size).
    void setMaxOutputSize(quint64 size) { m_MaxOutputSize = size; }
    // The work flushes its output to the disk before it reports success, on
    // its worker thread: files written at the same time are flushed at the
    // same time, and the main thread never waits for the disk.
    void setFlushOutput(bool flush) { m_FlushOutput = flush; }

protected:
    void connectFunc(ASyncFunc *func) override;
    // A result that comes after the task has ended still journals its
    // output: the file exists and must go with a rollback.
    void runDone(bool ok) override;

    RollbackDataList *m_RollbackList;
    QString m_SrcFile;
    QString m_PatchFile;
    QString m_DstFile;
    QString m_OutputFile; // where the work object writes: m_DstFile unless set
    QString m_ErrorMessage;
    quint64 m_MaxOutputSize = std::numeric_limits<quint64>::max();
    bool m_FlushOutput = false;
};

// The work of a slow file operation: copies of the paths, read on the worker.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
    Q_DISABLE_COPY(SlowFileOpFunc)

public:
    SlowFileOpFunc(const QString &srcFile, const QString &dstFile);
    SlowFileOpFunc(const QString &srcFile, const QString &patchFile, const QString &dstFile);
    ~SlowFileOpFunc() override;

    void setMaxOutputSize(quint64 size) { m_MaxOutputSize = size; }
    // After a successful run(), path is flushed to the disk; a failed flush
    // fails the operation.
    void setFlushPath(const QString &path) { m_FlushPath = path; }
    bool finishRun(bool result) override;

protected:
    QString m_SrcFile;
    QString m_PatchFile;
    QString m_DstFile;
    quint64 m_MaxOutputSize = std::numeric_limits<quint64>::max();
    QString m_FlushPath;
};
