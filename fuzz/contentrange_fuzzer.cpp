// The Content-Range header of a server's 206 answer, checked against the
// partial file it claims to continue.
#include "manifest/downloadtaskspecification.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // Three 64-bit numbers (Content-Length, offset, planned size), then the
    // header; the numbers are mostly small so that they can meet the header.
    qint64 numbers[3] = {-1, 0, -1};
    for (qint64 &number : numbers) {
        if (size < sizeof(qint64))
            break;
        std::memcpy(&number, data, sizeof(qint64));
        number %= 1 << 20;
        data += sizeof(qint64);
        size -= sizeof(qint64);
    }
    const QByteArray header(reinterpret_cast<const char *>(data), int(size));
    DownloadTaskSpecification::continuesAt(header, numbers[0], numbers[1], numbers[2]);
    return 0;
}
