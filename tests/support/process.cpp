/*
 * Runs test code or whole programs in forked children and collects their exit status, signal and
 * output. runChild is the shared fork path: three pipes carry standard input, output and error,
 * applyOptionsInChild sets the directory, environment, file-size limit and privilege drop inside
 * the child, and the parent writes the input, then drains both outputs until both reach end of
 * file, then reaps. BackgroundChild keeps output in memory files instead, so it can be read while
 * the child still runs, and a traced child can be stopped by runUntil right after a chosen remove
 * or rename. childPlace settles once where the unprivileged child's files go, reachableCopy puts
 * program copies there, and ChildAccess sets and later restores the modes of a test's paths.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"

namespace testsupport {

namespace {

// The child's exit status when it cannot become the unprivileged user.
constexpr int DROP_FAILED = 122;

// Runs only in the forked child, so each failure ends it with _exit and its own status (120 for
// the directory, 121 for the limit, DROP_FAILED for the drop) instead of throwing into the child's
// copy of the test program. The directory change happens before the drop, with the caller's
// rights.
void applyOptionsInChild(const ChildOptions& options)
{
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(120);
    for (const auto& [name, value] : options.env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (options.fileSizeLimit) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child, so the code under test meets an ordinary write error; soft and hard limits are
        // equal, so the child cannot raise it again.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit),
                     static_cast<rlim_t>(*options.fileSizeLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(121);
    }
    if (options.dropPrivileges && geteuid() == 0) {
        // setgroups and setgid must come before setuid, since once the uid is 65534 the process
        // may no longer change its groups; a non-root caller skips this and the child stays that
        // user.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(DROP_FAILED);
    }
}

ChildResult runChild(const ChildOptions& options, const std::function<void()>& inChild)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    // Buffered output is flushed before the fork so that it is not written twice, once by each
    // process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must not keep in[1] open: as long as any write end exists, its standard input
        // never reaches end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        applyOptionsInChild(options);
        inChild();
        // Reached only if inChild returns instead of ending the process itself.
        _exit(127);
    }
    close(in[0]);
    // Closing the parent's write ends of out and err is what lets the reads below see end of file
    // once the child and its descendants have closed theirs.
    close(out[1]);
    close(err[1]);

    // Feed the input first; tests keep it far below the pipe's capacity.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    while (written < options.input.size()) {
        const ssize_t n = write(in[1], options.input.data() + written, options.input.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    close(in[1]);

    ChildResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[65536];
    // Both pipes are read together so that a child filling the stderr pipe cannot block while the
    // parent waits on stdout. A read of 0 or an error closes that pipe, and a negative fd is
    // skipped by poll.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // When the child was killed, exitStatus keeps its default of -1.
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Why dir, where root may create files, does not serve as the place for
// the unprivileged child's files; empty when it does.
std::string unfitForChild(const std::filesystem::path& dir)
{
    struct statvfs vfs {};
    // A directory whose file system cannot be queried, or is mounted noexec, is ruled out without
    // starting a child.
    if (statvfs(dir.c_str(), &vfs) != 0)
        return std::string("its file system cannot be queried: ") + std::strerror(errno);
    if (vfs.f_flag & ST_NOEXEC)
        return "mounted noexec, so no program may be started there";
    // access() in the child checks every directory on the way as uid 65534
    // meets it, access control lists included.
    ChildOptions options;
    options.dropPrivileges = true;
    const ChildResult searched = runInChild(options, [&dir] { return access(dir.c_str(), X_OK) == 0 ? 0 : 1; });
    // DROP_FAILED tells a child that could not become uid 65534 apart from one that could but was
    // refused the search, which exits with 1.
    if (searched.exitStatus == DROP_FAILED)
        return "the tests cannot run a child as uid 65534 here";
    if (searched.exitStatus != 0)
        return "uid 65534 may not search it, or a directory on the way to it";
    return {};
}

Place findChildPlace()
{
    // A non-root child runs as the caller, so the ordinary test place serves.
    if (geteuid() != 0)
        return testPlace();
    Place place = findPlace({"/tmp", "/var/tmp", "/dev/shm"}, unfitForChild);
    if (place.dir.empty())
        place.whyNone = "no place for the unprivileged child's files: " + place.whyNone;
    return place;
}

// A copy of program, made once per program and removed when the test program
// ends, in a directory of childDir() that every user may search.
std::filesystem::path reachableCopy(const std::filesystem::path& program)
{
    namespace fs = std::filesystem;
    // The directory is static, so it lives until the test program ends and is removed with it; the
    // map holds one copy per distinct program path.
    static const TempDir dir(childDir());
    static std::map<fs::path, fs::path> copies;
    // Only on the first call: the temporary directory is opened to 0755 so that uid 65534 may
    // search it.
    if (copies.empty())
        fs::permissions(dir.path(), fs::perms(0755));
    const auto known = copies.find(program);
    if (known != copies.end())
        return known->second;
    // Each copy gets its own numbered subdirectory, so two programs with the same file name do not
    // clash and the copy keeps its name: the first goes to dir/0/name, the second to dir/1/name.
    const fs::path copy = dir / std::to_string(copies.size()) / program.filename();
    fs::create_directory(copy.parent_path());
    fs::permissions(copy.parent_path(), fs::perms(0755));
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms(0755));
    copies.emplace(program, copy);
    return copy;
}

} // namespace

// The child's exit status comes from body: 125 when it throws, and otherwise its value masked to 8
// bits, so 256 becomes 0.
ChildResult runInChild(const ChildOptions& options, const std::function<int()>& body)
{
    return runChild(options, [&body] {
        int rc = 126;
        try {
            rc = body();
        } catch (...) {
            rc = 125;
        }
        // _exit skips the normal stream flushing at exit, so captured output is flushed by hand
        // first.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(rc & 0xFF);
    });
}

ChildResult runProgram(const ChildOptions& options, const std::filesystem::path& given,
                       const std::vector<std::string>& argv)
{
    // The copy is used only when root drops privileges; otherwise the program runs from where it
    // was given.
    const std::filesystem::path program =
        options.dropPrivileges && geteuid() == 0 ? reachableCopy(given) : given;
    return runChild(options, [&program, &argv] {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv returns only on failure, which the caller sees as exit status 127.
        execv(program.c_str(), args.data());
        _exit(127);
    });
}

BackgroundChild::BackgroundChild(const ChildOptions& options, const std::filesystem::path& given,
                                 const std::vector<std::string>& argv)
{
    const std::filesystem::path program =
        options.dropPrivileges && geteuid() == 0 ? reachableCopy(given) : given;
    // MFD_CLOEXEC closes these descriptors at exec, but the copies that dup2 puts on 1 and 2 do
    // not carry the flag and stay open in the program.
    outFd = memfd_create("child-out", MFD_CLOEXEC);
    errFd = memfd_create("child-err", MFD_CLOEXEC);
    if (outFd < 0 || errFd < 0)
        throw std::runtime_error(std::string("memfd_create failed: ") + std::strerror(errno));
    // The argument vector is built before the fork, so the child only has to pass it to execv.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Nor does the child outlive a test program that is killed: stopped,
        // it would keep whatever the test had mounted.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
            _exit(127);
        // The test program may have signals blocked or ignored; the tool
        // must meet them as a shell would start it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            std::signal(sig, SIG_DFL);
        applyOptionsInChild(options);
        // Stops with SIGTRAP once the program is loaded.
        if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(127);
        execv(program.c_str(), args.data());
        _exit(127);
    }
}

BackgroundChild::~BackgroundChild()
{
    // A child already reaped is not signalled, since its pid may belong to another process by
    // then.
    if (!reaped && pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(outFd);
    close(errFd);
}

bool BackgroundChild::ended()
{
    // WNOHANG polls without blocking; reaped is cached so that the status is kept and the pid is
    // never waited for twice.
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid)
        reaped = true;
    return reaped;
}

void BackgroundChild::signal(int sig)
{
    if (!ended())
        kill(pid, sig);
}

bool BackgroundChild::runUntil(const std::function<bool(const NameChange&)>& done)
{
    // Waits for the next change of state. A stop leaves the child alive, and any other change
    // (exit or kill) marks it reaped.
    const auto stopped = [&] {
        while (waitpid(pid, &status, 0) != pid) {
            if (errno != EINTR)
                throw std::runtime_error("waitpid failed");
        }
        reaped = !WIFSTOPPED(status);
        return !reaped;
    };
    // A path in the child's memory, up to its end.
    const auto pathAt = [&](std::uint64_t at) {
        // Reads up to 4096 bytes at the address through /proc/PID/mem and cuts the text at its
        // first NUL; a failed open or read gives an empty path. The string is taken as the child
        // passed it, so a relative path is not resolved against any directory descriptor.
        std::string path(4096, '\0');
        const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
        const int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : pread(fd, path.data(), path.size(), static_cast<off_t>(at));
        if (fd >= 0)
            close(fd);
        path.resize(n > 0 ? std::strlen(path.c_str()) : 0);
        return path;
    };
    // The stop at the exec; system-call stops are told apart by bit 7.
    if (!stopped())
        return false;
    const auto word = [](long value) { return reinterpret_cast<void*>(value); };
    // TRACESYSGOOD sets bit 7 of the stop signal at system-call stops, and EXITKILL kills the
    // child should the tracer end first.
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, word(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0)
        throw std::runtime_error("the child cannot be traced");
    int deliver = 0;
    bool watched = false;
    NameChange change;
    for (;;) {
        // Resumes the child to its next system-call entry or exit, handing on any signal held from
        // the previous stop.
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, word(deliver)) != 0 || !stopped())
            return false;
        deliver = 0;
        // Any other stop is a signal meant for the child; it is held back here and delivered at
        // the next resume, so the child still meets it.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status); // a signal of the child's own
            continue;
        }
        struct __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, word(sizeof info), &info) <= 0)
            throw std::runtime_error("the child's system call cannot be read");
        if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            // Returning at the exit stop leaves the call done but the child stopped before it can
            // run on; a failed call only resets watched.
            if (watched && info.exit.rval == 0 && done(change))
                return true;
            watched = false;
            continue;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        const auto nr = static_cast<long>(info.entry.nr);
        const auto* args = info.entry.args;
        watched = true;
        // The argument holding the path depends on the call: unlinkat(dirfd, path, flags) has it
        // in args[1], and renameat and renameat2 have the old and new paths in args[1] and
        // args[3].
        if (nr == SYS_unlink || nr == SYS_rmdir)
            change = {pathAt(args[0]), ""};
        else if (nr == SYS_unlinkat)
            change = {pathAt(args[1]), ""};
        else if (nr == SYS_rename)
            change = {pathAt(args[0]), pathAt(args[1])};
        else if (nr == SYS_renameat || nr == SYS_renameat2)
            change = {pathAt(args[1]), pathAt(args[3])};
        else
            watched = false;
    }
}

namespace {

// pread from offset 0 returns everything written so far and leaves the file offset untouched,
// which matters because the child shares that offset and its writes go to it.
std::string readMemoryFile(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

} // namespace

std::string BackgroundChild::outputSoFar() const
{
    return readMemoryFile(outFd);
}

bool BackgroundChild::hasFileOpenIn(const std::filesystem::path& dir) const
{
    namespace fs = std::filesystem;
    // An unnamed file shows as "DIR/#INODE (deleted)".
    const std::string prefix = fs::weakly_canonical(dir).native() + "/";
    std::error_code ec;
    // Any error (the child gone, a link vanished) stops the scan or skips that entry, and the
    // answer is then false.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (!ec && target.native().rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

ChildResult BackgroundChild::wait()
{
    // Blocks until the child is reaped, retrying on EINTR and throwing on any other failure.
    while (!reaped) {
        if (waitpid(pid, &status, 0) == pid)
            reaped = true;
        else if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    ChildResult result;
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = readMemoryFile(outFd);
    result.err = readMemoryFile(errFd);
    return result;
}

const Place& childPlace()
{
    // A function-local static, so the search runs once, on first use.
    static const Place place = findChildPlace();
    return place;
}

std::optional<NoChildPlace> noChildPlace()
{
    if (!childPlace().dir.empty())
        return std::nullopt;
    // As root the child's reason lists every place tried, /dev/shm too.
    return NoChildPlace{testPlace().dir.empty(), childPlace().whyNone};
}

const std::filesystem::path& childDir()
{
    const Place& place = childPlace();
    if (place.dir.empty())
        throw std::runtime_error(place.whyNone);
    return place.dir;
}

ChildAccess::~ChildAccess()
{
    restore();
}

void ChildAccess::allow(const std::filesystem::path& path, unsigned rwx)
{
    namespace fs = std::filesystem;
    // Only the mode from before the first allow is saved, so repeated allows on one path still
    // restore the original.
    const auto known = std::find_if(saved.begin(), saved.end(), [&](const auto& s) { return s.first == path; });
    if (known == saved.end())
        saved.emplace_back(path, fs::status(path).permissions());
    rwx &= 7;
    // The same bits go to owner, group and others; for example rwx 5 gives 0555.
    fs::permissions(path, fs::perms(rwx << 6 | rwx << 3 | rwx));
}

void ChildAccess::restore()
{
    namespace fs = std::filesystem;
    // A parent's path is shorter than its children's: open it first, so that
    // they can be reached.
    std::stable_sort(saved.begin(), saved.end(), [](const auto& a, const auto& b) {
        return a.first.native().size() < b.first.native().size();
    });
    for (const auto& [path, mode] : saved) {
        std::error_code ec;
        // Errors are ignored, so a path that has gone does not stop the others from being
        // restored.
        fs::permissions(path, mode, ec);
    }
    saved.clear();
}

} // namespace testsupport
