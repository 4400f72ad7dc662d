/*
 * Translates between script keyword text and Mode values through one table indexed by the enum
 * value, so the table must keep the enum's order; modeLabel indexes it and keywordMode searches
 * it.
 */
#include "script/Mode.h"

namespace {

// One table for recognition and labels, in enum order.
constexpr std::string_view keywordTexts[MODE_COUNT] = {
    "TITLE",    "AUTHOR",    "RELEASED", "SPEED",    "SONGS",
    "CREDITS",  "DELETE",    "MOVE",     "REPLACE",  "MKDIR",
    "FIXLOAD",  "INITPLAY",  "MUSPLAYER", "PLAYSID", "CLOCK",
    "SIDMODEL", "FREEPAGES", "FLAGS",    "COPYRIGHT", "NO_MODE",
};

} // namespace

std::string_view modeLabel(Mode mode)
{
    // The unsigned cast turns a negative value into a huge index, so one comparison rejects both
    // ends.
    const auto index = static_cast<unsigned>(mode);
    if (index >= static_cast<unsigned>(MODE_COUNT))
        return "UNKNOWN";
    return keywordTexts[index];
}

std::optional<Mode> keywordMode(std::string_view line)
{
    for (int i = 0; i < MODE_COUNT; ++i) {
        if (line == keywordTexts[i])
            return static_cast<Mode>(i);
    }
    return std::nullopt;
}
