/*
 * Reads the instrumented tool's probe report and times bare equivalents of its work: a readdir
 * pass over the directories it listed, and the planned file operations done with plain POSIX
 * calls. The file helpers share one thread-local buffer. readWhole fills it and writeNew writes
 * its first bytes, so a Rewrite must read before it writes. Every failure throws
 * std::runtime_error through fail, with strerror(errno) appended. treeNames gives a sorted,
 * comparable listing of a tree, which the benchmark uses to check the replay against the tool's
 * result.
 */
#include "Replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace klorbench {

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Seconds on the monotonic clock; only differences between two calls mean anything.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const std::string& what, const std::string& path)
{
    // The message ends with strerror(errno), so it describes the failure only when called straight
    // after the failing system call.
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Tunes are small; one buffer holds any of them.
thread_local std::vector<char> buffer(1 << 20);

// Reads the file into the shared buffer and returns its length, doubling the buffer whenever it is
// full; e.g. a 1.5 MiB file fills the first 1 MiB, the buffer grows to 2 MiB, the next read brings
// 0.5 MiB, and a read of 0 ends the loop.
std::size_t readWhole(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open", path);
    std::size_t size = 0;
    for (;;) {
        // Growing before each read keeps the space offered nonzero, so a return of 0 always means
        // end of file and never a full buffer.
        if (size == buffer.size())
            buffer.resize(buffer.size() * 2);
        const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (n < 0) {
            ::close(fd);
            fail("cannot read", path);
        }
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return size;
}

void writeNew(const std::string& path, std::size_t size)
{
    // O_EXCL makes creation fail when the file already exists, for example a ".new" file left
    // behind.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot create", path);
    // A short write counts as a failure; it is not retried.
    if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        fail("cannot write", path);
    }
    ::close(fd);
}

void renameFile(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        fail("cannot rename", from);
}

void removeFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0)
        fail("cannot remove", path);
}

} // namespace

// Each line is "key value". Lines without a space and unknown keys are skipped, "dir" lines are
// kept in order, and a repeated numeric key keeps its last value. stoull throws on a value that is
// not a number.
ProbeReport readProbe(const fs::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("no probe report in " + file.string());
    ProbeReport r;
    const std::unordered_map<std::string, std::uint64_t*> fields{
        {"calls", &r.calls},
        {"failed", &r.failed},
        {"resolve_ns", &r.resolveNs},
        {"syncs", &r.syncs},
        {"sync_ns", &r.syncNs},
        {"resolve_listings", &r.listings},
        {"resolve_failed_listings", &r.failedListings},
        {"resolve_entries", &r.entries},
        {"resolve_stats", &r.stats},
        {"other_listings", &r.otherListings},
        {"other_failed_listings", &r.otherFailedListings},
        {"other_entries", &r.otherEntries},
        {"other_stats", &r.otherStats},
    };
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string key = line.substr(0, space);
        if (key == "dir") {
            r.dirs.push_back(line.substr(space + 1));
        } else if (auto it = fields.find(key); it != fields.end()) {
            *it->second = std::stoull(line.substr(space + 1));
        }
    }
    return r;
}

ListingResult bareListing(const std::vector<std::string>& dirs)
{
    ListingResult r;
    const double start = now();
    // A directory that cannot be opened is skipped and not counted, so listings can be fewer than
    // dirs.size().
    for (const auto& d : dirs) {
        DIR* dir = ::opendir(d.c_str());
        if (!dir)
            continue;
        ++r.listings;
        while (::readdir(dir))
            ++r.entries;
        ::closedir(dir);
    }
    r.seconds = now() - start;
    return r;
}

// The plan's paths are relative, so the caller must first make the update directory current. A
// failure throws with the earlier operations already done.
double bareOperations(const std::vector<PlannedOp>& plan)
{
    const double start = now();
    for (const PlannedOp& op : plan) {
        switch (op.kind) {
        case PlannedOp::Move:
            renameFile(op.source, op.target);
            break;
        case PlannedOp::Replace:
            // The tool renames over the old file; one spelled otherwise goes.
            if (op.existing != op.target)
                removeFile(op.existing);
            renameFile(op.source, op.target);
            break;
        case PlannedOp::Delete:
            removeFile(op.source);
            break;
        case PlannedOp::RemoveDir:
            if (::rmdir(op.source.c_str()) != 0)
                fail("cannot remove directory", op.source);
            break;
        case PlannedOp::MakeDir:
            if (::mkdir(op.source.c_str(), 0777) != 0)
                fail("cannot create directory", op.source);
            break;
        // Rewrite copies the bytes to source + ".new" and renames that over source, so the file
        // keeps its content under a new inode.
        case PlannedOp::Rewrite: {
            const std::size_t size = readWhole(op.source);
            const std::string temp = op.source + ".new";
            writeNew(temp, size);
            if (::rename(temp.c_str(), op.source.c_str()) != 0)
                fail("cannot rename", temp);
            break;
        }
        }
    }
    // The tool makes what it changed durable before it reports success.
    const int top = ::open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0 || ::syncfs(top) != 0)
        fail("cannot flush", "..");
    ::close(top);
    return now() - start;
}

std::vector<std::string> treeNames(const fs::path& root)
{
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // The trailing "/" keeps a directory distinct from a file of the same name.
        if (it->is_directory())
            rel += "/";
        names.push_back(std::move(rel));
    }
    // Sorted so that two listings can be compared with std::set_symmetric_difference.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace klorbench
