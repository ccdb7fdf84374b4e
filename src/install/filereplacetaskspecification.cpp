#include "filereplacetaskspecification.h"

#include "install/fastfileoptaskspecification.h"
#include "install/filecopytaskspecification.h"
#include "install/filerenametaskspecification.h"
#include "install/filetaskspecification_patch.h"
#include "manifest/checksignaturetaskspecification.h"
#include "productini/productinirules.h"
#include "shell/configuration.h"
#include "shell/disksync.h"
#include "tasks/fileunpacktaskspecification_lzma2.h"
#include "tasks/fileunpacktaskspecification_zip.h"
#include "tasks/slowfileopspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process umask, read without changing it: umask() can only be read by
// setting it, and in between another thread would create files with the
// temporary mask. Linux shows it in /proc/self/status; 022 when it cannot.
bool isRegularFile(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isRegularFileOrLink(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
           (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode));
}

// A copy of an installed file that is only ever read. The installed file is
// never written in place (its new version is written beside it and renamed
// over the name), so a second name for the same data is as good as a copy
// and costs nothing: QFile::copy of a small file took 20-40 ms here (a
// temporary file, the copy, a rename). Across file systems, or where links
// are refused, the bytes are copied. A link is followed, as a copy would.
bool copyForReading(const QString &source, const QString &copy)
{
    if (::linkat(AT_FDCWD, QFile::encodeName(source).constData(), AT_FDCWD,
                 QFile::encodeName(copy).constData(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    return QFile::copy(source, copy);
}

mode_t processUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask);
            }
        }
    }
    return 022;
}

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry,
                                                           QList<DeleteEntry> *deleteList,
                                                           RollbackDataList *parentRollbackList,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Entry(entry)
    , m_DeleteList(deleteList)
    , m_ParentRollbackList(parentRollbackList)
    , m_Config(config)
{
}

FileReplaceTaskSpecification::~FileReplaceTaskSpecification() = default;

