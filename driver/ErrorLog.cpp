#include "driver/ErrorLog.h"

#include <string>

void logError(std::ofstream& log, std::string subject, std::string message,
              int line, Mode mode, int& count)
{
    // The count comes first so that a lost entry is still counted.
    ++count;
    try {
        // One write and one flush for both lines: when the disk is full, a
        // failed flush keeps the entry in the stream's buffer, and whatever
        // is left there reaches the file when the log is closed. Written
        // whole, that is a whole entry, never a head line without its
        // subject.
        const std::string entry = "Line " + std::to_string(line) + ", " + std::string(modeLabel(mode)) +
                                  ": " + message + "\n    " + subject + "\n";
        log.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        log.flush();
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
