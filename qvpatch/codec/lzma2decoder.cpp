/*
 * Decodes raw LZMA2 chunks by appending to a ByteSink, which also serves as the match history.
 * decodeLzma2 makes one Decoder per call. Its run() walks the chunk headers: stored chunks are
 * copied in with writeBytes, while coded chunks first get room from reserveFor, then decodeChunk
 * decodes them into that reserved space. A coded chunk's bytes are committed only after its coded
 * input has been used exactly. The probability model, the state and the four rep distances carry
 * over from chunk to chunk, and are reset only when a control byte asks for it.
 */
#include "qvpatch/codec/lzma2decoder_p.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/codec/lzmaioout.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// LZMA2 as published with the LZMA SDK and XZ Utils: a sequence of chunks,
// each either stored or LZMA coded (range coder, adaptive binary models),
// ended by a zero control byte. The decoder writes straight into the output
// sink and reads its history from there.

namespace qvpatch {

namespace {

constexpr unsigned kStates = 12;
constexpr unsigned kPosStatesMax = 16;
// Three 256-entry tables per literal coder: one for plain literals, and two for literals coded
// after a match, indexed by the match byte's current bit.
constexpr unsigned kLiteralCoderSize = 0x300;
// The literal array holds coders for lc + lp up to 4, which is 16 coders; run() rejects properties
// that need more.
constexpr unsigned kLcLpMax = 4;
// Distance slots below 14 refine their low bits with posSpecial; from 14 on, they use direct bits
// and then the align tree.
constexpr unsigned kEndPosModelIndex = 14;
constexpr unsigned kFullDistances = 128;
constexpr unsigned kLengthToPosStates = 4;
constexpr unsigned kMatchMinLength = 2;
// Probabilities are 11-bit, so 1024 out of 2048 starts every bit at even odds.
constexpr uint16_t kProbabilityInit = 1024;
constexpr uint32_t kTopValue = 1u << 24;
constexpr uint32_t kEndMarkerDistance = 0xFFFFFFFFu;
constexpr std::size_t kSmallestGrowth = 64u << 10;

// Length symbols 0..7 come from low, 8..15 from mid and 16..271 from high; decodeChunk then adds
// kMatchMinLength, giving lengths 2..273.
struct LengthModel
{
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[kPosStatesMax][8];
    uint16_t mid[kPosStatesMax][8];
    uint16_t high[256];
};

struct Model
{
    uint16_t isMatch[kStates][kPosStatesMax];
    uint16_t isRep[kStates];
    uint16_t isRepG0[kStates];
    uint16_t isRepG1[kStates];
    uint16_t isRepG2[kStates];
    uint16_t isRep0Long[kStates][kPosStatesMax];
    uint16_t posSlot[kLengthToPosStates][64];
    uint16_t posSpecial[1 + kFullDistances - kEndPosModelIndex];
    uint16_t align[16];
    LengthModel length;
    LengthModel repLength;
    uint16_t literal[kLiteralCoderSize << kLcLpMax];
};

template<typename T, std::size_t N>
void fillProbabilities(T (&array)[N])
{
    std::fill_n(&array[0], N, T{});
}

template<std::size_t N>
void fillProbabilities(uint16_t (&array)[N])
{
    std::fill_n(array, N, kProbabilityInit);
}

template<std::size_t M, std::size_t N>
void fillProbabilities(uint16_t (&array)[M][N])
{
    for (auto &row : array)
        fillProbabilities(row);
}

void resetLength(LengthModel *model)
{
    model->choice = kProbabilityInit;
    model->choice2 = kProbabilityInit;
    fillProbabilities(model->low);
    fillProbabilities(model->mid);
    fillProbabilities(model->high);
}

// The range decoder of one chunk. Reading past the chunk's coded bytes
// yields zeros and marks the chunk as short; the caller checks the mark
// once per symbol, so the bit decoding itself carries one test only.
struct RangeDecoder
{
    const uint8_t *next;
    const uint8_t *end;
    uint32_t range;
    uint32_t code;
    bool overrun;

    void normalize()
    {
        // Keeps range at 2^24 or above, so that (range >> 11) * probability in bit() stays exact.
        if (range < kTopValue) {
            range <<= 8;
            uint8_t byte = 0;
            if (next != end)
                byte = *next++;
            else
                overrun = true;
            code = (code << 8) | byte;
        }
    }

