// The tool run for real against real faults: a file-size limit, a file
// system that runs full, and a tree that the tool may read but not change.
// Whatever fails, every tune keeps its old bytes, every source stays, no
// partial or temporary file is left, the log names each failure, and the run
// ends with status 255.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/collection.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/sample.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

using Snapshot = std::map<std::string, std::string>;

// A tune with dataBytes bytes of C64 data of its own (seed).
TuneFile tune(std::size_t dataBytes, unsigned seed)
{
    TuneFile t;
    t.title = "Tune " + std::to_string(seed);
    t.data = noiseData(dataBytes, seed);
    return t;
}

// The tune's file as a TITLE entry rewrites it.
std::string retitled(TuneFile t, const std::string& title)
{
    t.title = title;
    return t.bytes();
}

// Tunes and sources of two sizes: the big ones cannot be written under the
// fault, the small ones can, so each run shows both sides. The big sources
// are symbolic links, whose targets are copied: a regular file on the same
// file system is renamed, which needs no room and no file-size allowance.
struct SizedScenario {
    std::size_t bigData;
    std::string big(unsigned seed) const { return tune(bigData, seed).bytes(); }
    static std::string small(unsigned seed) { return tune(200, seed).bytes(); }

    // A link in source's place to the bytes in update/Store/.
    static void bigSource(const fs::path& source, const std::string& bytes)
    {
        const fs::path store = source.parent_path().parent_path() / "Store" / source.filename();
        writeFile(store, bytes);
        fs::create_directories(source.parent_path());
        fs::create_symlink(fs::absolute(store), source);
    }

    void lay(const fs::path& top) const
    {
        installCollection(top);
        writeFile(top / "MUSICIANS/A/Big.sid", big(1));
        writeFile(top / "MUSICIANS/A/Small.sid", small(2));
        writeFile(top / "MUSICIANS/A/Old.sid", small(3));
        fs::create_directories(top / "MUSICIANS/B");
        bigSource(top / "update/New/BigMove.sid", big(4));
        writeFile(top / "update/New/SmallMove.sid", small(5));
        bigSource(top / "update/Dir/big1.sid", big(6));
        writeFile(top / "update/Dir/small1.sid", small(7));
        bigSource(top / "update/BigReplace.sid", big(8));
        writeFile(top / "update" / FAULT_SCRIPT, faultScript({
            "TITLE",                     // 3
            "/MUSICIANS/A/Big.sid",      // 4
            "Big new title",             // 5
            "/MUSICIANS/A/Small.sid",    // 6
            "Small new title",           // 7
            "MOVE",                      // 8
            "/update/New/BigMove.sid",   // 9
            "/MUSICIANS/B/",             // 10
            "/update/New/SmallMove.sid", // 11
            "/MUSICIANS/B/",             // 12
            "/update/Dir/",              // 13
            "/MUSICIANS/C/",             // 14: created by the pair
            "REPLACE",                   // 15
            "/update/BigReplace.sid",    // 16
            "/MUSICIANS/A/Old.sid",      // 17
        }));
    }

    // What the run must leave when the small writes fit and the big ones do
    // not; prefix is the top directory's path inside the snapshot.
    static Snapshot expectedAfter(Snapshot tree, const std::string& prefix, const std::string& log)
    {
        tree[prefix + "MUSICIANS/A/Small.sid"] = retitled(tune(200, 2), "Small new title");
        tree[prefix + "MUSICIANS/B/SmallMove.sid"] = tree.at(prefix + "update/New/SmallMove.sid");
        tree.erase(prefix + "update/New/SmallMove.sid");
        tree[prefix + "MUSICIANS/C/"] = "";
        tree[prefix + "MUSICIANS/C/small1.sid"] = tree.at(prefix + "update/Dir/small1.sid");
        tree.erase(prefix + "update/Dir/small1.sid");
        tree[prefix + "update/" + FAULT_LOG] = log;
        return tree;
    }

    static std::vector<LogEntry> expectedLog()
    {
        return {
            {4, "TITLE", "Could not save sidtune file.", "../MUSICIANS/A/Big.sid"},
            {10, "MOVE", "Copy failed", "../MUSICIANS/B/BigMove.sid"},
            {14, "MOVE", "Copy failed", "../MUSICIANS/C/big1.sid"},
            {17, "REPLACE", "Copy failed", "../MUSICIANS/A/Old.sid"},
        };
    }
};

