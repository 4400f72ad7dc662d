// The small text utilities.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sidtune/fformat_.h"

TEST(Fformat, FileNameWithoutPath)
{
    struct Case {
        const char* name;
        const char* rest;
    };
    const Case cases[] = {
        {"dir\\sub\\tune.sid", "tune.sid"},
        {"tune.sid", "tune.sid"},
        {"dir/sub/tune.sid", "dir/sub/tune.sid"}, // only the backslash separates
        {"dir\\", ""},
        {"\\tune.sid", "tune.sid"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Each name is copied with its NUL into a writable buffer because fileNameWithoutPath
        // takes a char*. The checks show that the result points into that buffer, never before its
        // start, and that the buffer is left as it was. Only the backslash separates, so "dir\\"
        // gives an empty rest.
        std::vector<char> buf(c.name, c.name + std::strlen(c.name) + 1);
        char* r = fileNameWithoutPath(buf.data());
        EXPECT_STREQ(r, c.rest) << c.name;
        EXPECT_GE(r, buf.data());
        EXPECT_STREQ(buf.data(), c.name); // unchanged
    }
}

TEST(Fformat, ReadDec)
{
    std::istringstream ss("12,34:7");
    // Each call consumes the separator after its number, so the next call starts at the following
    // number; once the stream is used up it gives 0.
    EXPECT_EQ(readDec(ss), 12u);
    EXPECT_EQ(readDec(ss), 34u);
    EXPECT_EQ(readDec(ss), 7u);
    EXPECT_EQ(readDec(ss), 0u);

    std::istringstream blank("1 2,");
    EXPECT_EQ(readDec(blank), 12u);
    std::istringstream empty("");
    EXPECT_EQ(readDec(empty), 0u);
    // The length is passed so that the embedded NUL stays in the string; a string built from the
    // literal alone would end at the NUL.
    std::istringstream nul(std::string("5\0" "9", 3));
    EXPECT_EQ(readDec(nul), 5u);
    char c = 'x';
    EXPECT_TRUE(nul.get(c)); // the NUL stays in the stream
    EXPECT_EQ(c, '\0');
    // 'A' is 0x41, so "1A" gives 1*10 + 1 = 11.
    std::istringstream other("1A"); // any other byte adds its low four bits
    EXPECT_EQ(readDec(other), 11u);
}

TEST(Fformat, ReturnNextLine)
{
    struct Case {
        const char* what;
        const char* text;
        int next; // offset of the result, -1 for null
    };
    // The result points just past the line end, with CR LF counted as one end, and is null when no
    // text follows that end.
    const Case cases[] = {
        {"CR LF", "ab\r\ncd", 4},
        {"LF", "ab\ncd", 3},
        {"CR alone", "ab\rcd", 3},
        {"empty line follows", "ab\n\ncd", 3},
        {"ends after the line end", "ab\r\n", -1},
        {"no line end", "abc", -1},
        {"empty text", "", -1},
    };
    for (const auto& c : cases) {
        const char* r = returnNextLine(c.text);
        if (c.next < 0)
            EXPECT_EQ(r, nullptr) << c.what;
        else
            EXPECT_EQ(r, c.text + c.next) << c.what;
    }
}

TEST(Fformat, SkipToEqu)
{
    std::istringstream ss("key = value");
    skipToEqu(ss);
    std::string rest;
    ss >> rest;
    EXPECT_EQ(rest, "value");

    std::istringstream none("no equals here");
    skipToEqu(none); // ends at the end of the stream
    EXPECT_TRUE(none.eof());
}

TEST(Fformat, CopyStringValueToEOL)
{
    struct Case {
        const char* source;
        int max;
        const char* value;
    };
    const Case cases[] = {
        {"key=abcde\r\n", 5, "abcde"},
        {"key=abcde\r\n", 3, "abc"},
        {"key=\nmore", 5, ""},
        {"key=ab\rcd", 10, "ab"},
        {"key=ab", 10, "ab"},
        {"a=b=c", 10, "b=c"},
        {"no equals", 10, ""},
        {"key=abc", 0, ""},
        {"key=abc", -1, ""},
    };
    for (const auto& c : cases) {
        char dest[16];
        // The '#' fill shows any byte written past the terminator: for "abc", used is 4, so
        // dest[4] must still be '#'. A max of 0 or -1 still leaves a terminator at dest[0].
        std::memset(dest, '#', sizeof dest);
        copyStringValueToEOL(c.source, dest, c.max);
        EXPECT_STREQ(dest, c.value) << c.source << " max " << c.max;
        const auto used = std::strlen(c.value) + 1;
        EXPECT_EQ(dest[used], '#') << c.source; // nothing written past the NUL
    }
}
