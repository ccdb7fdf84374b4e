#include "filereplacelisttaskspecification.h"

#include "install/dircreatetaskspecification.h"
#include "install/fastfileoptaskspecification.h"
#include "install/filedeletetaskspecification.h"
#include "install/fileflushlisttaskspecification.h"
#include "install/filerenametaskspecification.h"
#include "install/filereplacetaskspecification.h"
#include "shell/configuration.h"
#include "shell/disksync.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaceList,
                                                                   QList<DeleteEntry> *deleteList,
                                                                   Configuration *config,
                                                                   QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_ReplaceList(replaceList)
    , m_DeleteList(deleteList)
    , m_Config(config)
{
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification() = default;

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));

    const QString installDir = m_Config->m_InstallDir;
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &entry : qAsConst(*m_ReplaceList)) {
        const QString dir = QFileInfo(installDir + QLatin1Char('/') + entry.dstName()).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo::exists(dir))
            missing.append(dir);
    }
    // A parent sorts before its subdirectories, so each level exists before
    // the next is made.
    std::sort(missing.begin(), missing.end());
    const int d = missing.size();
    for (const QString &dir : qAsConst(missing))
        addSubTask(new DirCreateTaskSpecification(dir, &m_RollbackList, this, 0.1 / d));

    const int n = m_ReplaceList->size();
    const qreal weight = (d > 0 ? 0.9 : 1.0) / n;
    for (const ReplaceEntry &entry : qAsConst(*m_ReplaceList)) {
        auto *task = new FileReplaceTaskSpecification(entry, m_DeleteList, &m_RollbackList,
                                                      m_Config, this, weight);
        task->deferDirectoryFlushes(&m_UnflushedDirectories);
        task->deferPublishing();
        m_Replacements.append(task);
        addSubTask(task);
    }
    addDeleteMoves();
    m_TaskState = TASK_RUNNING;
    startSubTasks();
}

void FileReplaceListTaskSpecification::addDeleteMoves()
{
    // A file the release deletes is moved aside to its backup name under the
    // same journal: the backups go when the whole list has succeeded, and a
    // file that cannot be moved (immutable, say) fails the list, which then
    // brings back every file it replaced or moved. Directories stay with the
    // delete list, which runs afterwards; whether they can go is checked
    // before the commit (deletedTreesCanGo).
    m_DeleteMoves.clear();
    if (!m_DeleteList)
        return;
    const QString installDir = m_Config->m_InstallDir;
    for (const DeleteEntry &entry : qAsConst(*m_DeleteList)) {
        if (QDir::isAbsolutePath(entry.path) ||
            !FastFileOpTaskSpecification::linkOnTheWay(installDir, entry.path).isEmpty())
            continue;
        const QString path = installDir + QLatin1Char('/') + entry.path;
        ReplaceEntry named;
        named.fileName = entry.path;
        const QString backup =
            installDir + QLatin1Char('/') + named.dstName(ReplaceEntry::backupPrefix());
        // A backup left by a killed update is ours: it stands in the way of
        // this move, and where the file itself is gone already it is all that
        // is left of a delete that update had begun.
        const QFileInfo stale(backup);
        if ((stale.isFile() || stale.isSymLink()) && QFile::remove(backup))
            qDebug() << "Removed stale backup" << backup;
        const QFileInfo info(path);
        if (!info.isSymLink() && !info.isFile())
            continue;
        auto *move = new FileRenameTaskSpecification(path, backup, &m_RollbackList, this, 0.0);
        m_DeleteMoves.append(qMakePair<TaskSpecification *, QString>(move, path));
        addSubTask(move);
    }
}

void FileReplaceListTaskSpecification::reset()
{
    deleteSubTasks();
    m_DeleteMoves.clear();
    m_Replacements.clear();
    m_Flushing = false;
    m_RollbackList.rollback(this);
    m_UnflushedDirectories.clear();
    TaskSpecification::reset();
}

