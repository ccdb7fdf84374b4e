#pragma once

#include "qvpatch/codec/lzmaioout.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class ByteSink;

// Decodes a package held in memory (untrusted bytes) and appends its content
// to the sink; true only when the content matches the package's checksum.
// Every failure is logged at level ERROR, with the messages and in the order
// of decodePackageFile (all of them except the two about files). On failure
// the sink holds a partial or unverified content that must not be used.
// Content larger than maxContentSize fails while it is being decoded (see
// decodePackageFile).
bool decodePackage(const uint8_t *package, std::size_t size, ByteSink *content,
                   uint64_t maxContentSize = kNoSizeLimit);

// Decodes a "._lzma2_" package into the destination file:
//   magic varint 132781929, engineChecksum varint of the content,
//   directive varint (1 plain, 2 disassembly and diff), one LZMA2 block.
// The package is only read. The destination is created only once the content
// has been rebuilt in memory and matches the checksum; a failure before that
// leaves it untouched. Every failure is logged at level ERROR before false is
// returned. Paths are byte strings (UTF-8 from the updater).
//
// The package is untrusted until its content matches a digest from elsewhere:
// content larger than maxContentSize fails while it is being decoded, before
// more than that (plus one growth step) is held in memory.
bool decodePackageFile(const char *packagePath, const char *destinationPath,
                       uint64_t maxContentSize = kNoSizeLimit);

} // namespace qvpatch
