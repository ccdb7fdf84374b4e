#pragma once

#include "manifest/updateplan.h"
#include "tasks/composedtaskspecification.h"
#include "tasks/rollback.h"

#include <QList>
#include <QPair>
#include <QSet>

class Configuration;
class FileReplaceTaskSpecification;

// Installs the plan's replace list into the installation directory: first
// the missing directories, then one FileReplaceTaskSpecification per entry,
// two at a time, all journalling into one journal. Each writes and checks its
// file under a staging name; once all are written they are flushed together
// and only then published, each renamed over its installed name right after
// the installed version was moved aside. If anything fails or the
// update is cancelled, the journal is played back and the installation is as
// it was before the list started: new files and directories removed, the
// replaced files back under their names. If everything succeeds, and every
// directory the release deletes whole can be deleted, the backups of the
// replaced files are deleted and the changes are kept.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
    Q_DISABLE_COPY(FileReplaceListTaskSpecification)

public:
    // The lists and config are not owned; the lists are read when the task
    // starts.
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaceList,
                                     QList<DeleteEntry> *deleteList, Configuration *config,
                                     QObject *parent, qreal weight);
    ~FileReplaceListTaskSpecification() override;
    // Current files whose mode the release states otherwise (not owned; read
    // when the files are in place): their modes are set once every
    // replacement succeeded.
    void setModeList(const QList<ModeEntry> *modeList) { m_ModeList = modeList; }

public slots:
    void execute() override;
    void reset() override;

protected:
    void subtasksDone() override;

    void addDeleteMoves();

    QList<ReplaceEntry> *m_ReplaceList;
    QList<DeleteEntry> *m_DeleteList;
    RollbackDataList m_RollbackList;
    Configuration *m_Config;
    // The files the release deletes, moved aside under the journal like the
    // files it replaces, with the path each stands for.
    QList<QPair<TaskSpecification *, QString>> m_DeleteMoves;

private:
    bool deletedTreesCanGo();
    // Renames every staged file into place, in the list's order; false after
    // the first failure (whose line the task sent).
    bool publishStaged();
    void deleteBackups();
    void applyModes();

    const QList<ModeEntry> *m_ModeList = nullptr;

    // Directories of published files, each flushed once when the files are
    // all in place.
    QSet<QString> m_UnflushedDirectories;

    // The replacements in the list's order, and whether their written files
    // are being flushed (the second batch of sub-tasks).
    QList<FileReplaceTaskSpecification *> m_Replacements;
    bool m_Flushing = false;
};
