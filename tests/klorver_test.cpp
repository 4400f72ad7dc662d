#include <gtest/gtest.h>

#include "script/klorver.h"

TEST(Klorver, AtoklorverTable)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned value; // expected release; the untouched sentinel on failure
    };
    const unsigned sentinel = 4242;
    const Case cases[] = {
        {"81.0", true, 810},     // ordinary release
        {"81", true, 810},       // no separator, no minor
        {"80.15", true, 805},    // only the last digit of the minor counts
        {"3.9", true, 39},
        {"0.5", false, sentinel},  // major 0 is no release
        {" 81.0", true, 810},    // leading blank skipped
        {"x", false, sentinel},
        {"", false, sentinel},
        {"81,5", true, 815},     // any single character separates
        {"81.x", true, 810},     // minor that is no number counts as 0
        {":81.0", false, sentinel}, // the number must come first
    };
    for (const auto& c : cases) {
        unsigned release = sentinel;
        EXPECT_EQ(atoklorver(c.text, release), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(release, c.value) << '"' << c.text << '"';
    }
}

TEST(Klorver, TextFormAndComparison)
{
    EXPECT_EQ(klorvertoa(810), "81.0");
    EXPECT_EQ(klorvertoa(39), "3.9");
    EXPECT_EQ(klorvertoa(0), "0.0");
    EXPECT_EQ(klorvertoa(1234), "123.4");
    EXPECT_EQ(klorvercmp(810, 805), 1);
    EXPECT_EQ(klorvercmp(39, 39), 0);
    EXPECT_EQ(klorvercmp(0, 39), -1);
}
