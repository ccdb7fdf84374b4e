/*
 * Turns every Qt message into one line (time, level, text, separated by "\t|\t") in a per-run file
 * under quorvex_update_log in the temporary directory. The single instance checks for the marker
 * file once, when it is created. Without the marker, the handler drops every message. The file is
 * opened by open or by the first write, under the same mutex that serialises writing, and each
 * line is flushed at once.
 */
#include "logfile.h"

#include "appglobals.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstdlib>

namespace {

// Names tried for one start second before logging gives up.
constexpr int maxNameAttempts = 1000;

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug";
    case QtWarningMsg:
        return "Warning";
    case QtCriticalMsg:
        return "Critical";
    case QtFatalMsg:
        return "Fatal";
    case QtInfoMsg:
        return "Info";
    }
    // An unknown type yields no level. formatLine then returns an empty line, which write skips.
    return nullptr;
}

QString logDirectory(const QString &tempPath)
{
    return QDir::toNativeSeparators(tempPath + QDir::separator() +
                                    QStringLiteral("quorvex_update_log") + QDir::separator());
}

} // namespace

LogFile::LogFile(const QString &tempPath)
    : m_TempPath(tempPath)
    , m_Enabled(QFileInfo::exists(tempPath + QStringLiteral("/qvx_update_log")))
{
}

LogFile::~LogFile()
{
    flush();
    delete m_File;
}

LogFile *LogFile::instance()
{
    // Never destroyed: messages may still arrive from static destructors.
    static LogFile *log = new LogFile(QDir::tempPath());
    return log;
}

QString LogFile::fileNameFor(const QDateTime &startTime)
{
    // The ISO time's colons become underscores and its "T" becomes two underscores, so the name
    // has the form update__<date>__<hh_mm_ss>.log with no colon.
    QString stamp = startTime.toString(Qt::ISODate);
    stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
    stamp.replace(QLatin1Char('T'), QStringLiteral("__"));
    return QStringLiteral("update__") + stamp + QStringLiteral(".log");
}

QByteArray LogFile::formatLine(QtMsgType type, const QDateTime &time, const QString &text)
{
    const char *level = levelName(type);
    if (!level)
        return {};
    return time.toString(QLatin1String(AppGlobals::logTimeFormat)).toLocal8Bit() + "\t|\t" + level +
           "\t|\t" + text.toLocal8Bit() + '\n';
}

bool LogFile::open(const QDateTime &startTime)
{
    QMutexLocker locker(&m_Mutex);
    openLocked(startTime);
    return m_File != nullptr;
}

void LogFile::openLocked(const QDateTime &startTime)
{
    // A failed open leaves m_File null, so each later write tries to open again.
    if (!m_Enabled || m_File)
        return;
    const QString dir = logDirectory(m_TempPath);
    // If this fails, the open below fails too and logging stays without a file.
    if (!QFileInfo::exists(dir))
        QDir().mkdir(dir);
    // Step one starts step two within the same second, and both may log:
    // a name another process holds is never opened again (NewOnly creates
    // the file exclusively), the next free suffix is taken instead.
    const QString name = fileNameFor(startTime);
    for (int n = 1; n <= maxNameAttempts; ++n) {
        QString candidate = name;
        // For n 2, update__<stamp>.log becomes update__<stamp>-2.log: the suffix goes just before
        // ".log".
        if (n > 1)
            candidate.insert(name.size() - int(qstrlen(".log")),
                             QLatin1Char('-') + QString::number(n));
        auto *file = new QFile(dir + candidate);
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text)) {
            m_File = file;
            return;
        }
        // After a failed exclusive open, an existing file means the name is already in use; the
        // next suffix is tried.
        const bool taken = file->exists();
        delete file;
        if (!taken)
            return; // not a name clash: the directory is not writable
    }
}

void LogFile::write(QtMsgType type, const QString &text)
{
    if (!m_Enabled)
        return;
    // The line is formatted before the lock is taken, so the locked part only opens and writes.
    // The time of the first message names the file.
    const QByteArray line = formatLine(type, QDateTime::currentDateTime(), text);
    QMutexLocker locker(&m_Mutex);
    openLocked(QDateTime::currentDateTime());
    if (!m_File)
        return;
    if (!line.isEmpty())
        m_File->write(line);
    // Flushing each line keeps the file complete up to the last message if the process aborts.
    m_File->flush();
}

void LogFile::flush()
{
    QMutexLocker locker(&m_Mutex);
    if (m_File)
        m_File->flush();
}

QString LogFile::filePath() const
{
    return m_File ? m_File->fileName() : QString();
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    LogFile *log = LogFile::instance();
    if (!log->isEnabled())
        return;
    log->write(type, text);
    // The fatal line has already been written and flushed by write, so it is in the file before
    // the abort.
    if (type == QtFatalMsg)
        std::abort();
}
