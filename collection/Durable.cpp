#include "collection/Durable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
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
constexpr long ZFS_MAGIC = 0x2FC12FC1;
constexpr long TMPFS_MAGIC = 0x01021994;
constexpr long RAMFS_MAGIC = 0x858458F6;
// FUSE mounts, with a block device (fuseblk) or without.
constexpr long FUSE_MAGIC = 0x65735546;

// The kernel's version, major * 100 + minor; 0 when it cannot be read.
int kernelVersion()
{
    struct utsname names;
    int major = 0, minor = 0;
    if (::uname(&names) != 0 || std::sscanf(names.release, "%d.%d", &major, &minor) != 2)
        return 0;
    return major * 100 + minor;
}

// What the tool reads of the file system that dir, on device, lies on. The
// ext family lists every option in force in /proc/fs/ext4, under the
// device's kernel name, which /sys gives.
FileSystemFacts probe(const std::string& dir, dev_t device)
{
    FileSystemFacts facts;
    facts.blockDevice = ::major(device) != 0;
    struct statfs fsInfo;
    facts.statfsRead = ::statfs(dir.c_str(), &fsInfo) == 0;
    if (!facts.statfsRead)
        return facts;
    facts.magic = static_cast<long>(fsInfo.f_type);
    if (facts.magic == BTRFS_MAGIC)
        facts.kernel = kernelVersion();
    if (facts.magic != EXT4_MAGIC || !facts.blockDevice)
        return facts;
    const std::string link = "/sys/dev/block/" + std::to_string(::major(device)) + ":" +
                             std::to_string(::minor(device));
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return facts;
    const std::string name = fs::path(std::string(target, static_cast<std::size_t>(n))).filename();
    std::ifstream options("/proc/fs/ext4/" + name + "/options");
    facts.ext4OptionsRead = options.is_open();
    for (std::string option; std::getline(options, option);)
        facts.ext4Options.push_back(option);
    facts.ext4OptionsRead = facts.ext4OptionsRead && !facts.ext4Options.empty();
    return facts;
}

DataOrdering orderingOf(const std::string& dir, dev_t device)
{
    static std::vector<std::pair<dev_t, DataOrdering>> known;
    for (const auto& [dev, ordering] : known) {
        if (dev == device)
            return ordering;
    }
    const DataOrdering ordering = orderingFor(probe(dir, device));
    known.emplace_back(device, ordering);
    return ordering;
}

bool fileByFile(const std::string& dir, dev_t device)
{
    return orderingOf(dir, device) == DataOrdering::eachFile;
}

// The flush of the open file fd that a plan asks for.
bool flushFile(int fd, FileFlush how)
{
    switch (how) {
    case FileFlush::none:
        return true;
    case FileFlush::fullSync:
        return flushed(fd);
    case FileFlush::extentMap: {
        // Counts the extents only; the flag has them written and recorded.
        struct fiemap map {};
        map.fm_length = FIEMAP_MAX_OFFSET;
        map.fm_flags = FIEMAP_FLAG_SYNC;
        if (::ioctl(fd, FS_IOC_FIEMAP, &map) == 0)
            return true;
        if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL)
            return false;
        break;
    }
    case FileFlush::writeOut:
        if (::sync_file_range(fd, 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE)
            return false;
        break;
    case FileFlush::dataSync:
        break;
    }
    return flushed(fd, ::fdatasync);
}

// A directory flush that failed after its change was made: the change
// stands, but the run may not report success.
std::string unflushedDir;

// Flushes the directory that just got or lost a name, where the plan asks
// for that; a failure is kept for the end of the run. A directory that may
// be written but not read cannot be opened to flush it; its whole file
// system can, through a file open in it (fd, or the one at path).
bool directoryDone(const std::string& dir, const NamePlan& plan, int fd = -1, const char* path = nullptr)
{
    if (!plan.directoryAfter || syncDirectory(dir))
        return true;
    const int own = fd < 0 && path ? ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
    const bool ok = (fd >= 0 || own >= 0) && ::syncfs(fd >= 0 ? fd : own) == 0;
    if (own >= 0)
        ::close(own);
    if (ok)
        return true;
    if (unflushedDir.empty())
        unflushedDir = dir;
    return false;
}

// Keeps the file at path in use while its last name goes and until its
// directory is flushed: the kernel frees an inode and its blocks for other
// files only once nothing uses it, and the disk names it until then.
class InUse {
public:
    explicit InUse(const char* path) : fd(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC)) {}
    ~InUse()
    {
        if (fd >= 0)
            ::close(fd);
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    int fd;
};

