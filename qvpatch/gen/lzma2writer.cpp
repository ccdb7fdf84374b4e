#include "qvpatch/gen/lzma2writer.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/enginelog_p.h"

#include <lzma.h>

#include <string>

namespace qvpatch {

namespace {
// The decoder never sets up less than this, so a smaller dictionary gains nothing.
constexpr uint32_t kSmallestDictionary = 4096;
} // namespace

bool writeLzma2Block(const uint8_t *bytes, std::size_t n, ByteSink *output,
                     const Lzma2EncoderSettings &settings)
{
    if (n > 0xFFFFFFFFu) {
        logError("LZMA2 block input too large");
        return false;
    }
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, settings.preset) != 0) {
        logError("could not set up LZMA2 encoder");
        return false;
    }
    // A dictionary larger than the input finds no further matches; fitting it
    // to the input compresses as well with far less memory (level 9 would set
    // up 64 MiB even for a few bytes) and tells the decoder it needs less.
    if (settings.niceLength != 0)
        options.nice_len = settings.niceLength;
    while (options.dict_size / 2 >= n && options.dict_size / 2 >= kSmallestDictionary)
        options.dict_size /= 2;
    std::size_t segment = 0; // the next segment to switch to
    for (; segment < settings.segmentCount && settings.segments[segment].begin == 0; ++segment) {
        options.lc = settings.segments[segment].lc;
        options.lp = settings.segments[segment].lp;
        options.pb = settings.segments[segment].pb;
    }
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint32_t propertySize = 0;
    uint8_t property = 0;
    if (lzma_properties_size(&propertySize, filters) != LZMA_OK || propertySize != 1 ||
        lzma_properties_encode(filters, &property) != LZMA_OK) {
        logError("could not set up LZMA2 encoder");
        return false;
    }

    // Incompressible data grows by a few bytes per 64 KiB chunk.
    const std::size_t bound = n + n / 4096 + 64 + 16 * settings.segmentCount;
    if (!output->writeBytes(&property, 1) || !output->writeSize(n) ||
        !output->reserve(output->length() + bound)) {
        logError("unable to allocate sink space");
        return false;
    }

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        logError("could not set up LZMA2 encoder");
        return false;
    }
    constexpr std::size_t kStep = 1 << 20;
    stream.next_out = output->data() + output->length();
    stream.avail_out = bound;
    std::size_t fed = 0;
    const auto nextBoundary = [&] {
        return segment < settings.segmentCount && settings.segments[segment].begin < n
                   ? settings.segments[segment].begin
                   : n;
    };
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) {
        if (stream.avail_in == 0 && fed < n && fed == nextBoundary() && fed != 0) {
            // Everything before the boundary must be coded before the
            // literal coding may change.
            do
                result = lzma_code(&stream, LZMA_SYNC_FLUSH);
            while (result == LZMA_OK);
            if (result != LZMA_STREAM_END)
                break;
            result = LZMA_OK;
        }
        while (stream.avail_in == 0 && segment < settings.segmentCount &&
               settings.segments[segment].begin <= fed) {
            const Lzma2Segment &next = settings.segments[segment++];
            options.lc = next.lc;
            options.lp = next.lp;
            options.pb = next.pb;
            if (lzma_filters_update(&stream, filters) != LZMA_OK) {
                lzma_end(&stream);
                logError("could not set up LZMA2 encoder");
                return false;
            }
        }
        if (stream.avail_in == 0 && fed < n) {
            const std::size_t boundary = nextBoundary();
            const std::size_t step = boundary - fed < kStep ? boundary - fed : kStep;
            stream.next_in = bytes + fed;
            stream.avail_in = step;
            fed += step;
            if (settings.progress)
                settings.progress(fed - step, n);
        }
        result = lzma_code(&stream, fed == n ? LZMA_FINISH : LZMA_RUN);
    }
    const std::size_t produced = bound - stream.avail_out;
    lzma_end(&stream);
    if (result != LZMA_STREAM_END) {
        logError("Error compressing data " + std::to_string(static_cast<int>(result)));
        return false;
    }
    if (settings.progress)
        settings.progress(n, n);
    output->commitReserved(produced);
    return true;
}

} // namespace qvpatch
