#pragma once

#include "qvpatch/codec/lzmaioout.h"

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Receives decoded content in pieces, in order; false stops the decoding as
// a failure.
using ContentWriter = std::function<bool(const uint8_t *bytes, std::size_t count)>;

// Decodes a package held in memory like decodePackage, handing the content
// to the writer instead of holding it: a plain (directive 1) package streams
// in pieces, with memory bounded by its LZMA2 dictionary, whatever the size
// of the content; a directive-2 package is rebuilt in memory and handed on
// in one piece. True only when the whole content was handed on and matched
// the checksum; the pieces handed on before a failure must be discarded. A
// writer that refuses a piece fails the call without a further message.
bool decodePackageTo(const uint8_t *package, std::size_t size, const ContentWriter &write,
                     uint64_t maxContentSize = kNoSizeLimit);

// Decodes a "._lzma2_" package into the destination file:
//   magic varint 132781929, engineChecksum varint of the content,
//   directive varint (1 plain, 2 disassembly and diff), one LZMA2 block.
// The package is only read. A plain package is read and written in pieces
// as it decodes, into a fresh file beside the destination that replaces it
// (never following a link there) once the whole content matched the
// checksum, so memory stays bounded by the LZMA2 dictionary however large
// the file; a directive-2 package is rebuilt in memory and written once it
// matched. Either way a failure leaves the destination untouched and no
// partial file behind. Every failure is logged at level ERROR before false
// is returned. Paths are byte strings (UTF-8 from the updater).
//
// The package is untrusted until its content matches a digest from elsewhere:
// content larger than maxContentSize fails while it is being decoded, before
// more than that (plus one growth step) is held in memory.
bool decodePackageFile(const char *packagePath, const char *destinationPath,
                       uint64_t maxContentSize = kNoSizeLimit);

} // namespace qvpatch
