#pragma once

#include "qvpatch/ensemblepatch.h"

#include <cstdint>

namespace qvpatch {

// Ensemble patch file: magic, version, source checksum, target checksum and
// output size hint (unsigned varints), then one LZMA2 block holding a stream
// set whose streams are the transformation list, the parameter correction,
// the element correction and the final correction. Shared by the applier
// and the generator.
constexpr uint32_t kEnsembleMagic = 7696195;
constexpr uint32_t kEnsembleVersion = 20110216;
// The second format: the same file layout; its elements' programs may hold
// the references and tables of the second format (docs/qvpatch.md, "The
// second ensemble format"). An applier that knows only the first format
// rejects it by this version.
constexpr uint32_t kEnsembleVersion2 = 20261213;

// The format a version names: 1, 2, or 0 for none this engine knows.
constexpr unsigned ensembleFormatOf(uint32_t version)
{
    return version == kEnsembleVersion ? 1 : version == kEnsembleVersion2 ? 2 : 0;
}
static_assert(ensembleFormatOf(kEnsembleVersion2) == kNewestEnsembleFormat);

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
