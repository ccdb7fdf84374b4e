#include "lzmaioout.h"

#include "buffers_p.h"
#include "bytesink.h"
#include "bytesource.h"
#include "enginelog_p.h"

#include <lzma.h>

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

// The decoder writes straight into the output, so matches can never reach
// further back than the block itself: a dictionary larger than the block
// would only cost memory, which a hostile property byte could make huge.
uint32_t decoderDictionary(uint8_t property, uint32_t unpackedSize)
{
    uint32_t size = dictionarySize(property);
    if (size > unpackedSize)
        size = unpackedSize;
    return size < kSmallestDictionary ? kSmallestDictionary : size;
}

// The decoder's dictionary is as large as the block (a fresh buffer of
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

} // namespace

bool readLzma2Block(ByteSource *source, ByteSink *output)
{
    uint8_t property = 0;
    if (!source->readBytes(&property, 1)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    uint32_t unpackedSize = 0;
    if (!source->readU32(&unpackedSize)) {
        logError("Error read LZMA2 unpack size");
        return false;
    }
    if (!output->reserve(output->length() + unpackedSize)) {
        logError("unable to allocate sink space");
        return false;
    }
    if (property > kLargestProperty) {
        logDecodeFailure(LZMA_OPTIONS_ERROR);
        return false;
    }

    lzma_options_lzma options{};
    options.dict_size = decoderDictionary(property, unpackedSize);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // liblzma refuses null buffers even when they are empty.
    uint8_t emptyBuffer = 0;
    const uint8_t *in = source->next() ? source->next() : &emptyBuffer;
    uint8_t *out = output->data() ? output->data() + output->length() : &emptyBuffer;
    std::size_t inPosition = 0;
    std::size_t outPosition = 0;
    // One-shot raw decoding succeeds only when the end marker was read; output
    // that fills up before it, or input that ends before it, is an error.
    const lzma_ret result =
        lzma_raw_buffer_decode(filters, &kLzmaAllocator, in, &inPosition, source->remaining(), out,
                               &outPosition, unpackedSize);
    if (result != LZMA_OK || outPosition != unpackedSize) {
        logDecodeFailure(result == LZMA_OK ? 0 : static_cast<int>(result));
        return false;
    }
    source->skip(inPosition);
    output->commitReserved(unpackedSize);
    return true;
}

} // namespace qvpatch
