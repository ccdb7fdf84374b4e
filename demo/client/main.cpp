// The demo client: a stand-in for the real Quorvex client, so the demo and the
// end-to-end tests can see that the updater handed over to the client it just
// installed. Every start appends one line to client_started.log in the client's
// configuration directory ($QVX_CONFIG_DIR, else ~/.qvxclient/): the release of
// the executable, the release of its shared library, and the arguments.
// "--run COMMAND" runs one of its commands instead and logs nothing.
#include "demogreeting.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#define QVX_STRINGIFY2(x) #x
#define QVX_STRINGIFY(x) QVX_STRINGIFY2(x)

namespace {

// Incompressible bytes, the same in both releases and every build type. A
// client that ends its download in one piece on a fast connection cannot show
// a download cut short and resumed; with these the packed executable is some
// tens of KiB even in a build without debug information, and a patch between
// the releases still leaves them out.
constexpr std::size_t kBallastSize = 24 * 1024;

struct Ballast
{
    unsigned char bytes[kBallastSize];
};

constexpr Ballast makeBallast()
{
    Ballast ballast{};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < kBallastSize; ++i) {
        // xorshift64*: no pattern an LZ coder could use.
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        ballast.bytes[i] = static_cast<unsigned char>((state * 0x2545F4914F6CDD1Du) >> 56);
    }
    return ballast;
}

__attribute__((used)) constexpr Ballast kBallast = makeBallast();

std::string configDir()
{
    const char *dir = std::getenv("QVX_CONFIG_DIR");
    if (dir && *dir) {
        std::string path = dir;
        if (path.back() != '/')
            path += '/';
        return path;
    }
    const char *home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.qvxclient/";
}

// The client's commands, found by name in a table of pointers to names and
// handlers, as every real client has them (dispatch tables, vtables). The
// next release adds a command in the middle, so the code and the names after
// it move, and with them the table's pointers and the relocations that name
// them: the kind of change the second patch format carries as references.
struct Command
{
    const char *name;
    int (*run)(int value);
};

#define QVX_DEMO_COMMAND(NAME, EXPRESSION)                                                         \
    int NAME(int v)                                                                                \
    {                                                                                              \
        return std::printf(#NAME " %d\n", EXPRESSION) < 0 ? 1 : 0;                                 \
    }

QVX_DEMO_COMMAND(version, v * 3)
QVX_DEMO_COMMAND(status, v + 7)
#if QVX_DEMO_RELEASE >= 2
QVX_DEMO_COMMAND(notes, v * 11 + 2)
#endif
QVX_DEMO_COMMAND(sync, v ^ 5)
QVX_DEMO_COMMAND(repair, v - 9)
QVX_DEMO_COMMAND(logs, v *v)
QVX_DEMO_COMMAND(reset, v / 3)
QVX_DEMO_COMMAND(profile, v % 7)
QVX_DEMO_COMMAND(account, v << 2)
QVX_DEMO_COMMAND(settings, v >> 1)
QVX_DEMO_COMMAND(help, v + 100)

const Command kCommands[] = {
    {"version", version}, {"status", status},
#if QVX_DEMO_RELEASE >= 2
    {"notes", notes},
#endif
    {"sync", sync},       {"repair", repair},   {"logs", logs},         {"reset", reset},
    {"profile", profile}, {"account", account}, {"settings", settings}, {"help", help},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--run") == 0) {
        for (const Command &command : kCommands) {
            if (std::strcmp(argv[2], command.name) == 0)
                return command.run(argc);
        }
        std::fprintf(stderr, "unknown command: %s\n", argv[2]);
        return 2;
    }
    const char *release = QVX_STRINGIFY(QVX_DEMO_RELEASE);
    std::printf("Quorvex demo client, release %s (%s)\n", release, qvxdemo_greeting());

    const std::string dir = configDir();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        return 1;
    }
    const std::string log = dir + "client_started.log";
    std::FILE *file = std::fopen(log.c_str(), "a");
    if (!file) {
        std::perror(log.c_str());
        return 1;
    }
    std::fprintf(file, "%ld client=%s library=%s args=%d", static_cast<long>(std::time(nullptr)),
                 release, qvxdemo_greeting(), argc - 1);
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, " %s", argv[i]);
    std::fputc('\n', file);
    return std::fclose(file) == 0 ? 0 : 1;
}
