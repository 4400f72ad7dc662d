// Arbitrary images through the PSID/RSID header reader; accepted ones are
// loaded from a file, placed in C64 memory, saved, reloaded and saved again.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/ScratchDir.h"
#include "sidtune/mysidtune.h"

namespace fs = std::filesystem;

namespace {

const fs::path& workDir() { return klorfuzz::scratchDir("psid"); }

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    // The reader on exactly the bytes given, so any read past them shows.
    {
        sidTune t(nullptr, 39);
        t.PSID_fileSupport(data, static_cast<std::uint32_t>(size));
    }

    const fs::path in = workDir() / "in.sid";
    const fs::path out = workDir() / "out.sid";
    const fs::path again = workDir() / "again.sid";
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (std::uint32_t release : {0u, 39u}) {
        mySidTune t(in.c_str(), release);
        if (!t.status)
            continue;
        static std::vector<std::uint8_t> c64(0x10000);
        t.placeSidTuneInC64mem(c64.data());
        t.status = true;
        if (!t.savePSIDfile(out, true))
            std::abort();
        // Below release 3.9 the writer drops the BASIC flag, so what comes
        // back may be another kind of tune; from 3.9 on a save is a fixed
        // point.
        if (release < 39)
            continue;
        mySidTune back(out.c_str(), release);
        if (!back.status || !back.savePSIDfile(again, true))
            std::abort();
        if (slurp(out) != slurp(again))
            std::abort();
    }
    return 0;
}
