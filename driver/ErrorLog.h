#pragma once
// The error log: one two-line entry per failure, each counted.

#include <fstream>
#include <string>

#include "collection/ErrorLogger.h"
#include "script/Mode.h"

// Writes "Line N, LABEL: message" and "    subject", each flushed at once,
// and adds 1 to count, even when the stream is closed or a write fails.
void logError(std::ofstream& log, std::string subject, std::string message,
              int line, Mode mode, int& count);

ErrorLogger mkErrorLogger(std::ofstream& log, Mode mode, int& count);
