#pragma once
// What keeps a run that is cut off (power cut, signal, full disk) from
// costing a file: new files that take their final name only when complete,
// moves by a rename that never replaces, and the file systems a run changed,
// flushed before it reports success.
//
// Where a flush of a whole file system (syncfs) does not reach the storage,
// on FUSE mounts without a block device (mergerfs, bindfs, sshfs, gocryptfs,
// fusefat), each file is flushed on its own before it takes its name, and
// each changed directory and then everything (sync) before success.
// Elsewhere a file that takes an old file's place has its data written out
// first where the file system might put the rename on disk before the
// data, and where it keeps no journal each name change is on disk before
// the next one (see DataOrdering). The calls below that give a file a name
// or take one away decide that themselves, once per file system, and note
// the change.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// The signal that asked the run to stop, or 0. Set by the driver's handlers;
// work that goes over many files stops between two of them.
extern volatile std::sig_atomic_t stopSignal;
inline bool stopRequested()
{
    return stopSignal != 0;
}

// What the tool reads of a file system to choose how a file takes a name
// there: its statfs answer, whether it lies on a block device, for the ext
// family the options in force (/proc/fs/ext4/NAME/options, a line each),
// and the kernel's version (major * 100 + minor, 0 when unknown).
struct FileSystemFacts {
    bool statfsRead = false;
    long magic = 0;
    bool blockDevice = false;
    bool ext4OptionsRead = false;
    std::vector<std::string> ext4Options;
    int kernel = 0;
};

// How a file system orders a file's data, a new name of it and what that
// name frees, and so what a name change there needs.
enum class DataOrdering {
    // Writes the data of a file renamed over another before that rename
    // itself (ext4 with a journal that orders data, and auto_da_alloc),
    // though not before a rename onto a name that is free.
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
    // btrfs starts writing a file renamed over another but does not wait
    // for it, and a commit does not wait for data in flight: the data is
    // written and recorded in the file's extents first. Since Linux 6.2 a
    // FIEMAP with FIEMAP_FLAG_SYNC waits for that, as fiemap lists those
    // extents, and commits no log; an older btrfs gets dataSync.
    recordExtents,
    // A journal that orders metadata but not data (ext4 data=writeback or
    // noauto_da_alloc), or ZFS, whose intent log commits renames on any
    // fsync in a dataset but the data only of the file flushed, or btrfs
    // before Linux 6.2: fdatasync before a replacing rename.
    dataSync,
    // No journal (ext2, ext4 without one, FAT and exFAT in the kernel), or
    // one that cannot be told: metadata blocks reach the disk in any order,
    // so a freed inode or block can be reused on disk while the directory
    // that named it is not. A file that replaces one, or a new copy, is
    // flushed before its name, each directory that got or lost a name is
    // flushed before the next change, a file replaced or removed keeps a
    // hidden name until then, and a moved file keeps its old name until its
    // new one is on disk (where there are no links, it is copied).
    durableRename,
};

// The ordering of a file system with these facts.
DataOrdering orderingFor(const FileSystemFacts& facts);

// What a file's new name does to the file that had that place: there was
// none (a move), the rename replaces it, or it has another spelling of the
// name and is removed once the rename is made.
enum class Naming { fresh, overOld, besideOld };

// The flush of a file before its new name can reach the disk.
enum class FileFlush { none, writeOut, extentMap, dataSync, fullSync };

// What a name change takes on a file system of an ordering.
struct NamePlan {
    FileFlush file = FileFlush::none;
    // An unnamed file gets a hidden name before that flush, so that the
    // flush writes a link count that its new name can stand on; or, for a
    // name that replaces nothing, it is flushed again once linked.
    bool linkFirst = false;
    bool linkCountAfter = false;
    // The directory that got the name is flushed at once, before the next
    // change may reuse what the name freed; a moved file's old name goes
    // only after that.
    bool directoryAfter = false;
};
NamePlan namePlan(DataOrdering ordering, Naming naming, bool unnamed);

