// Throughput of what the patch-apply path does to an old executable:
// detection and disassembly, then label trimming, encoding and writing the
// encoded program's streams. The peer, timed in the same run on the same
// bytes, is decompressing the file packed the usual way (xz -9 with its own
// x86 or ARM filter): the cost of a plain package. Medians of seven runs,
// the two sides taking turns; ratios below 1 favour the engine.
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace qvpatch;

namespace {

// Odd, so the median is one middle run; with the alternation below the engine goes first in four
// runs and xz in three.
constexpr int kRuns = 7;

// Seconds on the steady clock; only the difference between two calls means anything.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the samples by value so sorting leaves the caller's order alone. Returns the middle
// element, e.g. index 3 of seven sorted times. It needs at least one sample, and main passes kRuns
// each time.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ok stays false unless every step succeeded, and length and the times are set only then.
struct Result
{
    bool ok = false;
    // The size the disassembler reports; main divides it into the engine's times to get MB/s.
    std::size_t length = 0;
    double disassemble = 0; // seconds
    // Seconds spent trimming labels, encoding and writing the streams.
    double encode = 0;
};

// Everything from detection through the program build counts as disassembly; the rest counts as
// encoding. Any failed step returns the default Result with ok false.
Result disassembleAndEncode(const std::vector<uint8_t> &bytes)
{
    Result r;
    const double t0 = now();
    std::unique_ptr<Disassembler> d = detectDisassembler(bytes.data(), bytes.size());
    if (!d)
        return r;
    AsmProgram program(d->kind());
    d->setTrimmedBuild(true); // as patch application builds it
    if (!d->buildProgram(&program))
        return r;
    const double t1 = now();
    if (!program.TrimLabels())
        return r;
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    // The streams are discarded; they are written only so that serialization is part of the timed
    // work.
    ByteSinkSet streams;
    if (!encoded || !writeEncodedProgram(*encoded, &streams))
        return r;
    const double t2 = now();
    r.ok = true;
    r.length = d->length();
    r.disassemble = t1 - t0;
    r.encode = t2 - t1;
    return r;
}

// Runs once per file, outside any timing. The branch filter comes before LZMA2 at preset 9, and a
// failure gives an empty vector.
std::vector<uint8_t> xzCompress(const std::vector<uint8_t> &bytes, lzma_vli bcj)
{
    lzma_options_lzma lzma;
    lzma_lzma_preset(&lzma, 9);
    lzma_filter filters[] = {
        {bcj, nullptr}, {LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for input that does not shrink: a 10 MB file gets 15 MB plus 64 KiB.
    std::vector<uint8_t> out(bytes.size() + bytes.size() / 2 + 65536);
    std::size_t outPos = 0;
    if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr, bytes.data(), bytes.size(),
                                  out.data(), &outPos, out.size()) != LZMA_OK)
        return {};
    out.resize(outPos);
    return out;
}

// Allocates the output before the clock starts, so only the decode call is timed. Returns -1
// instead of a time when decoding fails.
double xzDecompress(const std::vector<uint8_t> &packed, std::size_t size)
{
    std::vector<uint8_t> out(size);
    uint64_t memlimit = UINT64_MAX;
    std::size_t inPos = 0, outPos = 0;
    const double t0 = now();
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, packed.data(), &inPos,
                                                   packed.size(), out.data(), &outPos, out.size());
    const double t1 = now();
    return ret == LZMA_OK ? t1 - t0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    // With no arguments, the x86, x86-64 and ARM builds of one esbuild release are taken from the
    // corpus.
    std::vector<std::string> files(argv + 1, argv + argc);
    if (files.empty()) {
        const std::string dir = QVX_CORPUS_DEFAULT_DIR;
        for (const char *arch : {"ia32", "x64", "arm"})
            files.push_back(dir + "/npm/esbuild-linux-" + arch + "/0.19.5/esbuild");
    }
    std::printf("%-44s %-14s %7s %12s %12s %12s %10s\n", "file", "kind", "MB", "disasm MB/s",
                "+encode MB/s", "xz -d MB/s", "ratio");
    for (const std::string &path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.empty()) {
            std::printf("%s: cannot read (scripts/fetch-corpus fills the corpus)\n", path.c_str());
            return 1;
        }
        // This probe supplies only the kind used for the filter choice and the printed name. Every
        // timed run detects again, so detection is part of the measured cost.
        std::unique_ptr<Disassembler> probe = detectDisassembler(bytes.data(), bytes.size());
        if (!probe) {
            std::printf("%s: not an executable the engine disassembles\n", path.c_str());
            return 1;
        }
        // Only 32-bit ARM ELF files get the ARM filter; every other kind gets the x86 one.
        const bool arm = probe->kind() == ExecutableType::ELF_32_ARM;
        const std::vector<uint8_t> packed =
            xzCompress(bytes, arm ? LZMA_FILTER_ARM : LZMA_FILTER_X86);
        std::vector<double> disassembly, total, peer;
        std::size_t length = 0;
        for (int run = 0; run < kRuns; ++run) {
            // Alternating which side goes first keeps cache warmth or clock changes from always
            // helping the same side.
            const bool engineFirst = run % 2 == 0;
            if (!engineFirst)
                peer.push_back(xzDecompress(packed, bytes.size()));
            const Result r = disassembleAndEncode(bytes);
            if (!r.ok) {
                std::printf("%s: disassembly or encoding failed\n", path.c_str());
                return 1;
            }
            length = r.length;
            disassembly.push_back(r.disassemble);
            total.push_back(r.disassemble + r.encode);
            if (engineFirst)
                peer.push_back(xzDecompress(packed, bytes.size()));
        }
        // Decimal megabytes of the length the engine reports, whereas the xz rate below uses the
        // file size.
        const double mb = static_cast<double>(length) / 1e6;
        const double engine = median(total);
        const double xz = median(peer);
        // Keeps the last 44 characters so that the column stays aligned and still shows the file
        // name.
        std::string name = path.size() > 44 ? path.substr(path.size() - 44) : path;
        // The ratio is engine time over xz time: 0.8 s against 1.0 s prints 0.80x.
        std::printf("%-44s %-14s %7.2f %12.1f %12.1f %12.1f %9.2fx\n", name.c_str(),
                    executableTypeName(probe->kind()), mb, mb / median(disassembly), mb / engine,
                    static_cast<double>(bytes.size()) / 1e6 / xz, engine / xz);
    }
    return 0;
}
