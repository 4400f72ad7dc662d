// Runs of the tool on the file systems of memory cards and USB sticks, which
// fold letter case: exFAT and FAT, mounted through FUSE as Linux users mount
// them. There two spellings of a name are one file, though each spelling
// looked up has an inode number of its own, and a rename cannot refuse to
// replace, nor can a file be linked. Pairs whose names differ only in case
// must still never lose a tune, and the sample update must leave the same
// tree as on an ordinary directory. What is checked is what the medium
// holds: the file system is mounted again before it is read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/collection.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/mounts.h"
#include "support/sample.h"
#include "support/tree.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

#define NEED_FUSE(kind)                                                                          \
    do {                                                                                         \
        if (const std::string& why_ = FuseMount::unavailable(kind); !why_.empty())               \
            GTEST_SKIP() << "no " << FuseMount::name(kind) << " here: " << why_;                 \
    } while (0)

// Made-up tune bytes of their own for each seed; the pairs below need no
// real tune, only bytes that tell the files apart.
std::string tuneBytes(const std::string& title, unsigned seed)
{
    TuneFile t;
    t.title = title;
    t.data = noiseData(700 + seed * 13, seed);
    return t.bytes();
}

// Whether some file of tree holds bytes.
bool holds(const Tree& tree, const std::string& bytes)
{
    for (const auto& [rel, content] : tree) {
        if (rel.back() != '/' && content == bytes)
            return true;
    }
    return false;
}

// The collection directory that the pairs work in.
const std::string A = "MUSICIANS/A/Arpeggio_Anna/";

struct FoldCase {
    const char* label;
    Tree before; // the case's files below the top directory, besides the installation
    std::vector<std::string> body;
    Tree after;  // what takes their place: the places concerned as the run must leave them
    std::vector<LogEntry> log;
    int status;
};

