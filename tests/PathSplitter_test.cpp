#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/PathSplitter.h"

namespace {

// Walks from construction to the final element, checking on each step that
// nextFile reports a middle element as true and the final one as false.
std::vector<std::string> walk(PathSplitter& splitter)
{
    std::vector<std::string> names;
    if (splitter.getFile().empty() && !splitter.isLastFile())
        return names; // at the end position: the walk is empty
    names.push_back(splitter.getFile());
    while (!splitter.isLastFile()) {
        const bool more = splitter.nextFile();
        EXPECT_EQ(more, !splitter.isLastFile()) << "after " << names.back();
        names.push_back(splitter.getFile());
        if (names.size() > 20)
            break;
    }
    return names;
}

} // namespace

TEST(PathSplitter, Walks)
{
    struct Case {
        const char* what;
        const char* path;
        std::vector<std::string> walked;
        bool good;
    };
    const Case cases[] = {
        {"trailing separator dropped", "/MUSICIANS/X/New/", {"MUSICIANS", "X", "New"}, true},
        {"one name below the root", "/New", {"New"}, true},
        {"relative: first element left out", "update/Update07.klr", {"Update07.klr"}, true},
        {"relative two names", "A/B", {"B"}, true},
        {"single name: empty walk", "New", {}, true},
        {"single name with separators: empty walk", "New//", {}, true},
        {"lone root: empty walk", "/", {}, true},
        {"empty path", "", {}, false},
        {"/A/B/ walks like /A/B", "/A/B/", {"A", "B"}, true},
        {"repeated separators count as one", "/A//B", {"A", "B"}, true},
        {"'.' and '..' are names", "/A/./../B", {"A", ".", "..", "B"}, true},
        {"spelling kept", "/musicians/x", {"musicians", "x"}, true},
        {"three names", "/A/B/Z", {"A", "B", "Z"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PathSplitter splitter{std::filesystem::path(c.path)};
        EXPECT_EQ(splitter.isGood(), c.good);
        EXPECT_EQ(walk(splitter), c.walked);

        // Past the final element: the end position, which nextFile never leaves.
        if (!c.walked.empty()) {
            EXPECT_FALSE(splitter.nextFile());
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(splitter.nextFile());
            EXPECT_EQ(splitter.getFile(), "");
            EXPECT_FALSE(splitter.isLastFile());
        }

        // lastFile gives the final name at any time; an empty walk stays at
        // its end.
        splitter.lastFile();
        EXPECT_EQ(splitter.getFile(), c.walked.empty() ? "" : c.walked.back());
        EXPECT_EQ(splitter.isLastFile(), !c.walked.empty());
        splitter.firstFile();
        EXPECT_EQ(splitter.getFile(), c.walked.empty() ? "" : c.walked.front());
    }
}

TEST(PathSplitter, StepsThroughThreeNames)
{
    PathSplitter splitter{std::filesystem::path("/A/B/Z")};
    EXPECT_EQ(splitter.getFile(), "A");
    EXPECT_FALSE(splitter.isLastFile());
    EXPECT_TRUE(splitter.nextFile());
    EXPECT_EQ(splitter.getFile(), "B");
    EXPECT_FALSE(splitter.nextFile());
    EXPECT_EQ(splitter.getFile(), "Z");
    EXPECT_TRUE(splitter.isLastFile());
    EXPECT_FALSE(splitter.nextFile());
    EXPECT_EQ(splitter.getFile(), "");
    splitter.lastFile();
    EXPECT_EQ(splitter.getFile(), "Z");
}
