#pragma once
// One scratch directory per fuzzing process, removed however the process
// ends. libFuzzer leaves by exit() only when its time is up; after a crash,
// a sanitizer report, a timeout, the memory limit or an interrupt it calls
// _Exit(), where no destructor or atexit handler runs. So a child process
// waits for the fuzzer to end (the end of a pipe that only the fuzzer holds)
// and then removes the directory; on a normal exit the destructor removes it
// at once and waits for that child.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace klorfuzz {

class ScratchDir {
public:
    // Makes TMPDIR/klor-fuzz-<name>-XXXXXX, an absolute path, since some
    // targets change the working directory.
    explicit ScratchDir(const std::string& name)
    {
        std::string templ =
            (std::filesystem::absolute(std::filesystem::temp_directory_path()) / ("klor-fuzz-" + name + "-XXXXXX"))
                .string();
        if (!mkdtemp(templ.data()))
            std::abort();
        dir = templ;
        startRemover();
    }

    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (pipeEnd >= 0)
            close(pipeEnd);
        if (remover > 0)
            waitpid(remover, nullptr, 0);
    }

    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

private:
    void startRemover()
    {
        int fds[2];
        // Close-on-exec, so that no program the fuzzer starts keeps the
        // remover waiting.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return; // no remover: a normal exit still cleans up
        const std::string target = dir.string();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec. An
            // interrupt sent to the whole process group must not stop the
            // remover before the fuzzer is gone.
            close(fds[1]);
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
            std::signal(SIGQUIT, SIG_IGN);
            char byte;
            for (;;) {
                const ssize_t n = read(fds[0], &byte, 1);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
            execl("/bin/rm", "rm", "-rf", "--", target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        if (pid < 0) {
            close(fds[1]);
            return;
        }
        pipeEnd = fds[1];
        remover = pid;
    }

    std::filesystem::path dir;
    int pipeEnd = -1;
    pid_t remover = -1;
};

// The process's scratch directory, made on first use.
inline const std::filesystem::path& scratchDir(const std::string& name)
{
    static const ScratchDir dir(name);
    return dir.path();
}

} // namespace klorfuzz