// Gives the file at path the free hidden name hidden in dir, by a rename;
// the name is taken only where nothing has it, since a plain rename would
// replace what does.
bool hideUnder(const std::string& dir, const char* path, std::string& hidden)
{
    return takeHiddenName(dir, hidden, [&](const std::string& name) {
        struct stat taken;
        if (::lstat(name.c_str(), &taken) == 0) {
            errno = EEXIST;
            return false;
        }
        return errno == ENOENT && ::rename(path, name.c_str()) == 0;
    });
}

// Where the directory is flushed after a rename that replaces a file, the
// old file gets a second, hidden name first, which goes only once the
// directory is on disk: until then nothing the old file holds is freed for
// another file to take while the disk still names it. Where there are no
// links (FAT, exFAT), the old file moves to the hidden name instead, so that
// the rename replaces nothing, and comes back if the rename fails.
class OldKept {
public:
    OldKept(const std::string& dir, const char* target, const NamePlan& plan) : dir(dir), target(target), plan(plan)
    {
        if (!plan.directoryAfter)
            return;
        if (takeHiddenName(dir, kept, [&](const std::string& name) { return ::link(target, name.c_str()) == 0; }))
            return;
        const bool noLinks = errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP;
        moved = noLinks && hideUnder(dir, target, kept);
        if (!moved)
            kept.clear();
    }
    // The new file has the name.
    void replaced() { done = true; }
    ~OldKept()
    {
        // errno stays what the rename left for the caller.
        const int error = errno;
        if (moved && !done) {
            (void)::rename(kept.c_str(), target);
        } else if (!kept.empty()) {
            const InUse old(kept.c_str());
            if (::unlink(kept.c_str()) == 0)
                (void)directoryDone(dir, plan);
        }
        errno = error;
    }
    OldKept(const OldKept&) = delete;
    OldKept& operator=(const OldKept&) = delete;

private:
    std::string dir;
    const char* target;
    const NamePlan& plan;
    std::string kept;
    bool moved = false;
    bool done = false;
};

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

