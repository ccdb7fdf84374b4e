#pragma once

#include "tasks/asynctaskspecification.h"

#include <QString>
#include <QStringList>

// Brings a list of written files to the disk on a worker, all at once
// (DiskSync::flushAll), before the caller publishes them under their names.
// Fails, with one line naming the first file that could not be flushed, when
// any of them might not be on the disk: such a file must not be published.
class FileFlushListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
    Q_DISABLE_COPY(FileFlushListTaskSpecification)

public:
    FileFlushListTaskSpecification(const QStringList &paths, QObject *parent, qreal weight);
    ~FileFlushListTaskSpecification() override;

protected:
    ASyncFunc *createFunc() override;

private:
    QStringList m_Paths;
};

class FileFlushListFunc : public ASyncFunc
{
    Q_OBJECT
    Q_DISABLE_COPY(FileFlushListFunc)

public:
    explicit FileFlushListFunc(const QStringList &paths);
    ~FileFlushListFunc() override;

    bool run() override;

private:
    QStringList m_Paths;
};
