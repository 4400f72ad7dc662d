/*
 * Tests the two text readers and to_lower. UpdateReader delivers script lines with trailing
 * whitespace removed, skipping blank, CR-only and comment lines (starting with # or ;) while still
 * counting them, and reports the file size and the byte position after each line. HeaderReader
 * counts every line and matches a key against the current line with all whitespace removed and
 * case ignored. Both throw std::runtime_error naming a file that cannot be opened.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/TextFile.h"
#include "support/files.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Delivered {
    std::string line;
    int lineNum;
    // The byte offset just past the line's LF, e.g. 7 for "TITLE\r\n"; -1 when the line is the
    // last one and has no LF.
    int pos;
};

struct ReaderCase {
    const char* what;
    std::string script;
    std::vector<Delivered> lines;
    // The line number once the reader is exhausted, which counts skipped lines after the last
    // delivered one: "MOVE\n/path\n# end\n" ends at 3.
    int finalLineNum;
};

} // namespace

TEST(UpdateReader, LinesPositionsAndExhaustion)
{
    const ReaderCase cases[] = {
        {"CR LF is dropped with the trailing whitespace",
         "TITLE\r\n", {{"TITLE", 1, 7}}, 1},
        {"trailing blanks and tab dropped, leading blank kept",
         "TITLE  \t\n TITLE\ntitle\n",
         {{"TITLE", 1, 9}, {" TITLE", 2, 16}, {"title", 3, 22}}, 3},
        {"blank, CR-only, comment lines skipped; blank-then-# is content",
         "  \r\n#\n;\n # word\n", {{" # word", 4, 16}}, 4},
        {"comment and blank before MOVE: MOVE is line 3",
         "# c\n\nMOVE\n", {{"MOVE", 3, 10}}, 3},
        {"last line without LF: Pos is -1 after it",
         "MOVE\n/a", {{"MOVE", 1, 5}, {"/a", 2, -1}}, 2},
        {"ends with LF after the last content line: Pos equals Size",
         "A\nB\n", {{"A", 1, 2}, {"B", 2, 4}}, 2},
        {"trailing comment counts in the final line number",
         "MOVE\n/path\n# end\n", {{"MOVE", 1, 5}, {"/path", 2, 11}}, 3},
        {"empty file", "", {}, 0},
        {"bytes from 0x80 are not whitespace",
         "A\xA0\n", {{"A\xA0", 1, 3}}, 1},
        {"a keyword-looking value is delivered as is; VT and FF are whitespace",
         "DELETE\v\f\n", {{"DELETE", 1, 9}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto name = (tmp / "Update01.klr").string();
        writeFile(name, c.script);
        UpdateReader reader(name);
        // Size is the file's length in bytes, skipped lines included.
        EXPECT_EQ(reader.Size(), static_cast<int>(c.script.size()));
        EXPECT_EQ(reader.GetLine(), "");
        EXPECT_EQ(reader.GetLineNum(), 0);
        for (const auto& d : c.lines) {
            ASSERT_TRUE(reader.NextLine());
            EXPECT_EQ(reader.GetLine(), d.line);
            EXPECT_EQ(reader.GetLineNum(), d.lineNum);
            EXPECT_EQ(reader.Pos(), d.pos);
        }
        const std::string last = c.lines.empty() ? "" : c.lines.back().line;
        // Exhaustion is checked three times: the last delivered line and the final line number
        // stay, and Pos stays -1.
        for (int again = 0; again < 3; ++again) {
            EXPECT_FALSE(reader.NextLine());
            EXPECT_EQ(reader.GetLine(), last);
            EXPECT_EQ(reader.GetLineNum(), c.finalLineNum);
            EXPECT_EQ(reader.Pos(), -1);
        }
    }
}

TEST(UpdateReader, MissingFileThrowsWithName)
{
    TempDir tmp;
    const auto name = (tmp / "nope.klr").string();
    try {
        UpdateReader reader(name);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The message is the fixed text followed by the name exactly as passed.
        EXPECT_EQ(std::string(e.what()), "Failed to open file: " + name);
    }
}

// How a key is matched on the line that the reader stands on. Which lines
// are searched is the start-up's business and is tested through the tool.
TEST(HeaderReader, KeySearchRules)
{
    struct Case {
        const char* what;
        std::string text;
        int line;  // the line to look at
        const char* key;
        // nullopt when the key does not match; otherwise the rest of the line after the key.
        std::optional<std::string> value;
    };
    // Traced: "Released: 1999" loses its blanks, its first seven characters lower-cased match
    // "release", and the rest, "d:1999", is returned in its own case.
    const Case cases[] = {
        {"blanks inside the key and mixed case",
         "# Previous Version : 81.0\r\n", 1, "#PreviousVersion:", "81.0"},
        {"the same line in lower case", "# previous version : 81.0\n", 1, "#PreviousVersion:", "81.0"},
        {"value keeps its case, loses whitespace", "release = A b\n", 1, "release", "=Ab"},
        {"Released carries the key release", "Released: 1999\n", 1, "release", "d:1999"},
        {"line shorter than the key", "rel\n", 1, "release", std::nullopt},
        {"a key with a blank never matches", "release 81.0\n", 1, "release ", std::nullopt},
        {"the empty key returns the whole stripped line", "a b\tc\n", 1, "", "abc"},
        {"last line without LF", "x\nrelease81.0", 2, "release", "81.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto name = (tmp / "KLOR.txt").string();
        writeFile(name, c.text);
        HeaderReader reader(name);
        // HeaderReader counts blank lines, so reaching line c.line takes exactly that many
        // NextLine calls.
        for (int i = 0; i < c.line; ++i)
            ASSERT_TRUE(reader.NextLine());
        EXPECT_EQ(reader.GetLineNum(), c.line);
        EXPECT_EQ(reader.FindKey(c.key), c.value);
    }
}

TEST(HeaderReader, CountsBlankLinesAndStaysPutAtEnd)
{
    TempDir tmp;
    const auto name = (tmp / "f.txt").string();
    writeFile(name, "\n# c\n");
    HeaderReader reader(name);
    // Before any NextLine there is no current line, so no key matches.
    EXPECT_FALSE(reader.FindKey("x").has_value()); // before the first line
    ASSERT_TRUE(reader.NextLine());
    EXPECT_EQ(reader.GetLineNum(), 1);
    EXPECT_EQ(reader.FindKey(""), "");
    ASSERT_TRUE(reader.NextLine());
    EXPECT_EQ(reader.FindKey("#"), "c");
    // After a failed NextLine the reader keeps its last line, so the number stays 2 and the key
    // still matches.
    EXPECT_FALSE(reader.NextLine());
    EXPECT_EQ(reader.GetLineNum(), 2);
    EXPECT_EQ(reader.FindKey("#"), "c");
    EXPECT_FALSE(reader.NextLine());
}

TEST(HeaderReader, MoveCarriesThePosition)
{
    TempDir tmp;
    const auto name = (tmp / "f.txt").string();
    writeFile(name, "one\ntwo\nthree\n");
    std::optional<HeaderReader> held;
    held.emplace(name);
    ASSERT_TRUE(held->NextLine());
    // The moved-to reader keeps the current line and the file position; held.reset then destroys
    // the moved-from one without affecting it.
    HeaderReader moved = std::move(*held);
    held.reset();
    EXPECT_EQ(moved.FindKey("one"), "");
    ASSERT_TRUE(moved.NextLine());
    EXPECT_EQ(moved.GetLineNum(), 2);
    // "TWO" matches "two" because case is ignored, and the key takes the whole line, leaving "".
    EXPECT_EQ(moved.FindKey("TWO"), "");
}

TEST(HeaderReader, MissingFileThrowsWithName)
{
    try {
        HeaderReader reader("/nonexistent/KLOR.txt");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open file: /nonexistent/KLOR.txt");
    }
}

TEST(ToLower, OnlyAsciiCapitalsChange)
{
    // Only A to Z change: '@', '[', '`' and '{' sit beside the letters in ASCII, and bytes from
    // 0x80 stay as they are.
    EXPECT_EQ(to_lower("AbZ09[@`{\x80\xC4\xFF"), "abz09[@`{\x80\xC4\xFF");
    // An embedded NUL neither ends the string nor is changed.
    EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}
