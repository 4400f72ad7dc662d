/*
 * Applies one parsed script keyword to the tune. writeToSidTune picks the fields by Mode, parses
 * the value strings with my_strtoul, splitPair and the flag word table, and writes them into the
 * inherited info, rawTexts and speed tables. Where the base class has a check, its result is the
 * return value. The four flag setters serve both their own keywords and FLAGS, so both paths
 * accept the same words.
 */
#include "sidtune/mysidtune.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

mySidTune::mySidTune(const char* fileName, std::uint32_t collectionVersion)
    : sidTune(fileName, collectionVersion)
{
}

mySidTune::~mySidTune() = default;

std::uint32_t my_strtoul(const std::string& text, int base)
{
    std::uint32_t value = 0;
    // from_chars takes no leading whitespace, sign or 0x prefix and stops at the first non-digit:
    // "12abc" in base 10 gives 12, "FFFFFFFF" in base 16 gives 4294967295.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    (void)ptr;
    return ec == std::errc() ? value : 0;
}

namespace {

// "left,right" split at the first comma; nothing when there is none.
std::optional<std::pair<std::string, std::string>> splitPair(const std::string& value)
{
    const auto comma = value.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    return std::pair{value.substr(0, comma), value.substr(comma + 1)};
}

bool skipped(const std::string& value)
{
    // A leading '*' means leave that field as it is.
    return !value.empty() && value[0] == '*';
}

// The clock and model words; -1 where a word does not apply.
struct FlagWord {
    const char* text;
    int clock;
    int model;
};
// Example: "PAL" gives clock 1 but is refused as a SID model; "ANY" and "EITHER" give 3 in both
// columns.
constexpr FlagWord flagWords[] = {
    {"UNKNOWN", 0, 0}, {"PAL", 1, -1}, {"NTSC", 2, -1}, {"6581", -1, 1},
    {"8580", -1, 2},   {"ANY", 3, 3},  {"EITHER", 3, 3},
};

// The value of a whole word, compared exactly, letter case included.
std::optional<std::uint8_t> wordValue(const std::string& word, int FlagWord::*column)
{
    for (const FlagWord& w : flagWords) {
        if (word == w.text)
            return w.*column < 0 ? std::nullopt : std::optional<std::uint8_t>(w.*column);
    }
    return std::nullopt;
}

} // namespace

bool mySidTune::writeToSidTune(const TuneFieldValues& values, Mode mode)
{
    auto musPlayer = [this](const std::string& value) {
        const std::uint32_t v = my_strtoul(value, 10);
        // A value that does not start with a digit parses as 0 and clears the flag.
        if (v > 1)
            return false;
        info.usesMusPlayer = v == 1;
        return true;
    };
    auto playSid = [this](const std::string& value) {
        const std::uint32_t v = my_strtoul(value, 10);
        // Refused for both RSID kinds; on other kinds 1 selects KIND_PLAYSID and 0 KIND_NORMAL.
        if (v > 1 || info.tuneKind == KIND_REAL_C64 || info.tuneKind == KIND_BASIC)
            return false;
        info.tuneKind = v == 1 ? KIND_PLAYSID : KIND_NORMAL;
        return true;
    };
    auto clock = [this](const std::string& value) {
        const auto c = wordValue(value, &FlagWord::clock);
        if (!c)
            return false;
        info.clock = *c;
        return true;
    };
    auto model = [this](const std::string& value) {
        const auto m = wordValue(value, &FlagWord::model);
        if (!m)
            return false;
        info.sidModels = *m;
        return true;
    };

    switch (mode) {
    case TITLE:
    case AUTHOR:
    case RELEASED: {
        // The mode value doubles as the slot index (TITLE 0, AUTHOR 1, RELEASED 2). The raw text
        // keeps every byte, while the info string ends at the first NUL, so "A\0B" shows as "A".
        const auto k = static_cast<std::size_t>(mode);
        rawTexts[k] = values[k];
        info.infoStrings[k] = values[k].substr(0, values[k].find('\0'));
        return true;
    }
    case CREDITS:
        // Each of the three values fills its own slot unless it starts with '*'; unlike the single
        // keywords, no NUL cut is made.
        for (std::size_t k = 0; k < 3; ++k) {
            if (skipped(values[k]))
                continue;
            rawTexts[k] = values[k];
            info.infoStrings[k] = values[k];
        }
        return true;
    case SPEED:
        if (info.tuneKind == KIND_REAL_C64)
            return false;
        // The value is read as hex and passed with 1 as the second argument, not the tune's clock.
        convertOldStyleSpeedToTables(my_strtoul(values[0], 16), 1);
        return true;
    case SONGS: {
        const auto pair = splitPair(values[0]);
        if (!pair)
            return false;
        // Both parts are cut to 8 bits without a range check: "300,1" stores 44 songs.
        info.songCount = static_cast<std::uint8_t>(my_strtoul(pair->first, 10));
        info.startSong = static_cast<std::uint8_t>(my_strtoul(pair->second, 10));
        return true;
    }
    case FIXLOAD:
        // Moving the data start needs the two bytes it skips; a shorter data
        // part would put the data range past the end of the image.
        if (dataOffset > info.fileLength || info.fileLength - dataOffset < 2)
            return false;
        fixLoadAddress(true, info.initAddress, info.playAddress);
        return true;
    case INITPLAY: {
        const auto pair = splitPair(values[0]);
        if (!pair)
            return false;
        // The addresses are stored before the check, so they stay changed when checkCompatibility
        // refuses them; "1000,1003" gives init 0x1000 and play 0x1003.
        info.initAddress = static_cast<std::uint16_t>(my_strtoul(pair->first, 16));
        info.playAddress = static_cast<std::uint16_t>(my_strtoul(pair->second, 16));
        return checkCompatibility();
    }
    case FREEPAGES: {
        const auto pair = splitPair(values[0]);
        if (!pair)
            return false;
        // Example: "20,10" sets start page 0x20 and 16 pages; checkRelocInfo may then zero one of
        // the pair.
        info.freePageStart = static_cast<std::uint8_t>(my_strtoul(pair->first, 16));
        info.freePageCount = static_cast<std::uint8_t>(my_strtoul(pair->second, 16));
        return checkRelocInfo();
    }
    case MUSPLAYER:
        return musPlayer(values[0]);
    case PLAYSID:
        return playSid(values[0]);
    case CLOCK:
        return clock(values[0]);
    case SIDMODEL:
        return model(values[0]);
    case FLAGS:
        // Fields run musplayer, playsid, clock, model. The first refusal returns false with
        // earlier fields already applied. For example, "1\n*\nNTSC\nANY" sets musplayer, keeps
        // playsid, and sets clock 2 and model 3.
        if (!skipped(values[0]) && !musPlayer(values[0]))
            return false;
        if (!skipped(values[1]) && !playSid(values[1]))
            return false;
        if (!skipped(values[2]) && !clock(values[2]))
            return false;
        if (!skipped(values[3]) && !model(values[3]))
            return false;
        return true;
    default:
        return false;
    }
}
