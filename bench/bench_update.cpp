// The whole update on a collection of real size: about 60,000 tunes and a
// script of 10,000 entries, run by the built tool on a fresh collection each
// time. Besides the wall time it reports the entries per second, the
// directory entries read, the peak resident memory, the time spent resolving
// paths against a bare readdir pass over the same directories, and the whole
// run against a bare replay of the same listings and file operations.
//
// Environment: KLOR_BENCH_SCALE (default 1) scales the collection and the
// script, KLOR_BENCH_ITERATIONS (default 3) the iterations,
// KLOR_BENCH_TMPDIR (default the system's) where the collections are made.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "Collection.h"
#include "Replay.h"
#include "Spawner.h"

#ifndef KLOR_UPDATE_PROBE_EXE
#error "KLOR_UPDATE_PROBE_EXE must name the instrumented copy of the tool"
#endif

namespace fs = std::filesystem;
using namespace klorbench;

namespace {

constexpr double RESOLUTION_TARGET = 1.2; // resolution against the bare listing
constexpr double WHOLE_RUN_TARGET = 1.3;  // whole run against the bare replay
constexpr long RSS_TARGET_KIB = 16 * 1024;

struct Settings {
    double scale = 1.0;
    int iterations = 3;
    fs::path tmp;
};

Settings settings;
fs::path workRoot;
int collectionsMade = 0;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Figures gathered over the iterations, for the summary.
struct Figures {
    std::optional<CollectionStats> stats;
    std::vector<double> toolSeconds;
    std::vector<long> toolRss;
    long rssFloor = 0;
    std::vector<double> probeSeconds, resolveSeconds, bareListSeconds, resolveRatio;
    std::optional<ProbeReport> probe;
    ListingResult bareList;
    std::vector<double> syncSeconds;
    std::vector<double> opsSeconds, replayListSeconds, replaySeconds, wholeRatio;
    std::vector<std::string> toolTree;
    std::size_t treeMismatches = 0;
    bool treeCompared = false;
} figures;

// A collection made for one run. All of them stay until the end of the
// benchmark, when the work directory goes: ext4 passes over the inodes of
// files deleted in the last minutes whenever it creates a file, so removing
// a collection of 60,000 files right before a run would slow every file the
// run creates far beyond what a user's run meets.
class FreshCollection {
public:
    FreshCollection()
    {
        CollectionOptions options;
        options.scale = settings.scale;
        const fs::path root = workRoot / ("collection-" + std::to_string(++collectionsMade));
        collection = generateCollection(root, options);
        // Written out before the run, as a user's collection is, so that its
        // blocks are allocated and no writeback competes with the run.
        ::sync();
        if (!figures.stats)
            figures.stats = collection.stats;
    }
    FreshCollection(const FreshCollection&) = delete;
    FreshCollection& operator=(const FreshCollection&) = delete;