void FileReplaceTaskSpecification::execute()
{
    emit message(QStringLiteral("add/replace %1").arg(m_Entry.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::reset()
{
    deleteSubTasks();
    m_RollbackList.rollback(this);
    m_ReplacesFile = false;
    m_MovesAside = false;
    TaskSpecification::reset();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->m_TempDir;
    const QString installDir = m_Config->m_InstallDir;
    const QString srcFile = tempDir + QLatin1Char('/') + m_Entry.fileName;
    const QString dstFile = installDir + QLatin1Char('/') + m_Entry.dstName();
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.fileName << " src:" << srcFile
             << " dstFile:" << dstFile << " hasPatch:" << (m_Entry.hasPatch() ? "true" : "false")
             << " patchFile:" << m_Entry.patchFile;

    // Every name written, renamed or removed below lies in these directories:
    // one that is a link would carry the update outside the installation.
    const QString link = FastFileOpTaskSpecification::linkOnTheWay(installDir, m_Entry.dstName());
    if (!link.isEmpty()) {
        qDebug() << "Refusing to write through the link" << link;
        emit message(QStringLiteral("Could not replace '%1': '%2' is a link").arg(dstFile, link));
        m_TaskState = TASK_RUNNING;
        setFailed();
        return;
    }

    const QString oldCopy = tempDir + QLatin1Char('/') + m_Entry.dstName() +
                            QLatin1String(ProductIniRules::oldCopySuffix);
    if (m_Entry.hasPatch()) {
        // The patch reads the old version from a copy in T, taken before the
        // installed file is moved aside.
        qDebug() << "HAS PATCH" << m_Entry.patchFile;
        const bool removed = QFile::remove(oldCopy);
        qDebug() << "Remove" << oldCopy << removed;
        const QFileInfo oldCopyInfo(oldCopy);
        const QString oldCopyDir = oldCopyInfo.absolutePath();
        qDebug() << "tempOldAbsPath" << oldCopyDir << QFileInfo::exists(oldCopyDir);
        if (!QFileInfo::exists(oldCopyDir)) {
            const bool created = QDir().mkpath(oldCopyDir);
            qDebug() << "Created" << oldCopyDir << created;
        }
        const bool copied = copyForReading(dstFile, oldCopy);
        qDebug() << "Copy" << dstFile << "->" << oldCopy << copied;
    }

    const QString backup =
        installDir + QLatin1Char('/') + m_Entry.dstName(ReplaceEntry::backupPrefix());
    const QFileInfo installed(dstFile);
    m_ReplacesFile = installed.exists() || installed.isSymLink();
    if (m_ReplacesFile) {
        m_OldPermissions = installed.permissions();
        // A backup left by an update that was killed half way is ours; it must
        // not block this one. The installed file is whole (it only ever
        // appears by a rename), so it is the version to keep.
        // A link there is nothing of ours: renaming over it would copy
        // through it.
        if (isRegularFileOrLink(backup) && QFile::remove(backup))
            qDebug() << "Removed stale backup" << backup;
        if (m_DeferPublishing)
            m_MovesAside = true;
        else
            addSubTask(
                new FileRenameTaskSpecification(dstFile, backup, &m_RollbackList, this, 0.0));
    } else if (isRegularFile(backup)) {
        // An update was killed after it moved the installed file aside and
        // before it put the new one in place: the backup is the installed
        // version, and undo must bring it back.
        qDebug() << "Keeping backup of an interrupted update" << backup;
        m_ReplacesFile = true;
        m_OldPermissions = QFileInfo(backup).permissions();
        m_RollbackList.append(RollbackData(RollbackData::FILE_RENAME, dstFile, backup));
    }

    // A staging file is never installed: one left by a killed update is
    // half written or unchecked. Whatever is at that name goes, links
    // included: the new content must never be written through one.
    const QString staging = stagingFile();
    if (isRegularFileOrLink(staging) && QFile::remove(staging))
        qDebug() << "Removed stale staging file" << staging;

    SlowFileOpSpecification *op = nullptr;
    if (m_Entry.targetName.isEmpty()) {
        op = new FileCopyTaskSpecification(&m_RollbackList, srcFile, dstFile, this, 1.0);
    } else if (m_Entry.hasPatch()) {
        emit message(QStringLiteral("Patching %1").arg(m_Entry.dstName()));
        op = new FileTaskSpecification_patch(&m_RollbackList, oldCopy,
                                             tempDir + QLatin1Char('/') + m_Entry.patchFile,
                                             dstFile, this, 0.8);
    } else if (QFileInfo(srcFile).suffix() == QLatin1String("_lzma2_")) {
        op = new FileUnpackTaskSpecification_lzma2(&m_RollbackList, srcFile, dstFile, this, 0.8);
    } else {
        op = new FileUnpackTaskSpecification_zip(&m_RollbackList, srcFile, dstFile, this, 0.8);
    }
    op->setOutputFile(staging);
    // The data reaches the disk before the name does (publish()): flushed by
    // the operation on its worker, where the flushes of files written at the
    // same time overlap.
    op->setFlushOutput(!m_DeferPublishing);
    // The verified product ini states the size of the unpacked file.
    if (!m_Entry.targetName.isEmpty() && !m_Entry.hasPatch())
        op->setMaxOutputSize(m_Entry.size);
    addSubTask(op);
    // A plain copy is checked too: the file in T was verified when it was
    // downloaded, but only what reaches the installation counts.
    if (!m_Entry.targetName.isEmpty() || !m_Entry.sha512.isEmpty()) {
        auto *check = new CheckSignatureTaskSpecification(staging, m_Entry.sha512, true, this, 0.2);
        check->setReportedPath(dstFile);
        addSubTask(check);
    }
    m_TaskState = TASK_RUNNING;
    startSubTasks();
}

QString FileReplaceTaskSpecification::stagingFile() const
{
    return m_Config->m_InstallDir + QLatin1Char('/') +
           m_Entry.dstName(ReplaceEntry::stagingPrefix());
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (m_DeferPublishing && subTasksResult() == TASK_FINISHED && m_ParentRollbackList) {
        // Checked and complete under its staging name; the list flushes and
        // publishes it with the others, or deletes it through the journal.
        m_ParentRollbackList->append(m_RollbackList);
        m_RollbackList.clear();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    if (subTasksResult() == TASK_FINISHED && publish(&m_RollbackList)) {
        // The records now belong to the replace list; this task must never
        // undo them again (a reset after success would delete the new file).
        if (m_ParentRollbackList)
            m_ParentRollbackList->append(m_RollbackList);
        m_RollbackList.clear();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    m_RollbackList.rollback(this);
    // A failed operation writes no record but may leave what it wrote.
    const QString staging = stagingFile();
    if (QFileInfo(staging).isFile()) {
        const bool removed = QFile::remove(staging);
        qDebug() << "Removing failed output" << staging << removed;
    }
    if (subTasksResult() == TASK_FINISHED)
        setFailed();
    else
        ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceTaskSpecification::publishStaged()
{
    const QString dstFile = m_Config->m_InstallDir + QLatin1Char('/') + m_Entry.dstName();
    if (m_MovesAside) {
        const QString backup = m_Config->m_InstallDir + QLatin1Char('/') +
                               m_Entry.dstName(ReplaceEntry::backupPrefix());
        if (!QFile::rename(dstFile, backup)) {
            emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(dstFile, backup));
            return false;
        }
        // Undo goes newest first: the new file must go before the backup can
        // come back under the name, so the move aside is journalled ahead of
        // the staging file's record.
        const QString staging = stagingFile();
        int at = m_ParentRollbackList->size();
        for (int i = 0; i < m_ParentRollbackList->size(); ++i) {
            const RollbackData &record = m_ParentRollbackList->at(i);
            if (record.m_Op == RollbackData::FILE_CREATE && record.m_Path == staging) {
                at = i;
                break;
            }
        }
        m_ParentRollbackList->insert(at, RollbackData(RollbackData::FILE_RENAME, dstFile, backup));
        m_MovesAside = false;
    }
    return publish(m_ParentRollbackList);
}

bool FileReplaceTaskSpecification::publish(RollbackDataList *journal)
{
    const QString dstFile = m_Config->m_InstallDir + QLatin1Char('/') + m_Entry.dstName();
    const QString staging = stagingFile();
    // The operation (or, with deferred publishing, the list) flushed the
    // staging file before this, so the data is on the disk before the name: after a power cut the
    // installed name shows either the old file or the whole new one.
    // The mode is set before the rename, so the installed name never shows
    // the new content with the wrong mode.
    if (m_ReplacesFile && !QFile::setPermissions(staging, m_OldPermissions))
        qDebug() << "Could not keep the permissions of" << dstFile;
    applyEntryMode(m_Entry, staging, dstFile);
    // QFile::rename refuses an existing target: the installed version was
    // moved aside, so anything there now is not ours to overwrite.
    if (!QFile::rename(staging, dstFile)) {
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(staging, dstFile));
        return false;
    }
    // The rename itself, and the move of the installed version aside, live
    // in the directory. A directory that cannot be opened for reading keeps
    // the update going: the file is in place, only its durability is weaker.
    if (m_UnflushedDirectories) {
        m_UnflushedDirectories->insert(QFileInfo(dstFile).absolutePath());
    } else if (!DiskSync::flushDirectoryOf(dstFile)) {
        qDebug() << "Could not flush the directory of" << dstFile;
    }
    for (RollbackData &record : *journal) {
        if (record.m_Op == RollbackData::FILE_CREATE && record.m_Path == staging)
            record.m_Path = dstFile;
    }
    return true;
}

bool FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    return makeSingleFileExecutable(path, path);
}

bool FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path,
                                                            const QString &installedName)
{
    const QFileInfo info(installedName);
    const QString name = info.fileName();
    const QString suffix = info.completeSuffix();
    qDebug() << "Executable check" << path << name << suffix;
    if (!ProductIniRules::isExecutableByName(QFile::encodeName(name).toStdString()))
        return false;
    // 0755 less the umask, never 0777: a program anyone may overwrite is run
    // by the client's user.
    const mode_t mode = 0755 & ~processUmask();
    const bool ok = ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    qDebug() << "Set executable flag on" << path;
    return ok;
}

namespace {

bool chmodRegularFile(const QString &path, bool executable)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const mode_t mode = executable ? (0755 & ~processUmask()) : (info.st_mode & 0666);
    return ::chmod(name.constData(), mode) == 0;
}

} // namespace

bool FileReplaceTaskSpecification::setStatedMode(const QString &installDir, const QString &relative,
                                                 bool executable)
{
    const QString link = FastFileOpTaskSpecification::linkOnTheWay(installDir, relative);
    if (!link.isEmpty()) {
        qDebug() << "Not setting a mode through the link" << link;
        return false;
    }
    const bool ok = chmodRegularFile(installDir + QLatin1Char('/') + relative, executable);
    qDebug() << "Set the release's mode on" << relative << (executable ? "executable" : "plain")
             << ok;
    return ok;
}

void FileReplaceTaskSpecification::applyEntryMode(const ReplaceEntry &entry, const QString &path,
                                                  const QString &installedName)
{
    if (entry.mode == ReplaceEntry::Mode::ByName) {
        makeSingleFileExecutable(path, installedName);
        return;
    }
    const bool executable = entry.mode == ReplaceEntry::Mode::Executable;
    const bool ok = chmodRegularFile(path, executable);
    qDebug() << "Set the release's mode on" << installedName
             << (executable ? "executable" : "plain") << ok;
}