// Each case on a fresh file system of the kind.
void expectPairsOntoAnotherSpelling(FuseMount::Kind kind)
{
    const std::string NEW = tuneBytes("Noon (new)", 1), OLD = tuneBytes("Noon (old)", 2);
    const std::string REAL_NEW = tuneBytes("Real (new)", 3), REAL_OLD = tuneBytes("Real (old)", 4);
    const std::string X = tuneBytes("X", 5);
    const FoldCase cases[] = {
        {"REPLACE of a file onto another spelling of the old one",
         {{"update/Noon.sid", NEW}, {A + "Noon.sid", OLD}},
         {"REPLACE", "/update/Noon.sid", "/" + A + "NOON.SID"},
         {{"update/", ""}, {A + "NOON.SID", NEW}}, {}, 0},
        {"REPLACE of a directory's file onto another spelling of the old one",
         {{"update/R/REAL.SID", REAL_NEW}, {A + "Real.sid", REAL_OLD}},
         {"REPLACE", "/update/R/", "/" + A},
         {{"update/R/", ""}, {A + "REAL.SID", REAL_NEW}}, {}, 0},
        {"REPLACE onto the same spelling",
         {{"update/Noon.sid", NEW}, {A + "Noon.sid", OLD}},
         {"REPLACE", "/update/Noon.sid", "/" + A + "Noon.sid"},
         {{"update/", ""}, {A + "Noon.sid", NEW}}, {}, 0},
        {"MOVE onto another spelling of another file",
         {{"update/Noon.sid", NEW}, {A + "Noon.sid", OLD}},
         {"MOVE", "/update/Noon.sid", "/" + A + "NOON.SID"},
         {{"update/Noon.sid", NEW}, {A + "Noon.sid", OLD}},
         {{5, "MOVE", "Copy failed", "../" + A + "NOON.SID"}}, 255},
        {"case rename by MOVE",
         {{A + "x.sid", X}},
         {"MOVE", "/" + A + "x.sid", "/" + A + "X.SID"},
         {{"update/", ""}, {A + "X.SID", X}}, {}, 0},
        {"case rename by REPLACE",
         {{A + "x.sid", X}},
         {"REPLACE", "/" + A + "x.sid", "/" + A + "X.SID"},
         {{"update/", ""}, {A + "X.SID", X}}, {}, 0},
        {"a source line spelled otherwise than the disk, into its own directory",
         {{A + "x.sid", X}},
         {"REPLACE", "/" + A + "X.SID", "/" + A},
         {{"update/", ""}, {A + "X.SID", X}}, {}, 0},
    };
    for (const FoldCase& k : cases) {
        SCOPED_TRACE(k.label);
        FuseMount disk(kind);
        const fs::path top = disk.dir() / "Tunehoard";
        installCollection(top);
        const Tree installed = snapshotTree(top);
        layTree(top, k.before);
        const std::string script = faultScript(k.body);
        writeFile(top / "update" / FAULT_SCRIPT, script);

        const ChildResult run = runTool(top / "update");
        disk.remount();
        Tree actual = snapshotTree(top);

        EXPECT_EQ(run.exitStatus, k.status) << run.err;
        const fs::path log = top / "update" / FAULT_LOG;
        if (k.status == 0) {
            EXPECT_NE(run.out.find("Update was successful!"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(log)) << readFile(log);
        } else {
            EXPECT_EQ(reportedErrorCount(run.err), static_cast<int>(k.log.size())) << run.err;
            EXPECT_EQ(fs::exists(log) ? readFile(log) : "(no log)", logText(k.log));
        }
        // The log is compared above, where a difference reads better.
        actual.erase("update/" + std::string(FAULT_LOG));

        Tree expected = installed;
        for (const auto& [rel, content] : withParents(k.after))
            expected[rel] = content;
        if (k.status == 0)
            expected["DOCUMENTS/" + std::string(FAULT_SCRIPT)] = script;
        else
            expected["update/" + std::string(FAULT_SCRIPT)] = script;
        EXPECT_EQ(treeDiff(actual, expected), "");

        // Above all, a tune that the case keeps is somewhere, whatever else
        // went wrong.
        for (const auto& [rel, bytes] : k.before) {
            if (holds(k.after, bytes)) {
                EXPECT_TRUE(holds(actual, bytes)) << "the tune of " << rel << " is gone from both places";
            }
        }
    }
}

TEST(UpdateFoldCase, PairsOntoAnotherSpellingOnExfat)
{
    NEED_FUSE(FuseMount::exfat);
    expectPairsOntoAnotherSpelling(FuseMount::exfat);
}

TEST(UpdateFoldCase, PairsOntoAnotherSpellingOnFat)
{
    NEED_FUSE(FuseMount::fat);
    expectPairsOntoAnotherSpelling(FuseMount::fat);
}

// The sample update on a fresh file system of the kind and on an ordinary
// directory in the tests' place leave the same tree and say the same.
void expectSampleUpdateAsOnAnOrdinaryDirectory(FuseMount::Kind kind)
{
    TempDir plain;
    sample::layOut(plain / "Tunehoard");
    const ChildResult ordinary = runTool(plain / "Tunehoard" / "update");
    ASSERT_EQ(ordinary.exitStatus, 0) << ordinary.out << ordinary.err;

    FuseMount disk(kind);
    const fs::path top = disk.dir() / "Tunehoard";
    sample::layOut(top);
    const ChildResult run = runTool(top / "update");
    const fs::path log = top / "update" / ("Errors" + updateNumberText(sample::UPDATE_NUMBER) + ".klr");
    EXPECT_EQ(run.exitStatus, 0) << run.err << (fs::exists(log) ? readFile(log) : "");
    EXPECT_EQ(run.out, ordinary.out);
    EXPECT_EQ(run.err, ordinary.err);

    disk.remount();
    EXPECT_EQ(treeDiff(snapshotTree(top), snapshotTree(plain / "Tunehoard")), "");
}

TEST(UpdateFoldCase, SampleUpdateOnFatAsOnAnOrdinaryDirectory)
{
    NEED_FUSE(FuseMount::fat);
    expectSampleUpdateAsOnAnOrdinaryDirectory(FuseMount::fat);
}

TEST(UpdateFoldCase, SampleUpdateOnExfatAsOnAnOrdinaryDirectory)
{
    NEED_FUSE(FuseMount::exfat);
    expectSampleUpdateAsOnAnOrdinaryDirectory(FuseMount::exfat);
}

// FAT through FUSE keeps the old bytes of a file truncated to nothing, so a
// log written over a longer one would keep that one's tail.
TEST(UpdateFoldCase, LogOfAnEarlierRunLeavesNothingBehindOnFat)
{
    NEED_FUSE(FuseMount::fat);
    FuseMount disk(FuseMount::fat);
    const fs::path top = disk.dir() / "Tunehoard";
    installCollection(top);
    const fs::path script = top / "update" / FAULT_SCRIPT;
    writeFile(script, faultScript({"DELETE", "/gone/first.sid", "/gone/second.sid", "/gone/third.sid"}));
    ASSERT_EQ(runTool(top / "update").exitStatus, 255);

    // A second try with a shorter script, written anew for the same reason.
    fs::remove(script);
    writeFile(script, faultScript({"DELETE", "/gone/again.sid"}));
    const ChildResult run = runTool(top / "update");
    EXPECT_EQ(run.exitStatus, 255) << run.err;
    disk.remount();
    EXPECT_EQ(readFile(top / "update" / FAULT_LOG),
              logText({{4, "DELETE", "File or directory not found.", "/gone/again.sid"}}));
}

} // namespace
