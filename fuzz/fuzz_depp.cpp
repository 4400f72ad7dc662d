// libFuzzer target for the PowerPacker unpacker: any file, checked against
// the unpacker's contract on the caller's buffer and its queries.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/ScratchDir.h"
#include "sidtune/pp_.h"

namespace {

// Every input overwrites this one file, so a single path is built once per process and reused for
// the whole run.
const std::filesystem::path& inputPath()
{
    static const std::filesystem::path path = klorfuzz::scratchDir("depp") / "input.bin";
    return path;
}

// depp is expected to report one of these five texts on success, so any other text after a
// successful unpack is a failure.
bool isTableText(const char* text)
{
    for (const char* t : {"PowerPacker: fast compression", "PowerPacker: mediocre compression",
                          "PowerPacker: good compression", "PowerPacker: very good compression",
                          "PowerPacker: best compression"})
        if (std::strcmp(text, t) == 0)
            return true;
    return false;
}

// A failed check aborts, so libFuzzer records the current input as a crash.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        // The writer is closed at the end of its block, so the bytes are flushed before the file
        // is opened for reading.
        std::ofstream out(inputPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out));
    }
    std::ifstream in(inputPath(), std::ios::binary);
    check(in.is_open());

    // A one-byte buffer holding 0x5A shows whether depp replaced or wrote into the caller's
    // buffer.
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[1]{0x5A});
    const std::uint8_t* const held = buf.get();
    const bool ok = depp(in, buf);
    check(ppErrorString != nullptr);

    // Input that is not PowerPacker data must leave the buffer untouched and report a length of 0.
    if (!ppIsCompressed()) {
        check(!ok);
        check(buf.get() == held && buf[0] == 0x5A);
        check(ppUncompressedLen() == 0);
        check(std::strcmp(ppErrorString, "Not compressed with PowerPacker (PP20)") == 0 ||
              std::strcmp(ppErrorString, "PowerPacker: Unrecognized compression method") == 0);
        return 0;
    }
    check(buf != nullptr);
    check(ppUncompressedLen() <= 0xFFFFFF);
    if (ok) {
        check(isTableText(ppErrorString));
    } else {
        check(std::strcmp(ppErrorString, "PowerPacker: Packed data is corrupt") == 0);
    }
    // The whole output is the caller's to use.
    if (ppUncompressedLen() > 0) {
        buf[0] ^= 1;
        buf[ppUncompressedLen() - 1] ^= 1;
    }
    return 0;
}
