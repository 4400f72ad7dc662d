#include "collection/Durable.h"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

volatile std::sig_atomic_t stopSignal = 0;

namespace {

std::string dirOf(const fs::path& dir)
{
    return dir.empty() ? std::string(".") : dir.native();
}

// An unnamed file gets its name through its /proc link (linkat with
// AT_EMPTY_PATH needs a privilege), so without /proc there are none.
bool haveProcFd()
{
    static const bool have = ::access("/proc/self/fd", X_OK) == 0;
    return have;
}

// A hidden name in dir that nothing holds yet is taken by make(name), which
// fails with EEXIST while the name is held.
template <typename Make>
bool takeHiddenName(const std::string& dir, std::string& name, Make make)
{
    static unsigned counter = 0;
    for (int tries = 0; tries < 100; ++tries) {
        name = dir + "/.klor-new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (make(name))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// fsync, where the file system can flush; one that cannot (some network
// and user-space file systems, for directories) is no failure.
bool flushed(int fd)
{
    return ::fsync(fd) == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

PendingFile::~PendingFile()
{
    discard();
}

void PendingFile::discard()
{
    if (handle < 0)
        return;
    ::close(handle);
    handle = -1;
    if (!anonymous && !named)
        ::unlink(reopenName.c_str());
    named = false;
}

bool PendingFile::create(const fs::path& dir)
{
    discard();
    dirName = dirOf(dir);
    if (haveProcFd()) {
        handle = ::open(dirName.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (handle >= 0) {
            anonymous = true;
            reopenName = "/proc/self/fd/" + std::to_string(handle);
            return true;
        }
        // Only a file system without unnamed files gets a hidden name; any
        // other failure (no right to write there) holds for that name too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false;
    }
    anonymous = false;
    return takeHiddenName(dirName, reopenName, [this](const std::string& name) {
        handle = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return handle >= 0;
    });
}

bool PendingFile::linkAs(const fs::path& target)
{
    if (handle < 0 || named) {
        errno = EBADF;
        return false;
    }
    if (anonymous) {
        named = ::linkat(AT_FDCWD, reopenName.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
        return named;
    }
    switch (renameNew(reopenName.c_str(), target.c_str())) {
    case MoveResult::moved:
    case MoveResult::sourceStays: // the hidden name stays beside the new file
        named = true;
        return true;
    case MoveResult::exists:
        errno = EEXIST;
        return false;
    case MoveResult::cannotHere:
        break;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    // Neither a rename that never replaces nor links (some user-space file
    // systems): the name is checked first. Only another program could take
    // it in between; the run lock keeps the tool's own runs apart.
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    named = ::rename(reopenName.c_str(), target.c_str()) == 0;
    return named;
}

bool PendingFile::replace(const fs::path& target)
{
    if (handle < 0 || named) {
        errno = EBADF;
        return false;
    }
    if (anonymous) {
        // No call puts an unnamed file over a name: it takes a hidden name
        // for the moment of the rename.
        std::string hidden;
        if (!takeHiddenName(dirName, hidden, [this](const std::string& name) {
                return ::linkat(AT_FDCWD, reopenName.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
            }))
            return false;
        if (::rename(hidden.c_str(), target.c_str()) != 0) {
            const int error = errno;
            ::unlink(hidden.c_str());
            errno = error;
            return false;
        }
        named = true;
        return true;
    }
    named = ::rename(reopenName.c_str(), target.c_str()) == 0;
    return named;
}

bool PendingFile::syncName()
{
    // A directory that may be written but not read cannot be opened to flush
    // it; its whole file system can, through the file.
    return syncDirectory(dirName) || (handle >= 0 && ::syncfs(handle) == 0);
}

bool copyToPending(const char* source, PendingFile& out)
{
    // O_NONBLOCK: a FIFO in the source's place must not block the run.
    const int in = ::open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!writeAll(out.fd(), buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // The copy gets the source's permission bits whatever the umask; a file
    // system that cannot take them still holds a complete copy.
    if (ok)
        (void)::fchmod(out.fd(), st.st_mode & 07777);
    // On disk before it takes its name, since the caller may then remove
    // the only other copy.
    return ok && flushed(out.fd());
}

MoveResult renameNew(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return MoveResult::moved;
    if (errno == EEXIST)
        return MoveResult::exists;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return MoveResult::cannotHere;
    // The file system refuses the flag: a new link never replaces either.
    if (::link(from, to) != 0)
        return errno == EEXIST ? MoveResult::exists : MoveResult::cannotHere;
    return ::unlink(from) == 0 ? MoveResult::moved : MoveResult::sourceStays;
}

bool renameSpelling(const fs::path& from, const fs::path& to)
{
    const std::string dir = dirOf(from.parent_path());
    std::string hidden;
    // The hidden name is taken only where nothing has it, since a plain
    // rename would replace what does.
    if (!takeHiddenName(dir, hidden, [&](const std::string& name) {
            struct stat st;
            if (::lstat(name.c_str(), &st) == 0) {
                errno = EEXIST;
                return false;
            }
            return errno == ENOENT && ::rename(from.c_str(), name.c_str()) == 0;
        }))
        return false;
    if (::rename(hidden.c_str(), to.c_str()) == 0)
        return true;
    const int error = errno;
    (void)::rename(hidden.c_str(), from.c_str());
    errno = error;
    return false;
}

bool syncDirectory(const fs::path& dir)
{
    const int fd = ::open(dirOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = flushed(fd);
    ::close(fd);
    return ok;
}

namespace {

// One open directory per file system changed, for syncfs.
struct ChangedFileSystem {
    dev_t device;
    int fd;
    std::string dir;
};

std::vector<ChangedFileSystem>& changedFileSystems()
{
    static std::vector<ChangedFileSystem> list;
    return list;
}

} // namespace

void noteChange(const fs::path& dir)
{
    fs::path name = dirOf(dir);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0)
        return;
    auto& list = changedFileSystems();
    for (const auto& entry : list) {
        if (entry.device == st.st_dev)
            return;
    }
    // A directory that may not be read is no handle for syncfs; one above
    // it on the same file system serves as well.
    for (int up = 0; up < 64; ++up) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            list.push_back({st.st_dev, fd, name.native()});
            return;
        }
        name /= "..";
        struct stat above;
        if (::stat(name.c_str(), &above) != 0 || above.st_dev != st.st_dev)
            return;
    }
}

bool flushChanges(fs::path& failed)
{
    bool ok = true;
    for (const auto& entry : changedFileSystems()) {
        if (::syncfs(entry.fd) != 0 && ok) {
            failed = entry.dir;
            ok = false;
        }
    }
    return ok;
}
