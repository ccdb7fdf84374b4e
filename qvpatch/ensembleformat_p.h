#pragma once

#include <cstdint>

namespace qvpatch {

// Ensemble patch file: magic, version, source checksum, target checksum and
// output size hint (unsigned varints), then one LZMA2 block holding a stream
// set whose streams are the transformation list, the parameter correction,
// the element correction and the final correction. Shared by the applier
// and the generator.
constexpr uint32_t kEnsembleMagic = 7696195;
constexpr uint32_t kEnsembleVersion = 20110216;

enum EnsembleStream : unsigned
{
    kTransformationListStream = 0,
    kParameterCorrectionStream = 1,
    kElementCorrectionStream = 2,
    kFinalCorrectionStream = 3,
};

// Element kinds a transformation list may name (the executable types).
constexpr uint32_t kFirstElementKind = 1;
constexpr uint32_t kLastElementKind = 7;

} // namespace qvpatch
