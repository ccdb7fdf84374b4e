#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

// The flushes and renames of a real process, as strace(1) sees them: for
// tests of the order that keeps published files whole after a power cut
// (flush the file, rename it into place, flush its directory).
namespace SyncTrace {

struct Call
{
    QString name;   // fsync, fdatasync, rename, renameat, renameat2, link or linkat
    QString path;   // the flushed file or directory, or the source; "fd:N" for a
                    // file without a name (O_TMPFILE) flushed or linked by descriptor
    QString target; // the rename's or link's target
    bool isFlush() const
    {
        return name == QLatin1String("fsync") || name == QLatin1String("fdatasync");
    }
};

// Whether strace can trace a process here; why not otherwise.
bool available(QString *why);

// Runs the program to its end under strace, following its threads and
// children. False, with strace's and the program's output, when it failed.
bool trace(const QString &program, const QStringList &arguments, QList<Call> *calls,
           QString *output);

// For each rename or link that publishes (isPublish), what is missing: a
// flush of its source before it, and a flush of its target's directory after.
QStringList orderProblems(const QList<Call> &calls,
                          const std::function<bool(const Call &)> &isPublish);

} // namespace SyncTrace

// In a test body: skips the test where strace cannot run, but fails it in CI
// (CI=true), where scripts/install-deps has installed strace.
#define QVX_REQUIRE_STRACE()                                                                       \
    do {                                                                                           \
        QString whyNot;                                                                            \
        if (!SyncTrace::available(&whyNot)) {                                                      \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                               \
                FAIL() << whyNot.toStdString();                                                    \
            GTEST_SKIP() << whyNot.toStdString();                                                  \
        }                                                                                          \
    } while (false)