    unsigned bit(uint16_t *probability)
    {
        // Example: with range 0xFFFFFFFF and probability 1024, bound is 0x1FFFFF * 1024 =
        // 0x7FFFFC00. A 0 bit raises the probability by (2048 - 1024) >> 5 = 32 to 1056, and a 1
        // bit lowers it by 32 to 992.
        const uint32_t bound = (range >> 11) * *probability;
        unsigned result;
        if (code < bound) {
            range = bound;
            *probability = uint16_t(*probability + ((2048u - *probability) >> 5));
            result = 0;
        } else {
            range -= bound;
            code -= bound;
            *probability = uint16_t(*probability - (*probability >> 5));
            result = 1;
        }
        normalize();
        return result;
    }

    // Reads the bits most significant first, walking a binary tree whose node m uses
    // probabilities[m]. With bits = 3, m ends in 8..15 and the symbol is 0..7.
    unsigned tree(uint16_t *probabilities, unsigned bits)
    {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; ++i)
            m = (m << 1) + bit(&probabilities[m]);
        return m - (1u << bits);
    }

    // Walks the same tree as tree(), but puts each bit into the symbol least significant first.
    unsigned reverseTree(uint16_t *probabilities, unsigned bits)
    {
        unsigned m = 1;
        unsigned symbol = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned b = bit(&probabilities[m]);
            m = (m << 1) + b;
            symbol |= b << i;
        }
        return symbol;
    }

    // Decodes bits at a fixed even probability. When code - range wraps, its top bit makes t all
    // ones: the subtraction is undone and t + 1 adds a 0 bit. Otherwise t is 0 and the bit is 1.
    uint32_t direct(unsigned bits)
    {
        uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i) {
            range >>= 1;
            code -= range;
            const uint32_t t = 0u - (code >> 31);
            code += range & t;
            result = (result << 1) + (t + 1);
            normalize();
        }
        return result;
    }
};

class Decoder
{
public:
    // m_Base is the output length when decoding began, so maxOutput and the growth step count only
    // this call's bytes. m_DictionaryStart moves with every dictionary reset.
    Decoder(uint32_t dictionarySize, ByteSink *output, uint64_t maxOutput)
        : m_Output(output)
        , m_Base(output->length())
        , m_DictionaryStart(output->length())
        , m_MaxOutput(maxOutput)
    {
        // The reference decoder never lets a match reach back further than
        // its buffer, which is the dictionary size rounded up to 16.
        m_DistanceLimit = (uint64_t(dictionarySize) + 15) & ~uint64_t(15);
    }

    Lzma2Decode run(const uint8_t *in, std::size_t inSize, std::size_t *consumed);

private:
    bool reserveFor(std::size_t chunkSize);
    void resetState();
    Lzma2Decode decodeChunk(const uint8_t *coded, std::size_t codedSize, std::size_t unpacked);
    uint32_t decodeLength(RangeDecoder &rc, LengthModel *model, unsigned posState);
    uint32_t decodeDistance(RangeDecoder &rc, uint32_t length);

    // The rep distances are kept minus one: a distance of 0 copies the byte just before the
    // current position.
    ByteSink *m_Output;
    std::size_t m_Base;
    std::size_t m_DictionaryStart;
    uint64_t m_MaxOutput;
    uint64_t m_DistanceLimit = 0;
    std::unique_ptr<Model> m_Model;
    unsigned m_Lc = 0;
    unsigned m_Lp = 0;
    unsigned m_Pb = 0;
    unsigned m_State = 0;
    uint32_t m_Rep[4] = {0, 0, 0, 0};
};

// Example: with base 0, nothing produced yet and maxOutput 1 MiB, a 1000-byte chunk reserves 64
// KiB. With maxOutput 5000, it reserves 5000. Once 10 MiB have been produced, each growth is
// capped at kLzma2GrowthStep beyond the current length, but never below what the chunk needs.
bool Decoder::reserveFor(std::size_t chunkSize)
{
    const std::size_t length = m_Output->length();
    const std::size_t needed = length + chunkSize;
    if (needed <= m_Output->capacity())
        return true;
    const std::size_t produced = length - m_Base;
    const std::size_t step =
        std::min<std::size_t>(std::max(produced, kSmallestGrowth), kLzma2GrowthStep);
    const uint64_t limit = uint64_t(m_Base) + m_MaxOutput;
    uint64_t wanted = std::max<uint64_t>(needed, uint64_t(length) + step);
    wanted = std::min(wanted, std::max<uint64_t>(limit, needed));
    return m_Output->reserve(static_cast<std::size_t>(wanted));
}

