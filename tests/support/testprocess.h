#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs a program to its end for a test: the release tool, an independent
// producer (openssl, xz, gzip, python3), a shell script. A program that does
// not end within the limit is killed and counts as failed.
namespace TestProcess {

enum class Channels
{
    Merged,   // standard error joins standard output in `output`
    Separate, // standard error in `errors`
};

struct Options
{
    QByteArray input; // written to standard input, which is then closed
    Channels channels = Channels::Merged;
    int timeoutMs = 120000;
    QString workingDirectory;        // the test's own when empty
    QProcessEnvironment environment; // the test's own when empty
};

struct Result
{
    bool ended = false; // started and ended by itself (not killed, no crash)
    int exitCode = -1;  // meaningful only when ended
    QByteArray output;
    QByteArray errors; // Channels::Separate only

    bool succeeded() const { return ended && exitCode == 0; }
};

Result run(const QString &program, const QStringList &arguments, const Options &options = {});

// The release tool of this build (QVX_RELEASE_TOOL, set by the test's target).
#ifdef QVX_RELEASE_TOOL
inline Result runReleaseTool(const QStringList &arguments, const Options &options = {})
{
    return run(QStringLiteral(QVX_RELEASE_TOOL), arguments, options);
}
#endif

} // namespace TestProcess
