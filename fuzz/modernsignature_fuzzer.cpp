// The modern signature check on hostile bytes: the first input byte gives the
// length of the signature file (0 to 255 bytes, so every malformed length is
// reached), the bytes after it are that file followed by the signed content.
// Checked under the demo's two modern keys, as the tests build the updater.
#include "qvxsign/modernsignature.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// keys/demo/demo_modern_public.der and demo_modern_next_public.der, raw.
const std::vector<ModernSignature::PublicKey> &keys()
{
    static const std::vector<ModernSignature::PublicKey> demo{
        {0x12, 0xc3, 0xfe, 0x23, 0x14, 0x49, 0x08, 0x7e, 0x9d, 0xeb, 0xed,
         0x41, 0x92, 0x18, 0xa3, 0x98, 0xf7, 0x37, 0xb6, 0x4a, 0x80, 0x14,
         0x07, 0xf1, 0xac, 0x3f, 0x41, 0x4c, 0x43, 0xb8, 0x97, 0xf2},
        // An all-zero key is no valid point; the check must simply skip it.
        {},
    };
    return demo;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t signatureLength = data[0];
    if (size - 1 < signatureLength)
        return 0;
    const uint8_t *signature = data + 1;
    const uint8_t *message = signature + signatureLength;
    const std::size_t messageLength = size - 1 - signatureLength;
    int keyIndex = -1;
    ModernSignature::verifyBytes(message, messageLength, signature, signatureLength, keys(),
                                 &keyIndex);
    return 0;
}
