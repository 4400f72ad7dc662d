#include "collection/Durable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

volatile std::sig_atomic_t stopSignal = 0;

// What a file system needs so that a file has its data on disk by the time
// its new name is: decided once per file system.
enum class DataOrdering {
    // Writes the data of a file renamed over another before that rename
    // itself (ext4 in its default mode, btrfs), though not before a rename
    // onto a name that is free.
    ordersReplacement,
    // Keeps nothing through a power cut anyway (tmpfs, ramfs).
    keepsNothing,
    // FUSE without a block device (mergerfs, bindfs, sshfs, gocryptfs,
    // fusefat) gets nothing of a syncfs: its storage lies behind other file
    // systems or a network, which it flushes only on a file's fsync. Each
    // file is flushed before it takes any name.
    eachFile,
    // xfs may log a replacing rename before the new file's data, which it
    // writes only when the page cache ages it out. Once that data is
    // written, xfs has logged the file's blocks and size, and its log keeps
    // the order of its own changes: writing out is enough.
    writeOut,
    // Any other, or one that cannot be told: fdatasync before the rename.
    // ZFS too: any fsync in a dataset commits its renames to the intent
    // log, but the data only of the file flushed.
    dataSync,
};

// What a file's new name does to the file that had that place: there was
// none (a move), the rename replaces it, or it has another spelling of the
// name and is removed once the rename is made.
enum class Naming { fresh, overOld, besideOld };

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

