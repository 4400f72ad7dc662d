#pragma once
// The error log: one two-line entry per failure, each counted.

#include <fstream>
#include <functional>
#include <string>

#include "script/Mode.h"

// Called with the subject, the message and the script line number (0 where
// no line applies). Copies share the stream and the count.
using ErrorLogger = std::function<void(std::string, std::string, int)>;

// Writes "Line N, LABEL: message" and "    subject", each flushed at once,
// and adds 1 to count, even when the stream is closed or a write fails.
void logError(std::ofstream& log, std::string subject, std::string message,
              int line, Mode mode, int& count);

ErrorLogger mkErrorLogger(std::ofstream& log, Mode mode, int& count);
