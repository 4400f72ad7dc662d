#pragma once
// The start of a run: banner, directions, questions and the installation
// checks, ending with an open script and an empty error log.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "driver/ErrorLog.h"
#include "script/TextFile.h"

inline constexpr std::string_view TOOL_VERSION = "2.8.9";
inline constexpr std::string_view UPDATE_DIR = "update";
inline constexpr std::string_view LONG_DOCUMENTS_DIR = "DOCUMENTS";
// The tool's name in messages when the command line carries none.
inline constexpr std::string_view DEFAULT_TOOL_NAME = "klor-update";

// What the script loop needs from the start-up. Never copied or moved: the
// reader is pinned where it was opened.
struct RunState {
    int updateNumber = 0;
    // "DOCUMENTS" as spelled on disk, below "..".
    std::filesystem::path documentsDir;
    unsigned int releaseOnDisk = 0;
    // update/UpdateXY.klr as built (the filed copy takes this name).
    std::filesystem::path builtScriptPath;
    // The same script as spelled on disk.
    std::filesystem::path scriptPath;
    // ErrorsXY.klr, in the working directory.
    std::filesystem::path errorLogName;
    std::optional<UpdateReader> reader;
    ErrorLogFile errorLog;
};

// True when answers are read from standard input, i.e. KLOR_NO_PROMPT is
// not set (to any value, the empty one included). Looked up on every call.
bool prompt_user();

// value in decimal, padded on the left with '0' to at least width digits.
std::string numToStr(int value, int width);

// Runs the start-up into state. Ends the process itself: status 0 when a
// question is declined, 255 when the installation cannot be used.
void startUp(RunState& state, int argc, char* argv[]);