// A new file written out of sight in its target's directory: an unnamed
// file where the file system has them (so that not even SIGKILL leaves it
// behind while it is written), else a hidden name. It is discarded unless
// it gets a name.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the file (mode 0600) in dir, "." when dir is empty; false with
    // errno set. The file stays open until the object goes, named or not.
    bool create(const std::filesystem::path& dir);
    int fd() const { return handle; }
    // A name by which the pending file can be opened again, for streams.
    const std::string& openName() const { return reopenName; }
    // Flushes the file's data to disk; false with errno set.
    bool flush();
    // Gives the file the name target, in the directory it was created in,
    // which must not exist yet; false with errno set (EEXIST when it does).
    bool linkAs(const std::filesystem::path& target);
    // Gives the file the name target, in the directory it was created in,
    // replacing what has it now; false when its data could not be written
    // out first where that is needed. No call puts an unnamed file over a name,
    // so for the instant between two calls it has a hidden one.
    bool replace(const std::filesystem::path& target);
    // Flushes the directory that now holds the file's name.
    bool syncName();

private:
    void discard();
    // Links the unnamed file under a free hidden name beside its place.
    bool linkHidden(std::string& hidden);
    bool readyForName(const NamePlan& plan);
    void nameOnDisk(const NamePlan& plan);

    int handle = -1;
    bool anonymous = false;
    bool named = false;
    bool onDisk = false;
    int dirFlushed = 0; // 1 once the name's directory is on disk, -1 when that flush failed
    std::string dirName;
    std::string reopenName; // /proc/self/fd/N, or the hidden name
};

// Copies the regular file source (a symbolic link is followed) into out with
// its permission bits, and flushes it to disk (out.flush()). False when the
// source is not a regular file that can be read, or a write fails.
bool copyToPending(const char* source, PendingFile& out);

enum class MoveResult {
    moved,       // the file has its new name and no longer the old one
    exists,      // the target exists (also as another link to the source)
    sourceStays, // linked under the new name, but the old one cannot go
    cannotHere,  // no rename serves here (another file system, say): copy
    notOnDisk,   // the file, or its new name, could not be flushed; it stays where it was
};

// Moves from to to on one file system without ever replacing to: renameat2
// with RENAME_NOREPLACE, or link and unlink where that call is refused.
// Where the file system keeps no journal: link, the new name's directory
// flushed (notOnDisk, the link undone, when that fails), then unlink;
// cannotHere where it has no links, so that the caller copies.
MoveResult renameNew(const char* from, const char* to);

// Renames from over to, replacing what has that name, once from's data is
// written out where that is needed: moved, notOnDisk or cannotHere (errno
// set); sourceStays where from is linked in to's place but cannot go.
// Where the file system keeps no journal, from is linked under a hidden
// name beside to and renamed over it, and goes once to's directory is on
// disk; when that flush fails, from stays and the run fails at its end.
// oldSpellingGoes: the old file has another spelling of the name, which
// the caller removes next, so that the rename may replace nothing and its
// data must be on disk before that on every file system that keeps
// anything.
MoveResult renameOver(const char* from, const char* to, bool oldSpellingGoes = false);

// Renames from to to, its own name in another spelling on a file system
// that folds letter case, by way of a hidden name in the same directory:
// FAT through FUSE frees a file's data when it is renamed onto itself. A
// stop between the two steps leaves the file under the hidden name.
bool renameSpelling(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the directory itself, so that names made or removed in it last.
bool syncDirectory(const std::filesystem::path& dir);

// Records that the directory dir ("." when empty) changed, so that
// flushChanges reaches it. True when its file system is one whose files are
// flushed one by one.
bool noteChange(const std::filesystem::path& dir);

// Removes the file or empty directory at path, as remove() does, and notes
// the change; false with errno set. Where the file system keeps no journal,
// a file takes a hidden name first and goes only once the directory is on
// disk, so that what it held is not reused while the disk still has its
// name; the directory is flushed again after the hidden name goes.
bool removeName(const std::filesystem::path& path);

// Records that names went from the directory dir, or that it is new, as
// noteChange does. Where the file system keeps no journal, the directory
// is flushed at once: what the names held is then not reused on disk while
// the disk still has the names, and what goes into a new directory is not
// on disk before the directory's own name.
void noteChangeFlushed(const std::filesystem::path& dir);

// Flushes every file system noted so far (syncfs), and where that does not
// reach the storage every directory noted on it, as far as the file system
// passes that on, and then everything (sync); false when a flush fails, or
// one of a directory failed during the run, with a directory on that file
// system in failed.
bool flushChanges(std::filesystem::path& failed);

// Flushes the directory dir once names went from it, and everything where
// the run changed a file system that flushChanges flushes so.
bool syncRemovals(const std::filesystem::path& dir);
