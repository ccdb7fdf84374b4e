/*
 * Runs a program under strace, recording only flush and rename or link system calls, and turns the
 * log into a list of Call values that orderProblems() checks for the flush, rename, flush order.
 * available() first probes whether strace exists and may trace at all. trace() has strace write
 * its log to a file in a temporary sandbox directory, and parse() reads that log back line by
 * line. Flushes keep the path that strace's -y option prints beside the descriptor, and renames or
 * links keep their first two quoted strings as source and target.
 */
#include "synctrace.h"

#include "testprocess.h"
#include "testsandbox.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace SyncTrace {

namespace {

// Looked up again on each call; empty when no strace is found on PATH.
QString strace()
{
    return QStandardPaths::findExecutable(QStringLiteral("strace"));
}

// strace's quoted strings: "..." with C escapes.
QStringList quotedStrings(const QString &text)
{
    // A double-quoted run of non-quote, non-backslash characters or backslash pairs, so an escaped
    // quote does not end the string; group 1 is the body with its escapes left as they are.
    static const QRegularExpression quoted(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    QStringList strings;
    auto it = quoted.globalMatch(text);
    while (it.hasNext())
        strings << it.next().captured(1);
    return strings;
}

QList<Call> parse(const QByteArray &log)
{
    // "[pid N] " or "N " in front when following threads; "<unfinished ...>"
    // lines carry the arguments, "<... resumed>" lines only the result.
    static const QRegularExpression flush(QStringLiteral(
        "^(?:\\[pid\\s+\\d+\\]\\s+|\\d+\\s+)?(fsync|fdatasync)\\((\\d+)<([^>]*)>(\\(deleted\\))?"));
    static const QRegularExpression rename(QStringLiteral(
        "^(?:\\[pid\\s+\\d+\\]\\s+|\\d+\\s+)?(rename|renameat|renameat2|link|linkat)\\((.*)$"));
    // A file opened with O_TMPFILE has no name until it is linked in through
    // /proc/self/fd/N: both sides of that are named by the descriptor.
    static const QRegularExpression procFd(QStringLiteral("^/proc/self/fd/(\\d+)$"));
    QList<Call> calls;
    for (const QByteArray &raw : log.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // Group 3 is the path inside the descriptor's angle brackets; when "(deleted)" follows,
        // the file has no name, so it becomes "fd:N" to match a later link through
        // /proc/self/fd/N.
        const QRegularExpressionMatch f = flush.match(line);
        if (f.hasMatch()) {
            const QString path =
                f.captured(4).isEmpty() ? f.captured(3) : QStringLiteral("fd:") + f.captured(2);
            calls << Call{f.captured(1), path, QString()};
            continue;
        }
        const QRegularExpressionMatch r = rename.match(line);
        if (r.hasMatch()) {
            const QStringList names = quotedStrings(r.captured(2));
            // A "<... resumed>" line holds no quoted names, so it is dropped here instead of being
            // recorded twice.
            if (names.size() < 2)
                continue;
            // A source such as "/proc/self/fd/7" becomes "fd:7", the same name its earlier fsync
            // got, so orderProblems can pair them.
            const QRegularExpressionMatch fd = procFd.match(names.at(0));
            calls << Call{r.captured(1),
                          fd.hasMatch() ? QStringLiteral("fd:") + fd.captured(1) : names.at(0),
                          names.at(1)};
        }
    }
    return calls;
}

} // namespace

// The probe traces `true` with no system calls selected, so it fails only when strace cannot start
// or attach; strace's own message then becomes the reason.
bool available(QString *why)
{
    if (strace().isEmpty()) {
        *why = QStringLiteral("strace is not installed (scripts/install-deps installs it)");
        return false;
    }
    const TestProcess::Result probe =
        TestProcess::run(strace(), {QStringLiteral("-qq"), QStringLiteral("-e"),
                                    QStringLiteral("trace=none"), QStringLiteral("true")});
    if (!probe.succeeded()) {
        *why = QStringLiteral("strace cannot trace here: ") + QString::fromUtf8(probe.output);
        return false;
    }
    return true;
}

bool trace(const QString &program, const QStringList &arguments, QList<Call> *calls,
           QString *output)
{
    // Lives under the sandbox and is removed when this function returns, after the log has been
    // read.
    QTemporaryDir dir(TestSandbox::tempDir() + QStringLiteral("/strace-XXXXXX"));
    const QString log = dir.path() + QStringLiteral("/trace");
    // -f follows children and threads, -y annotates descriptors with paths, and -s 4096 keeps long
    // paths whole for quotedStrings. -o sends the trace to the file, so the program's output stays
    // separate.
    const TestProcess::Result run = TestProcess::run(
        strace(),
        QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-y"),
                    QStringLiteral("-s"), QStringLiteral("4096"), QStringLiteral("-o"), log,
                    QStringLiteral("-e"),
                    QStringLiteral("trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat"),
                    program} +
            arguments);
    *output = QString::fromUtf8(run.output);
    *calls = parse(TestSandbox::readFile(log));
    // The calls are filled in even when the run failed, so a caller can still see what happened.
    return run.succeeded();
}

// For a publish such as rename("/d/x.tmp", "/d/x"), it looks for an fsync of "/d/x.tmp" anywhere
// earlier and an fsync of "/d" anywhere later. The two checks are independent, so one rename can
// yield two problem lines.
QStringList orderProblems(const QList<Call> &calls,
                          const std::function<bool(const Call &)> &isPublish)
{
    QStringList problems;
    for (int i = 0; i < calls.size(); ++i) {
        const Call &rename = calls.at(i);
        if (rename.isFlush() || !isPublish(rename))
            continue;
        bool flushedBefore = false;
        for (int j = 0; j < i && !flushedBefore; ++j)
            flushedBefore = calls.at(j).isFlush() && calls.at(j).path == rename.path;
        // QFileInfo::path() drops the last component: "/d/x" gives "/d".
        const QString directory = QFileInfo(rename.target).path();
        bool flushedAfter = false;
        for (int k = i + 1; k < calls.size() && !flushedAfter; ++k)
            flushedAfter = calls.at(k).isFlush() && calls.at(k).path == directory;
        if (!flushedBefore)
            problems
                << QStringLiteral("%1 renamed to %2 unflushed").arg(rename.path, rename.target);
        if (!flushedAfter)
            problems << QStringLiteral("directory %1 not flushed after %2 appeared")
                            .arg(directory, rename.target);
    }
    return problems;
}

} // namespace SyncTrace
