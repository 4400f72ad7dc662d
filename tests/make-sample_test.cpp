// klor-sample's command line: one directory that does not exist yet, and
// nothing made for anything else; a layout that fails says where and why in
// one line and leaves nothing behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/sample.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

ChildResult runSample(const fs::path& cwd, const std::vector<std::string>& argv)
{
    ChildOptions options;
    options.cwd = cwd;
    return runProgram(options, KLOR_SAMPLE_EXE, argv);
}

} // namespace

TEST(KlorSample, RefusesOptionsAndWrongArgumentCounts)
{
    const std::vector<std::vector<std::string>> calls = {
        {"klor-sample"},
        {"klor-sample", "a", "b"},
        {"klor-sample", "--help"},
        {"klor-sample", "-h"},
        {"klor-sample", "-"},
        {"klor-sample", "-dir"},
        // An empty name would lay the sample out in the working directory.
        {"klor-sample", ""},
    };
    TempDir tmp;
    for (const auto& argv : calls) {
        const std::string call = argv.size() > 1 ? "\"" + argv[1] + "\"" : "(none)";
        const ChildResult r = runSample(tmp.path(), argv);
        EXPECT_EQ(r.exitStatus, 2) << call;
        EXPECT_EQ(r.err, "usage: klor-sample DIR\n") << call;
        EXPECT_EQ(r.out, "") << call;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << call;
    }
}

TEST(KlorSample, LaysOutANewDirectoryAndNeverReusesOne)
{
    TempDir tmp;
    // A name that begins with "-" is still reachable as a path.
    const ChildResult made = runSample(tmp.path(), {"klor-sample", "./-dir"});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_EQ(made.out, "Sample collection laid out in \"./-dir\"\n");
    EXPECT_EQ(readFile(tmp / "-dir/update" / sample::SCRIPT_NAME), sample::script());

    const auto before = snapshotTree(tmp.path());
    const ChildResult again = runSample(tmp.path(), {"klor-sample", "./-dir"});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err, "klor-sample: \"./-dir\" exists already\n");
    EXPECT_EQ(snapshotTree(tmp.path()), before);
}

// Each case fails with status 1 and one line that names the path and the
// reason, and the directory it was started in is as it was before: nothing
// of the sample, none of the parents made for it.
TEST(KlorSample, AFailedLayoutSaysWhereAndWhyAndLeavesNothingBehind)
{
    // A top directory whose own name fits in a path but whose files do not:
    // the layout fails halfway, after update/ and DOCUMENTS/ are made.
    std::string deep;
    while (deep.size() < 4080 - 201)
        deep += std::string(200, 'd') + "/";
    deep += std::string(4080 - deep.size(), 'e');

    struct Case {
        std::string name;
        std::string dir;
        std::string err;
    };
    const std::vector<Case> cases = {
        // A parent that is a file.
        {"file parent", "DOCUMENTS/new",
         "klor-sample: cannot create \"DOCUMENTS/new\": Not a directory\n"},
        {"file grandparent", "made/../DOCUMENTS/new",
         "klor-sample: cannot create \"made/../DOCUMENTS/new\": Not a directory\n"},
        // A name that leads back to the directory holding a file DOCUMENTS:
        // the sample must not be laid out over what is there.
        {"back to an existing directory", "made/..",
         "klor-sample: \"made/..\" exists already\n"},
        {"path too long", deep,
         "klor-sample: cannot create \"" + deep + "/DOCUMENTS/KLOR.txt\": File name too long\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        writeFile(tmp / "DOCUMENTS", "in the way\n");
        const auto before = snapshotTree(tmp.path());
        const ChildResult r = runSample(tmp.path(), {"klor-sample", c.dir});
        EXPECT_EQ(r.exitStatus, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(snapshotTree(tmp.path()), before) << c.name;
    }
}
