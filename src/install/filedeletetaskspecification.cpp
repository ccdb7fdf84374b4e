/*
 * Deletes one installed file, link or directory, and can check, without changing anything, whether
 * a whole directory tree could be removed. doOp picks the removal by what the path is, never
 * following a symbolic link, and reports a failed removal as success unless m_MustSucceed is set.
 * whyTreeCannotGo first checks the folder holding the tree. whyNodeCannotGo then walks the tree
 * depth first with statx and access, passes each directory's statx down as the folder of its
 * entries, and stops at the first entry that would block removal.
 */
#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Reads the entry itself, not a link's target; false when statx fails, for example when the path
// is gone.
bool readNode(const std::string &path, struct statx *node)
{
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_UID,
                   node) == 0;
}

// Flags the file system reports (chattr +i, +a); one that does not report
// them pins nothing.
bool isPinned(const struct statx &node)
{
    const auto pins = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return (node.stx_attributes & node.stx_attributes_mask & pins) != 0;
}

// What would stop the removal of the entry at path from its folder (and, for
// a folder, of everything in it). The checks are those the kernel makes on
// unlink and rmdir; permissions through access(2), which also says no to
// writing into an immutable folder.
QString whyNodeCannotGo(const std::string &path, const struct statx &folder, std::string *blocker)
{
    struct statx node;
    *blocker = path;
    if (!readNode(path, &node))
        return QStringLiteral("cannot be examined");
    if (isPinned(node))
        return QStringLiteral("is immutable or append-only");
    // With the sticky bit on the folder, only root, the entry's owner or the folder's owner may
    // remove the entry.
    if ((folder.stx_mode & S_ISVTX) && ::geteuid() != 0 && node.stx_uid != ::geteuid() &&
        folder.stx_uid != ::geteuid())
        return QStringLiteral("belongs to another user in a sticky folder");
    // An entry on another device than its folder is where a file system is mounted, and unlink and
    // rmdir refuse it.
    if (node.stx_dev_major != folder.stx_dev_major || node.stx_dev_minor != folder.stx_dev_minor)
        return QStringLiteral("is a mount point");
    // A non-directory that passed the checks above can go; only a directory needs its contents
    // examined.
    if (!S_ISDIR(node.stx_mode))
        return QString();
    // Emptying a directory needs listing, removing from and searching it, hence all three rights.
    if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0)
        return QStringLiteral("cannot be emptied (%1)")
            .arg(QString::fromLocal8Bit(strerror(errno)));
    // closedir runs on every return below, including the early ones from a blocking child.
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir)
        return QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
    // readdir returns null both at the end and on an error; clearing errno before each call lets
    // the check after the loop tell the two apart.
    errno = 0;
    while (const struct dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // This directory's statx becomes the folder of its entries; the blocker now names the
        // child, and a deeper failure overwrites it with the deeper path.
        const QString why = whyNodeCannotGo(path + '/' + name, node, blocker);
        if (!why.isEmpty())
            return why;
        errno = 0;
    }
    *blocker = path;
    if (errno != 0)
        return QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
    return QString();
}

} // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path,
                                                         bool recursive, QObject *parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight)
    , m_MustSucceed(mustSucceed)
    , m_Recursive(recursive)
{
}

FileDeleteTaskSpecification::~FileDeleteTaskSpecification() = default;

QString FileDeleteTaskSpecification::whyTreeCannotGo(const QString &path, QString *blocker)
{
    // Example: 'inst/a/b/' cleans to 'inst/a/b', whose folder is 'inst/a'; 'b' alone gives '.',
    // and '/b' gives '/'.
    const std::string node = QFile::encodeName(QDir::cleanPath(path)).toStdString();
    const std::size_t slash = node.rfind('/');
    const std::string folderPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : node.substr(0, slash));
    // Until whyNodeCannotGo runs, any failure is blamed on the folder itself.
    std::string found = folderPath;
    QString why;
    struct statx folder;
    // The folder must let entries be removed from it: writable and searchable (access also denies
    // writing into an immutable folder) and not append-only.
    if (!readNode(folderPath, &folder))
        why = QStringLiteral("cannot be examined");
    else if (::access(folderPath.c_str(), W_OK | X_OK) != 0)
        why = QStringLiteral("is a folder that cannot be changed (%1)")
                  .arg(QString::fromLocal8Bit(strerror(errno)));
    else if (folder.stx_attributes & folder.stx_attributes_mask & STATX_ATTR_APPEND)
        why = QStringLiteral("is append-only");
    else
        why = whyNodeCannotGo(node, folder, &found);
    // blocker may be null when only the reason is wanted.
    if (blocker)
        *blocker = QFile::decodeName(found.c_str());
    return why;
}

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(m_Path);
    bool ok = false;
    // A symbolic link is removed as a link, never followed into its target.
    if (info.isDir() && !info.isSymLink()) {
        // removeRecursively takes the whole tree; rmpath removes the directory and then each
        // parent it leaves empty, and fails on a directory that is not empty.
        if (m_Recursive) {
            ok = QDir(m_Path).removeRecursively();
            qDebug() << "Recursively deleted directory" << m_Path << ok;
            if (ok)
                emit message(QStringLiteral("Recursively deleted directory '%1'").arg(m_Path));
        } else {
            ok = QDir().rmpath(m_Path);
            qDebug() << "Deleted directory" << m_Path << ok;
            if (ok)
                emit message(QStringLiteral("Deleted directory '%1'").arg(m_Path));
        }
    } else {
        ok = QFile::remove(m_Path);
        qDebug() << "Deleted file" << m_Path << ok;
        if (ok)
            emit message(QStringLiteral("Deleted file '%1'").arg(m_Path));
    }
    // A deletion that need not succeed counts as done even when it failed, and sends no 'Could not
    // delete' line.
    if (ok || !m_MustSucceed)
        return true;
    emit message(QStringLiteral("Could not delete '%1'").arg(m_Path));
    return false;
}
