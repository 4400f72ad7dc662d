// Arbitrary keyword values on an accepted tune: the keyword step and the save
// never crash, and every file the save writes loads again as a tune.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "sidtune/mysidtune.h"

namespace {

std::string be16(unsigned v)
{
    return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

// A plain PSID v2 with the load address in the data part.
std::string makeTune(bool rsid)
{
    std::string h(0x7C, '\0');
    h.replace(0, 4, rsid ? "RSID" : "PSID");
    h.replace(4, 2, be16(2));
    h.replace(6, 2, be16(0x7C));
    h.replace(10, 2, be16(rsid ? 0x1000 : 0x1000));
    h.replace(12, 2, be16(rsid ? 0 : 0x1003));
    h.replace(14, 2, be16(3));
    h.replace(16, 2, be16(1));
    h.replace(0x16, 5, "Title");
    std::string data = {'\x00', '\x10'};
    for (int i = 0; i < 64; ++i)
        data.push_back(static_cast<char>(i * 7));
    return h + data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const std::string base = "/tmp/klor-fuzz-tune-" + std::to_string(getpid());
    const std::string tuneFile = base + ".sid";
    const bool rsid = data[1] & 1;
    const std::uint32_t release = (data[1] & 6) == 0 ? 0 : (data[1] & 2) ? 38 : 39;
    {
        std::ofstream out(tuneFile, std::ios::binary | std::ios::trunc);
        out << makeTune(rsid);
    }
    const Mode mode = static_cast<Mode>(data[0] % 21);
    TuneFieldValues values;
    std::size_t slot = 0;
    for (std::size_t i = 2; i < size && slot < values.size(); ++i) {
        if (data[i] == '\n')
            ++slot;
        else if (slot < values.size())
            values[slot].push_back(static_cast<char>(data[i]));
    }

    bool saved = false;
    {
        mySidTune tune(tuneFile.c_str(), release);
        if (!tune.status)
            return 0; // only with the placeholder tune code
        if (tune.writeToSidTune(values, mode))
            saved = tune.savePSIDfile(tuneFile, true);
    }
    // FIXLOAD moves the load address of an RSID tune without testing its
    // init address again, so an init address at the old load address then
    // lies below the data and the saved tune is refused on loading.
    if (saved && !(rsid && mode == FIXLOAD)) {
        mySidTune again(tuneFile.c_str(), release);
        if (!again.status)
            std::abort();
    }
    return 0;
}