void expectFailedRun(const ChildResult& run, int errors)
{
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 255) << run.err;
    EXPECT_EQ(reportedErrorCount(run.err), errors) << run.err;
}

TEST(UpdateFaults, FileSizeLimitFailsBigSavesAndCopiesWithoutDamage)
{
    TempDir tmp;
    const fs::path top = tmp / "Tunehoard";
    const SizedScenario scenario{6000}; // files of about 6 KiB against a 4 KiB limit
    scenario.lay(top);
    const Snapshot before = snapshotTree(tmp.path());

    ChildOptions options;
    options.fileSizeLimit = 4096;
    const ChildResult run = runTool(top / "update", options);

    const std::string log = logText(SizedScenario::expectedLog());
    expectFailedRun(run, 4);
    EXPECT_EQ(readFile(top / "update" / FAULT_LOG), log);
    Snapshot after = snapshotTree(tmp.path());
    Snapshot expected = SizedScenario::expectedAfter(before, "Tunehoard/", log);
    EXPECT_EQ(treeDiff(after, expected), "");
}

// The collection on a small tmpfs of its own; a filler file beside the top
// directory takes up the space that a test does not leave free.
struct FullDisk {
    TempDir tmp;
    fs::path mountPoint = tmp / "disk";
    fs::path top = mountPoint / "Tunehoard";
};

TEST(UpdateFaults, FullFileSystemFailsBigWritesWithoutDamage)
{
    if (const std::string why = TmpfsMount::unavailable(); !why.empty())
        GTEST_SKIP() << "no private tmpfs here: " << why;
    FullDisk disk;
    fs::create_directories(disk.mountPoint);
    const TmpfsMount mount(disk.mountPoint, 1024 * 1024);
    const SizedScenario scenario{36000}; // files of about 35 KiB against 32 KiB free
    scenario.lay(disk.top);
    fillFileSystem(disk.mountPoint / "filler", 32 * 1024);
    ASSERT_GT(freeBytes(disk.mountPoint), 20u * 1024) << "the small writes need room";
    const Snapshot before = snapshotTree(disk.mountPoint);

    const ChildResult run = runTool(disk.top / "update");

    const std::string log = logText(SizedScenario::expectedLog());
    expectFailedRun(run, 4);
    EXPECT_EQ(readFile(disk.top / "update" / FAULT_LOG), log);
    Snapshot after = snapshotTree(disk.mountPoint);
    Snapshot expected = SizedScenario::expectedAfter(before, "Tunehoard/", log);
    EXPECT_EQ(treeDiff(after, expected), "");
}

TEST(UpdateFaults, FileSystemWithNoRoomLosesLogEntriesButStillCountsThem)
{
    if (const std::string why = TmpfsMount::unavailable(); !why.empty())
        GTEST_SKIP() << "no private tmpfs here: " << why;
    FullDisk disk;
    fs::create_directories(disk.mountPoint);
    const TmpfsMount mount(disk.mountPoint, 1024 * 1024);
    const SizedScenario scenario{36000};
    scenario.lay(disk.top);
    fillFileSystem(disk.mountPoint / "filler", 0);
    ASSERT_EQ(freeBytes(disk.mountPoint), 0u);
    const Snapshot before = snapshotTree(disk.mountPoint);

    const ChildResult run = runTool(disk.top / "update");

    // Both saves and the three copies fail, and the run reports every one
    // of them; the small files are renamed into place, which needs no room.
    // The log can keep few or none of the entries; what it keeps are whole
    // entries for these failures.
    expectFailedRun(run, 5);
    const std::vector<LogEntry> failures = {
        {4, "TITLE", "Could not save sidtune file.", "../MUSICIANS/A/Big.sid"},
        {6, "TITLE", "Could not save sidtune file.", "../MUSICIANS/A/Small.sid"},
        {10, "MOVE", "Copy failed", "../MUSICIANS/B/BigMove.sid"},
        {14, "MOVE", "Copy failed", "../MUSICIANS/C/big1.sid"},
        {17, "REPLACE", "Copy failed", "../MUSICIANS/A/Old.sid"},
    };
    const std::string log = readFile(disk.top / "update" / FAULT_LOG);
    std::vector<LogEntry> kept;
    std::string why;
    ASSERT_TRUE(parseErrorLog(log, kept, why)) << why << "\n" << log;
    for (const LogEntry& entry : kept) {
        EXPECT_NE(logText(failures).find(logText({entry})), std::string::npos) << logText({entry});
    }

    Snapshot after = snapshotTree(disk.mountPoint);
    Snapshot expected = before;
    expected["Tunehoard/update/" + std::string(FAULT_LOG)] = log;
    // A directory takes no data blocks, so the pair still creates it.
    expected["Tunehoard/MUSICIANS/C/"] = "";
    for (const auto& [from, to] : {std::pair{"update/New/SmallMove.sid", "MUSICIANS/B/SmallMove.sid"},
                                   std::pair{"update/Dir/small1.sid", "MUSICIANS/C/small1.sid"}}) {
        expected["Tunehoard/" + std::string(to)] = before.at("Tunehoard/" + std::string(from));
        expected.erase("Tunehoard/" + std::string(from));
    }
    EXPECT_EQ(treeDiff(after, expected), "");
}