// fsync (or fdatasync), where the file system can flush; one that cannot
// (some network and user-space file systems, for directories) is no failure.
bool flushed(int fd, int (*flush)(int) = ::fsync)
{
    return flush(fd) == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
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

constexpr long EXT4_MAGIC = 0xEF53; // ext2 and ext3 too
constexpr long BTRFS_MAGIC = 0x9123683E;
constexpr long XFS_MAGIC = 0x58465342;
constexpr long TMPFS_MAGIC = 0x01021994;
constexpr long RAMFS_MAGIC = 0x858458F6;
// FUSE mounts, with a block device (fuseblk) or without.
constexpr long FUSE_MAGIC = 0x65735546;

// Whether the ext-family file system on device writes a replaced file's
// data before it commits the rename: only with a journal that orders data
// (data=ordered or data=journal, which a mount without a journal does not
// list) and with auto_da_alloc. /proc/fs/ext4 lists every option in force
// under the device's kernel name, which /sys gives.
bool ext4OrdersRenames(dev_t device)
{
    const std::string link = "/sys/dev/block/" + std::to_string(::major(device)) + ":" +
                             std::to_string(::minor(device));
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    const std::string name = fs::path(std::string(target, static_cast<std::size_t>(n))).filename();
    std::ifstream options("/proc/fs/ext4/" + name + "/options");
    bool ordered = false, autoDaAlloc = false;
    for (std::string option; std::getline(options, option);) {
        ordered = ordered || option == "data=ordered" || option == "data=journal";
        autoDaAlloc = autoDaAlloc || option == "auto_da_alloc";
    }
    return ordered && autoDaAlloc;
}

DataOrdering orderingOf(const std::string& dir, dev_t device)
{
    static std::vector<std::pair<dev_t, DataOrdering>> known;
    for (const auto& [dev, ordering] : known) {
        if (dev == device)
            return ordering;
    }
    const bool blockDevice = ::major(device) != 0;
    DataOrdering ordering = DataOrdering::dataSync;
    struct statfs fsInfo;
    if (::statfs(dir.c_str(), &fsInfo) != 0) {
        // Where a FUSE program may lie behind it, each file is flushed: that
        // costs time, never a file.
        if (!blockDevice)
            ordering = DataOrdering::eachFile;
    } else {
        switch (static_cast<long>(fsInfo.f_type)) {
        case FUSE_MAGIC:
            // A block device, FUSE's own too (fuseblk: exFAT through
            // mount.exfat-fuse), is flushed by syncfs.
            ordering = blockDevice ? DataOrdering::dataSync : DataOrdering::eachFile;
            break;
        case EXT4_MAGIC:
            ordering = blockDevice && ext4OrdersRenames(device) ? DataOrdering::ordersReplacement
                                                                : DataOrdering::dataSync;
            break;
        case BTRFS_MAGIC:
            ordering = DataOrdering::ordersReplacement;
            break;
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
            ordering = DataOrdering::keepsNothing;
            break;
        case XFS_MAGIC:
            ordering = DataOrdering::writeOut;
            break;
        default:
            break;
        }
    }
    known.emplace_back(device, ordering);
    return ordering;
}

bool fileByFile(const std::string& dir, dev_t device)
{
    return orderingOf(dir, device) == DataOrdering::eachFile;
}

// Whether a file needs a flush before it takes a name on a file system of
// the ordering: before every name where each file is flushed, else before
// one that takes an old file's place, unless the file system orders that
// rename itself or keeps nothing.
bool flushNeeded(DataOrdering ordering, Naming naming)
{
    switch (ordering) {
    case DataOrdering::eachFile:
        return true;
    case DataOrdering::keepsNothing:
        return false;
    case DataOrdering::ordersReplacement:
        return naming == Naming::besideOld;
    case DataOrdering::writeOut:
    case DataOrdering::dataSync:
        break;
    }
    return naming != Naming::fresh;
}

// The flush that the open file fd needs, where it needs one.
bool readyForName(int fd, DataOrdering ordering, Naming naming)
{
    if (!flushNeeded(ordering, naming))
        return true;
    if (ordering == DataOrdering::eachFile)
        return flushed(fd);
    if (ordering == DataOrdering::writeOut &&
        ::sync_file_range(fd, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        return true;
    if (ordering == DataOrdering::writeOut && errno != EINVAL && errno != ENOSYS && errno != ESPIPE)
        return false;
    return flushed(fd, ::fdatasync);
}

// One open directory per file system changed, for syncfs; on file systems
// whose files are flushed one by one, every directory changed.
struct ChangedFileSystem {
    dev_t device;
    int fd;
    std::string dir;
    bool fileByFile;
    std::set<std::string> dirs;
};

std::vector<ChangedFileSystem>& changedFileSystems()
{
    static std::vector<ChangedFileSystem> list;
    return list;
}

// Whether the run changed a file system whose files are flushed one by one.
bool changedFileByFile = false;

// Records that dir, whose status is st, changed.
void noted(const std::string& dir, const struct stat& st)
{
    auto& list = changedFileSystems();
    const auto known = std::find_if(list.begin(), list.end(),
                                    [&](const ChangedFileSystem& entry) { return entry.device == st.st_dev; });
    if (known != list.end()) {
        if (known->fileByFile)
            known->dirs.insert(dir);
        return;
    }
    const bool each = fileByFile(dir, st.st_dev);
    changedFileByFile = changedFileByFile || each;
    // A directory that may not be read is no handle for syncfs; one above
    // it on the same file system serves as well.
    fs::path name = dir;
    for (int up = 0; up < 64; ++up) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            list.push_back({st.st_dev, fd, name.native(), each, {}});
            if (each)
                list.back().dirs.insert(dir);
            return;
        }
        name /= "..";
        struct stat above;
        if (::stat(name.c_str(), &above) != 0 || above.st_dev != st.st_dev)
            return;
    }
}

// A directory in which a file is about to get a name. Looked up before the
// change, so that the file can be flushed first where its file system needs
// that, and noted once the change is made.
class NameChange {
public:
    explicit NameChange(std::string directory) : dir(std::move(directory))
    {
        found = ::stat(dir.c_str(), &st) == 0;
    }
    DataOrdering ordering() const { return found ? orderingOf(dir, st.st_dev) : DataOrdering::dataSync; }
    // Sees to it that the file at path has its data on disk by the time it
    // takes a new name, where its file system needs that. A symbolic link
    // holds no data of its own.
    bool readyAt(const char* path, Naming naming) const
    {
        const DataOrdering how = ordering();
        if (!flushNeeded(how, naming))
            return true;
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ELOOP;
        const bool ok = readyForName(fd, how, naming);
        const int error = errno;
        ::close(fd);
        errno = error;
        return ok;
    }
    void made() const
    {
        if (found)
            noted(dir, st);
    }

private:
    std::string dir;
    struct stat st {};
    bool found = false;
};

std::string dirOfFile(const char* path)
{
    return dirOf(fs::path(path).parent_path());
}

// renameat2 with RENAME_NOREPLACE, or link and unlink where that call is
// refused.
MoveResult renameNoReplace(const char* from, const char* to)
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
    onDisk = false;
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

bool PendingFile::flush()
{
    onDisk = handle >= 0 && flushed(handle);
    return onDisk;
}

bool PendingFile::readyForName(DataOrdering ordering, Naming naming)
{
    if (handle < 0 || named) {
        errno = EBADF;
        return false;
    }
    if (onDisk)
        return true;
    // A file flushed whole is not flushed twice.
    return ordering == DataOrdering::eachFile ? flush() : ::readyForName(handle, ordering, naming);
}

bool PendingFile::linkAs(const fs::path& target)
{
    const NameChange change(dirName);
    if (!readyForName(change.ordering(), Naming::fresh))
        return false;
    if (anonymous) {
        named = ::linkat(AT_FDCWD, reopenName.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (named)
            change.made();
        return named;
    }
    switch (renameNoReplace(reopenName.c_str(), target.c_str())) {
    case MoveResult::moved:
    case MoveResult::sourceStays: // the hidden name stays beside the new file
        named = true;
        change.made();
        return true;
    case MoveResult::exists:
        errno = EEXIST;
        return false;
    case MoveResult::cannotHere:
    case MoveResult::notOnDisk:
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
    if (named)
        change.made();
    return named;
}

bool PendingFile::replace(const fs::path& target)
{
    const NameChange change(dirName);
    if (!readyForName(change.ordering(), Naming::overOld))
        return false;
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
        change.made();
        return true;
    }
    named = ::rename(reopenName.c_str(), target.c_str()) == 0;
    if (named)
        change.made();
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
    return ok && out.flush();
}

MoveResult renameNew(const char* from, const char* to)
{
    const NameChange change(dirOfFile(from));
    if (!change.readyAt(from, Naming::fresh))
        return MoveResult::notOnDisk;
    const MoveResult result = renameNoReplace(from, to);
    if (result == MoveResult::moved || result == MoveResult::sourceStays) {
        change.made();
        noteChange(fs::path(to).parent_path());
    }
    return result;
}

MoveResult renameOver(const char* from, const char* to, bool oldSpellingGoes)
{
    const NameChange change(dirOfFile(from));
    if (!change.readyAt(from, oldSpellingGoes ? Naming::besideOld : Naming::overOld))
        return MoveResult::notOnDisk;
    if (::rename(from, to) != 0)
        return MoveResult::cannotHere;
    change.made();
    noteChange(fs::path(to).parent_path());
    return MoveResult::moved;
}

bool renameSpelling(const fs::path& from, const fs::path& to)
{
    const std::string dir = dirOf(from.parent_path());
    const NameChange change(dir);
    if (!change.readyAt(from.c_str(), Naming::fresh))
        return false;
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
    change.made();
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

bool noteChange(const fs::path& dir)
{
    const std::string name = dirOf(dir);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0)
        return false;
    noted(name, st);
    return fileByFile(name, st.st_dev);
}

bool flushChanges(fs::path& failed)
{
    bool ok = true;
    const auto fail = [&](const std::string& dir) {
        if (ok)
            failed = dir;
        ok = false;
    };
    for (const auto& entry : changedFileSystems()) {
        if (::syncfs(entry.fd) != 0)
            fail(entry.dir);
        // A directory that is gone, or may not be read, has nothing to
        // flush that the run could flush.
        for (const std::string& dir : entry.dirs) {
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (!flushed(fd))
                fail(dir);
            ::close(fd);
        }
    }
    // What such a FUSE program keeps on this computer (mergerfs, bindfs,
    // fusefat, which flushes not even a file) lies unwritten in the file
    // systems below it, which only a flush of everything reaches.
    if (changedFileByFile)
        ::sync();
    return ok;
}

bool syncRemovals(const fs::path& dir)
{
    const bool ok = syncDirectory(dir);
    if (changedFileByFile)
        ::sync();
    return ok;
}
