/*
 * Keeps the product ini naming rules as stateless checks over string_view: the flavour's ini name,
 * the release line, the name-based executable rule, the patch format field and the path and name
 * filters. Each function reads only its argument and the header's constants, and only releaseLine
 * allocates.
 */
#include "productinirules.h"

#include <cstring>

namespace ProductIniRules {

const char *productIniNameOf(std::string_view flavour)
{
    if (flavour == clientFlavour)
        return clientIniName;
    if (flavour == updaterFlavour)
        return updaterIniName;
    return nullptr;
}

// For example, releaseLine("client", 42) gives "; quorvex release: client 42\n".
std::string releaseLine(std::string_view flavour, long version)
{
    return std::string(releaseLinePrefix) + std::string(flavour) + " " + std::to_string(version) +
           "\n";
}

bool isExecutableByName(std::string_view path)
{
    // Only the last component counts, so "lib/libx.so.1" is judged as "libx.so.1".
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const char *known : executableNames) {
        if (name == known)
            return true;
    }
    // The complete suffix starts at the first dot, so "libq.so.5" yields "so.5" and matches, while
    // "libq.so.5.2" yields "so.5.2" and does not.
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view suffix = name.substr(dot + 1);
    for (const char *known : executableSuffixes) {
        if (suffix == known)
            return true;
    }
    return false;
}

unsigned patchFormatOfField(std::string_view field)
{
    // The marker is searched anywhere in the field, and all that follows its first occurrence must
    // be digits: "1234" gives 1, "1234+f2" gives 2, "1234+f" and "1234+fx" give 0.
    const std::size_t marker = field.find(patchFormatMarker);
    if (marker == std::string_view::npos)
        return 1;
    const std::string_view digits = field.substr(marker + std::strlen(patchFormatMarker));
    // At most four digits: a format number, not a count that could wrap.
    if (digits.empty() || digits.size() > 4)
        return 0;
    unsigned format = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        format = format * 10 + static_cast<unsigned>(c - '0');
    }
    return format;
}

bool isContainedPath(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    // The test is <= so that a component ending at the end of the path is checked too: "a/.." is
    // refused. Empty components, as in "a//b" or "a/", pass.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool isWorkingName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string_view suffix = oldCopySuffix;
    // substr clamps its length, so a name shorter than a prefix simply fails the comparison; the
    // suffix test needs its own length guard. "lib_old" and "_new_x" both match.
    return name.substr(0, std::strlen(backupPrefix)) == backupPrefix ||
           name.substr(0, std::strlen(stagingPrefix)) == stagingPrefix ||
           (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix);
}

bool isPlainName(std::string_view name)
{
    if (name.empty())
        return false;
    // Reading bytes as unsigned keeps those above 127 out of every range. The zero test is needed
    // because strchr would find the set's terminator and return non-null for a 0 byte.
    for (const unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || (c != 0 && std::strchr("._+-/@~", c) != nullptr);
        if (!ok)
            return false;
    }
    // Inner, doubled and trailing slashes pass; only a leading one is refused.
    return name.front() != '/';
}

bool isFileSectionName(std::string_view name)
{
    // "General" is compared exactly, so "general" is accepted.
    return isPlainName(name) && name.find('/') == std::string_view::npos && name != deleteSection &&
           name != preInstallSection && name != postInstallSection && name != "General";
}

} // namespace ProductIniRules