bool FileReplaceListTaskSpecification::deletedTreesCanGo()
{
    // The delete list removes whole directories after this list committed;
    // a tree that cannot go then would fail the session with the release
    // installed but for it. So every such tree is checked here, before the
    // commit, and one that cannot go fails the list, which undoes the rest.
    if (!m_DeleteList)
        return true;
    const QString installDir = m_Config->m_InstallDir;
    bool ok = true;
    for (const DeleteEntry &entry : qAsConst(*m_DeleteList)) {
        if (!entry.recursive || QDir::isAbsolutePath(entry.path) ||
            !FastFileOpTaskSpecification::linkOnTheWay(installDir, entry.path).isEmpty())
            continue;
        const QString path = installDir + QLatin1Char('/') + entry.path;
        const QFileInfo info(path);
        if (!info.isDir() || info.isSymLink())
            continue;
        QString blocker;
        const QString why = FileDeleteTaskSpecification::whyTreeCannotGo(path, &blocker);
        if (why.isEmpty())
            continue;
        qDebug() << "Cannot delete" << path << ":" << blocker << why;
        emit message(QStringLiteral("Could not delete '%1': '%2' %3").arg(path, blocker, why));
        ok = false;
    }
    return ok;
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (!m_Flushing && subTasksResult() == TASK_FINISHED && !m_Replacements.isEmpty()) {
        // Every file is written and checked: all of them reach the disk
        // together before the first is published.
        QStringList staged;
        for (FileReplaceTaskSpecification *task : qAsConst(m_Replacements))
            staged.append(task->stagingFile());
        m_Flushing = true;
        addSubTask(new FileFlushListTaskSpecification(staged, this, 0.0));
        startSubTasks();
        return;
    }
    m_Flushing = false;
    const bool written = subTasksResult() == TASK_FINISHED;
    const bool published = written && deletedTreesCanGo() && publishStaged();
    if (!published) {
        for (const auto &move : qAsConst(m_DeleteMoves)) {
            if (move.first->m_TaskState == TASK_FAILED)
                emit message(QStringLiteral("Could not delete '%1'").arg(move.second));
        }
        emit message(QStringLiteral("rolling back file updates"));
        m_RollbackList.rollback(this);
    } else {
        // Every rename in place before the backups go: one flush per
        // directory instead of one per file, all at once.
        const QStringList unflushed = DiskSync::flushAll(
            QStringList(m_UnflushedDirectories.begin(), m_UnflushedDirectories.end()), true);
        for (const QString &directory : unflushed)
            qDebug() << "Could not flush the directory" << directory;
        deleteBackups();
        applyModes();
    }
    m_UnflushedDirectories.clear();
    if (written && !published) {
        // Every sub-task succeeded, but a file could not be put in place.
        setFailed();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceListTaskSpecification::publishStaged()
{
    for (FileReplaceTaskSpecification *task : qAsConst(m_Replacements)) {
        if (!task->publishStaged())
            return false;
    }
    return true;
}

void FileReplaceListTaskSpecification::deleteBackups()
{
    // The update is in place: the earlier versions are no longer needed, and
    // the journal must not take the new files away again on a later reset.
    for (const RollbackData &record : qAsConst(m_RollbackList)) {
        if (record.m_Op == RollbackData::FILE_RENAME && !QFile::remove(record.m_Path))
            qDebug() << "Could not delete backup" << record.m_Path;
    }
    m_RollbackList.clear();
}

void FileReplaceListTaskSpecification::applyModes()
{
    if (!m_ModeList)
        return;
    // Only the mode of a file whose content is already the release's: a
    // failure leaves it as it was and costs the update nothing else.
    for (const ModeEntry &entry : *m_ModeList)
        FileReplaceTaskSpecification::setStatedMode(m_Config->m_InstallDir, entry.path,
                                                    entry.executable);
}
