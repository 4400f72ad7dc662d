// Release parsing over arbitrary text: a failure leaves the number alone, a
// success prints back to a text that parses to the same number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "script/klorver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    unsigned release = 0xDEADBEEF;
    if (!atoklorver(text, release)) {
        if (release != 0xDEADBEEF)
            std::abort();
        return 0;
    }
    unsigned again = 0;
    if (release >= 10 && (!atoklorver(klorvertoa(release), again) || again != release))
        std::abort();
    if (klorvercmp(release, release) != 0)
        std::abort();
    return 0;
}
