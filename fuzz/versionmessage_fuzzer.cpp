// The version server's answer: a Versions message decoded into the channel
// table, and the version string of each channel as the configuration takes
// it.
#include "manifest/updatechecker.h"
#include "shell/configuration.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QString problem;
    const UpdateVersions versions = UpdateChecker::parseVersions(bytes, &problem);
    // An empty table always comes with its reason.
    if (versions.isEmpty() && problem.isEmpty())
        __builtin_trap();
    for (auto it = versions.cbegin(); it != versions.cend(); ++it)
        Configuration::acceptedVersionString(it.value().second);
    return 0;
}
