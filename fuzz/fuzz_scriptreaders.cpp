// Both script readers over arbitrary bytes: they must end, never crash, and
// deliver only what their rules allow.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/ScratchDir.h"
#include "script/TextFile.h"
#include "script/klorver.h"

namespace {

// Every input overwrites this one file, so its path is built once per process.
const std::string& scratchFile()
{
    static const std::string name = (klorfuzz::scratchDir("script") / "Update01.klr").string();
    return name;
}

// These are the six characters that std::isspace accepts in the "C" locale, checked here without
// depending on any locale.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& name = scratchFile();
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    UpdateReader reader(name);
    // Size must equal the number of bytes written, even for empty or binary input.
    if (reader.Size() != static_cast<int>(size))
        std::abort();
    int lastNum = 0;
    while (reader.NextLine()) {
        const std::string line = reader.GetLine();
        // Lines that start with '#' or ';' must be skipped by the reader, and it must never return
        // an empty line or one that ends in whitespace.
        if (line.empty() || line[0] == '#' || line[0] == ';' || isSpace(line.back()))
            std::abort();
        // Line numbers must rise strictly, since a skipped line still counts.
        if (reader.GetLineNum() <= lastNum)
            std::abort();
        lastNum = reader.GetLineNum();
        const int pos = reader.Pos();
        if (pos != -1 && (pos < 0 || pos > reader.Size()))
            std::abort();
    }
    // Once the reader reports the end, it must stay there: no further line, Pos of -1, and no line
    // number lower than the last.
    if (reader.NextLine() || reader.Pos() != -1 || reader.GetLineNum() < lastNum)
        std::abort();

    HeaderReader header(name);
    int count = 0;
    while (header.NextLine()) {
        // Header lines are numbered 1, 2, 3 and so on, with no gaps.
        if (header.GetLineNum() != ++count)
            std::abort();
        auto all = header.FindKey("");
        if (!all)
            std::abort();
        for (char c : *all) {
            if (isSpace(c))
                std::abort();
        }
        if (auto value = header.FindKey("release")) {
            // The value 7 is a marker: a release that fails to parse must leave it unchanged.
            unsigned release = 7;
            if (!atoklorver(*value, release) && release != 7)
                std::abort();
        }
    }
    return 0;
}
