#pragma once

#include "qvpatch/patchstatus.h"

namespace qvpatch {

class ByteSink;
class ByteSinkSet;
class ByteSource;
class ByteSourceSet;

// The patcher of one element of an ensemble patch. Patch application calls
// the operations in this order, each patcher in element order before the
// next operation: initParameters, predictParameters, transformElement,
// reformElement. Every operation returns C_OK or the status that ends the
// application.
class TransformationPatcher
{
public:
    virtual ~TransformationPatcher() = default;

    // Reads the element's description from the transformation list.
    virtual PatchStatus initParameters(ByteSource *transformations) = 0;
    // Writes the parameters the patcher expects to the set; the parameter
    // correction of the patch turns them into the corrected parameters.
    virtual PatchStatus predictParameters(ByteSinkSet *predicted) = 0;
    // Turns the old element into its transformed (diff-friendly) form.
    virtual PatchStatus transformElement(ByteSourceSet *correctedParameters,
                                         ByteSinkSet *transformed) = 0;
    // Turns a corrected transformed element back into bytes, appended to output.
    virtual PatchStatus reformElement(ByteSourceSet *correctedElement, ByteSink *output) = 0;
};

} // namespace qvpatch
