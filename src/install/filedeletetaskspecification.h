#pragma once

#include "install/fastfileoptaskspecification.h"

// Deletes a file, an empty directory (and the parents it leaves empty) or,
// recursively, a whole directory. Deletions are never journalled. Without
// m_MustSucceed a failed deletion still finishes the task, silently.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
    Q_DISABLE_COPY(FileDeleteTaskSpecification)

public:
    FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive,
                                QObject *parent, qreal weight);
    ~FileDeleteTaskSpecification() override;

    // Whether the whole directory tree at path could be deleted now, checked
    // without changing anything: every entry must be removable from its
    // folder (the folder writable and searchable, not append-only; the entry
    // neither immutable nor append-only, not a mount point, not another
    // user's in a sticky folder) and every folder readable. Empty when it
    // can go; otherwise why not, with the path that stands in the way in
    // *blocker. A link is not followed.
    static QString whyTreeCannotGo(const QString &path, QString *blocker);

protected:
    bool doOp() override;

    bool m_MustSucceed;
    bool m_Recursive;
};
