#pragma once
// The script keywords. The numbering is fixed: tune entries use the value as
// a slot index and the error log prints the keyword text as the label.

#include <optional>
#include <string_view>

enum Mode : int {
    TITLE = 0,
    AUTHOR,
    RELEASED,
    SPEED,
    SONGS,
    CREDITS,
    DELETE,
    MOVE,
    REPLACE,
    MKDIR,
    FIXLOAD,
    INITPLAY,
    MUSPLAYER,
    PLAYSID,
    CLOCK,
    SIDMODEL,
    FREEPAGES,
    FLAGS,
    COPYRIGHT,
    NO_MODE,
};

inline constexpr int MODE_COUNT = 20;

// Keyword text of a mode; "UNKNOWN" for any value outside the enum.
std::string_view modeLabel(Mode mode);

// The mode whose keyword text equals the line exactly (same length, same
// bytes, letter case included); nothing for a parameter line.
std::optional<Mode> keywordMode(std::string_view line);
