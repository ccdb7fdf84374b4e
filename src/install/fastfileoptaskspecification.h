#pragma once

#include "tasks/taskspecification.h"

#include <QString>

class RollbackData;
class RollbackDataList;

// A quick file-system step (create a directory, delete, rename) done on the
// main thread inside execute(): the task is finished or failed before
// execute() returns, and there is nothing to cancel. Steps that can be undone
// append their records to the journal handed in; a null journal records
// nothing. Every line, success or failure, goes out as message().
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
    Q_DISABLE_COPY(FastFileOpTaskSpecification)

public:
    // rollbackList may be null and is not owned.
    FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollbackList,
                                QObject *parent, qreal weight);
    ~FastFileOpTaskSpecification() override;

public slots:
    void execute() override;

    // The first directory on the way from base to relative (its parent
    // directories, not the last component) that is a symbolic link, as a path
    // below base; empty when there is none. Writes and deletes below base
    // never go through a link: it may lead anywhere.
    static QString linkOnTheWay(const QString &base, const QString &relative);

protected:
    // Performs the operation; false after its failure line.
    virtual bool doOp() = 0;
    void addRollback(const RollbackData &record);

    RollbackDataList *m_RollbackList;
    QString m_Path;
};
