#include "qvpatch/gen/lzma2writer.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/enginelog_p.h"

#include <lzma.h>

#include <string>

namespace qvpatch {

namespace {
// The decoder never sets up less than this, so a smaller dictionary gains nothing.
constexpr uint32_t kSmallestDictionary = 4096;
// The input is handed to the encoder in pieces of at most this size, so that
// progress can be reported between them.
constexpr std::size_t kStep = 1 << 20;

void setUpFailed()
{
    logError("could not set up LZMA2 encoder");
}

// The preset's options fitted to n input bytes, with the literal coding of
// the segments that begin at 0; *segment becomes the next one to switch to.
bool setUpOptions(std::size_t n, const Lzma2EncoderSettings &settings, lzma_options_lzma *options,
                  std::size_t *segment)
{
    if (lzma_lzma_preset(options, settings.preset) != 0) {
        setUpFailed();
        return false;
    }
    // A dictionary larger than the input finds no further matches; fitting it
    // to the input compresses as well with far less memory (level 9 would set
    // up 64 MiB even for a few bytes) and tells the decoder it needs less.
    if (settings.niceLength != 0)
        options->nice_len = settings.niceLength;
    while (options->dict_size / 2 >= n && options->dict_size / 2 >= kSmallestDictionary)
        options->dict_size /= 2;
    *segment = 0;
    for (; *segment < settings.segmentCount && settings.segments[*segment].begin == 0; ++*segment) {
        options->lc = settings.segments[*segment].lc;
        options->lp = settings.segments[*segment].lp;
        options->pb = settings.segments[*segment].pb;
    }
    return true;
}

// The block's one property byte (the dictionary size).
bool encodeProperty(const lzma_filter *filters, uint8_t *property)
{
    uint32_t propertySize = 0;
    if (lzma_properties_size(&propertySize, filters) != LZMA_OK || propertySize != 1 ||
        lzma_properties_encode(filters, property) != LZMA_OK) {
        setUpFailed();
        return false;
    }
    return true;
}

// Writes the block's head and reserves room for bound compressed bytes.
bool startBlock(ByteSink *output, uint8_t property, std::size_t n, std::size_t bound)
{
    if (!output->writeBytes(&property, 1) || !output->writeSize(n) ||
        !output->reserve(output->length() + bound)) {
        logError("unable to allocate sink space");
        return false;
    }
    return true;
}

// Feeds the input to a raw encoder, switching the literal coding where a
// segment begins; a feed never crosses the beginning of a segment.
class SegmentedFeed
{
public:
    SegmentedFeed(const uint8_t *bytes, std::size_t n, const Lzma2EncoderSettings &settings,
                  lzma_options_lzma *options, const lzma_filter *filters, std::size_t segment)
        : m_Bytes(bytes)
        , m_N(n)
        , m_Settings(settings)
        , m_Options(options)
        , m_Filters(filters)
        , m_Segment(segment)
    {
    }

    // Codes everything; false (logged) when the coding could not be switched.
    // *result is the last result of the encoder.
    bool encode(lzma_stream *stream, lzma_ret *result)
    {
        *result = LZMA_OK;
        while (*result == LZMA_OK) {
            if (stream->avail_in == 0 && m_Fed < m_N && m_Fed == nextBoundary() && m_Fed != 0) {
                *result = flush(stream);
                if (*result != LZMA_STREAM_END)
                    break;
                *result = LZMA_OK;
            }
            if (!switchSegments(stream))
                return false;
            feed(stream);
            *result = lzma_code(stream, m_Fed == m_N ? LZMA_FINISH : LZMA_RUN);
        }
        return true;
    }

private:
    std::size_t nextBoundary() const
    {
        return m_Segment < m_Settings.segmentCount && m_Settings.segments[m_Segment].begin < m_N
                   ? m_Settings.segments[m_Segment].begin
                   : m_N;
    }

    // Everything before a boundary must be coded before the literal coding
    // may change.
    static lzma_ret flush(lzma_stream *stream)
    {
        lzma_ret result;
        do
            result = lzma_code(stream, LZMA_SYNC_FLUSH);
        while (result == LZMA_OK);
        return result;
    }

    bool switchSegments(lzma_stream *stream)
    {
        while (stream->avail_in == 0 && m_Segment < m_Settings.segmentCount &&
               m_Settings.segments[m_Segment].begin <= m_Fed) {
            const Lzma2Segment &next = m_Settings.segments[m_Segment++];
            m_Options->lc = next.lc;
            m_Options->lp = next.lp;
            m_Options->pb = next.pb;
            if (lzma_filters_update(stream, m_Filters) != LZMA_OK) {
                setUpFailed();
                return false;
            }
        }
        return true;
    }

    void feed(lzma_stream *stream)
    {
        if (stream->avail_in != 0 || m_Fed >= m_N)
            return;
        const std::size_t boundary = nextBoundary();
        const std::size_t step = boundary - m_Fed < kStep ? boundary - m_Fed : kStep;
        stream->next_in = m_Bytes + m_Fed;
        stream->avail_in = step;
        m_Fed += step;
        if (m_Settings.progress)
            m_Settings.progress(m_Fed - step, m_N);
    }

    const uint8_t *m_Bytes;
    std::size_t m_N;
    const Lzma2EncoderSettings &m_Settings;
    lzma_options_lzma *m_Options;
    const lzma_filter *m_Filters;
    std::size_t m_Segment; // the next segment to switch to
    std::size_t m_Fed = 0;
};

} // namespace

bool writeLzma2Block(const uint8_t *bytes, std::size_t n, ByteSink *output,
                     const Lzma2EncoderSettings &settings)
{
    if (n > 0xFFFFFFFFu) {
        logError("LZMA2 block input too large");
        return false;
    }
    lzma_options_lzma options{};
    std::size_t segment = 0;
    if (!setUpOptions(n, settings, &options, &segment))
        return false;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    if (!encodeProperty(filters, &property))
        return false;
    // Incompressible data grows by a few bytes per 64 KiB chunk.
    const std::size_t bound = n + n / 4096 + 64 + 16 * settings.segmentCount;
    if (!startBlock(output, property, n, bound))
        return false;

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        setUpFailed();
        return false;
    }
    stream.next_out = output->data() + output->length();
    stream.avail_out = bound;
    SegmentedFeed input(bytes, n, settings, &options, filters, segment);
    lzma_ret result = LZMA_OK;
    const bool switched = input.encode(&stream, &result);
    const std::size_t produced = bound - stream.avail_out;
    lzma_end(&stream);
    if (!switched)
        return false;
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
