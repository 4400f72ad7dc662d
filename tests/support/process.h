#pragma once
// Running code or programs in a child process: for the real executable, and
// for faults that need a process of their own (a file-size limit, dropped
// privileges).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildResult {
    int exitStatus = -1;   // exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended the child, or 0
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
};

struct ChildOptions {
    std::filesystem::path cwd;                       // empty: inherit
    std::string input;                               // fed to standard input, then EOF
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt)
    std::optional<long> fileSizeLimit;               // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
    bool dropPrivileges = false;                     // run as uid/gid 65534 without groups
};

// Forks, applies the options in the child, runs body there and exits with
// its result (0-255). Output of body to std::cout/std::cerr is captured.
ChildResult runInChild(const ChildOptions& options, const std::function<int()>& body);

// Runs a program under the options; argv is passed as given (argv[0]
// included, so it may also be empty).
ChildResult runProgram(const ChildOptions& options, const std::filesystem::path& program,
                       const std::vector<std::string>& argv);

} // namespace testsupport
