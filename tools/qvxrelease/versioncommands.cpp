// versions: the answer of the version server, one serialized Versions message.
#include "commands.h"

#include "productini/productinirules.h"

#include "UpdateMessage.pb.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A decimal integer of 32 bits, optionally negative, and nothing else.
bool parseInt32(const std::string &text, long *value)
{
    // strtol would also take leading blanks and a plus sign.
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return false;
    // strtol reports overflow only through errno, so errno is cleared first.
    errno = 0;
    char *end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // The end check rejects trailing text and a lone '-', where strtol parses nothing, so '12abc'
    // and '-' both fail; the range check matters where long is wider than 32 bits, so 2147483648
    // fails.
    if (errno != 0 || end != text.c_str() + text.size() || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    *value = parsed;
    return true;
}

// "NAME:NUMBER:STRING"; the version string may itself contain colons.
bool parseChannel(const std::string &text, com::quorvex::update::Channel *channel,
                  std::string *error)
{
    const std::size_t first = text.find(':');
    // The second colon is searched for only after the first, so 'beta:7:1.2:3' splits into the
    // name 'beta', the number '7' and the version string '1.2:3'.
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        *error = "channel '" + text + "' is not NAME:NUMBER:STRING";
        return false;
    }
    const std::string name = text.substr(0, first);
    // An empty number, as in 'beta::1.0', reaches parseInt32 as an empty string and fails there;
    // an empty version string after the second colon is accepted.
    const std::string number = text.substr(first + 1, second - first - 1);
    if (name.empty()) {
        *error = "channel '" + text + "' has no name";
        return false;
    }
    long value = 0;
    if (!parseInt32(number, &value)) {
        *error = "channel '" + text + "': '" + number + "' is not a 32-bit integer";
        return false;
    }
    channel->set_name(name);
    channel->set_version_number(static_cast<int32_t>(value));
    channel->set_version_string(text.substr(second + 1));
    return true;
}

} // namespace

int runVersions(const Command &command, const std::vector<std::string> &args)
{
    // Options may repeat (--channel), which the shared parser does not allow.
    std::string output;
    std::string releases;
    com::quorvex::update::Versions versions;
    // The licence id is set to 0 explicitly, so it is present when no --license is given; a
    // repeated --license or --releases keeps the last value.
    versions.set_licenseagreementid(0);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--channel" || arg == "--license" || arg == "--releases") {
            if (i + 1 >= args.size())
                return usageError(command, "option " + arg + " needs a value");
            // The value is consumed here, so a value that starts with '-' is never read as an
            // option.
            const std::string &value = args[++i];
            std::string error;
            if (arg == "--releases") {
                releases = value;
            } else if (arg == "--channel") {
                // The channel is appended before it is parsed, and on a parse error the command
                // returns before anything is written.
                if (!parseChannel(value, versions.add_channels(), &error))
                    return usageError(command, error);
            } else {
                long license = 0;
                if (!parseInt32(value, &license))
                    return usageError(command, "'" + value + "' is not a 32-bit integer");
                versions.set_licenseagreementid(static_cast<int32_t>(license));
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError(command, "unknown option " + arg);
        } else if (output.empty()) {
            output = arg;
        } else {
            return usageError(command, "more than one output file given");
        }
    }
    if (output.empty())
        return usageError(command, "no output file given");

    // An updater told about a release that is not there fails only after
    // asking for it; both products of every version named must be published.
    if (!releases.empty()) {
        // Each channel needs six files under releases/<version number>/: the client and the
        // updater ini, each as is, with .sig and with ._lzma2_; for version 42 one of them is
        // releases/42/<ini>.sig.
        for (const auto &channel : versions.channels()) {
            for (const char *ini :
                 {ProductIniRules::clientIniName, ProductIniRules::updaterIniName}) {
                for (const char *suffix : {"", ".sig", "._lzma2_"}) {
                    const std::filesystem::path file = std::filesystem::path(releases) /
                                                       std::to_string(channel.version_number()) /
                                                       (std::string(ini) + suffix);
                    std::error_code code;
                    // The error_code overload does not throw; a path whose status cannot be read
                    // counts as missing, and so does a directory.
                    if (!std::filesystem::is_regular_file(file, code))
                        return failure("channel " + channel.name() + " names release " +
                                       std::to_string(channel.version_number()) + ", but " +
                                       file.string() + " is missing");
                }
            }
        }
    }

    std::string bytes;
    // The message is encoded only after every option and every named release has been checked.
    if (!versions.SerializeToString(&bytes))
        return failure("cannot encode the version message");
    std::string error;
    if (!writeOutputFile(output, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                         &error))
        return failure(error);
    return ExitSuccess;
}