void Decoder::resetState()
{
    Model &m = *m_Model;
    fillProbabilities(m.isMatch);
    fillProbabilities(m.isRep);
    fillProbabilities(m.isRepG0);
    fillProbabilities(m.isRepG1);
    fillProbabilities(m.isRepG2);
    fillProbabilities(m.isRep0Long);
    fillProbabilities(m.posSlot);
    fillProbabilities(m.posSpecial);
    fillProbabilities(m.align);
    resetLength(&m.length);
    resetLength(&m.repLength);
    // Only the coders that the current lc + lp can address are reset, so this must run after the
    // properties are stored.
    std::fill_n(m.literal, std::size_t(kLiteralCoderSize) << (m_Lc + m_Lp), kProbabilityInit);
    m_State = 0;
    std::fill_n(m_Rep, 4, 0u);
}

uint32_t Decoder::decodeLength(RangeDecoder &rc, LengthModel *model, unsigned posState)
{
    if (!rc.bit(&model->choice))
        return rc.tree(model->low[posState], 3);
    if (!rc.bit(&model->choice2))
        return 8 + rc.tree(model->mid[posState], 3);
    return 16 + rc.tree(model->high, 8);
}

uint32_t Decoder::decodeDistance(RangeDecoder &rc, uint32_t length)
{
    const unsigned lengthState = length < kLengthToPosStates ? length : kLengthToPosStates - 1;
    const unsigned slot = rc.tree(m_Model->posSlot[lengthState], 6);
    if (slot < 4)
        return slot;
    const unsigned directBits = (slot >> 1) - 1;
    uint32_t distance = (2u | (slot & 1u)) << directBits;
    if (slot < kEndPosModelIndex)
        return distance + rc.reverseTree(m_Model->posSpecial + distance - slot, directBits);
    distance += rc.direct(directBits - 4) << 4;
    return distance + rc.reverseTree(m_Model->align, 4);
}

