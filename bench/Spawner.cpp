/*
 * Runs programs in children forked by a separate helper process instead of by the caller.
 * startSpawner forks the helper once and links it to the caller with two pipes. runProgram sends a
 * request as length-prefixed strings down one pipe and blocks on the other for a raw RunResult.
 * The helper loops: it receives a request, forks and execs the program, and waits with wait4 for
 * the time, exit state and ru_maxrss. Requests go strictly one at a time, and the helper exits as
 * soon as a pipe read or write fails.
 */
#include "Spawner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace klorbench {

namespace {

// Parent-side ends of the two pipes; -1 until startSpawner has run.
int toHelper = -1;
int fromHelper = -1;

// Retries on EINTR; end of file or any other error before n bytes have arrived returns false.
bool readAll(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void* buf, std::size_t n)
{
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Framing is a 4-byte length in native byte order followed by the bytes. Both ends run on the same
// machine, so the order matches.
bool sendString(int fd, const std::string& s)
{
    const std::uint32_t n = static_cast<std::uint32_t>(s.size());
    return writeAll(fd, &n, sizeof n) && writeAll(fd, s.data(), s.size());
}

bool receiveString(int fd, std::string& s)
{
    std::uint32_t n = 0;
    if (!readAll(fd, &n, sizeof n))
        return false;
    s.resize(n);
    return readAll(fd, s.data(), n);
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

RunResult spawn(const std::string& program, const std::string& cwd, const std::string& output,
                const std::vector<std::string>& env)
{
    RunResult result;
    const double start = now();
    const pid_t pid = fork();
    // If fork fails, the result keeps its defaults: exitStatus -1, signal 0, no time.
    if (pid < 0)
        return result;
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard output and error share the truncated output file. Setup failure exits with 126
        // and exec failure with 127, and these come back as ordinary exit statuses.
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        if (::chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        // execv does not search PATH, so program must be a path to the file.
        execv(program.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // Retried on EINTR; usage receives the resources of this child alone.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = now() - start;
    result.maxRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

[[noreturn]] void helperLoop(int in, int out)
{
    for (;;) {
        std::string program, cwd, output, count;
        if (!receiveString(in, program) || !receiveString(in, cwd) || !receiveString(in, output) ||
            !receiveString(in, count))
            _exit(0);
        // The count arrives as decimal text.
        std::vector<std::string> env(std::strtoul(count.c_str(), nullptr, 10));
        for (auto& e : env)
            if (!receiveString(in, e))
                _exit(0);
        const RunResult r = spawn(program, cwd, output, env);
        // RunResult travels as raw bytes, which works because both ends are the same binary.
        if (!writeAll(out, &r, sizeof r))
            _exit(0);
    }
}

} // namespace

void startSpawner()
{
    // A second call does nothing.
    if (toHelper >= 0)
        return;
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        helperLoop(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    // Close-on-exec keeps these ends out of any program the parent itself execs.
    fcntl(down[1], F_SETFD, FD_CLOEXEC);
    fcntl(up[0], F_SETFD, FD_CLOEXEC);
    toHelper = down[1];
    fromHelper = up[0];
}

RunResult runProgram(const RunRequest& request)
{
    if (toHelper < 0)
        throw std::runtime_error("startSpawner was not called");
    // Once a send fails, ok short-circuits the rest, including the env strings.
    bool ok = sendString(toHelper, request.program) && sendString(toHelper, request.cwd.string()) &&
              sendString(toHelper, request.output.string()) &&
              sendString(toHelper, std::to_string(request.env.size()));
    for (const auto& e : request.env)
        ok = ok && sendString(toHelper, e);
    RunResult r;
    // Blocks until the helper's child has ended.
    if (!ok || !readAll(fromHelper, &r, sizeof r))
        throw std::runtime_error("the spawner helper is gone");
    return r;
}

} // namespace klorbench
