/*
 * Entry point of the tool: it looks up the first argument in a table of commands and runs the
 * matching one with the remaining arguments. Before dispatching it raises the log threshold to
 * errors and registers an output that prints engine log records on standard error. That
 * registration lasts for the whole of main. A missing or unknown command prints help to standard
 * error and returns ExitUsage, and a help request prints it to standard output.
 */
#include "commandline.h"
#include "commands.h"

#include "quorlog/log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every command of the tool. Adding one is a source file with its function
// (declared in commands.h) and one line here.
const Command kCommands[] = {
    {"pack", "IN OUT", "compress IN into the package OUT", runPack},
    {"unpack", "PKG OUT", "decode the package PKG into OUT, as the updater does", runUnpack},
    {"diff", "OLD NEW OUT [--method 0|1|2] [--header]",
     "write the QVDIFF10 diff from OLD to NEW into OUT (method 1 unless given)", runDiff},
    {"apply-diff", "OLD DIFF OUT [--header]",
     "apply the QVDIFF10 diff DIFF to OLD, as the updater does, writing OUT", runApplyDiff},
    {"patch", "OLD NEW OUT [--stats] [--no-align] [--method 0|1|2]",
     "write the ensemble patch from OLD to NEW into OUT (checked by applying it; diff "
     "methods chosen by size unless given)",
     runPatch},
    {"apply-patch", "OLD PATCH OUT",
     "apply the ensemble patch PATCH to OLD, as the updater does, writing OUT", runApplyPatch},
    {"keygen", "PRIVATE_OUT PUBLIC_OUT",
     "make a 1024-bit RSA release-signing key pair (DER PKCS #1)", runKeygen},
    {"sign", "PRIVATE FILE", "write FILE.sig, the release signature of FILE", runSign},
    {"verify", "PUBLIC FILE", "check FILE.sig exactly as the updater does (exit 0 pass, 1 not)",
     runVerify},
    {"build",
     "TREE CHANNEL --key PRIVATE --product client|updater --version N [--input DESC] "
     "[--previous OLDTREE ...]",
     "write the release folder CHANNEL/N of the files in TREE, with its signed product ini;\n"
     "each --previous names the tree of an earlier release: a packed or gzip file that changed\n"
     "since it is also published as a patch from the earlier file when that is smaller",
     runBuild},
    {"versions", "OUT --channel NAME:NUMBER:STRING [--channel ...] [--license N]",
     "write the version server's answer, channels in the order given", runVersions},
};

// The stream is standard output for an explicit help request and standard error after a usage
// mistake.
void printHelp(std::FILE *stream)
{
    std::fprintf(stream, "Usage: qvxrelease COMMAND ARGUMENTS...\n\n"
                         "Builds the files the Quorvex updater reads.\n\nCommands:\n");
    for (const Command &command : kCommands)
        std::fprintf(stream, "  %s %s\n      %s\n", command.name, command.synopsis,
                     command.summary);
    std::fprintf(stream, "\n'qvxrelease COMMAND --help' describes one command.\n"
                         "Exit status: 0 success, 1 input rejected or operation failed, "
                         "2 usage error.\n");
}

// The engine reports its failures through the log facility; the tool shows
// them on standard error, where the user sees why an input was rejected.
class StandardErrorOutput : public LogOutput
{
public:
    // Each record becomes one line with the tool's prefix; %.*s is needed because a string_view
    // need not end in a null byte.
    void write(const LogRecord &record) override
    {
        const std::string_view message = record.message();
        std::fprintf(stderr, "qvxrelease: %.*s\n", static_cast<int>(message.size()),
                     message.data());
    }
};

// Adds the output in its constructor and removes it in its destructor. It cannot be copied, so the
// removal happens exactly once.
struct OutputRegistration
{
    explicit OutputRegistration(LogOutput *output)
        : m_Output(output)
    {
        LogBase::addOutput(output);
    }
    ~OutputRegistration() { LogBase::removeOutput(m_Output); }
    OutputRegistration(const OutputRegistration &) = delete;
    OutputRegistration &operator=(const OutputRegistration &) = delete;

    LogOutput *m_Output;
};

} // namespace

int main(int argc, char **argv)
{
    // Declared before the registration, so it is destroyed after removeOutput has run.
    StandardErrorOutput output;
    // Only records at error level or above reach the standard error output.
    LogBase::setThreshold(LogLevel_ERROR);
    const OutputRegistration registration(&output);

    // argc below 2 means only the program name was given.
    if (argc < 2) {
        std::fprintf(stderr, "qvxrelease: no command given\n\n");
        printHelp(stderr);
        return ExitUsage;
    }
    const std::string name = argv[1];
    // Help can be asked for in three spellings; it goes to standard output with success status.
    if (name == "--help" || name == "-h" || name == "help") {
        printHelp(stdout);
        return ExitSuccess;
    }
    for (const Command &command : kCommands) {
        if (name == command.name) {
            // The vector holds only the command's own arguments, without the program and command
            // names.
            const std::vector<std::string> args(argv + 2, argv + argc);
            // When the arguments ask for help, handledHelp deals with it and the command does not
            // run.
            if (handledHelp(command, args))
                return ExitSuccess;
            return command.run(command, args);
        }
    }
    std::fprintf(stderr, "qvxrelease: unknown command '%s'\n\n", name.c_str());
    printHelp(stderr);
    return ExitUsage;
}