// A directory in which a file is about to get a name, or lose one. Looked
// up before the change, so that the file can be flushed first where its
// file system needs that, and noted once the change is made.
class NameChange {
public:
    explicit NameChange(std::string directory) : dir(std::move(directory))
    {
        found = ::stat(dir.c_str(), &st) == 0;
    }
    // A directory that cannot be looked up gets the plan that keeps most.
    DataOrdering ordering() const
    {
        return found ? orderingOf(dir, st.st_dev) : DataOrdering::durableRename;
    }
    NamePlan plan(Naming naming, bool unnamed = false) const { return namePlan(ordering(), naming, unnamed); }
    // Sees to it that the file at path has its data on disk by the time it
    // takes a new name, as the plan asks. A symbolic link holds no data of
    // its own.
    static bool readyAt(const char* path, const NamePlan& plan)
    {
        if (plan.file == FileFlush::none)
            return true;
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ELOOP;
        const bool ok = flushFile(fd, plan.file);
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
    const std::string& name() const { return dir; }
    bool exists() const { return found; }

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

DataOrdering orderingFor(const FileSystemFacts& facts)
{
    // Where nothing can be told, the ordering that keeps most: a FUSE
    // program may lie behind a device without a number, else the file
    // system may keep no journal.
    if (!facts.statfsRead)
        return facts.blockDevice ? DataOrdering::durableRename : DataOrdering::eachFile;
    switch (facts.magic) {
    case FUSE_MAGIC:
        // A block device, FUSE's own too (fuseblk: exFAT through
        // mount.exfat-fuse, ntfs-3g), is flushed by syncfs; what the
        // program keeps in order cannot be told.
        return facts.blockDevice ? DataOrdering::durableRename : DataOrdering::eachFile;
    case EXT4_MAGIC: {
        // A journal lists its data mode; a mount without one lists none.
        const auto has = [&](const char* option) {
            return std::find(facts.ext4Options.begin(), facts.ext4Options.end(), option) != facts.ext4Options.end();
        };
        const bool journal = std::any_of(facts.ext4Options.begin(), facts.ext4Options.end(),
                                         [](const std::string& option) { return option.rfind("data=", 0) == 0; });
        if (!facts.blockDevice || !facts.ext4OptionsRead || !journal)
            return DataOrdering::durableRename;
        return (has("data=ordered") || has("data=journal")) && has("auto_da_alloc") ? DataOrdering::ordersReplacement
                                                                                      : DataOrdering::dataSync;
    }
    case BTRFS_MAGIC:
        return facts.kernel >= 602 ? DataOrdering::recordExtents : DataOrdering::dataSync;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
        return DataOrdering::keepsNothing;
    case XFS_MAGIC:
        return DataOrdering::writeOut;
    case ZFS_MAGIC:
        return DataOrdering::dataSync;
    default:
        return DataOrdering::durableRename;
    }
}

NamePlan namePlan(DataOrdering ordering, Naming naming, bool unnamed)
{
    NamePlan plan;
    switch (ordering) {
    case DataOrdering::eachFile:
        plan.file = FileFlush::fullSync;
        break;
    case DataOrdering::keepsNothing:
        break;
    case DataOrdering::ordersReplacement:
        if (naming == Naming::besideOld)
            plan.file = FileFlush::dataSync;
        break;
    case DataOrdering::writeOut:
        if (naming != Naming::fresh)
            plan.file = FileFlush::writeOut;
        break;
    case DataOrdering::recordExtents:
        if (naming != Naming::fresh)
            plan.file = FileFlush::extentMap;
        break;
    case DataOrdering::dataSync:
        if (naming != Naming::fresh)
            plan.file = FileFlush::dataSync;
        break;
    case DataOrdering::durableRename:
        // A file moved onto a free name keeps its data where it is; any
        // other is flushed whole, its link count too, which an unnamed
        // file has only once linked: one that replaces a file is linked
        // under a hidden name first, one that takes a free name is linked
        // under it and flushed once more.
        if (naming != Naming::fresh || unnamed)
            plan.file = FileFlush::fullSync;
        plan.linkFirst = unnamed && naming != Naming::fresh;
        plan.linkCountAfter = unnamed && naming == Naming::fresh;
        plan.directoryAfter = true;
        break;
    }
    return plan;
}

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
    dirFlushed = 0;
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

bool PendingFile::linkHidden(std::string& hidden)
{
    return takeHiddenName(dirName, hidden, [this](const std::string& name) {
        return ::linkat(AT_FDCWD, reopenName.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
}

bool PendingFile::readyForName(const NamePlan& plan)
{
    if (handle < 0 || named) {
        errno = EBADF;
        return false;
    }
    if (plan.linkFirst && anonymous) {
        // From here on the file is one under a hidden name, which goes
        // with the object unless the file gets its name.
        std::string hidden;
        if (!linkHidden(hidden))
            return false;
        anonymous = false;
        reopenName = hidden;
        onDisk = false;
    }
    // A file flushed whole is not flushed twice.
    if (onDisk || plan.file == FileFlush::none)
        return true;
    if (plan.file == FileFlush::fullSync)
        return flush();
    return flushFile(handle, plan.file);
}

// Once the file has its name: what the plan asks for after that, with the
// outcome kept for syncName.
void PendingFile::nameOnDisk(const NamePlan& plan)
{
    if (plan.linkCountAfter && !flush()) {
        dirFlushed = -1;
        if (unflushedDir.empty())
            unflushedDir = dirName;
    } else if (plan.directoryAfter) {
        dirFlushed = directoryDone(dirName, plan, handle) ? 1 : -1;
    }
}

bool PendingFile::linkAs(const fs::path& target)
{
    const NameChange change(dirName);
    const NamePlan plan = change.plan(Naming::fresh, anonymous);
    if (!readyForName(plan))
        return false;
    if (anonymous) {
        named = ::linkat(AT_FDCWD, reopenName.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (named) {
            change.made();
            nameOnDisk(plan);
        }
        return named;
    }
    switch (renameNoReplace(reopenName.c_str(), target.c_str())) {
    case MoveResult::moved:
    case MoveResult::sourceStays: // the hidden name stays beside the new file
        named = true;
        change.made();
        nameOnDisk(plan);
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
    if (named) {
        change.made();
        nameOnDisk(plan);
    }
    return named;
}

bool PendingFile::replace(const fs::path& target)
{
    const NameChange change(dirName);
    const NamePlan plan = change.plan(Naming::overOld, anonymous);
    if (!readyForName(plan))
        return false;
    if (anonymous) {
        // No call puts an unnamed file over a name: it takes a hidden name
        // for the moment of the rename.
        std::string hidden;
        if (!linkHidden(hidden))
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
    OldKept old(dirName, target.c_str(), plan);
    named = ::rename(reopenName.c_str(), target.c_str()) == 0;
    if (named) {
        old.replaced();
        change.made();
        // The old file is gone once the rename is made: a directory flush
        // that fails then fails the run, not the entry.
        nameOnDisk(plan);
    }
    return named;
}

bool PendingFile::syncName()
{
    if (dirFlushed != 0)
        return dirFlushed > 0;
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

namespace {

// A move that never leaves the file in neither place, for file systems that
// put name changes on disk in any order: the file is linked under to (a
// link never replaces), that directory flushed, and only then from goes.
// cannotHere where no link can be made (no links here, another file system).
MoveResult linkThenUnlink(const char* from, const char* to, const NameChange& target, const NamePlan& plan)
{
    if (::link(from, to) != 0)
        return errno == EEXIST ? MoveResult::exists : MoveResult::cannotHere;
    target.made();
    if (!directoryDone(target.name(), plan, -1, to)) {
        // Not on disk: the new name goes again, the file stays where it was.
        const int error = errno;
        (void)::unlink(to);
        errno = error;
        return MoveResult::notOnDisk;
    }
    return ::unlink(from) == 0 ? MoveResult::moved : MoveResult::sourceStays;
}

} // namespace

MoveResult renameNew(const char* from, const char* to)
{
    const NameChange change(dirOfFile(from));
    const NamePlan plan = change.plan(Naming::fresh);
    if (!NameChange::readyAt(from, plan))
        return MoveResult::notOnDisk;
    const MoveResult result = plan.directoryAfter ? linkThenUnlink(from, to, NameChange(dirOfFile(to)), plan)
                                                  : renameNoReplace(from, to);
    if (result == MoveResult::moved || result == MoveResult::sourceStays) {
        change.made();
        noteChange(fs::path(to).parent_path());
    }
    return result;
}

MoveResult renameOver(const char* from, const char* to, bool oldSpellingGoes)
{
    const NameChange change(dirOfFile(from));
    const NamePlan plan = change.plan(oldSpellingGoes ? Naming::besideOld : Naming::overOld);
    if (!NameChange::readyAt(from, plan))
        return MoveResult::notOnDisk;
    if (!plan.directoryAfter) {
        if (::rename(from, to) != 0)
            return MoveResult::cannotHere;
        change.made();
        noteChange(fs::path(to).parent_path());
        return MoveResult::moved;
    }
    // The file takes a hidden name beside to first, which a link can give
    // without replacing anything; from goes once to's directory is on disk.
    const NameChange target(dirOfFile(to));
    std::string hidden;
    if (!takeHiddenName(target.name(), hidden, [&](const std::string& name) { return ::link(from, name.c_str()) == 0; }))
        return MoveResult::cannotHere;
    OldKept old(target.name(), to, plan);
    if (::rename(hidden.c_str(), to) != 0) {
        const int error = errno;
        ::unlink(hidden.c_str());
        errno = error;
        return MoveResult::cannotHere;
    }
    old.replaced();
    target.made();
    // A new name that may not be on disk keeps the source, and the run
    // fails at its end.
    if (!directoryDone(target.name(), plan, -1, to))
        return MoveResult::moved;
    change.made();
    return ::unlink(from) == 0 ? MoveResult::moved : MoveResult::sourceStays;
}

bool renameSpelling(const fs::path& from, const fs::path& to)
{
    const std::string dir = dirOf(from.parent_path());
    const NameChange change(dir);
    const NamePlan plan = change.plan(Naming::fresh);
    if (!NameChange::readyAt(from.c_str(), plan))
        return false;
    std::string hidden;
    if (!hideUnder(dir, from.c_str(), hidden))
        return false;
    change.made();
    if (::rename(hidden.c_str(), to.c_str()) == 0) {
        (void)directoryDone(dir, plan, -1, to.c_str());
        return true;
    }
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

bool removeName(const fs::path& path)
{
    const NameChange change(dirOf(path.parent_path()));
    const NamePlan plan = change.plan(Naming::overOld);
    struct stat st;
    std::string hidden;
    // Where the directory is flushed, a file first takes a hidden name, so
    // that what it holds is freed only once the disk no longer has its own;
    // the hidden name's removal is flushed at once too, for a checker that
    // would cut short a file sharing blocks with a name left on disk (FAT).
    const bool hide = plan.directoryAfter && change.exists() && ::lstat(path.c_str(), &st) == 0 &&
                      !S_ISDIR(st.st_mode) && hideUnder(change.name(), path.c_str(), hidden);
    std::optional<InUse> gone;
    if (plan.directoryAfter)
        gone.emplace(hide ? hidden.c_str() : path.c_str());
    if (!hide && ::remove(path.c_str()) != 0)
        return false;
    if (change.exists()) {
        change.made();
        (void)directoryDone(change.name(), plan);
    }
    if (hide && ::unlink(hidden.c_str()) != 0) {
        const int error = errno;
        (void)::rename(hidden.c_str(), path.c_str());
        errno = error;
        return false;
    }
    if (hide)
        (void)directoryDone(change.name(), plan);
    return true;
}

void noteChangeFlushed(const fs::path& dir)
{
    const NameChange change(dirOf(dir));
    // A directory that cannot be looked up cannot be flushed either.
    if (!change.exists())
        return;
    change.made();
    (void)directoryDone(change.name(), change.plan(Naming::overOld));
}

bool flushChanges(fs::path& failed)
{
    bool ok = true;
    const auto fail = [&](const std::string& dir) {
        if (ok)
            failed = dir;
        ok = false;
    };
    if (!unflushedDir.empty())
        fail(unflushedDir);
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
