// The ensemble patch entry point, which reads its patch from a file: the
// input is written to a file in a temporary directory and applied to an old
// file made of the first bytes of the input.
#include "qvpatch/ensemblepatch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string makeDirectory()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvx-fuzz-ensemble-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        std::abort();
    return pattern;
}

bool writeFile(const std::string &path, const uint8_t *data, std::size_t size)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static const std::string dir = makeDirectory();
    const std::string oldPath = dir + "/old";
    const std::string patchPath = dir + "/patch";
    const std::string newPath = dir + "/new";
    const std::size_t oldLength = size > 0 ? data[0] % (size + 1) : 0;
    if (!writeFile(oldPath, data, oldLength) || !writeFile(patchPath, data, size))
        return 0;
    qvpatch::applyEnsemblePatchFiles(oldPath.c_str(), patchPath.c_str(), newPath.c_str());
    ::unlink(newPath.c_str());
    return 0;
}
