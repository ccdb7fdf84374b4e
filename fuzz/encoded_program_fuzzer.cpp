// Encoded-program reading and assembly over untrusted bytes. Input: a
// serialized stream set holding one encoded program, as an ensemble patch's
// corrected element or a package's program source carries it, assembled
// as each ensemble format reads it.
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/program/encodedprogram.h"

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    qvpatch::ByteSourceSet streams;
    if (!streams.initFromBytes(data, size))
        return 0;
    std::optional<qvpatch::EncodedProgram> program = qvpatch::readEncodedProgram(&streams);
    if (!program)
        return 0;
    // Both formats' appliers assemble what they read; the second also knows
    // pointers and their relocation table.
    for (unsigned format : {1u, 2u}) {
        qvpatch::ByteSink output;
        qvpatch::assembleProgram(*program, &output, format);
    }
    return 0;
}
