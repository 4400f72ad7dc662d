// Runs that are cut off: a signal while files are moved, tunes rewritten or
// the script filed; a log on a disk that runs full and gets room again; a
// second start while a run is under way. Whatever ends the run, every file
// is complete in one of its places and nothing incomplete has a final name.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "support/collection.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/sample.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

using Snapshot = std::map<std::string, std::string>;

const char* const SECOND_START =
    "Error: another run of klor-update holds the update directory \"../update\"; nothing was changed.\n";

struct StopSignal {
    int sig;
    const char* name;
};
const StopSignal STOP_SIGNALS[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGKILL, "SIGKILL"}};

// Polls until ready() holds; false when the run ended first or 20 s passed.
template <typename Ready>
bool whileRunning(BackgroundChild& run, Ready ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (run.ended() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::size_t entriesIn(const fs::path& dir)
{
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The names in a snapshot that a file in flight may have had.
std::vector<std::string> temporaryNames(const Snapshot& tree)
{
    std::vector<std::string> names;
    for (const auto& [name, bytes] : tree) {
        if (fs::path(name).filename().string().rfind(".klor-", 0) == 0)
            names.push_back(name);
    }
    return names;
}

// What an interrupted run leaves in update/ besides the sources: the script
// for a new try, and the log with every entry so far (none here).
void expectStoppedRun(const ChildResult& run, const StopSignal& stop, const fs::path& updateDir,
                      const std::string& script)
{
    EXPECT_EQ(run.signal, stop.sig) << "exit status " << run.exitStatus << "\n" << run.err;
    EXPECT_TRUE(readFile(updateDir / FAULT_SCRIPT) == script) << "the script changed";
    if (stop.sig != SIGKILL) {
        EXPECT_EQ(readFile(updateDir / FAULT_LOG), "");
    }
}

// A directory on another file system than the tests' place, so that a move
// between the two must copy: /dev/shm where it is one, else a tmpfs of our
// own where one may be mounted.
class OtherFileSystem {
public:
    OtherFileSystem()
    {
        struct stat here {}, shm {};
        std::error_code ec;
        if (::stat(testPlace().dir.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
            here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK | X_OK) == 0) {
            dir.emplace("/dev/shm");
            return;
        }
        if (const std::string no = TmpfsMount::unavailable(); !no.empty()) {
            why = "no second file system: /dev/shm is missing, not writable or the tests' own, and " + no;
            return;
        }
        dir.emplace();
        mount.emplace(dir->path(), std::size_t{512} << 20);
    }
    // Empty when there is one.
    const std::string& unavailable() const { return why; }
    fs::path path() const { return dir->path(); }

private:
    std::optional<TempDir> dir;
    std::optional<TmpfsMount> mount;
    std::string why;
};

// 200 files of 1 MiB in a directory on another file system, moved into the
// collection by one MOVE pair: each is copied, so a signal meets the run in
// the middle of a copy.
TEST(UpdateCutOff, SignalWhileADirectoryIsCopiedCostsNoFile)
{
    const OtherFileSystem other;
    if (!other.unavailable().empty())
        GTEST_SKIP() << other.unavailable();
    constexpr int FILES = 200;
    std::vector<std::string> bytes;
    for (int i = 0; i < FILES; ++i)
        bytes.push_back(noiseData(std::size_t{1} << 20, static_cast<unsigned>(i)));
    const auto name = [](int i) { return "f" + std::to_string(1000 + i) + ".sid"; };

    for (const StopSignal& stop : STOP_SIGNALS) {
        SCOPED_TRACE(stop.name);
        TempDir tmp;
        const fs::path top = tmp / "Tunehoard";
        installCollection(top);
        const TempDir store(other.path());
        for (int i = 0; i < FILES; ++i)
            writeFile(store / name(i), bytes[static_cast<std::size_t>(i)]);
        fs::create_symlink(store.path(), top / "update/Big");
        const std::string script = faultScript({"MOVE", "/update/Big/", "/MUSICIANS/New/"});
        writeFile(top / "update" / FAULT_SCRIPT, script);
        const fs::path dest = top / "MUSICIANS/New";

        ToolInBackground run(top / "update");
        ASSERT_TRUE(whileRunning(run, [&] { return entriesIn(dest) >= 1; }))
            << "the run ended before it could be signalled";
        run.signal(stop.sig);
        const ChildResult result = run.wait();

        expectStoppedRun(result, stop, top / "update", script);
        int moved = 0;
        for (int i = 0; i < FILES; ++i) {
            SCOPED_TRACE(name(i));
            const bool there = fs::exists(dest / name(i));
            const bool here = fs::exists(store / name(i));
            EXPECT_TRUE(there || here) << "lost";
            if (there) {
                EXPECT_TRUE(readFile(dest / name(i)) == bytes[static_cast<std::size_t>(i)]) << "incomplete";
            }
            if (here) {
                EXPECT_TRUE(readFile(store / name(i)) == bytes[static_cast<std::size_t>(i)]) << "source changed";
            }
            moved += there && !here;
        }
        EXPECT_LT(moved, FILES) << "the run was not stopped in the middle";
        EXPECT_LE(entriesIn(dest) + entriesIn(store.path()), std::size_t{FILES} + 1)
            << "a file in both places beyond the one in flight, or a stray name";
        EXPECT_EQ(temporaryNames(snapshotTree(tmp.path())), std::vector<std::string>{});
        EXPECT_EQ(temporaryNames(snapshotTree(store.path())), std::vector<std::string>{});
    }
}

// A tune file with data of its own, retitled by the script.
struct Tunes {
    static constexpr int COUNT = 3000;
    static std::string rel(int i) { return "MUSICIANS/T/t" + std::to_string(1000 + i) + ".sid"; }
    static TuneFile tune(int i, const std::string& title)
    {
        TuneFile t;
        t.title = title;
        t.data = noiseData(1500, static_cast<unsigned>(i));
        return t;
    }
    static std::string before(int i) { return tune(i, "Old " + std::to_string(i)).bytes(); }
    static std::string after(int i) { return tune(i, "New " + std::to_string(i)).bytes(); }

    static std::string lay(const fs::path& top)
    {
        installCollection(top);
        std::vector<std::string> body = {"TITLE"};
        for (int i = 0; i < COUNT; ++i) {
            writeFile(top / rel(i), before(i));
            body.push_back("/" + rel(i));
            body.push_back("New " + std::to_string(i));
        }
        const std::string script = faultScript(body);
        writeFile(top / "update" / FAULT_SCRIPT, script);
        return script;
    }
};

TEST(UpdateCutOff, SignalWhileTunesAreRewrittenCostsNoTune)
{
    for (const StopSignal& stop : STOP_SIGNALS) {
        SCOPED_TRACE(stop.name);
        TempDir tmp;
        const fs::path top = tmp / "Tunehoard";
        const std::string script = Tunes::lay(top);

        ToolInBackground run(top / "update");
        ASSERT_TRUE(whileRunning(run, [&] { return readFile(top / Tunes::rel(0)) != Tunes::before(0); }))
            << "the run ended before it could be signalled";
        run.signal(stop.sig);
        const ChildResult result = run.wait();

        expectStoppedRun(result, stop, top / "update", script);
        // Entries are carried out in order, and a stop comes between two of
        // them: the rewritten tunes come first.
        int rewritten = 0;
        bool inOrder = true;
        for (int i = 0; i < Tunes::COUNT; ++i) {
            const std::string now = readFile(top / Tunes::rel(i));
            if (now == Tunes::after(i)) {
                inOrder = inOrder && rewritten == i;
                ++rewritten;
            } else {
                EXPECT_EQ(now, Tunes::before(i)) << Tunes::rel(i) << " is neither old nor new";
            }
        }
        EXPECT_TRUE(inOrder);
        EXPECT_LT(rewritten, Tunes::COUNT) << "the run was not stopped in the middle";
        const Snapshot tree = snapshotTree(top);
        for (const std::string& name : temporaryNames(tree)) {
            // Only SIGKILL between the two calls that name a rewritten tune
            // can leave it under its hidden name, and then complete.
            EXPECT_EQ(stop.sig, SIGKILL) << name << " left behind";
            const std::string& bytes = tree.at(name);
            EXPECT_EQ(bytes.size(), Tunes::after(0).size()) << name;
        }
    }
}

TEST(UpdateCutOff, SignalWhileTheScriptIsFiledKeepsTheScript)
{
    for (const StopSignal& stop : STOP_SIGNALS) {
        SCOPED_TRACE(stop.name);
        TempDir tmp;
        const fs::path top = tmp / "Tunehoard";
        installCollection(top);
        // A script long enough that its filed copy takes a while.
        std::vector<std::string> body(600000, "# an explanation of the update, written for the user to read");
        body.push_back("MKDIR");
        body.push_back("/MUSICIANS/New");
        const std::string script = faultScript(body);
        writeFile(top / "update" / FAULT_SCRIPT, script);
        const fs::path filed = top / "DOCUMENTS" / FAULT_SCRIPT;

        ToolInBackground run(top / "update");
        // At 100 % the script has been read; a file then open in DOCUMENTS
        // is its filed copy (the documentation files are read at the start).
        ASSERT_TRUE(whileRunning(run, [&] {
            return run.outputSoFar().find("100%") != std::string::npos && run.hasFileOpenIn(top / "DOCUMENTS");
        }))
            << "the run ended before it could be signalled";
        run.signal(stop.sig);
        const ChildResult result = run.wait();

        EXPECT_EQ(result.signal, stop.sig) << result.out << result.err;
        // The script is complete wherever it is, and somewhere.
        const bool kept = fs::exists(top / "update" / FAULT_SCRIPT);
        EXPECT_TRUE(kept || fs::exists(filed));
        if (fs::exists(filed)) {
            EXPECT_TRUE(readFile(filed) == script) << "the filed copy is incomplete";
        }
        if (stop.sig != SIGKILL) {
            expectStoppedRun(result, stop, top / "update", script);
        } else if (kept) {
            EXPECT_TRUE(readFile(top / "update" / FAULT_SCRIPT) == script) << "the script changed";
        }
        EXPECT_EQ(temporaryNames(snapshotTree(tmp.path())), std::vector<std::string>{});
    }
}

// DELETE of a missing file on a full disk, then of the file that fills it:
// the first entry is held back until there is room, and none is lost.
TEST(UpdateCutOff, LogEntriesHeldBackByAFullDiskFollowOnceThereIsRoom)
{
    if (const std::string why = TmpfsMount::unavailable(); !why.empty())
        GTEST_SKIP() << "no private tmpfs here: " << why;
    TempDir tmp;
    const fs::path disk = tmp / "disk";
    fs::create_directories(disk);
    const TmpfsMount mount(disk, 4 << 20);
    const fs::path top = disk / "Tunehoard";
    installCollection(top);
    writeFile(top / "update" / FAULT_SCRIPT, faultScript({
        "DELETE",              // 3
        "/GAMES/Missing0.sid", // 4: no room for its entry
        "/GAMES/Filler.bin",   // 5: frees the disk
        "/GAMES/Missing1.sid", // 6
        "TITLE",               // 7
        "/GAMES/Missing2.sid", // 8
        "A title",             // 9
    }));
    fs::create_directories(top / "GAMES");
    fillFileSystem(top / "GAMES/Filler.bin", 0);
    ASSERT_EQ(freeBytes(disk), 0u);

    const ChildResult run = runTool(top / "update");

    EXPECT_EQ(run.exitStatus, 255) << run.err;
    EXPECT_EQ(reportedErrorCount(run.err), 3) << run.err;
    EXPECT_EQ(readFile(top / "update" / FAULT_LOG), logText({
        {4, "DELETE", "File or directory not found.", "/GAMES/Missing0.sid"},
        {6, "DELETE", "File or directory not found.", "/GAMES/Missing1.sid"},
        {8, "TITLE", "File not found or permission denied.", "/GAMES/Missing2.sid"},
    }));
}

TEST(UpdateCutOff, SecondStartIsRefusedWhileARunIsUnderWay)
{
    TempDir tmp;
    const fs::path top = tmp / "Tunehoard";
    const std::string script = Tunes::lay(top);
    const fs::path log = top / "update" / FAULT_LOG;

    {
        ToolInBackground first(top / "update");
        ASSERT_TRUE(whileRunning(first, [&] { return fs::exists(log); }))
            << "the first run ended before the second start";
        const Snapshot during = snapshotTree(top / "update");
        const ChildResult second = runTool(top / "update");
        EXPECT_EQ(second.exitStatus, 255);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, SECOND_START);
        EXPECT_EQ(snapshotTree(top / "update"), during) << "the second start changed update/";

        const ChildResult done = first.wait();
        EXPECT_EQ(done.exitStatus, 0) << done.err;
        EXPECT_NE(done.out.find("Update was successful!"), std::string::npos);
        EXPECT_FALSE(fs::exists(log));
        EXPECT_FALSE(fs::exists(top / "update" / FAULT_SCRIPT));
        EXPECT_EQ(readFile(top / "DOCUMENTS" / FAULT_SCRIPT), script);
        for (int i = 0; i < Tunes::COUNT; i += 97)
            EXPECT_EQ(readFile(top / Tunes::rel(i)), Tunes::after(i));
    }

    // A run that is killed leaves no lock behind.
    Tunes::lay(top);
    {
        ToolInBackground killed(top / "update");
        ASSERT_TRUE(whileRunning(killed, [&] { return fs::exists(log); }));
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait().signal, SIGKILL);
    }
    fs::remove(top / "DOCUMENTS" / FAULT_SCRIPT);
    const ChildResult again = runTool(top / "update");
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_NE(again.out.find("Update was successful!"), std::string::npos);
}

} // namespace
