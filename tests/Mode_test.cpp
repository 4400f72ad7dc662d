/*
 * Checks the Mode enumeration against its keyword texts: each value from 0 to 19 has a fixed label
 * that keywordMode maps back to that value, any other value is labelled UNKNOWN, and keywordMode
 * accepts only an exact, case-sensitive match.
 */
#include <gtest/gtest.h>

#include "script/Mode.h"

TEST(Mode, KeywordTextsAreLabelsAndRoundTrip)
{
    const char* texts[] = {"TITLE", "AUTHOR", "RELEASED", "SPEED", "SONGS",
                           "CREDITS", "DELETE", "MOVE", "REPLACE", "MKDIR",
                           "FIXLOAD", "INITPLAY", "MUSPLAYER", "PLAYSID", "CLOCK",
                           "SIDMODEL", "FREEPAGES", "FLAGS", "COPYRIGHT", "NO_MODE"};
    // The texts are listed in enum order, so index i is both the value cast to Mode and the value
    // keywordMode must return.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(modeLabel(static_cast<Mode>(i)), texts[i]);
        auto m = keywordMode(texts[i]);
        ASSERT_TRUE(m.has_value()) << texts[i];
        EXPECT_EQ(*m, i);
    }
    EXPECT_EQ(FLAGS, 17);
    EXPECT_EQ(NO_MODE, 19);
}

TEST(Mode, OutOfRangeValuesAreUnknown)
{
    EXPECT_EQ(modeLabel(static_cast<Mode>(20)), "UNKNOWN");
    EXPECT_EQ(modeLabel(static_cast<Mode>(-1)), "UNKNOWN");
    EXPECT_EQ(modeLabel(static_cast<Mode>(1000)), "UNKNOWN");
}

TEST(Mode, RecognitionIsExact)
{
    for (const char* line : {"UNKNOWN", "title", " TITLE", "TITLEX", "TITL", "", "MOVE "}) {
        EXPECT_FALSE(keywordMode(line).has_value()) << '"' << line << '"';
    }
}
