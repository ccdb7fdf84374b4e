// A banner reply datagram (at most 1024 bytes are read) and the URL check the
// engine applies to the two URLs it names.
#include "session/banner.h"
#include "session/updateengine.h"

#include <QByteArray>
#include <QUrl>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data),
                              int(size > Banner::replyBufferSize ? Banner::replyBufferSize : size));
    QString bannerUrl;
    QString clickUrl;
    if (Banner::parseReply(datagram, &bannerUrl, &clickUrl)) {
        UpdateEngine::isWebUrl(QUrl(bannerUrl, QUrl::TolerantMode));
        UpdateEngine::isWebUrl(QUrl(clickUrl, QUrl::TolerantMode));
    }
    return 0;
}
