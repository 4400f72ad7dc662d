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

#include "support/files.h"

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
    // The unprivileged child: as root, uid/gid 65534 without groups; as any
    // other user, that user (see ChildAccess).
    bool dropPrivileges = false;
    // For BackgroundChild: the child is traced by the test, which then runs
    // it to a system call of its choosing (see runUntil).
    bool traced = false;
};

// Forks, applies the options in the child, runs body there and exits with
// its result (0-255). Output of body to std::cout/std::cerr is captured.
ChildResult runInChild(const ChildOptions& options, const std::function<int()>& body);

// Runs a program under the options; argv is passed as given (argv[0]
// included, so it may also be empty). An unprivileged child started by root
// runs a copy of the program in childDir(), since the build tree may lie
// below a directory that only root may enter.
ChildResult runProgram(const ChildOptions& options, const std::filesystem::path& program,
                       const std::vector<std::string>& argv);

// A program started in the background, for tests that act on it while it
// runs (signal it, start a second one). Standard input is empty; standard
// output and error are kept in memory files until wait(). A child still
// running when the object goes is killed with SIGKILL and reaped, and one
// still running when the test program dies is killed with it.
class BackgroundChild {
public:
    BackgroundChild(const ChildOptions& options, const std::filesystem::path& program,
                    const std::vector<std::string>& argv);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    // True once the child has ended (it is then reaped).
    bool ended();
    // Sends sig to the child unless it has ended.
    void signal(int sig);
    // What the child has written to standard output so far.
    std::string outputSoFar() const;
    // A name that the child removed (to empty) or renamed, by a system call
    // that returned success.
    struct NameChange {
        std::string path, to;
    };
    // For a child started traced: lets it run until done(change) holds for
    // such a change, and leaves it stopped right after it, as SIGSTOP would.
    // False when it ended first.
    bool runUntil(const std::function<bool(const NameChange&)>& done);
    // True while the child holds a file open in dir (an unnamed one too).
    bool hasFileOpenIn(const std::filesystem::path& dir) const;
    // Waits for the end and gives its status and output.
    ChildResult wait();

private:
    int pid = -1;
    int outFd = -1, errFd = -1;
    bool reaped = false;
    int status = 0;
};

// Where the unprivileged child's files go: the trees it works on and the
// copy of a program it runs. As root, the child is uid 65534, which must be
// able to search every directory on the way there and start the copy; the
// place is the first of TMPDIR, /tmp, /var/tmp and /dev/shm (TMPDIR taken
// as for testPlace()) where root may create files, uid 65534 may search and
// the file system is not mounted noexec. As any other user the child is
// that user and starts programs where they were built, so testPlace()
// serves. Decided once per test program.
const Place& childPlace();

// childPlace().dir; throws std::runtime_error when no place fits (a test
// leaves before, with NEED_CHILD_PLACE).
const std::filesystem::path& childDir();

// Why a test that runs the unprivileged child cannot go on, or nothing when
// it can. It must fail where no place serves for any file of the tests,
// since a machine that leaves nothing writable must not pass with nothing
// tested; where only the child's own checks rule every place out, it skips.
struct NoChildPlace {
    bool fail;
    std::string why; // each place tried, and why it did not serve
};
std::optional<NoChildPlace> noChildPlace();

// At the start of a test that runs the unprivileged child.
#define NEED_CHILD_PLACE()                                                                       \
    do {                                                                                         \
        if (const auto none_ = ::testsupport::noChildPlace()) {                                  \
            if (none_->fail)                                                                     \
                FAIL() << none_->why;                                                            \
            GTEST_SKIP() << none_->why;                                                          \
        }                                                                                        \
    } while (0)

// What the unprivileged child may do with the paths of a test. As root the
// child runs as uid 65534 and meets the bits for others; as any other user it
// runs as that user, who owns every file of the test, and meets the owner's
// bits. A mode set alike for owner, group and others therefore denies the
// child the same things either way. The old modes come back with restore()
// or when the object goes, so that the test can read its tree again and
// remove it.
class ChildAccess {
public:
    ChildAccess() = default;
    ~ChildAccess();
    ChildAccess(const ChildAccess&) = delete;
    ChildAccess& operator=(const ChildAccess&) = delete;

    // Lets the child read (4), write (2) and search or run (1) path as rwx
    // (0 to 7) says, and nothing else. A path below one that the child may
    // not search must be given before it.
    void allow(const std::filesystem::path& path, unsigned rwx);
    // Every path given its mode from before its first allow, parents first.
    void restore();

private:
    std::vector<std::pair<std::filesystem::path, std::filesystem::perms>> saved;
};

} // namespace testsupport
