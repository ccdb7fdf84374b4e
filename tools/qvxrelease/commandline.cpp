/*
 * Gives the qvxrelease subcommands their shared plumbing: argument parsing into positional values
 * and named options, usage and error messages paired with exit codes, memory-mapped input files,
 * crash-safe output files and a terminal progress line. Output runs through writeOutputFile, which
 * checks the target, writes a temporary file beside it and hands it to replaceFile to flush,
 * rename and flush the containing directory. All Progress objects share one mutex, so their stderr
 * writes never interleave mid-line.
 */
#include "commandline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// fsync(2) of a file (O_RDONLY) or a directory (O_RDONLY | O_DIRECTORY);
// errno tells why when it fails.
bool flushToDisk(const std::string &path, int flags)
{
    int descriptor = -1;
    // A signal arriving during open returns EINTR; retrying keeps that from being reported as a
    // failure.
    do {
        descriptor = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return false;
    const bool flushed = ::fsync(descriptor) == 0;
    // close may overwrite errno, so the fsync error is saved and restored for callers that format
    // it with strerror.
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return flushed;
}

std::string directoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For example, "out.qvx" gives ".", "/out.qvx" gives "/" and "dist/out.qvx" gives "dist".
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// Anything not starting with "--" counts as positional, including "-h" and "-". Options match
// their definitions by exact name. The loop does not stop at the first match, so a later
// definition with the same name wins. The positional count must match exactly.
bool Arguments::parse(const std::vector<std::string> &args, std::size_t positionalCount,
                      std::initializer_list<OptionDefinition> options, std::string *error)
{
    m_Positional.clear();
    m_Options.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            m_Positional.push_back(arg);
            continue;
        }
        const OptionDefinition *definition = nullptr;
        for (const OptionDefinition &option : options) {
            if (arg == option.name)
                definition = &option;
        }
        if (!definition) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        // A repeatable option keeps every value in the order given; any other option is rejected
        // on its second use.
        if (m_Options.count(arg) && !definition->repeatable) {
            *error = "option '" + arg + "' given twice";
            return false;
        }
        std::string value;
        if (definition->takesValue) {
            if (i + 1 >= args.size()) {
                *error = "option '" + arg + "' needs a value";
                return false;
            }
            // The next argument is taken as the value even if it starts with "--", so "--out
            // --force" sets --out to "--force".
            value = args[++i];
        }
        // Flags without a value store an empty string, so presence still shows up in the map.
        m_Options[arg].push_back(value);
    }
    if (m_Positional.size() != positionalCount) {
        *error = m_Positional.size() < positionalCount ? "missing arguments" : "too many arguments";
        return false;
    }
    return true;
}

std::string Arguments::value(const std::string &option) const
{
    const auto it = m_Options.find(option);
    // Returns the first value given. An absent option and a valueless flag both give an empty
    // string.
    return it == m_Options.end() ? std::string() : it->second.front();
}

std::vector<std::string> Arguments::values(const std::string &option) const
{
    const auto it = m_Options.find(option);
    return it == m_Options.end() ? std::vector<std::string>() : it->second;
}

void printCommandUsage(const Command &command, bool toStandardError)
{
    std::FILE *stream = toStandardError ? stderr : stdout;
    std::fprintf(stream, "Usage: qvxrelease %s %s\n", command.name, command.synopsis);
}

int usageError(const Command &command, const std::string &message)
{
    std::fprintf(stderr, "qvxrelease: %s: %s\n", command.name, message.c_str());
    printCommandUsage(command, true);
    return ExitUsage;
}

int failure(const std::string &message)
{
    std::fprintf(stderr, "qvxrelease: %s\n", message.c_str());
    return ExitFailure;
}

// Runs on the raw arguments, so help works even when parsing would fail. It writes to stdout
// because asking for help is not an error.
bool handledHelp(const Command &command, const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h") {
            printCommandUsage(command, false);
            std::printf("\n%s", command.help);
            return true;
        }
    }
    return false;
}

bool InputFile::open(const std::string &path, std::string *error)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "cannot read " + path + ": not a regular file";
        return false;
    }
    // An empty regular file opens successfully but leaves m_File null instead of creating a
    // mapping.
    if (info.st_size == 0) {
        m_File.reset();
        return true;
    }
    m_File = std::make_unique<qvpatch::MappedFile>(path.c_str());
    if (!m_File->valid()) {
        *error = "cannot read " + path;
        m_File.reset();
        return false;
    }
    return true;
}

std::string temporaryPathFor(const std::string &path)
{
    // The temporary file sits in the same directory, so the later rename stays on one filesystem.
    // The pid keeps concurrent runs apart: pid 4242 writing "out.qvx" uses
    // "out.qvx.qvxrelease-4242.tmp".
    return path + ".qvxrelease-" + std::to_string(::getpid()) + ".tmp";
}

bool isWritableOutput(const std::string &path, std::string *error)
{
    // Renaming over a device, a pipe, a directory or a link would replace it
    // with a regular file; only a missing path or a regular file may be one.
    struct stat info;
    // lstat examines a symbolic link itself rather than its target. Any lstat failure, such as a
    // missing path, lets the write go ahead.
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        *error = "cannot write " + path + ": it exists and is not a regular file";
        return false;
    }
    return true;
}

bool replaceFile(const std::string &temporary, const std::string &path, std::string *error)
{
    // Checks the target again right before the rename, since it may have changed while the
    // temporary file was being written.
    if (!isWritableOutput(path, error)) {
        std::remove(temporary.c_str());
        return false;
    }
    // The data reaches the disk before the name does, and the name before the
    // tool reports success: after a power cut an output is the old file or
    // the whole new one, never a new name on lost data.
    if (!flushToDisk(temporary, O_RDONLY)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    // By this point the new file already has its name, so a failed directory flush returns an
    // error without removing anything.
    if (!flushToDisk(directoryOf(path), O_RDONLY | O_DIRECTORY)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool writeOutputFile(const std::string &path, const uint8_t *bytes, std::size_t n,
                     std::string *error)
{
    if (!isWritableOutput(path, error))
        return false;
    const std::string temporary = temporaryPathFor(path);
    // A short write counts as a failure, and the partial temporary file is deleted.
    if (qvpatch::writeWholeFile(temporary.c_str(), bytes, n) != n) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return replaceFile(temporary, path, error);
}

Progress::Progress(std::string label)
    : m_Label(std::move(label))
    , m_Enabled(::isatty(STDERR_FILENO) == 1)
{
}

Progress::~Progress()
{
    finish();
}

namespace {
// build packs several files at once; their lines take turns, whole.
std::mutex progressMutex;
} // namespace

void Progress::update(uint64_t done, uint64_t total)
{
    if (!m_Enabled)
        return;
    std::lock_guard<std::mutex> lock(progressMutex);
    // For example, 50 of 200 shows 25%, and a total of zero shows 100%. m_Shown suppresses
    // repeats, so each percentage is printed once.
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (percent == m_Shown)
        return;
    m_Shown = percent;
    std::fprintf(stderr, "\r%s %3d%%", m_Label.c_str(), percent);
    std::fflush(stderr);
}

void Progress::finish()
{
    // m_Shown below zero means nothing is on screen. This makes finish safe to call again and lets
    // the destructor call it unconditionally.
    if (!m_Enabled || m_Shown < 0)
        return;
    std::lock_guard<std::mutex> lock(progressMutex);
    // Blanks the label plus five columns, covering the space, the three-digit percentage and the
    // sign, then returns to the start of the line.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_Label.size()) + 5, "");
    std::fflush(stderr);
    m_Shown = -1;
}
