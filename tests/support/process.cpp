#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"

namespace testsupport {

namespace {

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
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit),
                     static_cast<rlim_t>(*options.fileSizeLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(121);
    }
    if (options.dropPrivileges && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(122);
    }
}

ChildResult runChild(const ChildOptions& options, const std::function<void()>& inChild)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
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
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        applyOptionsInChild(options);
        inChild();
        _exit(127);
    }
    close(in[0]);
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
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// A copy of program, made once per program and removed when the test program
// ends, in a directory that every user may search.
std::filesystem::path reachableCopy(const std::filesystem::path& program)
{
    namespace fs = std::filesystem;
    static const TempDir dir;
    static std::map<fs::path, fs::path> copies;
    if (copies.empty())
        fs::permissions(dir.path(), fs::perms(0755));
    const auto known = copies.find(program);
    if (known != copies.end())
        return known->second;
    const fs::path copy = dir / std::to_string(copies.size()) / program.filename();
    fs::create_directory(copy.parent_path());
    fs::permissions(copy.parent_path(), fs::perms(0755));
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms(0755));
    copies.emplace(program, copy);
    return copy;
}

} // namespace

ChildResult runInChild(const ChildOptions& options, const std::function<int()>& body)
{
    return runChild(options, [&body] {
        int rc = 126;
        try {
            rc = body();
        } catch (...) {
            rc = 125;
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(rc & 0xFF);
    });
}

ChildResult runProgram(const ChildOptions& options, const std::filesystem::path& given,
                       const std::vector<std::string>& argv)
{
    const std::filesystem::path program =
        options.dropPrivileges && geteuid() == 0 ? reachableCopy(given) : given;
    return runChild(options, [&program, &argv] {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        _exit(127);
    });
}

ChildAccess::~ChildAccess()
{
    restore();
}

void ChildAccess::allow(const std::filesystem::path& path, unsigned rwx)
{
    namespace fs = std::filesystem;
    const auto known = std::find_if(saved.begin(), saved.end(), [&](const auto& s) { return s.first == path; });
    if (known == saved.end())
        saved.emplace_back(path, fs::status(path).permissions());
    rwx &= 7;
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
        fs::permissions(path, mode, ec);
    }
    saved.clear();
}

} // namespace testsupport
