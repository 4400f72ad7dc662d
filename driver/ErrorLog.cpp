#include "driver/ErrorLog.h"

void logError(std::ofstream& log, std::string subject, std::string message,
              int line, Mode mode, int& count)
{
    // The count comes first so that a lost entry is still counted.
    ++count;
    try {
        log << "Line " << line << ", " << modeLabel(mode) << ": " << message << std::endl;
        log << "    " << subject << std::endl;
    } catch (...) {
        // A log that cannot be written must not end the run.
    }
}

ErrorLogger mkErrorLogger(std::ofstream& log, Mode mode, int& count)
{
    return [&log, mode, &count](std::string subject, std::string message, int line) {
        logError(log, std::move(subject), std::move(message), line, mode, count);
    };
}
