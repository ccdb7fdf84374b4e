// patch and apply-patch: ensemble patches.

#include "commands.h"
#include "publishedforms.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/gen/ensemblepatchwriter.h"

#include <cstdio>

namespace {

// Prints patch totals, then one line for each of the four streams, then one line per element.
void printStatistics(const qvpatch::EnsemblePatchStatistics &statistics)
{
    // Index i names stream i in streamBytes, streamMethods and streamCompressedBytes.
    static const char *const kStreamNames[4] = {"transformation list", "parameter correction",
                                                "element correction", "final correction"};
    std::printf("patch bytes: %zu\nformat: %u\nelements: %zu\n", statistics.patchBytes,
                statistics.format, statistics.elementCount);
    for (int i = 0; i < 4; ++i)
        std::printf("stream %d (%s): %zu bytes, method %u, %zu bytes compressed alone (estimate)\n",
                    i, kStreamNames[i], statistics.streamBytes[i], statistics.streamMethods[i],
                    statistics.streamCompressedBytes[i]);
    std::printf("transformed old elements: %zu bytes\ntransformed new elements: %zu bytes\n"
                "assembled new elements: %zu bytes\nlabels matched: %zu of %zu\n"
                "references of the second format: %zu 8-byte pointers, %zu .eh_frame fields\n",
                statistics.transformedOldBytes, statistics.transformedNewBytes,
                statistics.assembledBytes, statistics.matchedLabels, statistics.newLabels,
                statistics.pointerReferences, statistics.ehFrameReferences);
    // Printed only when the writer measured both formats, so both sizes are nonzero.
    if (statistics.firstFormatBytes != 0 && statistics.secondFormatBytes != 0)
        std::printf("formats compared: first %zu bytes, second %zu bytes\n",
                    statistics.firstFormatBytes, statistics.secondFormatBytes);
    for (std::size_t i = 0; i < statistics.elements.size(); ++i) {
        const qvpatch::EnsembleElementStatistics &e = statistics.elements[i];
        // Offsets and lengths print as offset+length, for example "old 4096+1024".
        std::printf("element %zu: kind %u, old %zu+%zu, new %zu+%zu, labels matched %zu of %zu, "
                    "8-byte pointers %zu, .eh_frame fields %zu\n",
                    i, e.kind, e.oldOffset, e.oldLength, e.newOffset, e.newLength, e.matchedLabels,
                    e.newLabels, e.pointerReferences, e.ehFrameReferences);
    }
}

} // namespace

// Takes OLD, NEW and OUT; --stats, --no-align and --no-embedded are flags, while --method and
// --format take values. Both sizes are checked against the patch limit before any work. The patch
// is built in memory and written to OUT, and the statistics are printed afterwards.
int runPatch(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 3,
                         {{"--stats", false},
                          {"--no-align", false},
                          {"--no-embedded", false},
                          {"--method", true},
                          {"--format", true}},
                         &error))
        return usageError(command, error);

    InputFile oldFile;
    InputFile newFile;
    if (!oldFile.open(arguments.positional(0), &error) ||
        !newFile.open(arguments.positional(1), &error))
        return failure(error);

    // Stated before any work: the writer would refuse them only after reading
    // both files.
    for (std::size_t i = 0; i < 2; ++i) {
        // i 0 is OLD and i 1 is NEW, matching positional(i) in the message.
        const std::size_t size = i == 0 ? oldFile.size() : newFile.size();
        if (size > kLargestPatchInput)
            return failure("patch: " + arguments.positional(i) + ": " + std::to_string(size) +
                           " bytes, above the limit of a patch, " + limitText(kLargestPatchInput));
    }

    qvpatch::EnsemblePatchOptions options;
    // Label alignment and embedded elements are on unless turned off.
    options.alignLabels = !arguments.has("--no-align");
    options.embeddedElements = !arguments.has("--no-embedded");
    if (arguments.has("--method")) {
        const std::string method = arguments.value("--method");
        if (method != "0" && method != "1" && method != "2")
            return usageError(command, "--method must be 0, 1 or 2, not '" + method + "'");
        // The same exact-string check as for --method in runDiff, so the value is 0, 1 or 2.
        options.diffMethod = method[0] - '0';
    }
    if (arguments.has("--format")) {
        const std::string format = arguments.value("--format");
        if (format != "1" && format != "2")
            return usageError(command, "--format must be 1 or 2, not '" + format + "'");
        // Without --format the writer's default format stays in options.
        options.format = static_cast<unsigned>(format[0] - '0');
    }
    // Filled in by the writer; printed only after OUT is written, and only with --stats.
    qvpatch::EnsemblePatchStatistics statistics;
    qvpatch::ByteSink patch;
    {
        Progress progress("patch");
        options.progress = [&progress](uint64_t done, uint64_t total) {
            progress.update(done, total);
        };
        // The writer applies the patch it made and fails unless that gives
        // NEW exactly, so no patch that does not apply is ever written.
        if (!qvpatch::writeEnsemblePatch(oldFile.data(), oldFile.size(), newFile.data(),
                                         newFile.size(), &patch, options, &statistics))
            return failure("patch: could not make a patch from " + arguments.positional(0) +
                           " to " + arguments.positional(1));
    }
    if (!writeOutputFile(arguments.positional(2), patch.data(), patch.length(), &error))
        return failure(error);
    if (arguments.has("--stats"))
        printStatistics(statistics);
    return ExitSuccess;
}

// Takes OLD, PATCH and OUT and accepts no options; the engine reads and writes by path.
int runApplyPatch(const Command &command, const std::vector<std::string> &args)
{
    Arguments arguments;
    std::string error;
    if (!arguments.parse(args, 3, {}, &error))
        return usageError(command, error);
    // The engine writes the new file only once the whole patch applied; it
    // is written aside and renamed so that OUT is never half-written.
    const std::string &out = arguments.positional(2);
    const std::string temporary = temporaryPathFor(out);
    // The engine writes into the temporary file, never into OUT itself.
    const qvpatch::PatchStatus status = qvpatch::applyEnsemblePatchFiles(
        arguments.positional(0).c_str(), arguments.positional(1).c_str(), temporary.c_str());
    if (status != qvpatch::C_OK) {
        // A failed application removes the temporary file; the numeric status goes into the
        // message.
        std::remove(temporary.c_str());
        return failure("apply-patch: " + arguments.positional(1) + " does not apply to " +
                       arguments.positional(0) + " (status " + std::to_string(status) + ")");
    }
    if (!replaceFile(temporary, out, &error)) {
        // If the rename fails, the temporary file is removed as well.
        std::remove(temporary.c_str());
        return failure(error);
    }
    return ExitSuccess;
}
