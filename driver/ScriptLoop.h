#pragma once
// The script loop with its progress display, and the end of the run.

#include <string_view>

#include "driver/Startup.h"

// The percentage display. Every display is four characters wide, so four
// backspaces erase it.
class fastPercent {
public:
    float step = 0;   // script bytes per percent: (size + 1) / 100
    float next = 0;   // read position at which the next percent is reached
    int percent = 0;  // reached so far, 0 to 100
    int shown = 0;    // written last

    // Writes percent right-aligned in three columns and "%", then flushes.
    void cout();
};

// The display state for a script of size bytes, before anything is shown.
fastPercent startPercent(int size);

// Moves the display on to the read position pos (-1 leaves it unchanged)
// and rewrites it when the whole percentage changed.
void advancePercent(fastPercent& progress, int pos);

// Who users write to when an update fails (set when the tool is built).
std::string_view maintainersContact();

// Carries out the script that the start-up opened and ends the process:
// status 0 after an error-free run, 255 otherwise.
[[noreturn]] void runScript(RunState& state);
