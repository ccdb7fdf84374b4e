#include "qvpatch/codec/lzmaioout.h"

#include "qvpatch/base/buffers_p.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/codec/lzma2decoder_p.h"

#include <lzma.h>

#include <memory>
#include <string>

namespace qvpatch {

namespace {

constexpr uint8_t kLargestProperty = 40;
constexpr uint32_t kSmallestDictionary = 4096;

uint32_t dictionarySize(uint8_t property)
{
    if (property == kLargestProperty)
        return 0xFFFFFFFFu;
    return (2u | (property & 1u)) << (property / 2 + 11);
}

// Matches can never reach further back than the block itself: a dictionary
// larger than the block would only cost memory, which a hostile property
// byte could make huge.
uint32_t decoderDictionary(uint8_t property, uint32_t unpackedSize)
{
    uint32_t size = dictionarySize(property);
    if (size > unpackedSize)
        size = unpackedSize;
    return size < kSmallestDictionary ? kSmallestDictionary : size;
}

// The decoder's dictionary can be as large as the block (a fresh buffer of
// megabytes filled once), so it comes from the same allocator as the sinks.
void *allocateForLzma(void *, std::size_t count, std::size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    return allocateBuffer(count * size);
}

void freeForLzma(void *, void *block)
{
    freeBuffer(block);
}

const lzma_allocator kLzmaAllocator = {allocateForLzma, freeForLzma, nullptr};

void logDecodeFailure(int code)
{
    logError("Error uncompressing data " + std::to_string(code));
}

// Reads a block's header, the property byte and the unpacked size, and
// checks both before anything is allocated for the block.
bool readLzma2Header(ByteSource *source, uint64_t maxSize, uint8_t *property,
                     uint32_t *unpackedSize)
{
    if (!source->readBytes(property, 1)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    if (!source->readU32(unpackedSize)) {
        logError("Error read LZMA2 unpack size");
        return false;
    }
    if (*unpackedSize > maxSize) {
        logError("LZMA2 block of " + std::to_string(*unpackedSize) +
                 " bytes exceeds the limit of " + std::to_string(maxSize));
        return false;
    }
    if (*property > kLargestProperty) {
        logDecodeFailure(LZMA_OPTIONS_ERROR);
        return false;
    }
    return true;
}

} // namespace

bool readLzma2Block(ByteSource *source, ByteSink *output, uint64_t maxSize)
{
    uint8_t property = 0;
    uint32_t unpackedSize = 0;
    if (!readLzma2Header(source, maxSize, &property, &unpackedSize))
        return false;

    // The output is the dictionary: the block costs what it decodes to, not
    // that twice (liblzma keeps a history of its own as large as the block).
    const std::size_t base = output->length();
    std::size_t consumed = 0;
    switch (decodeLzma2(source->next(), source->remaining(),
                        decoderDictionary(property, unpackedSize), unpackedSize, output,
                        &consumed)) {
    case Lzma2Decode::End:
        break;
    case Lzma2Decode::DataError:
        // Also data running on past the declared size.
        logDecodeFailure(LZMA_DATA_ERROR);
        return false;
    case Lzma2Decode::InputShort:
        logDecodeFailure(LZMA_BUF_ERROR);
        return false;
    case Lzma2Decode::NoMemory:
        logError("unable to allocate sink space");
        return false;
    }
    // The end marker came before the declared size.
    if (output->length() - base != unpackedSize) {
        logDecodeFailure(0);
        return false;
    }
    source->skip(consumed);
    return true;
}

bool streamLzma2Block(ByteSource *source, const Lzma2InputFunction &more,
                      const Lzma2OutputFunction &output, uint64_t maxSize)
{
    uint8_t property = 0;
    uint32_t unpackedSize = 0;
    if (!readLzma2Header(source, maxSize, &property, &unpackedSize))
        return false;

    lzma_options_lzma options{};
    options.dict_size = decoderDictionary(property, unpackedSize);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kLzmaAllocator;
    lzma_ret result = lzma_raw_decoder(&stream, filters);
    if (result != LZMA_OK) {
        logDecodeFailure(static_cast<int>(result));
        return false;
    }
    const std::size_t pieceSize =
        unpackedSize < kLzma2StreamPiece ? std::size_t(unpackedSize) + 1 : kLzma2StreamPiece;
    const std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[pieceSize]);
    constexpr std::size_t kInputSize = 1u << 16;
    const std::unique_ptr<uint8_t[]> input(more ? new (std::nothrow) uint8_t[kInputSize] : nullptr);
    if (!piece || (more && !input)) {
        lzma_end(&stream);
        logError("unable to allocate sink space");
        return false;
    }
    // liblzma refuses null buffers even when they are empty.
    uint8_t emptyBuffer = 0;
    stream.next_in = source->next() ? source->next() : &emptyBuffer;
    stream.avail_in = source->remaining();
    bool inputEnded = !more;

    uint64_t produced = 0;
    while (result == LZMA_OK) {
        if (stream.avail_in == 0 && !inputEnded) {
            const std::ptrdiff_t got = more(input.get(), kInputSize);
            if (got < 0) {
                lzma_end(&stream);
                logError("Error reading LZMA2 data");
                return false;
            }
            inputEnded = got == 0;
            stream.next_in = input.get();
            stream.avail_in = std::size_t(got);
        }
        // One byte of room past what is declared, so that data running on
        // past the declared size shows instead of waiting for room.
        const uint64_t left = unpackedSize - produced;
        stream.next_out = piece.get();
        stream.avail_out = left + 1 < pieceSize ? std::size_t(left + 1) : pieceSize;
        const std::size_t availableIn = stream.avail_in;
        result = lzma_code(&stream, LZMA_RUN);
        const std::size_t written = std::size_t(stream.next_out - piece.get());
        if (written > left) {
            result = LZMA_DATA_ERROR; // more data than declared
            break;
        }
        if (written != 0 && !output(piece.get(), written)) {
            lzma_end(&stream);
            return false;
        }
        produced += written;
        // No progress with the input at its end: the block is cut short.
        if (result == LZMA_OK && written == 0 && availableIn == 0 && inputEnded)
            result = LZMA_BUF_ERROR;
    }
    lzma_end(&stream);
    // Success needs the end marker right after exactly the declared bytes.
    if (result != LZMA_STREAM_END || produced != unpackedSize) {
        logDecodeFailure(result == LZMA_STREAM_END ? 0 : static_cast<int>(result));
        return false;
    }
    if (!more)
        source->skip(source->remaining() - stream.avail_in);
    return true;
}

} // namespace qvpatch
