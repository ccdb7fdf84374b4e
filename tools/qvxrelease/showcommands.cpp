// show: what a release folder holds, checked as the updater would find it.
//
// Reads each product ini of the folder (client and updater) as written by
// build, lists its files with their packages and patches, its deletions and
// install commands, and checks that every file it names is in the folder with
// the size and SHA-512 it states, and, given the public key, that the
// signature verifies.

#include "commands.h"

#include "productini/productinirules.h"
#include "qvxsign/sha512.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct IniLine
{
    std::string key;
    std::string value;
};

struct Manifest
{
    std::string releaseLine;
    bool modesStated = false;
    std::vector<std::string> executable;
    std::map<std::string, std::vector<IniLine>> sections; // in file order within a section
};

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool readManifest(const fs::path &path, Manifest *manifest)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    std::string section;
    const std::string releasePrefix = ProductIniRules::releaseLinePrefix;
    const std::string executablePrefix = ProductIniRules::executableLinePrefix;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty())
            continue;
        if (line.rfind(releasePrefix, 0) == 0 && manifest->releaseLine.empty()) {
            manifest->releaseLine = line.substr(releasePrefix.size());
        } else if (line == ProductIniRules::modesStatedLine) {
            manifest->modesStated = true;
        } else if (line.rfind(executablePrefix, 0) == 0) {
            manifest->executable.push_back(line.substr(executablePrefix.size()));
        } else if (line[0] == ';' || line[0] == '#') {
            continue;
        } else if (line[0] == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else {
            const auto equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            manifest->sections[section].push_back(
                {trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))});
        }
    }
    return true;
}

std::vector<std::string> fieldsOf(const std::string &value)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto at = value.find("::", start);
        fields.push_back(value.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return fields;
        start = at + 2;
    }
}

std::string lowered(std::string text)
{
    for (char &c : text)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

bool isPatchKey(const std::string &key)
{
    const std::string suffix = ProductIniRules::patchKeySuffix;
    return key.size() >= suffix.size() &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when the published file is there with the size and digest given.
bool checkPublished(const fs::path &file, const std::string &digest, const std::string &size,
                    int *problems)
{
    InputFile input;
    std::string error;
    if (!input.open(file.string(), &error)) {
        std::printf("  MISSING %s\n", file.c_str());
        ++*problems;
        return false;
    }
    if (std::to_string(input.size()) != size ||
        Sha512::hashHex(input.data(), input.size()) != lowered(digest)) {
        std::printf("  WRONG %s: not the size and SHA-512 the product ini states\n", file.c_str());
        ++*problems;
        return false;
    }
    return true;
}

// Lists and checks one product ini; returns the number of problems found.
int showProduct(const Command &command, const fs::path &releaseDir, const char *iniName,
                const std::string &publicKey)
{
    const fs::path iniPath = releaseDir / iniName;
    Manifest manifest;
    if (!readManifest(iniPath, &manifest))
        return 0;
    int problems = 0;
    std::printf("%s\n  release: %s\n", iniPath.c_str(),
                manifest.releaseLine.empty() ? "(no release line)" : manifest.releaseLine.c_str());
    std::printf("  modes: %s\n",
                manifest.modesStated
                    ? (std::to_string(manifest.executable.size()) + " executable files").c_str()
                    : "not stated (the updater decides by name)");
    std::size_t published = 0;
    for (const auto &[section, lines] : manifest.sections) {
        if (section == ProductIniRules::deleteSection) {
            std::printf("  deletions:\n");
            for (const IniLine &line : lines)
                std::printf("    %s (%s)\n", line.key.c_str(),
                            line.value == "2" ? "folder with its content" : "file");
            continue;
        }
        if (section == ProductIniRules::preInstallSection ||
            section == ProductIniRules::postInstallSection) {
            std::printf("  %s commands:\n", section.c_str());
            for (const IniLine &line : lines)
                std::printf("    %s %s\n", line.key.c_str(), line.value.c_str());
            continue;
        }
        std::map<std::string, std::vector<std::string>> patches; // target, "name (size)"
        for (const IniLine &line : lines) {
            if (!isPatchKey(line.key))
                continue;
            const std::vector<std::string> fields = fieldsOf(line.value);
            if (fields.size() != 5) {
                std::printf("  INVALID patch line %s\n", line.key.c_str());
                ++problems;
                continue;
            }
            patches[fields[4]].push_back(fields[1] + " bytes");
            checkPublished(releaseDir / section / line.key, fields[0], fields[1], &problems);
            ++published;
        }
        std::printf("  [%s]\n", section.c_str());
        for (const IniLine &line : lines) {
            if (isPatchKey(line.key))
                continue;
            const std::vector<std::string> fields = fieldsOf(line.value);
            if (fields.size() != 2 && fields.size() != 5) {
                std::printf("    INVALID line %s\n", line.key.c_str());
                ++problems;
                continue;
            }
            const std::string target = fields.size() == 5 ? fields[4] : line.key;
            std::string text = "    " + target;
            if (fields.size() == 5)
                text += ": " + fields[3] + " bytes, published as " + line.key + " (" + fields[1] +
                        " bytes)";
            else
                text += ": " + fields[1] + " bytes, published as it is";
            const auto found = patches.find(target);
            if (found != patches.end()) {
                text += ", patches:";
                for (const std::string &patch : found->second)
                    text += " " + patch;
            }
            for (const std::string &executable : manifest.executable) {
                if (executable == target)
                    text += ", executable";
            }
            std::printf("%s\n", text.c_str());
            checkPublished(releaseDir / section / line.key, fields[0], fields[1], &problems);
            ++published;
        }
    }
    std::printf("  %zu published files checked\n", published);
    if (publicKey.empty()) {
        std::printf("  signature: not checked (no --key)\n");
    } else if (runVerify(command, {publicKey, iniPath.string()}) != ExitSuccess) {
        std::printf("  signature: DOES NOT VERIFY with %s\n", publicKey.c_str());
        ++problems;
    } else {
        // A modern key checks INI.ed25519, a legacy one INI.sig.
        std::printf("  signature: verified with %s\n", publicKey.c_str());
    }
    return problems;
}

} // namespace

int runShow(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 1, {{"--key", true}}, &error))
        return usageError(command, error);
    const fs::path releaseDir = arguments.positional(0);
    const std::string publicKey = arguments.has("--key") ? arguments.value("--key") : "";
    int problems = 0;
    int products = 0;
    for (const char *iniName : {ProductIniRules::clientIniName, ProductIniRules::updaterIniName}) {
        std::error_code code;
        if (!fs::exists(releaseDir / iniName, code))
            continue;
        ++products;
        problems += showProduct(command, releaseDir, iniName, publicKey);
    }
    if (products == 0)
        return failure(releaseDir.string() + ": no product ini here; not a release folder");
    if (problems != 0)
        return failure(std::to_string(problems) + " problems in " + releaseDir.string());
    return ExitSuccess;
}
