// pack and unpack: "._lzma2_" packages.

#include "commands.h"
#include "publishedforms.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/package.h"

#include <cstdio>

// Takes IN and OUT; --plain is a flag. IN is rejected above the package limit before compression.
// The package is built in memory and decoded again against IN, and OUT is written only after that
// check passes.
int runPack(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 2, {{"--plain", false}}, &error))
        return usageError(command, error);
    const std::string &inPath = arguments.positional(0);
    const std::string &outPath = arguments.positional(1);

    InputFile input;
    if (!input.open(inPath, &error))
        return failure(error);
    // Checked before compressing, so an oversized input fails at once.
    if (input.size() > kLargestPackageContent)
        return failure("pack: " + inPath + ": " + std::to_string(input.size()) +
                       " bytes, above the limit of a package, " +
                       limitText(kLargestPackageContent));
    qvpatch::ByteSink package;
    {
        Progress progress("pack: compressing");
        qvpatch::PackageOptions options;
        // --plain turns off disassembly, so the content is compressed without it.
        options.allowDisassembly = !arguments.has("--plain");
        options.progress = [&progress](uint64_t done, uint64_t total) {
            progress.update(done, total);
        };
        if (!qvpatch::writePackage(input.data(), input.size(), &package, options))
            return failure("pack: could not compress " + inPath);
    }
    // What the updater will make of it, before it is written.
    if (!packageGivesBack(package.data(), package.length(), input.data(), input.size(), &error))
        return failure("pack: " + inPath + ": " + error);
    // Reached only after the package has decoded back to exactly IN.
    if (!writeOutputFile(outPath, package.data(), package.length(), &error))
        return failure(error);
    return ExitSuccess;
}

// Takes PKG and OUT and no options. Decoding goes into a temporary file that then replaces OUT.
int runUnpack(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 2, {}, &error))
        return usageError(command, error);
    const std::string &packagePath = arguments.positional(0);
    const std::string &outPath = arguments.positional(1);

    // The updater's own decoder, into a file beside OUT that replaces it only
    // once the content is complete and verified.
    const std::string temporary = temporaryPathFor(outPath);
    if (!qvpatch::decodePackageFile(packagePath.c_str(), temporary.c_str())) {
        // On rejection the temporary file is removed and OUT is not touched.
        std::remove(temporary.c_str());
        return failure("unpack: " + packagePath + " rejected");
    }
    if (!replaceFile(temporary, outPath, &error))
        return failure(error);
    return ExitSuccess;
}