// A collection the unprivileged user may read and traverse everywhere but
// MUSICIANS/Hidden, and write only in update/, update/New/ and MUSICIANS/W/.
TEST(UpdateFaults, PermissionDeniedTreeFailsEachChangeWithoutDamage)
{
    NEED_CHILD_PLACE();
    TempDir tmp(childDir());
    const fs::path top = tmp / "Tunehoard";
    installCollection(top);
    writeFile(top / "MUSICIANS/RO/Tune.sid", tune(300, 11).bytes());
    writeFile(top / "MUSICIANS/RO/Tune2.sid", tune(300, 12).bytes());
    writeFile(top / "MUSICIANS/RO/Tune3.sid", tune(300, 13).bytes());
    writeFile(top / "MUSICIANS/RO/Stuck.sid", tune(300, 14).bytes());
    fs::create_directories(top / "MUSICIANS/RO/Empty");
    writeFile(top / "MUSICIANS/W/Locked.sid", tune(300, 15).bytes());
    writeFile(top / "MUSICIANS/W/Open.sid", tune(300, 16).bytes());
    writeFile(top / "MUSICIANS/W/Secret.sid", tune(300, 17).bytes());
    writeFile(top / "MUSICIANS/Hidden/x.sid", tune(300, 18).bytes());
    writeFile(top / "update/New/a.sid", tune(300, 19).bytes());
    writeFile(top / "update/New/b.sid", tune(300, 20).bytes());
    writeFile(top / "update/New/c.sid", tune(300, 21).bytes());
    writeFile(top / "update" / FAULT_SCRIPT, faultScript({
        "TITLE",                     // 3
        "/MUSICIANS/RO/Tune.sid",    // 4: the file may be written, its directory not
        "New title",                 // 5
        "/MUSICIANS/W/Locked.sid",   // 6: the directory may be written, the file not
        "New title",                 // 7
        "/MUSICIANS/W/Open.sid",     // 8: both may: saved
        "New title",                 // 9
        "/MUSICIANS/Hidden/x.sid",   // 10: cannot be looked up
        "New title",                 // 11
        "MOVE",                      // 12
        "/update/New/a.sid",         // 13
        "/MUSICIANS/RO/",            // 14: cannot be created there
        "/MUSICIANS/RO/Stuck.sid",   // 15
        "/MUSICIANS/W/",             // 16: copied, but the source cannot go
        "/MUSICIANS/W/Secret.sid",   // 17: cannot be read
        "/update/",                  // 18
        "/update/New/c.sid",         // 19
        "/MUSICIANS/Hidden/",        // 20: found, but cannot be entered
        "REPLACE",                   // 21
        "/update/New/b.sid",         // 22
        "/MUSICIANS/RO/Tune2.sid",   // 23: cannot be removed, so not replaced
        "DELETE",                    // 24
        "/MUSICIANS/RO/Tune3.sid",   // 25
        "/MUSICIANS/RO/Empty",       // 26
        "/MUSICIANS/Hidden/x.sid",   // 27
        "MKDIR",                     // 28
        "/MUSICIANS/RO/NewDir",      // 29
    }));

    const Snapshot before = snapshotTree(tmp.path());
    // Everything may be read and traversed, nothing changed ...
    ChildAccess access;
    access.allow(tmp.path(), 5);
    access.allow(top, 5);
    for (const auto& entry : fs::recursive_directory_iterator(top))
        access.allow(entry.path(), entry.is_directory() ? 5 : 4);
    // ... but for these places and files.
    access.allow(top / "update", 7);
    access.allow(top / "update/New", 7);
    access.allow(top / "MUSICIANS/W", 7);
    access.allow(top / "MUSICIANS/RO/Tune.sid", 6);
    access.allow(top / "MUSICIANS/W/Open.sid", 6);
    access.allow(top / "MUSICIANS/W/Secret.sid", 0);
    access.allow(top / "MUSICIANS/Hidden", 0);

    ChildOptions options;
    options.dropPrivileges = true;
    const ChildResult run = runTool(top / "update", options);
    // The files that could not be changed keep their modes.
    EXPECT_EQ(fs::status(top / "MUSICIANS/W/Locked.sid").permissions(), fs::perms(0444));
    EXPECT_EQ(fs::status(top / "MUSICIANS/RO/Tune.sid").permissions(), fs::perms(0666));
    access.restore();

    const std::string log = logText({
        {4, "TITLE", "Could not save sidtune file.", "../MUSICIANS/RO/Tune.sid"},
        {6, "TITLE", "Could not save sidtune file.", "../MUSICIANS/W/Locked.sid"},
        {10, "TITLE", "File not found or permission denied.", "/MUSICIANS/Hidden/x.sid"},
        {14, "MOVE", "Copy failed", "../MUSICIANS/RO/a.sid"},
        {16, "MOVE", "Could not remove source file.", "../MUSICIANS/RO/Stuck.sid"},
        {18, "MOVE", "Copy failed", "../update/Secret.sid"},
        {20, "MOVE", "Copy failed", "../MUSICIANS/Hidden/c.sid"},
        {23, "REPLACE", "Copy failed", "../MUSICIANS/RO/Tune2.sid"},
        {25, "DELETE", "Could not delete file.", "../MUSICIANS/RO/Tune3.sid"},
        {26, "DELETE", "Could not delete directory.", "../MUSICIANS/RO/Empty"},
        {27, "DELETE", "File or directory not found.", "/MUSICIANS/Hidden/x.sid"},
        {29, "MKDIR", "Could not create directory.", "../MUSICIANS/RO/NewDir"},
    });
    expectFailedRun(run, 12);
    EXPECT_EQ(readFile(top / "update" / FAULT_LOG), log);

    Snapshot expected = before;
    expected["Tunehoard/MUSICIANS/W/Open.sid"] = retitled(tune(300, 16), "New title");
    expected["Tunehoard/MUSICIANS/W/Stuck.sid"] = before.at("Tunehoard/MUSICIANS/RO/Stuck.sid");
    expected["Tunehoard/update/" + std::string(FAULT_LOG)] = log;
    EXPECT_EQ(treeDiff(snapshotTree(tmp.path()), expected), "");
}

