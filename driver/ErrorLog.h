#pragma once
// The error log: one two-line entry per failure, each counted.

#include <deque>
#include <filesystem>
#include <string>

#include "collection/ErrorLogger.h"
#include "script/Mode.h"

// The log file. Each entry reaches the file whole or not at all: when the
// disk is full, an entry that does not fit is held back and written, in its
// place, as soon as there is room again; only entries still held back when
// the log is closed are lost.
class ErrorLogFile {
public:
    ErrorLogFile() = default;
    // Creates the file empty, as open does.
    explicit ErrorLogFile(const std::filesystem::path& name) { open(name); }
    ~ErrorLogFile() { close(); }
    ErrorLogFile(const ErrorLogFile&) = delete;
    ErrorLogFile& operator=(const ErrorLogFile&) = delete;

    // Creates the file name, or empties it; false when it cannot be made.
    bool open(const std::filesystem::path& name);
    bool is_open() const { return fd >= 0; }
    // Writes the entry after those held back; nothing when not open.
    void write(std::string entry);
    // Tries once more to write what is held back, then closes the file,
    // flushed where the flush of its whole file system does not reach it.
    void close();

private:
    void writeHeldBack();

    int fd = -1;
    bool flushOnClose = false;
    long long size = 0; // bytes of whole entries in the file
    std::deque<std::string> heldBack;
};

// Writes "Line N, LABEL: message" and "    subject" and adds 1 to count,
// even when the log is closed or the entry cannot be written yet.
void logError(ErrorLogFile& log, std::string subject, std::string message,
              int line, Mode mode, int& count);

ErrorLogger mkErrorLogger(ErrorLogFile& log, Mode mode, int& count);
