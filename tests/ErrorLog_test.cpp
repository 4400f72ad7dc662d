/*
 * Checks the error log's output and counting: each entry is written as two lines, a header with
 * its line number, mode name and message, then the subject indented by four spaces. Every entry
 * raises the caller's count, even when the log has no open file, and each entry reaches the file
 * while the log is still open.
 */
#include <gtest/gtest.h>

#include "driver/ErrorLog.h"
#include "support/files.h"

using testsupport::readFile;
using testsupport::TempDir;

TEST(ErrorLog, EntriesAreTwoLinesAndCounted)
{
    TempDir tmp;
    const auto name = tmp / "Errors07.klr";
    int count = 0;
    {
        ErrorLogFile log(name);
        logError(log, "../OLD/Foo.sid", "Could not delete file.", 7, DELETE, count);
        // Two loggers of different modes share one count.
        auto copyLog = mkErrorLogger(log, NO_MODE, count);
        auto moveLog = mkErrorLogger(log, MOVE, count);
        copyLog("", "Malformed input filename", 0);
        auto copied = moveLog; // a copy keeps its mode
        copied("../B/x.sid", "Copy failed", 12);
        // Modes outside the named ones, above or below, print as UNKNOWN, and a negative line
        // number prints as it stands.
        logError(log, "s", "m", -3, static_cast<Mode>(20), count);
        logError(log, "s", "m", 1, static_cast<Mode>(-1), count);
    }
    EXPECT_EQ(count, 5);
    EXPECT_EQ(readFile(name),
              "Line 7, DELETE: Could not delete file.\n"
              "    ../OLD/Foo.sid\n"
              "Line 0, NO_MODE: Malformed input filename\n"
              "    \n"
              "Line 12, MOVE: Copy failed\n"
              "    ../B/x.sid\n"
              "Line -3, UNKNOWN: m\n"
              "    s\n"
              "Line 1, UNKNOWN: m\n"
              "    s\n");
}

TEST(ErrorLog, ClosedStreamStillCounts)
{
    ErrorLogFile closed;
    int count = 0;
    // With no file open, each call still counts, giving 2 after two calls.
    logError(closed, "x", "y", 1, TITLE, count);
    mkErrorLogger(closed, MKDIR, count)("a", "b", 2);
    EXPECT_EQ(count, 2);
}

TEST(ErrorLog, EntryIsOnDiskAtOnce)
{
    TempDir tmp;
    const auto name = tmp / "Errors01.klr";
    ErrorLogFile log(name);
    int count = 0;
    logError(log, "subject", "message", 3, MKDIR, count);
    // Still open: each line has been flushed already.
    EXPECT_EQ(readFile(name), "Line 3, MKDIR: message\n    subject\n");
}
