#pragma once

#include "manifest/updateplan.h"
#include "tasks/composedtaskspecification.h"
#include "tasks/rollback.h"

#include <QFileDevice>
#include <QList>
#include <QSet>
#include <QString>

class Configuration;

// Installs one file of the plan into the installation directory I from what
// the download step left in the temporary directory T: by patching the
// installed version, unpacking a package or gzip file, or copying a plain
// file; then (except for the plain copy) checks the result's SHA-512.
//
// The installed version is never written over: it is first renamed aside in
// its own directory to "_old_" + its name. The new version is written beside
// it as "_new_" + its name, checked, given the permission bits of the file it
// replaces (or the executable flag where the name calls for it) and only then
// renamed to the installed name, so a process killed at any moment leaves
// under that name either nothing or a whole, checked file. When the installed
// name is missing but its backup is there (a killed update had moved it
// aside), the backup is taken as the version to restore.
//
// Every step is journalled in the task's own journal. On success the records
// go to the replace list's journal (which restores the earlier version if the
// list fails, and deletes the backups if it succeeds); on failure the own
// journal is undone at once, so the installed version is back under its name.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
    Q_DISABLE_COPY(FileReplaceTaskSpecification)

public:
    // deleteList, parentRollbackList and config are not owned.
    FileReplaceTaskSpecification(const ReplaceEntry &entry, QList<DeleteEntry> *deleteList,
                                 RollbackDataList *parentRollbackList, Configuration *config,
                                 QObject *parent, qreal weight);
    ~FileReplaceTaskSpecification() override;

    // Gives path mode 0777 when its file name is one of the known executables
    // or its complete suffix one of the shared-library suffixes; the content
    // is not looked at. True when the mode was set.
    static bool makeSingleFileExecutable(const QString &path);
    // The same rule decided by installedName, for a file still kept under
    // another name.
    static bool makeSingleFileExecutable(const QString &path, const QString &installedName);
    // The mode a release states: 0755 less the umask for an executable file;
    // for any other file its present mode without the execute permissions.
    // A link, or a name whose directories below installDir hold one, is left
    // alone: nothing outside the installation changes through it. True when
    // the mode was set.
    static bool setStatedMode(const QString &installDir, const QString &relative, bool executable);
    // The mode of path (not a link) for an entry: stated, else by name.
    static void applyEntryMode(const ReplaceEntry &entry, const QString &path,
                               const QString &installedName);

    // The directory of the installed name is added to directories after the
    // rename instead of being flushed at once: the caller flushes each
    // directory once, after the renames of all its files (and before it
    // takes anything as done). Not owned; null (the default) flushes at once.
    void deferDirectoryFlushes(QSet<QString> *directories) { m_UnflushedDirectories = directories; }

    // The replace list writes and checks every file before it publishes any
    // (publishStaged), flushing them together in between: the installed
    // version then stays under its name until all new files are whole, and
    // the flushes overlap instead of following one another. The task ends
    // with the checked file under its staging name, not flushed, and its
    // records (the staging file) already in the parent journal.
    void deferPublishing() { m_DeferPublishing = true; }
    // After a successful run with deferred publishing: the staging file, to
    // be flushed before publishStaged().
    QString stagingFile() const;
    // Moves the installed version aside and renames the flushed staging file
    // over the installed name, both journalled in the parent journal so that
    // its undo brings the installed version back. False after a failure
    // line; what was done is still journalled.
    bool publishStaged();

public slots:
    void execute() override;
    void reset() override;

protected:
    void makeSubtasksAndStart();
    void subtasksDone() override;

    ReplaceEntry m_Entry;
    QList<DeleteEntry> *m_DeleteList;
    RollbackDataList *m_ParentRollbackList;
    RollbackDataList m_RollbackList;
    Configuration *m_Config;

private:
    // Gives the staging file its mode and renames it over the installed
    // name; journal then names the installed file. False after its failure
    // line.
    bool publish(RollbackDataList *journal);

    bool m_ReplacesFile = false;
    // With deferred publishing: the installed name holds a file (or link)
    // to move aside at publishing.
    bool m_MovesAside = false;
    bool m_DeferPublishing = false;
    QFileDevice::Permissions m_OldPermissions;
    QSet<QString> *m_UnflushedDirectories = nullptr;
};
