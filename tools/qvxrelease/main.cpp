#include "commandline.h"
#include "commands.h"

#include "quorlog/log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void printHelp(std::FILE *stream)
{
    std::fprintf(stream, "Usage: qvxrelease COMMAND ARGUMENTS...\n\n"
                         "Builds the files the Quorvex updater reads.\n\nCommands:\n");
    for (const Command &command : allCommands())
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
    void write(const LogRecord &record) override
    {
        const std::string_view message = record.message();
        std::fprintf(stderr, "qvxrelease: %.*s\n", static_cast<int>(message.size()),
                     message.data());
    }
};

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
    StandardErrorOutput output;
    LogBase::setThreshold(LogLevel_ERROR);
    const OutputRegistration registration(&output);

    if (argc < 2) {
        std::fprintf(stderr, "qvxrelease: no command given\n\n");
        printHelp(stderr);
        return ExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printHelp(stdout);
        return ExitSuccess;
    }
    for (const Command &command : allCommands()) {
        if (name == command.name) {
            const std::vector<std::string> args(argv + 2, argv + argc);
            if (handledHelp(command, args))
                return ExitSuccess;
            return command.run(command, args);
        }
    }
    std::fprintf(stderr, "qvxrelease: unknown command '%s'\n\n", name.c_str());
    printHelp(stderr);
    return ExitUsage;
}
