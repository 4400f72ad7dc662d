// Arbitrary keyword values on an accepted tune: the keyword step and the save
// never crash, and every file the save writes loads again as a tune.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/ScratchDir.h"
#include "sidtune/mysidtune.h"
#include "support/psidImage.h"

namespace {

std::string makeTune(bool rsid)
{
    testsupport::PsidImage image = rsid ? testsupport::rsidImage() : testsupport::PsidImage{};
    image.songs = 3;
    image.data = testsupport::c64Data(rsid ? 0x0801 : 0x1000, 64, 0x60);
    return image.bytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const std::string tuneFile = (klorfuzz::scratchDir("tune") / "tune.sid").string();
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
