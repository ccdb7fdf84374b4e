/*
 * Starts a program with QProcess, optionally feeds it input, and waits up to the caller's limit.
 * It returns the output together with how the program ended. ended stays false and exitCode stays
 * -1 when the program does not start within 30 seconds, is killed after the limit, or crashes.
 */
#include "testprocess.h"

#include <QProcess>

namespace TestProcess {

Result run(const QString &program, const QStringList &arguments, const Options &options)
{
    QProcess process;
    process.setProcessChannelMode(options.channels == Channels::Merged
                                      ? QProcess::MergedChannels
                                      : QProcess::SeparateChannels);
    if (!options.workingDirectory.isEmpty())
        process.setWorkingDirectory(options.workingDirectory);
    if (!options.environment.isEmpty())
        process.setProcessEnvironment(options.environment);
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(30000)) {
        // When the program does not start, output holds Qt's error text instead.
        result.output = process.errorString().toUtf8();
        return result;
    }
    if (!options.input.isEmpty())
        process.write(options.input);
    // Closing standard input even without input lets programs that read to end of input finish.
    process.closeWriteChannel();
    if (!process.waitForFinished(options.timeoutMs)) {
        process.kill();
        // Waiting after kill lets the output written before it be read.
        process.waitForFinished(10000);
        result.output = process.readAllStandardOutput();
        result.errors = process.readAllStandardError();
        return result;
    }
    result.ended = process.exitStatus() == QProcess::NormalExit;
    if (result.ended)
        result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

} // namespace TestProcess
