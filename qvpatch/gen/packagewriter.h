#pragma once

#include "qvpatch/gen/lzma2writer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvpatch {

class AsmProgram;
class ByteSink;

// Appends a plain (directive 1) package of the content: the header, then the
// whole content as one LZMA2 block at level 9. Logs at level ERROR and
// returns false on failure.
bool writePlainPackage(const uint8_t *content, std::size_t n, ByteSink *output,
                       const ProgressFunction &progress = {});

// The disassembly of the executable element at the start of the content:
// the first disassembler (in detection order) that accepts the bytes, and
// the program it built. The program borrows the content's bytes. Null when
// no disassembler accepts them (nothing logged) or the build fails (logged by
// the disassembler).
std::unique_ptr<AsmProgram> disassembleLeadingExecutable(const uint8_t *content, std::size_t n,
                                                         std::size_t *elementLength = nullptr);

// Appends a directive-2 package of the content with one program source: the
// program (the disassembly of the content's leading element, untrimmed) is
// encoded, reshaped for size (programshaping.h) and written as a stream set; the stream set is read
// back and assembled as the decoder will, and the content is stored as a QVDIFF10 diff without
// header from that machine code to the content, in the diff method whose share of the package is
// estimated smallest. Logs at level ERROR and returns false on failure.
bool writeDisassembledPackage(const uint8_t *content, std::size_t n, AsmProgram &program,
                              ByteSink *output, const ProgressFunction &progress = {});

struct PackageOptions
{
    // False: always directive 1 (qvxrelease pack --plain).
    bool allowDisassembly = true;
    ProgressFunction progress;
};

// Appends the smaller of the directive-2 package (when a disassembler accepts
// the content and the package decodes back to it) and the plain package;
// the plain one on a tie. *directive, when given, receives the directive
// written (1 or 2). Fails only when the plain package cannot be written.
bool writePackage(const uint8_t *content, std::size_t n, ByteSink *output,
                  const PackageOptions &options = {}, uint32_t *directive = nullptr);

} // namespace qvpatch