    Collection collection;
};

class Cwd {
public:
    explicit Cwd(const fs::path& dir) : saved(fs::current_path()) { fs::current_path(dir); }
    ~Cwd()
    {
        std::error_code ec;
        fs::current_path(saved, ec);
    }
    Cwd(const Cwd&) = delete;
    Cwd& operator=(const Cwd&) = delete;

private:
    fs::path saved;
};

// The first (or with last set, the last) lines of a file, indented.
std::string excerpt(const fs::path& file, std::size_t lines, bool last)
{
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    const std::size_t from = last && all.size() > lines ? all.size() - lines : 0;
    std::string text;
    for (std::size_t i = from; i < all.size() && i < from + lines; ++i)
        text += "  " + all[i] + "\n";
    return text;
}

// Empty when the run succeeded: exit status 0, the script filed in
// DOCUMENTS and gone from update/ together with the empty error log.
std::string checkRun(const Collection& c, const RunResult& r, const fs::path& output)
{
    std::string why;
    if (r.signal)
        why = "ended by signal " + std::to_string(r.signal);
    else if (r.exitStatus != 0)
        why = "exit status " + std::to_string(r.exitStatus);
    else if (!fs::exists(c.root / "DOCUMENTS" / c.scriptName))
        why = "the script was not filed in DOCUMENTS";
    else if (fs::exists(c.updateDir / c.scriptName))
        why = "the script is still in update/";
    else if (fs::exists(c.updateDir / c.errorLogName))
        why = "the error log is still in update/";
    if (why.empty())
        return why;
    std::ostringstream s;
    s << why << "\n end of the tool's output in " << output << ":\n" << excerpt(output, 20, true);
    const fs::path log = c.updateDir / c.errorLogName;
    if (fs::exists(log))
        s << " start of the error log " << log << ":\n" << excerpt(log, 40, false);
    return s.str();
}

RunResult runTool(const std::string& program, const Collection& c, const fs::path& output,
                  std::vector<std::string> env)
{
    env.push_back("KLOR_NO_PROMPT=1");
    return runProgram({program, c.updateDir, output, std::move(env)});
}

// One step of an iteration; false (with the reason on standard error) when
// the tool did not finish the update without errors.
bool probeRun()
{
    FreshCollection fresh;
    const Collection& c = fresh.collection;
    const fs::path output = workRoot / "probe.out";
    const fs::path report = workRoot / "probe.txt";
    fs::remove(report);
    const RunResult r = runTool(KLOR_UPDATE_PROBE_EXE, c, output, {"KLOR_BENCH_PROBE=" + report.string()});
    if (const std::string why = checkRun(c, r, output); !why.empty()) {
        std::cerr << "klor-update-probe failed: " << why << "\n";
        return false;
    }
    ProbeReport p = readProbe(report);
    ListingResult bare;
    {
        Cwd in(c.updateDir);
        bare = bareListing(p.dirs);
    }
    const double resolve = static_cast<double>(p.resolveNs) * 1e-9;
    figures.probeSeconds.push_back(r.seconds);
    figures.resolveSeconds.push_back(resolve);
    figures.bareListSeconds.push_back(bare.seconds);
    figures.resolveRatio.push_back(bare.seconds > 0 ? resolve / bare.seconds : 0);
    figures.syncSeconds.push_back(static_cast<double>(p.syncNs) * 1e-9);
    figures.bareList = bare;
    figures.probe = std::move(p);
    return true;
}

bool toolRun()
{
    FreshCollection fresh;
    const Collection& c = fresh.collection;
    const fs::path output = workRoot / "tool.out";
    const RunResult r = runTool(KLOR_UPDATE_EXE, c, output, {});
    if (const std::string why = checkRun(c, r, output); !why.empty()) {
        std::cerr << "klor-update failed: " << why << "\n";
        return false;
    }
    figures.toolSeconds.push_back(r.seconds);
    figures.toolRss.push_back(r.maxRssKiB);
    if (figures.toolTree.empty())
        figures.toolTree = treeNames(c.root);
    return true;
}

void bareReplay()
{
    FreshCollection fresh;
    const Collection& c = fresh.collection;
    double ops = 0;
    ListingResult list;
    {
        Cwd in(c.updateDir);
        ops = bareOperations(c.plan);
        list = bareListing(figures.probe->dirs);
    }
    figures.opsSeconds.push_back(ops);
    figures.replayListSeconds.push_back(list.seconds);
    figures.replaySeconds.push_back(ops + list.seconds);
    figures.wholeRatio.push_back(figures.toolSeconds.back() / (ops + list.seconds));
    if (!figures.treeCompared) {
        const auto replayed = treeNames(c.root);
        std::vector<std::string> diff;
        std::set_symmetric_difference(replayed.begin(), replayed.end(), figures.toolTree.begin(),
                                      figures.toolTree.end(), std::back_inserter(diff));
        figures.treeMismatches = diff.size();
        figures.treeCompared = true;
        for (std::size_t i = 0; i < diff.size() && i < 10; ++i)
            std::cerr << "tree differs from the tool's: " << diff[i] << "\n";
    }
}

// Each iteration runs the instrumented copy (resolution against the bare
// listing), the tool itself (the time reported), and the bare replay, each
// on a fresh collection and back to back, so that both ratios compare runs
// made under the same load of the machine.
void BM_Update(benchmark::State& state)
{
    for (auto _ : state) {
        if (!probeRun()) {
            state.SkipWithError("the instrumented tool did not finish the update without errors");
            break;
        }
        if (!toolRun()) {
            state.SkipWithError("klor-update did not finish the update without errors");
            break;
        }
        bareReplay();
        state.SetIterationTime(figures.toolSeconds.back());
    }
    if (figures.wholeRatio.empty())
        return;
    const double t = median(figures.toolSeconds);
    state.counters["entries_per_s"] = static_cast<double>(figures.stats->entries) / t;
    state.counters["peak_rss_KiB"] =
        static_cast<double>(*std::max_element(figures.toolRss.begin(), figures.toolRss.end()));
    state.counters["dir_entries_read"] =
        static_cast<double>(figures.probe->entries + figures.probe->otherEntries);
    state.counters["resolve_ratio"] = median(figures.resolveRatio);
    state.counters["whole_ratio"] = median(figures.wholeRatio);
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

void printSummary()
{
    if (!figures.stats)
        return;
    const CollectionStats& s = *figures.stats;
    std::printf("\nCollection: %zu tunes, %zu musicians (biggest letters %zu and %zu directories, "
                "%zu with 1-5 tunes, %zu with over 100), %zu directories, %zu new or replacement "
                "tunes in update/, %.1f MB\n",
                s.tunes, s.musicians, s.biggestLetterDirs, s.secondLetterDirs, s.musiciansUpTo5,
                s.musiciansOver100, s.directories, s.updateFiles, static_cast<double>(s.bytes) / 1e6);
    std::printf("Script: %zu entries in %zu lines: %zu MOVE, %zu REPLACE, %zu DELETE, %zu MKDIR, "
                "%zu tune entries; %zu paths in another letter case\n",
                s.entries, s.scriptLines, s.moves, s.replaces, s.deletes, s.mkdirs, s.tuneEntries,
                s.caseChanged);
    if (!figures.toolSeconds.empty()) {
        const double t = median(figures.toolSeconds);
        const long rss = *std::max_element(figures.toolRss.begin(), figures.toolRss.end());
        std::printf("Whole run: %.3f s median of %zu (fastest %.3f s), %.0f entries/s\n", t,
                    figures.toolSeconds.size(),
                    *std::min_element(figures.toolSeconds.begin(), figures.toolSeconds.end()),
                    static_cast<double>(s.entries) / t);
        std::printf("Peak resident memory: %ld KiB (%.1f MiB; a bare /bin/true from the same "
                    "spawner: %ld KiB): target < 16 MiB %s\n",
                    rss, static_cast<double>(rss) / 1024, figures.rssFloor, verdict(rss < RSS_TARGET_KIB));
    }
    if (figures.probe) {
        const ProbeReport& p = *figures.probe;
        std::printf("Directory entries read: %llu by path resolution in %llu listings (%llu failed "
                    "opens, %llu stat calls, %llu resolutions of which %llu failed); %llu more in %llu "
                    "other listings (%llu other stat calls)\n",
                    static_cast<unsigned long long>(p.entries), static_cast<unsigned long long>(p.listings),
                    static_cast<unsigned long long>(p.failedListings), static_cast<unsigned long long>(p.stats),
                    static_cast<unsigned long long>(p.calls), static_cast<unsigned long long>(p.failed),
                    static_cast<unsigned long long>(p.otherEntries),
                    static_cast<unsigned long long>(p.otherListings),
                    static_cast<unsigned long long>(p.otherStats));
        const double ratio = median(figures.resolveRatio);
        std::printf("Path resolution: %.3f s against a bare readdir pass of %.3f s over the same %llu "
                    "listings (%llu entries): ratio %.2f (median of %zu): target <= %.1f %s\n",
                    median(figures.resolveSeconds), median(figures.bareListSeconds),
                    static_cast<unsigned long long>(figures.bareList.listings),
                    static_cast<unsigned long long>(figures.bareList.entries), ratio,
                    figures.resolveRatio.size(), RESOLUTION_TARGET, verdict(ratio <= RESOLUTION_TARGET));
        std::printf("Instrumented run: %.3f s median, resolution %.0f %% of it; %llu "
                    "fsync/fdatasync/syncfs/sync_file_range calls took %.3f s (median)\n",
                    median(figures.probeSeconds),
                    100 * median(figures.resolveSeconds) / median(figures.probeSeconds),
                    static_cast<unsigned long long>(p.syncs), median(figures.syncSeconds));
    }
    if (!figures.replaySeconds.empty() && !figures.toolSeconds.empty()) {
        const double bare = median(figures.replaySeconds);
        const double ratio = median(figures.wholeRatio);
        std::printf("Bare replay: %.3f s (file operations %.3f s + listing %.3f s); whole run / bare "
                    "replay %.2f (median of %zu): target <= %.1f %s\n",
                    bare, median(figures.opsSeconds), median(figures.replayListSeconds), ratio,
                    figures.wholeRatio.size(), WHOLE_RUN_TARGET, verdict(ratio <= WHOLE_RUN_TARGET));
        if (figures.treeCompared)
            std::printf("Tree after the bare replay %s the tree after the tool's run (%zu names differ)\n",
                        figures.treeMismatches ? "DIFFERS FROM" : "matches", figures.treeMismatches);
    }
}

Settings readSettings()
{
    Settings s;
    if (const char* v = std::getenv("KLOR_BENCH_SCALE"))
        s.scale = std::max(0.01, std::atof(v));
    if (const char* v = std::getenv("KLOR_BENCH_ITERATIONS"))
        s.iterations = std::max(1, std::atoi(v));
    const char* tmp = std::getenv("KLOR_BENCH_TMPDIR");
    s.tmp = tmp ? fs::path(tmp) : fs::temp_directory_path();
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    startSpawner();
    settings = readSettings();
    std::string templ = (settings.tmp / "klor-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    workRoot = templ;
    figures.rssFloor = runProgram({"/bin/true", workRoot, workRoot / "true.out", {}}).maxRssKiB;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RegisterBenchmark("BM_Update", &BM_Update)
        ->Iterations(settings.iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(workRoot, ec);
    ::sync();
    return 0;
}
