// Unpacking speed of depp in bytes of output per second, for literal-heavy
// (random) and match-heavy (copies and runs) data of three sizes. The time
// includes opening and reading the packed file, as a tune load does.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "sidtune/pp_.h"
#include "support/files.h"
#include "support/ppPacker.h"

namespace pp = testsupport::pp;

namespace {

// A fixed seed gives the same bytes in every run. Each byte is the low 8 bits of an mt19937
// output, so the data offers the packer almost no matches.
std::string literalHeavy(std::size_t n)
{
    std::mt19937 gen(1);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Copies from up to 8 KiB back, runs and a few literal bytes, much like
// tune data with repeated patterns.
std::string matchHeavy(std::size_t n)
{
    std::mt19937 gen(2);
    std::string s;
    s.reserve(n + 2000);
    while (s.size() < n) {
        const unsigned pick = gen() % 8;
        // The first 16 bytes are always literals. Without this, an empty string would make the
        // distance modulus below zero.
        if (pick == 0 || s.size() < 16) {
            for (unsigned i = 1 + gen() % 4; i > 0; --i)
                s += static_cast<char>(gen());
        } else if (pick == 1) {
            s.append(8 + gen() % 600, static_cast<char>(gen()));
        } else {
            // d lies in [1, min(size, 8192)], so s[size - d] always exists. When len exceeds d,
            // the copy reads its own output and repeats the last d bytes; e.g. d = 3 and len = 7
            // repeats a 3-byte pattern.
            const std::size_t d = 1 + gen() % std::min<std::size_t>(s.size(), 8192);
            for (std::size_t len = 5 + gen() % 120; len > 0; --len)
                s += s[s.size() - d];
        }
    }
    // The last step can overshoot n by several hundred bytes, which the reserve of n + 2000
    // covers; resize trims the string to exactly n.
    s.resize(n);
    return s;
}

struct PackedFile {
    std::filesystem::path path;
    std::size_t packedSize;
};

testsupport::TempDir& benchDir()
{
    static testsupport::TempDir dir;
    return dir;
}

// Cached per (kind, size), so packing and writing happen once per file, outside the timed loop.
const PackedFile& packedFile(bool matches, std::size_t n)
{
    static std::map<std::pair<bool, std::size_t>, PackedFile> files;
    const auto key = std::make_pair(matches, n);
    if (auto it = files.find(key); it != files.end())
        return it->second;
    const std::string packed = pp::pack(matches ? matchHeavy(n) : literalHeavy(n));
    const auto path = benchDir() / ((matches ? "match-" : "literal-") + std::to_string(n) + ".pp");
    testsupport::writeFile(path, packed);
    return files.emplace(key, PackedFile{path, packed.size()}).first->second;
}

void unpack(benchmark::State& state, bool matches)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const PackedFile& file = packedFile(matches, n);
    for (auto _ : state) {
        // A fresh stream each iteration puts opening and reading the file into the measured time.
        std::ifstream in(file.path, std::ios::binary);
        std::unique_ptr<std::uint8_t[]> buf;
        const bool ok = depp(in, buf);
        benchmark::DoNotOptimize(buf.get());
        // Any failure or wrong unpacked length stops the benchmark with an error instead of
        // reporting a time.
        if (!ok || ppUncompressedLen() != n) {
            state.SkipWithError("unpacking failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
    // Bytes are counted as unpacked output. packed% is the packed size over n, e.g. 32,768 packed
    // bytes for n = 65,536 gives 50.
    state.counters["packed%"] = 100.0 * static_cast<double>(file.packedSize) / static_cast<double>(n);
}

void BM_DeppLiteralHeavy(benchmark::State& state)
{
    unpack(state, false);
}
void BM_DeppMatchHeavy(benchmark::State& state)
{
    unpack(state, true);
}

} // namespace

// The sizes are 65,536 bytes, 1,048,576 bytes and 16,777,215 bytes.
BENCHMARK(BM_DeppLiteralHeavy)->Arg(64 << 10)->Arg(1 << 20)->Arg((16 << 20) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeppMatchHeavy)->Arg(64 << 10)->Arg(1 << 20)->Arg((16 << 20) - 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