// The two places the end of a run writes to, each closed to the
// unprivileged user in turn.
TEST(UpdateFaults, PermissionDeniedAtTheEndOfTheRunIsAFailedRun)
{
    NEED_CHILD_PLACE();
    struct Case {
        const char* what;
        const char* closed;            // the directory the tool may not write
        std::vector<std::string> body; // the script's body
        const char* log;               // the log left in update/, or nullptr for none
        int errors;
    };
    const Case cases[] = {
        {"an error-free run whose script cannot be filed", "DOCUMENTS", {"MKDIR", "/MUSICIANS/New"},
         "Line 0, NO_MODE: Copy failed\n    ../DOCUMENTS/Update05.klr\n", 1},
        {"a run whose log cannot be created", "update", {"DELETE", "/MUSICIANS/Gone.sid"}, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp(childDir());
        const fs::path top = tmp / "Tunehoard";
        installCollection(top);
        writeFile(top / "update" / FAULT_SCRIPT, faultScript(c.body));
        const Snapshot before = snapshotTree(tmp.path());
        ChildAccess access;
        access.allow(tmp.path(), 5);
        access.allow(top, 7);
        for (const auto& entry : fs::recursive_directory_iterator(top))
            access.allow(entry.path(), entry.is_directory() ? 7 : 6);
        access.allow(top / c.closed, 5);

        ChildOptions options;
        options.dropPrivileges = true;
        const ChildResult run = runTool(top / "update", options);
        access.restore();

        expectFailedRun(run, c.errors);
        Snapshot expected = before;
        if (c.log)
            expected["Tunehoard/update/" + std::string(FAULT_LOG)] = c.log;
        if (c.body[0] == "MKDIR")
            expected["Tunehoard/MUSICIANS/New/"] = "";
        // The script stays in update/ for the next try.
        EXPECT_EQ(treeDiff(snapshotTree(tmp.path()), expected), "");
    }
}

} // namespace
