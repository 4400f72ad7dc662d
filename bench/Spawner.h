#pragma once
// Runs the tool in a child process and reports its wall time and peak
// resident memory.
//
// A child's ru_maxrss also counts the memory its parent had when it forked
// (Linux keeps the high-water mark across exec), so the children are forked
// by a small helper process that the benchmark starts before it builds any
// collection.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace klorbench {

struct RunRequest {
    std::string program;                 // run with argv = {program}
    std::filesystem::path cwd;
    std::filesystem::path output;        // standard output and error go here
    std::vector<std::string> env;        // "NAME=value", added to the environment
};

struct RunResult {
    int exitStatus = -1;   // -1 when ended by a signal
    int signal = 0;
    double seconds = 0;    // from fork to the end of wait4
    long maxRssKiB = 0;    // ru_maxrss of the child
};

// Starts the helper; call first thing in main.
void startSpawner();
// Runs the program through the helper (stdin from /dev/null).
RunResult runProgram(const RunRequest& request);

} // namespace klorbench
