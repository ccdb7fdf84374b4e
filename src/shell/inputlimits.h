#pragma once

#include <QString>

// Bounds on everything a server (or whoever sits on the network between it
// and us) can make this program hold, write or wait for before a signature
// or digest has vouched for it. A value beyond its bound is an error of the
// input; nothing of it is kept.
namespace InputLimits {

// The product ini as unpacked from its package: a manifest of 100,000 files
// is a few MB, so this leaves a wide margin. Enforced while decoding.
constexpr quint64 productIniSize = 64u << 20;
// The packed product ini as downloaded (LZMA2 never grows text by much).
constexpr qint64 packedProductIniSize = 64 << 20;
// A detached signature is 128 bytes; the reader of signature files refuses
// anything above this too.
constexpr qint64 signatureFileSize = 64 << 10;
// The version server's answer: a few channels of a few bytes each.
constexpr int versionMessageSize = 64 << 10;
// A version string is a short label in the window's header.
constexpr int versionStringLength = 64;
// The version server must answer within this time, or counts as unreachable.
constexpr int versionQueryTimeoutMs = 30000;
// A download attempt that averages less than this many bytes per second
// over a window of this many status polls (one a second) fails and is
// retried, like curl's low-speed limit.
constexpr qint64 lowSpeedBytesPerSecond = 1024;
constexpr int lowSpeedWindowPolls = 60;
// A string that came from a server is logged with at most this many
// characters.
constexpr int loggedStringLength = 256;

// text, or its first loggedStringLength characters with a note of how long
// it was: for log lines that quote what a server sent.
QString forLog(const QString &text);

} // namespace InputLimits
