// klor-sample's command line: one directory that does not exist yet, and
// nothing made for anything else.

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
    };
    TempDir tmp;
    for (const auto& argv : calls) {
        const std::string call = argv.size() > 1 ? argv[1] : "(none)";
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
