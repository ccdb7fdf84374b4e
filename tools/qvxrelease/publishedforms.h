#pragma once

// The published forms of a release file (package, gzip, patch): their size
// limits, a gzip writer that holds no more than a chunk, and the read-back
// checks that every published file gives its file back exactly. A release is
// signed only after each of its files passed the check of its form, so no
// build can publish a file that every updater would reject.

#include <cstddef>
#include <cstdint>
#include <string>

// A package's LZMA2 block declares its unpacked size as a 32-bit varint.
constexpr uint64_t kLargestPackageContent = 0xFFFFFFFFu;
// A diff's old position is a signed 32-bit value, so the ensemble patch
// writer takes old and new files of at most this size each. Larger files get
// windowed patches (qvpatch/windowedpatch.h), which only updaters that know
// that form apply.
constexpr uint64_t kLargestPatchInput = 0x7FFFFFFFu;

// "4 GiB (4294967295 bytes)": a limit as the messages state it.
std::string limitText(uint64_t limit);

// Writes the gzip form of the bytes (level 9, no name, zero time stamp, so
// the same input always gives the same file) beside the path and renames it
// into place. Input and output pass through zlib a chunk at a time, so any
// size works and memory stays at zlib's own.
bool writeGzipFile(const uint8_t *data, std::size_t n, const std::string &path, std::string *error);

// True when the gzip file's bytes decompress, as the updater's gunzip reads
// them, to exactly the content: one member, nothing after it.
bool gzipGivesBack(const uint8_t *gzip, std::size_t gzipSize, const uint8_t *content, std::size_t n,
                   std::string *error);

// True when the package decodes with the updater's decoder to exactly the
// content (a plain package is compared as it streams).
bool packageGivesBack(const uint8_t *package, std::size_t packageSize, const uint8_t *content,
                      std::size_t n, std::string *error);

// True when the updater's patch applier turns the old bytes into exactly the
// new ones with this patch (an ensemble or a windowed patch; a windowed one
// is compared window by window, never held whole).
bool patchGivesBack(const uint8_t *oldBytes, std::size_t oldSize, const uint8_t *patch,
                    std::size_t patchSize, const uint8_t *newBytes, std::size_t newSize,
                    std::string *error);