Lzma2Decode Decoder::decodeChunk(const uint8_t *coded, std::size_t codedSize, std::size_t unpacked)
{
    // The range coder starts afresh in every chunk: a zero byte, then the
    // first four bytes of the code.
    if (codedSize < 5)
        return Lzma2Decode::DataError;
    // The encoder's range coder always starts with a zero byte, so any other first byte means the
    // data is corrupt.
    if (coded[0] != 0)
        return Lzma2Decode::DataError;
    RangeDecoder rc{coded + 5, coded + codedSize, 0xFFFFFFFFu,
                    uint32_t(coded[1]) << 24 | uint32_t(coded[2]) << 16 | uint32_t(coded[3]) << 8 |
                        coded[4],
                    false};

    Model &m = *m_Model;
    // The symbols are written past the sink's length, into the space reserveFor made;
    // commitReserved counts them only when the chunk is complete.
    uint8_t *const buffer = m_Output->data();
    std::size_t position = m_Output->length();
    const std::size_t chunkEnd = position + unpacked;
    const std::size_t dictionaryStart = m_DictionaryStart;
    const unsigned pbMask = (1u << m_Pb) - 1;
    const unsigned lpMask = (1u << m_Lp) - 1;
    const unsigned lc = m_Lc;
    unsigned state = m_State;
    uint32_t rep0 = m_Rep[0];
    uint32_t rep1 = m_Rep[1];
    uint32_t rep2 = m_Rep[2];
    uint32_t rep3 = m_Rep[3];
    Lzma2Decode result = Lzma2Decode::End;

    // The loop checks the overrun mark once per symbol. A short chunk stops here, and the check
    // after the loop reports it.
    while (position < chunkEnd) {
        if (rc.overrun)
            break;
        // Positions are counted from the last dictionary reset. So at the reset, there is no
        // previous byte (0 is used), and no match can reach before it.
        const std::size_t inDictionary = position - dictionaryStart;
        const unsigned posState = unsigned(inDictionary) & pbMask;
        if (!rc.bit(&m.isMatch[state][posState])) {
            const unsigned previous = inDictionary != 0 ? buffer[position - 1] : 0;
            // Example: with lc = 3, lp = 0 and previous byte 0xA5, the coder is 0xA5 >> 5 = 5, at
            // offset 5 * 0x300.
            uint16_t *probabilities =
                m.literal + kLiteralCoderSize * (((unsigned(inDictionary) & lpMask) << lc) +
                                                 (previous >> (8 - lc)));
            unsigned symbol = 1;
            // States 7..11 mean the last symbol was a match, a rep match or a short rep. In those
            // states, the literal uses the two match tables while its bits agree with the match
            // byte.
            if (state >= 7) {
                // After a match the literal is coded against the byte the
                // match would have continued with.
                if (rep0 >= inDictionary) {
                    result = Lzma2Decode::DataError;
                    break;
                }
                unsigned matchByte = buffer[position - rep0 - 1];
                do {
                    const unsigned matchBit = (matchByte >> 7) & 1;
                    matchByte <<= 1;
                    const unsigned b = rc.bit(&probabilities[((1 + matchBit) << 8) + symbol]);
                    symbol = (symbol << 1) | b;
                    if (matchBit != b)
                        break;
                } while (symbol < 0x100);
            }
            while (symbol < 0x100)
                symbol = (symbol << 1) | rc.bit(&probabilities[symbol]);
            buffer[position++] = uint8_t(symbol);
            // After a literal, states 0..3 go to 0, states 4..9 drop by 3 and states 10..11 drop
            // by 6.
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }

        uint32_t length;
        if (rc.bit(&m.isRep[state])) {
            // A rep match needs some history since the last dictionary reset.
            if (inDictionary == 0) {
                result = Lzma2Decode::DataError;
                break;
            }
            if (!rc.bit(&m.isRepG0[state])) {
                if (!rc.bit(&m.isRep0Long[state][posState])) {
                    // One byte from rep0.
                    if (rep0 >= inDictionary) {
                        result = Lzma2Decode::DataError;
                        break;
                    }
                    state = state < 7 ? 9 : 11;
                    buffer[position] = buffer[position - rep0 - 1];
                    ++position;
                    continue;
                }
            } else {
                uint32_t distance;
                // Rep1, rep2 or rep3 is chosen and moved to the front, and the distances it passed
                // move back one place, so the order stays most recently used first.
                if (!rc.bit(&m.isRepG1[state])) {
                    distance = rep1;
                } else {
                    if (!rc.bit(&m.isRepG2[state])) {
                        distance = rep2;
                    } else {
                        distance = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = distance;
            }
            length = decodeLength(rc, &m.repLength, posState);
            state = state < 7 ? 8 : 11;
        } else {
            // A new distance pushes the oldest rep out and takes rep0's place once it is decoded.
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            length = decodeLength(rc, &m.length, posState);
            state = state < 7 ? 7 : 10;
            rep0 = decodeDistance(rc, length);
            // The end marker has no place inside an LZMA2 chunk.
            if (rep0 == kEndMarkerDistance) {
                result = Lzma2Decode::DataError;
                break;
            }
        }
        length += kMatchMinLength;
        // Every match must stay inside the history since the reset, stay within the rounded
        // dictionary, and end inside the chunk.
        if (rep0 >= inDictionary || rep0 >= m_DistanceLimit || length > chunkEnd - position) {
            result = Lzma2Decode::DataError;
            break;
        }
        const uint8_t *from = buffer + position - rep0 - 1;
        uint8_t *to = buffer + position;
        // When the distance is at least the length, source and target do not overlap. Otherwise
        // the byte loop repeats the pattern: for example, rep0 = 0 and length 5 repeats the last
        // byte five times.
        if (rep0 + 1 >= length) {
            std::memcpy(to, from, length);
        } else {
            for (uint32_t i = 0; i < length; ++i)
                to[i] = from[i];
        }
        position += length;
    }

    // The state and reps are stored even on failure; the caller stops at the first error.
    m_State = state;
    m_Rep[0] = rep0;
    m_Rep[1] = rep1;
    m_Rep[2] = rep2;
    m_Rep[3] = rep3;
    if (result != Lzma2Decode::End)
        return result;
    // The chunk's coded bytes must be used exactly, and the coder must end
    // on a zero code, as the encoder's flush leaves it.
    if (rc.overrun || rc.next != rc.end || rc.code != 0)
        return Lzma2Decode::DataError;
    m_Output->commitReserved(unpacked);
    return Lzma2Decode::End;
}

// The model is allocated once per call. The first chunk must reset the dictionary (control 1, or
// 0xE0 and above), and after each reset the next coded chunk must bring new properties.
Lzma2Decode Decoder::run(const uint8_t *in, std::size_t inSize, std::size_t *consumed)
{
    m_Model.reset(new (std::nothrow) Model);
    if (!m_Model)
        return Lzma2Decode::NoMemory;
    std::size_t at = 0;
    bool needDictionaryReset = true;
    bool needProperties = true;
    while (true) {
        if (at == inSize)
            return Lzma2Decode::InputShort;
        const uint8_t control = in[at++];
        // A zero control byte ends the data; consumed counts it.
        if (control == 0) {
            *consumed = at;
            return Lzma2Decode::End;
        }
        if (control >= 0xE0 || control == 1) {
            needProperties = true;
            m_DictionaryStart = m_Output->length();
            needDictionaryReset = false;
        } else if (needDictionaryReset) {
            return Lzma2Decode::DataError;
        }
        // Control values 3..0x7F are undefined. Values 1 and 2 mark stored chunks, with and
        // without a dictionary reset.
        if (control < 0x80 && control > 2)
            return Lzma2Decode::DataError;

        const bool coded = control >= 0x80;
        // A coded header holds two bytes of unpacked size and two bytes of packed size, plus one
        // properties byte when the reset bits are 2 or more. A stored header holds only the two
        // size bytes.
        const std::size_t headerSize = coded ? (control >= 0xC0 ? 5 : 4) : 2;
        if (inSize - at < headerSize)
            return Lzma2Decode::InputShort;
        std::size_t unpacked;
        std::size_t packed = 0;
        if (coded) {
            // Example: control 0x81 followed by 0xFF 0xFF gives ((1 << 16) | 0xFFFF) + 1 = 128
            // KiB. The largest chunk, with low bits 0x1F, is 2 MiB.
            unpacked =
                ((std::size_t(control & 0x1F) << 16) | std::size_t(in[at]) << 8 | in[at + 1]) + 1;
            packed = (std::size_t(in[at + 2]) << 8 | in[at + 3]) + 1;
        } else {
            unpacked = (std::size_t(in[at]) << 8 | in[at + 1]) + 1;
        }
        const uint64_t produced = m_Output->length() - m_Base;
        // Each earlier chunk passed this check, so produced never exceeds m_MaxOutput and the
        // subtraction cannot wrap.
        if (unpacked > m_MaxOutput - produced)
            return Lzma2Decode::DataError;

        if (!coded) {
            if (inSize - at - headerSize < unpacked)
                return Lzma2Decode::InputShort;
            if (!reserveFor(unpacked) || !m_Output->writeBytes(in + at + headerSize, unpacked))
                return Lzma2Decode::NoMemory;
            at += headerSize + unpacked;
            continue;
        }

        // The reset bits mean: 1 resets the state, 2 also reads new properties, and 3 is a
        // dictionary reset as well, handled above.
        const unsigned reset = (control >> 5) & 3;
        if (reset >= 2) {
            const uint8_t properties = in[at + 4];
            // 224 is the largest byte that decodes to lc 8, lp 4 and pb 4. Example: 0x5D (93)
            // gives lc = 3, lp = 0 and pb = 2.
            if (properties > (4 * 5 + 4) * 9 + 8)
                return Lzma2Decode::DataError;
            const unsigned lc = properties % 9;
            const unsigned lp = (properties / 9) % 5;
            if (lc + lp > kLcLpMax)
                return Lzma2Decode::DataError;
            m_Lc = lc;
            m_Lp = lp;
            m_Pb = properties / 45;
            needProperties = false;
        } else if (needProperties) {
            return Lzma2Decode::DataError;
        }
        if (reset >= 1)
            resetState();
        at += headerSize;
        if (inSize - at < packed) {
            // The reference decoder reads on while there is input: a chunk
            // cut by the end of the input is short, not corrupt.
            return Lzma2Decode::InputShort;
        }
        if (!reserveFor(unpacked))
            return Lzma2Decode::NoMemory;
        const Lzma2Decode chunk = decodeChunk(in + at, packed, unpacked);
        if (chunk != Lzma2Decode::End)
            return chunk;
        at += packed;
    }
}

} // namespace

// A fresh Decoder per call, so nothing carries over between blocks.
Lzma2Decode decodeLzma2(const uint8_t *in, std::size_t inSize, uint32_t dictionarySize,
                        uint64_t maxOutput, ByteSink *output, std::size_t *consumed)
{
    Decoder decoder(dictionarySize, output, maxOutput);
    return decoder.run(in, inSize, consumed);
}

} // namespace qvpatch
