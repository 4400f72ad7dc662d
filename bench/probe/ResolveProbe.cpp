// Linked only into klor-update-probe, the benchmark's second copy of the
// tool. getKLORpath is wrapped (-Wl,--wrap) to time every resolution made
// from another translation unit, and the directory calls that the C++
// library and the tool make are interposed to record which directories a
// resolution listed and how many entries it read; fsync, fdatasync, syncfs and
// sync_file_range are timed as well. The totals and the list
// go to the file named by KLOR_BENCH_PROBE when the process exits.

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "collection/helpers.h"

static_assert(std::is_same_v<decltype(&getKLORpath),
                             bool (*)(std::filesystem::path&, const std::filesystem::path&, int)>,
              "the wrapped symbol name below follows this signature");

bool realGetKLORpath(std::filesystem::path& result, const std::filesystem::path& kpath, int trace)
    __asm__("__real__Z11getKLORpathRNSt10filesystem7__cxx114pathERKS1_i");
bool wrappedGetKLORpath(std::filesystem::path& result, const std::filesystem::path& kpath, int trace)
    __asm__("__wrap__Z11getKLORpathRNSt10filesystem7__cxx114pathERKS1_i");

namespace {

struct Counts {
    std::uint64_t listings = 0;       // directories opened for listing
    std::uint64_t failedListings = 0; // opens for listing that failed
    std::uint64_t entries = 0;        // readdir records, "." and ".." included
    std::uint64_t stats = 0;          // stat and lstat calls
};

struct Probe {
    bool inResolve = false;
    std::uint64_t calls = 0, failed = 0, resolveNs = 0;
    std::uint64_t syncs = 0, syncNs = 0; // the flush calls above, wherever called
    Counts resolve, other;
    std::vector<std::string> listed; // successful listings inside a resolution, in order
    std::vector<std::string> pendingFd; // openat(O_DIRECTORY) paths by descriptor
    Counts& now() { return inResolve ? resolve : other; }
};

// Never destroyed: the interposed calls may come during exit.
Probe& probe()
{
    static Probe* p = new Probe;
    return *p;
}

void noteListing(const char* name, bool ok)
{
    Probe& p = probe();
    Counts& c = p.now();
    if (!ok) {
        ++c.failedListings;
        return;
    }
    ++c.listings;
    if (p.inResolve)
        p.listed.emplace_back(name ? name : "");
}

template <class F>
F lookup(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The C library's functions behind the interposed ones, looked up once.
struct Next {
    DIR* (*opendir)(const char*) = lookup<DIR* (*)(const char*)>("opendir");
    int (*openat)(int, const char*, int, ...) = lookup<int (*)(int, const char*, int, ...)>("openat");
    DIR* (*fdopendir)(int) = lookup<DIR* (*)(int)>("fdopendir");
    struct dirent* (*readdir)(DIR*) = lookup<struct dirent* (*)(DIR*)>("readdir");
    struct dirent64* (*readdir64)(DIR*) = lookup<struct dirent64* (*)(DIR*)>("readdir64");
    int (*stat)(const char*, struct stat*) = lookup<int (*)(const char*, struct stat*)>("stat");
    int (*lstat)(const char*, struct stat*) = lookup<int (*)(const char*, struct stat*)>("lstat");
    int (*fsync)(int) = lookup<int (*)(int)>("fsync");
    int (*fdatasync)(int) = lookup<int (*)(int)>("fdatasync");
    int (*syncfs)(int) = lookup<int (*)(int)>("syncfs");
    int (*sync_file_range)(int, off64_t, off64_t, unsigned) =
        lookup<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
};

const Next& next()
{
    static const Next* n = new Next;
    return *n;
}

// Look everything up before main, so the first resolution is not charged for it.
__attribute__((constructor)) void prime()
{
    next();
    probe();
}

std::uint64_t nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

// A flush call, counted and timed.
template <typename... Args>
int timedSync(int (*call)(Args...), Args... args)
{
    const std::uint64_t start = nowNs();
    const int r = call(args...);
    Probe& p = probe();
    ++p.syncs;
    p.syncNs += nowNs() - start;
    return r;
}

__attribute__((destructor)) void writeProbe()
{
    const char* file = std::getenv("KLOR_BENCH_PROBE");
    if (!file)
        return;
    Probe& p = probe();
    std::FILE* f = std::fopen(file, "w");
    if (!f)
        return;
    auto counts = [&](const char* prefix, const Counts& c) {
        std::fprintf(f, "%s_listings %llu\n%s_failed_listings %llu\n%s_entries %llu\n%s_stats %llu\n",
                     prefix, static_cast<unsigned long long>(c.listings), prefix,
                     static_cast<unsigned long long>(c.failedListings), prefix,
                     static_cast<unsigned long long>(c.entries), prefix,
                     static_cast<unsigned long long>(c.stats));
    };
    std::fprintf(f, "calls %llu\nfailed %llu\nresolve_ns %llu\nsyncs %llu\nsync_ns %llu\n",
                 static_cast<unsigned long long>(p.calls), static_cast<unsigned long long>(p.failed),
                 static_cast<unsigned long long>(p.resolveNs), static_cast<unsigned long long>(p.syncs),
                 static_cast<unsigned long long>(p.syncNs));
    counts("resolve", p.resolve);
    counts("other", p.other);
    for (const auto& d : p.listed)
        std::fprintf(f, "dir %s\n", d.c_str());
    std::fclose(f);
}

} // namespace

bool wrappedGetKLORpath(std::filesystem::path& result, const std::filesystem::path& kpath, int trace)
{
    Probe& p = probe();
    const bool outer = !p.inResolve;
    p.inResolve = true;
    const std::uint64_t start = nowNs();
    const bool ok = realGetKLORpath(result, kpath, trace);
    if (outer) {
        p.resolveNs += nowNs() - start;
        p.inResolve = false;
    }
    ++p.calls;
    if (!ok)
        ++p.failed;
    return ok;
}

extern "C" {

DIR* opendir(const char* name)
{
    DIR* d = next().opendir(name);
    noteListing(name, d != nullptr);
    return d;
}

int openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    const int fd = next().openat(dirfd, path, flags, mode);
    if (flags & O_DIRECTORY) {
        Probe& p = probe();
        if (fd < 0) {
            noteListing(path, false);
        } else {
            if (p.pendingFd.size() <= static_cast<std::size_t>(fd))
                p.pendingFd.resize(static_cast<std::size_t>(fd) + 1);
            p.pendingFd[static_cast<std::size_t>(fd)] = path;
        }
    }
    return fd;
}

DIR* fdopendir(int fd)
{
    DIR* d = next().fdopendir(fd);
    Probe& p = probe();
    const bool known = fd >= 0 && static_cast<std::size_t>(fd) < p.pendingFd.size();
    noteListing(known ? p.pendingFd[static_cast<std::size_t>(fd)].c_str() : "", d != nullptr);
    return d;
}

struct dirent* readdir(DIR* dir)
{
    struct dirent* e = next().readdir(dir);
    if (e)
        ++probe().now().entries;
    return e;
}

struct dirent64* readdir64(DIR* dir)
{
    struct dirent64* e = next().readdir64(dir);
    if (e)
        ++probe().now().entries;
    return e;
}

int stat(const char* path, struct stat* buf) noexcept
{
    ++probe().now().stats;
    return next().stat(path, buf);
}

int lstat(const char* path, struct stat* buf) noexcept
{
    ++probe().now().stats;
    return next().lstat(path, buf);
}

int fsync(int fd)
{
    return timedSync(next().fsync, fd);
}

int fdatasync(int fd)
{
    return timedSync(next().fdatasync, fd);
}

int syncfs(int fd) noexcept
{
    return timedSync(next().syncfs, fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned flags)
{
    return timedSync(next().sync_file_range, fd, offset, nbytes, flags);
}

} // extern "C"
