// Power cuts on real file systems on loop devices: ext4, and xfs, also
// reached through FUSE programs that hand each call on to them. What the
// disk holds at a moment is a copy of the image taken while the file system
// is still mounted; the copy is repaired as the next start would repair it
// and then read. A run that says it succeeded has all of its work on disk,
// and a run cut off in the middle costs no file: each is where it was or
// where it went, whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/collection.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/sample.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

using Snapshot = std::map<std::string, std::string>;

// A sparse image of 64 MiB with an empty ext4 file system, of small blocks
// and many inodes for many small files, with a journal or without one (as
// on some SD cards and cloud images; ext2 is the same on disk). The inode
// tables and the journal are written now, so that no lazy initialisation
// writes to the disk while a test takes its copies. mkfs.ext4 zeroes them by
// punching holes in an image file; with withJournalSpace it writes the zeros
// instead, so that the image holds room for the journal from the start,
// also on a file system that runs full.
fs::path formatted(const fs::path& image, bool withJournalSpace = false, bool journal = true)
{
    makeSparseFile(image, 64 << 20);
    ChildOptions options;
    std::string extended = "lazy_itable_init=0,lazy_journal_init=0";
    if (withJournalSpace) {
        options.env["UNIX_IO_NOZEROOUT"] = "1";
        extended += ",nodiscard";
    }
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "16384", "-E", extended};
    if (!journal)
        argv.insert(argv.end(), {"-O", "^has_journal"});
    argv.push_back(image.string());
    const ChildResult mkfs = runProgram(options, findProgram("mkfs.ext4"), argv);
    if (mkfs.exitStatus != 0)
        throw std::runtime_error("mkfs.ext4 failed: " + mkfs.out + mkfs.err);
    // The journal (4 MiB here) and the inode tables (4 MiB) take blocks.
    struct stat st {};
    if (withJournalSpace && journal && (stat(image.c_str(), &st) != 0 || st.st_blocks * 512LL < (8LL << 20)))
        throw std::runtime_error("mkfs.ext4 left holes for the journal in " + image.string() +
                                 ", though UNIX_IO_NOZEROOUT was set");
    return image;
}

// The kinds of disk the tests make: "ext4", "ext4NoJournal", "xfs" and
// "btrfs"; the type they are mounted as.
std::string mountType(const std::string& kind)
{
    return kind.rfind("ext4", 0) == 0 ? "ext4" : kind;
}

// A sparse image with an empty file system of the kind: ext4 as formatted()
// makes it, xfs on 300 MiB, the least that mkfs.xfs takes, or btrfs on
// 512 MiB with data and metadata in one pool, as mkfs.btrfs makes small ones.
fs::path formattedAs(const std::string& kind, const fs::path& image)
{
    if (kind == "ext4" || kind == "ext4NoJournal")
        return formatted(image, false, kind == "ext4");
    const bool btrfs = kind == "btrfs";
    makeSparseFile(image, (btrfs ? 512 : 300) << 20);
    const std::string program = btrfs ? "mkfs.btrfs" : "mkfs.xfs";
    std::vector<std::string> argv = {program, "-q"};
    if (btrfs)
        argv.insert(argv.end(), {"--mixed", "-f"});
    argv.push_back(image.string());
    const ChildResult mkfs = runProgram({}, findProgram(program), argv);
    if (mkfs.exitStatus != 0)
        throw std::runtime_error(program + " failed: " + mkfs.out + mkfs.err);
    return image;
}

// The image on a free loop device whose file system is mounted on dir, for
// the life of the object. The device goes when the mount and the descriptor
// go, even with a test that is killed; the mount lies in the test process's
// own mount namespace.
class LoopMount {
public:
    LoopMount(const fs::path& image, const std::string& type, const fs::path& dir, bool readOnly,
              const std::string& options)
        : loop(image, readOnly), where(dir)
    {
        fs::create_directories(where);
        // noatime: the test's reads write nothing.
        const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOATIME | (readOnly ? MS_RDONLY : 0);
        if (mount(device().c_str(), where.c_str(), type.c_str(), flags, options.c_str()) != 0)
            throw std::runtime_error(errnoText("mounting " + device() + " refused"));
    }
    ~LoopMount()
    {
        if (umount2(where.c_str(), 0) != 0)
            umount2(where.c_str(), MNT_DETACH);
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    std::string device() const { return loop.path(); }

    // What the device's counters tell of writes: the requests under way,
    // and the writes, sectors written, discards and flushes done.
    struct Writes {
        unsigned long long underWay = 0;
        std::vector<unsigned long long> done;
        bool operator==(const Writes&) const = default;
    };
    Writes writes() const
    {
        std::ifstream stat("/sys/block/loop" + std::to_string(loop.number()) + "/stat");
        std::vector<unsigned long long> fields;
        for (unsigned long long value; stat >> value;)
            fields.push_back(value);
        if (fields.size() < 11)
            throw std::runtime_error("no I/O counters for " + device());
        Writes writes{fields[8], {}};
        for (std::size_t i : {4, 6, 11, 13, 15})
            writes.done.push_back(i < fields.size() ? fields[i] : 0);
        return writes;
    }

private:
    LoopDevice loop;
    fs::path where;
};

// Empty when an image with a file system of the kind can be mounted on a
// loop device here, else why not. Asked once per kind, by mounting one.
const std::string& loopUnavailable(const std::string& kind)
{
    static std::map<std::string, std::string> reasons;
    if (const auto it = reasons.find(kind); it != reasons.end())
        return it->second;
    const auto reason = [&kind]() -> std::string {
        if (geteuid() != 0)
            return "loop devices need root, and this runs as uid " + std::to_string(geteuid());
        if (access("/dev/loop-control", R_OK | W_OK) != 0)
            return errnoText("no loop devices: /dev/loop-control");
        const std::map<std::string, std::vector<const char*>> programs = {
            {"xfs", {"mkfs.xfs"}}, {"btrfs", {"mkfs.btrfs"}}, {"ext4", {"mkfs.ext4", "e2fsck"}}};
        for (const char* program : programs.at(kind == "xfs" || kind == "btrfs" ? kind : "ext4")) {
            if (findProgram(program).empty())
                return std::string("no ") + program + " (" +
                       (kind == "xfs" ? "xfsprogs" : kind == "btrfs" ? "btrfs-progs" : "e2fsprogs") +
                       ") in PATH, /usr/sbin or /sbin";
        }
        if (const std::string why = privateMountNamespace(); !why.empty())
            return why;
        try {
            TempDir dir;
            const LoopMount probe(formattedAs(kind, dir / "probe.img"), mountType(kind), dir / "probe", false, "");
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    return reasons[kind] = reason();
}

#define NEED_EXT4_ON_LOOP()                                                                      \
    do {                                                                                         \
        if (const std::string& why_ = loopUnavailable("ext4"); !why_.empty())                    \
            GTEST_SKIP() << "no ext4 image on a loop device here: " << why_;                     \
    } while (0)

// The tree below root, lost+found left out.
Snapshot treeOf(const fs::path& root)
{
    Snapshot tree = snapshotTree(root);
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("lost+found/", 0) == 0; });
    return tree;
}

// A file system of a test's own, mounted on mountPoint: ext4, where commit=1
// lets the journal commit every second, so that what a run leaves unflushed
// reaches the disk in its own order soon, not only at the end; ext4 without
// a journal, which writes what it holds when its timer says so; or xfs.
class Disk {
public:
    explicit Disk(const std::string& diskKind = "ext4")
        : kind(diskKind),
          live(formattedAs(kind, tmp / "disk.img"), mountType(kind), mountPoint(), false,
               kind == "ext4" ? "commit=1" : "")
    {
    }

    fs::path mountPoint() const { return tmp / "disk"; }

    // What a power cut now leaves: the image as the disk holds it. Copied
    // while no write to the device is under way, and again when one came
    // during the copy, so that the copy is one moment of the disk.
    void cut()
    {
        for (int tries = 0; tries < 200; ++tries) {
            const LoopMount::Writes before = live.writes();
            if (before.underWay == 0) {
                copyImage();
                if (live.writes() == before)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("the disk was never still long enough for a copy");
    }

    // The tree below rel on the copy as the next start finds it: ext4
    // repaired by e2fsck, then read through a read-only mount; xfs mounted
    // read-write, which replays its log, with nouuid since the live one has
    // the same uuid.
    Snapshot recovered(const fs::path& rel = {})
    {
        if (kind == "xfs") {
            const LoopMount replayed(copy(), kind, tmp / "recovered", false, "nouuid");
            return treeOf(tmp / "recovered" / rel);
        }
        const ChildResult fsck = runProgram({}, findProgram("e2fsck"), {"e2fsck", "-fy", copy().string()});
        // 1 and 2: errors corrected; 4 and up: left uncorrected, or e2fsck failed.
        EXPECT_TRUE(fsck.exitStatus >= 0 && fsck.exitStatus < 4) << fsck.out << fsck.err;
        const LoopMount readOnly(copy(), mountType(kind), tmp / "recovered", true, "");
        lostAndFound = snapshotTree(tmp / "recovered" / "lost+found");
        return treeOf(tmp / "recovered" / rel);
    }

    // What e2fsck found without a name in the last recovery.
    Snapshot lostAndFound;

private:
    fs::path copy() const { return tmp / "cut.img"; }

    void copyImage()
    {
        const int in = open((tmp / "disk.img").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(copy().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        struct stat st {};
        bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
        // Blocks of zeros stay holes: the copy is as sparse as the image.
        // Compared by memcmp, which keeps a copy of an xfs image quick in
        // the sanitizer build too.
        std::vector<char> block(1 << 20);
        const std::vector<char> zeros(block.size());
        for (off_t at = 0; ok; at += static_cast<off_t>(block.size())) {
            const ssize_t n = pread(in, block.data(), block.size(), at);
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (std::memcmp(block.data(), zeros.data(), static_cast<std::size_t>(n)) != 0)
                ok = pwrite(out, block.data(), static_cast<std::size_t>(n), at) == n;
        }
        close(in);
        close(out);
        if (!ok)
            throw std::runtime_error(errnoText("copying the image failed"));
    }

    std::string kind;
    TempDir tmp;
    LoopMount live;
};

TEST(UpdatePowerCut, SuccessMeansEverythingIsOnDisk)
{
    NEED_EXT4_ON_LOOP();
    Disk disk;
    const fs::path top = disk.mountPoint() / "Tunehoard";
    sample::layOut(top);
    sync();

    const ChildResult run = runTool(top / "update");
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("Update was successful!"), std::string::npos) << run.out;
    // The power goes the moment the tool has said so.
    const Snapshot live = treeOf(disk.mountPoint());
    disk.cut();

    EXPECT_EQ(treeDiff(disk.recovered(), live), "");
}

// A disk that the collection is reached through a FUSE program on, or not.
// A FUSE mount of a directory has no block device of its own, so that a
// flush of that file system alone may not reach the disk below.
struct Stack {
    const char* name;
    const char* type; // of the file system on the disk
    // What the tool works through: the disk's own mount, a FUSE program over
    // a directory on it, or FAT through fusefat on an image file on it.
    enum Through { disk, bindfs, mergerfs, fusefat } through;
    bool justUnpacked; // update/ written just before the run, the rest on disk long since
};

void PrintTo(const Stack& stack, std::ostream* os)
{
    *os << stack.name;
}

// As they are met: an update just unpacked, or one long on the disk.
const Stack STACKS[] = {
    {"BindfsOverXfs", "xfs", Stack::bindfs, true},
    {"MergerfsOverExt4", "ext4", Stack::mergerfs, true},
    {"BindfsOverXfsAllOnDiskBefore", "xfs", Stack::bindfs, false},
    {"FusefatOnExt4", "ext4", Stack::fusefat, true},
    {"XfsAlone", "xfs", Stack::disk, true},
};

class UpdatePowerCutThroughFuse : public testing::TestWithParam<Stack> {};

// The files of the run's result that the copy holds damaged, one to a line.
// Each file of the live tree is on the copy with its new bytes or its old
// ones, or its new bytes lie under another name: a moved file still at its
// source, the filed script under its hidden name. A file that the run
// removed and the cut brought back (the script, the log) is no such file.
std::string damage(const Snapshot& before, const Snapshot& live, const Snapshot& recovered)
{
    std::set<std::string> held;
    for (const auto& [rel, bytes] : recovered)
        held.insert(bytes);
    std::string problems;
    for (const auto& [rel, bytes] : live) {
        if (rel.back() == '/')
            continue;
        const auto it = recovered.find(rel);
        const auto old = before.find(rel);
        if (it != recovered.end() && (it->second == bytes || (old != before.end() && it->second == old->second)))
            continue;
        if (it != recovered.end() && it->second.empty())
            problems += "empty: " + rel + "\n";
        else if (held.count(bytes) == 0)
            problems += (it == recovered.end() ? "missing: " : "neither its old bytes nor its new ones: ") + rel +
                        "\n";
    }
    return problems;
}

TEST_P(UpdatePowerCutThroughFuse, SuccessMeansEverythingIsOnDisk)
{
    const Stack& stack = GetParam();
    const auto overKind =
        stack.through == Stack::bindfs ? FuseOverDirectory::bindfs : FuseOverDirectory::mergerfs;
    std::string why = loopUnavailable(stack.type);
    if (why.empty() && (stack.through == Stack::bindfs || stack.through == Stack::mergerfs))
        why = FuseOverDirectory::unavailable(overKind);
    if (why.empty() && stack.through == Stack::fusefat)
        why = FuseMount::unavailable(FuseMount::fat);
    if (!why.empty())
        GTEST_SKIP() << stack.name << " cannot be set up here: " << why;
    Disk disk(stack.type);
    TempDir tmp;
    // After the disk and the mount point, so that they are unmounted first.
    std::optional<FuseOverDirectory> over;
    std::optional<FuseMount> fat;
    fs::path root = disk.mountPoint();
    if (stack.through == Stack::bindfs || stack.through == Stack::mergerfs) {
        over.emplace(overKind, disk.mountPoint(), tmp / "fuse");
        root = tmp / "fuse";
    } else if (stack.through == Stack::fusefat) {
        fat.emplace(FuseMount::fat, disk.mountPoint());
        root = fat->dir();
    }
    const fs::path top = root / "Tunehoard";
    sample::layOut(top);
    sync();
    if (stack.justUnpacked) {
        const Snapshot update = snapshotTree(top / "update");
        fs::remove_all(top / "update");
        sync();
        for (const auto& [rel, bytes] : update) {
            if (rel.back() == '/')
                fs::create_directories(top / "update" / rel);
            else
                writeFile(top / "update" / rel, bytes);
        }
    }
    const Snapshot before = snapshotTree(top);

    const ChildResult run = runTool(top / "update");
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("Update was successful!"), std::string::npos) << run.out;
    // The power goes the moment the tool has said so.
    const Snapshot live = snapshotTree(top);
    disk.cut();

    if (!fat) {
        EXPECT_EQ(damage(before, live, disk.recovered("Tunehoard")), "");
        return;
    }
    // The FAT file system as the image on the repaired disk holds it.
    const Snapshot onDisk = disk.recovered();
    const auto image = onDisk.find(fs::relative(fat->imageFile(), disk.mountPoint()).string());
    ASSERT_NE(image, onDisk.end()) << "the FAT image is gone from the disk";
    const FuseMount recovered(FuseMount::fat, image->second);
    EXPECT_EQ(damage(before, live, snapshotTree(recovered.dir() / "Tunehoard")), "");
}

INSTANTIATE_TEST_SUITE_P(Stacks, UpdatePowerCutThroughFuse, testing::ValuesIn(STACKS),
                         [](const testing::TestParamInfo<Stack>& info) {
                             return std::string(info.param.name);
                         });

// A file that a MOVE entry brings into the collection.
struct Moved {
    std::string from, to; // below the top directory
    std::string bytes;
};

TuneFile tune(unsigned seed)
{
    TuneFile t;
    t.title = "Tune " + std::to_string(seed);
    t.author = "Composer " + std::to_string(seed % 17);
    t.data = noiseData(300 + seed % 500, seed);
    return t;
}

std::string retitled(TuneFile t)
{
    t.title = "Retitled " + t.title;
    return t.bytes();
}

// Writes a small file of another program's below dir and flushes it. Such
// an fsync commits the file system's whole log, with everything the run did
// so far, just as the file system's own timer does sooner or later (ext4
// every second here, xfs every 30 s), but now. Without a journal it writes
// only that file and what shares its blocks; and it may take an inode or
// blocks that the run just let go.
const std::string BYSTANDER = "a file of another program\n";

void bystanderFsync(const fs::path& dir, unsigned files = 1)
{
    for (unsigned i = 0; i < files; ++i) {
        const fs::path file = dir / ("bystander" + (i ? "_" + std::to_string(i) : ""));
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && write(fd, BYSTANDER.data(), BYSTANDER.size()) == ssize_t(BYSTANDER.size()) &&
                        fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        if (!ok)
            throw std::runtime_error(errnoText("flushing " + file.string() + " failed"));
    }
}

// Whether a file holds the bystander's bytes, as e2fsck leaves them, when a
// file that the disk still counted as in use shares its blocks: then zeros.
bool ofAnotherProgram(const std::string& bytes)
{
    const std::string start = bytes.substr(0, bytes.find_last_not_of('\0') + 1);
    return !start.empty() && BYSTANDER.starts_with(start);
}

// Cut while the run is busy: on ext4; on xfs, which may commit a rename
// that replaces a file before the new file's data is written; and on ext4
// without a journal, which writes its metadata blocks in any order, so that
// an inode or a block that a rename freed can be reused on disk while the
// directory that named it is not yet written.
class UpdatePowerCutMidRun : public testing::TestWithParam<std::string> {};

TEST_P(UpdatePowerCutMidRun, CostsNoFile)
{
    const std::string& type = GetParam();
    if (const std::string& why = loopUnavailable(type); !why.empty())
        GTEST_SKIP() << "no " << type << " image on a loop device here: " << why;
    Disk disk(type);
    const fs::path top = disk.mountPoint() / "Tunehoard";
    installCollection(top);

    // Tunes of the collection, a hundred to a directory so that looking one
    // up stays cheap; each gets a new title. The first few come before the
    // moves, so that the cut finds rewrites done, the rest after them, so
    // that the run is still busy with them when the power goes.
    constexpr unsigned TUNES = 8000, BEFORE_MOVES = 100;
    std::map<std::string, TuneFile> tunes;
    std::vector<std::string> titleEntries;
    for (unsigned i = 0; i < TUNES; ++i) {
        const std::string rel =
            "MUSICIANS/T/Group_" + std::to_string(i / 100) + "/Tune_" + std::to_string(i) + ".sid";
        const TuneFile t = tune(i);
        tunes.emplace(rel, t);
        writeFile(top / rel, t.bytes());
        titleEntries.push_back("/" + rel);
        titleEntries.push_back("Retitled " + t.title);
    }

    // Single files, into a directory that the first pair creates or under a
    // new name, and one directory pair of many files.
    std::vector<Moved> moved;
    std::vector<std::string> moveEntries;
    for (unsigned i = 0; i < 20; ++i) {
        const std::string name = "Single_" + std::to_string(i) + ".sid";
        const bool renamed = i % 2 == 1;
        moved.push_back({"update/Singles/" + name, "MUSICIANS/S/" + (renamed ? "Renamed_" + name : name),
                         tune(100000 + i).bytes()});
        moveEntries.push_back("/update/Singles/" + name);
        moveEntries.push_back(renamed ? "/MUSICIANS/S/Renamed_" + name : "/MUSICIANS/S/");
    }
    for (unsigned i = 0; i < 200; ++i) {
        const std::string name = "Batch_" + std::to_string(i) + ".sid";
        moved.push_back({"update/Batch/" + name, "MUSICIANS/B/" + name, tune(200000 + i).bytes()});
    }
    moveEntries.insert(moveEntries.end(), {"/update/Batch/", "/MUSICIANS/B/"});
    for (const Moved& m : moved)
        writeFile(top / m.from, m.bytes);

    // Tunes of the collection that a REPLACE entry puts new ones in the
    // place of, from update/; every other destination line spells the old
    // tune's name in capitals, which the new tune then takes, so that the
    // rename replaces nothing and the old tune is removed after it.
    std::vector<Moved> replacements;
    std::map<std::string, std::string> oldPlaces, oldBytes; // by the new name
    std::vector<std::string> replaceEntries;
    for (unsigned i = 0; i < 200; ++i) {
        const std::string name = "Old_" + std::to_string(i) + ".sid";
        const std::string spelled = i % 2 ? "OLD_" + std::to_string(i) + ".SID" : name;
        const Moved r{"update/Replacements/New_" + name, "MUSICIANS/R/" + spelled, tune(300000 + i).bytes()};
        replacements.push_back(r);
        oldPlaces[r.to] = "MUSICIANS/R/" + name;
        oldBytes[r.to] = tune(400000 + i).bytes();
        writeFile(top / oldPlaces[r.to], oldBytes[r.to]);
        replaceEntries.insert(replaceEntries.end(), {"/" + r.from, "/" + r.to});
    }

    // Files that a DELETE entry removes first, in a directory beside the
    // first tunes rewritten, so that what they held is free for those.
    std::map<std::string, std::string> deleted;
    std::vector<std::string> body = {"DELETE"};
    for (unsigned i = 0; i < 100; ++i) {
        const std::string rel = "MUSICIANS/T/Group_0_Gone/Gone_" + std::to_string(i) + ".sid";
        deleted[rel] = tune(600000 + i).bytes();
        writeFile(top / rel, deleted[rel]);
        body.push_back("/" + rel);
    }
    body.push_back("TITLE");
    body.insert(body.end(), titleEntries.begin(), titleEntries.begin() + 2 * BEFORE_MOVES);
    body.push_back("MOVE");
    body.insert(body.end(), moveEntries.begin(), moveEntries.end());
    body.push_back("REPLACE");
    body.insert(body.end(), replaceEntries.begin(), replaceEntries.end());
    body.push_back("TITLE");
    body.insert(body.end(), titleEntries.begin() + 2 * BEFORE_MOVES, titleEntries.end());
    writeFile(top / "update" / FAULT_SCRIPT, faultScript(body));
    const Snapshot before = treeOf(top);
    sync();
    // The replacements are unpacked just before the run, so that their
    // data is not on the disk yet.
    for (const Moved& r : replacements)
        writeFile(top / r.from, r.bytes);

    ToolInBackground tool(top / "update");
    const auto sourcesLeft = [&] {
        for (const auto* files : {&moved, &replacements}) {
            if (std::any_of(files->begin(), files->end(), [&](const Moved& m) { return fs::exists(top / m.from); }))
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sourcesLeft() && !tool.ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    tool.signal(SIGSTOP);
    ASSERT_FALSE(tool.ended()) << "the run ended before the power cut; lengthen the tail of TITLE entries\n"
                               << tool.wait().err;
    ASSERT_FALSE(sourcesLeft()) << "the moves and replacements were not done in 20 s";
    bystanderFsync(disk.mountPoint());
    disk.cut();
    tool.signal(SIGKILL);
    tool.wait();
    EXPECT_EQ(readFile(top / "update" / FAULT_LOG), "") << "the run met errors before the cut";

    const Snapshot after = disk.recovered("Tunehoard");
    const auto has = [&](const std::string& rel) { return after.count(rel) != 0; };

    std::string problems;
    // Each moved file is whole in one place at least, and whole wherever it is.
    for (const Moved& m : moved) {
        if (!has(m.from) && !has(m.to))
            problems += "lost: " + m.to + "\n";
        for (const std::string& place : {m.from, m.to}) {
            if (has(place) && after.at(place) != m.bytes)
                problems += "not the file that was moved: " + place + "\n";
        }
    }
    // Each tune is there, with either its old bytes or all of its new ones;
    // so is each replaced tune.
    unsigned rewritten = 0, replaced = 0;
    for (const auto& [rel, t] : tunes) {
        if (!has(rel))
            problems += "missing: " + rel + "\n";
        else if (after.at(rel) == retitled(t))
            ++rewritten;
        else if (after.at(rel) != t.bytes())
            problems += (after.at(rel).empty() ? "empty: " : "neither the old tune nor the new one: ") + rel + "\n";
    }
    // A deleted file is gone, or still there as it was.
    for (const auto& [rel, bytes] : deleted) {
        if (has(rel) && after.at(rel) != bytes)
            problems += "a deleted file with other bytes: " + rel + "\n";
    }
    for (const Moved& r : replacements) {
        const std::string& old = oldPlaces[r.to];
        if (has(r.to) && after.at(r.to) == r.bytes)
            ++replaced;
        else if (has(r.to) && after.at(r.to).empty())
            problems += "empty: " + r.to + "\n";
        else if (!has(old) || after.at(old) != oldBytes[r.to])
            problems += "neither the old tune nor its replacement: " + r.to + "\n";
    }
    // Everything else is as it was, the script too, for a new run; nothing
    // else came but the error log and the moves' directories.
    std::set<std::string> known = {"MUSICIANS/S/", "MUSICIANS/B/", "update/Replacements/",
                                   "update/" + std::string(FAULT_LOG)};
    for (const auto* files : {&moved, &replacements}) {
        for (const Moved& m : *files)
            known.insert({m.from, m.to});
    }
    for (const auto& [rel, old] : oldPlaces)
        known.insert(old);
    for (const auto& [rel, bytes] : deleted)
        known.insert(rel);
    for (const auto& [rel, bytes] : before) {
        if (!tunes.count(rel) && !known.count(rel) && (!has(rel) || after.at(rel) != bytes))
            problems += "changed or gone: " + rel + "\n";
    }
    // Every file of the run, old and new, by what it is, for the checks of
    // hidden names and lost+found and for the report.
    std::vector<std::pair<std::string, std::string>> runFiles;
    for (const auto& [rel, t] : tunes) {
        runFiles.emplace_back("the old " + rel, t.bytes());
        runFiles.emplace_back("the new " + rel, retitled(t));
    }
    for (const auto* brought : {&moved, &replacements}) {
        for (const Moved& m : *brought)
            runFiles.emplace_back(m.from, m.bytes);
    }
    for (const auto& [rel, old] : oldBytes)
        runFiles.emplace_back("the old " + oldPlaces.at(rel), old);
    for (const auto& [rel, old] : deleted)
        runFiles.emplace_back("the old " + rel, old);
    // What a file is: one of the run, its start, or how much of which.
    const auto whatIs = [&](const std::string& bytes) -> std::string {
        std::size_t longest = 0;
        std::string nearest;
        for (const auto& [name, whole] : runFiles) {
            if (whole == bytes)
                return name;
            if (whole.starts_with(bytes))
                return "the start of " + name;
            const auto diff = std::mismatch(bytes.begin(), bytes.end(), whole.begin(), whole.end());
            if (const std::size_t same = diff.first - bytes.begin(); same > longest) {
                longest = same;
                nearest = name;
            }
        }
        return std::to_string(bytes.size()) + " bytes of no file of the run" +
               (longest ? ", the first " + std::to_string(longest) + " those of " + nearest : "") +
               (bytes.find_first_not_of('\0') == std::string::npos ? ", all zero" : "");
    };

    // Hidden names, two at most, of the step under way: a rewrite cut off
    // between the name that it takes for the rename over the tune and the
    // rename itself leaves that name behind; without a journal, so can the
    // second name that keeps the old tune, or a deleted file, until the
    // directory is on disk. Each holds an old or new file (none brought from
    // update/), or the start of a new one that was being written.
    std::vector<std::string> hidden;
    for (const auto& [rel, bytes] : after) {
        if (fs::path(rel).filename().string().rfind(".klor-new-", 0) == 0 && !before.count(rel))
            hidden.push_back(rel);
        else if (!before.count(rel) && !known.count(rel))
            problems += "unexpected: " + rel + "\n";
    }
    for (const std::string& rel : hidden) {
        const std::string& bytes = after.at(rel);
        const bool part = std::any_of(runFiles.begin(), runFiles.end(), [&](const auto& file) {
            return file.first.rfind("update/", 0) != 0 && file.second.starts_with(bytes);
        });
        if (hidden.size() > 2 || !part)
            problems +=
                "hidden name, one of " + std::to_string(hidden.size()) + ": " + rel + ": " + whatIs(bytes) + "\n";
    }

    // Without a journal, e2fsck gives a file that the disk counts as in use
    // but no directory on it names a place in lost+found: what a rename or a
    // removal let go (an old tune that was replaced, rewritten or deleted);
    // from the step under way, a new version whose name did not reach the
    // disk, whole or its start, while the tune kept its old bytes in its
    // place, two at most; or a file let go whose blocks the other program's
    // file took while the disk still counted them as that file's, which
    // e2fsck gives a copy of them: the other program's bytes, then zeros.
    std::set<std::string> letGo;
    for (const auto& [rel, bytes] : oldBytes)
        letGo.insert(bytes);
    for (const auto& [rel, t] : tunes)
        letGo.insert(t.bytes());
    for (const auto& [rel, bytes] : deleted)
        letGo.insert(bytes);
    const auto newCopy = [&](const std::string& bytes) {
        return !bytes.empty() && std::any_of(tunes.begin(), tunes.end(), [&](const auto& entry) {
            const auto& [rel, t] = entry;
            return retitled(t).starts_with(bytes) && has(rel) && after.at(rel) == t.bytes();
        });
    };
    int newCopies = 0;
    for (const auto& [rel, bytes] : disk.lostAndFound) {
        if (letGo.count(bytes) || ofAnotherProgram(bytes))
            continue;
        if (!newCopy(bytes) || ++newCopies > 2)
            problems += "without a name: lost+found/" + rel + ": " + whatIs(bytes) + "\n";
    }
    EXPECT_EQ(problems, "");
    // The cut caught committed work, or it proves nothing.
    EXPECT_GT(rewritten, 0u) << "the disk holds none of the rewrites that came before the moves";
    EXPECT_EQ(replaced, replacements.size()) << "the disk holds not all of the replacements";
    EXPECT_LT(rewritten, TUNES) << "the cut came after the last rewrite";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UpdatePowerCutMidRun, testing::Values("ext4", "xfs", "ext4NoJournal"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The instant right after a name change whose directory is not flushed yet,
// on ext4 without a journal, where the disk still has the directory as it
// was: another program then makes files beside it, which may take an inode
// or blocks that the change let go, or flush the directory of a name that
// went, and the disk is copied. No name of the collection may stand for the
// other program's file on the disk, nor a tune be lost.
struct InstantAfter {
    const char* name;
    std::vector<std::string> entry;
    const char* change; // the name that went, or that a file took
    bool renamed;       // a file took that name; else it went
    const char* bystanderDir;
    enum Tune { oldOrNew, now, gone } tune; // what the tune may then be
};

void PrintTo(const InstantAfter& instant, std::ostream* os)
{
    *os << instant.name;
}

const std::string TUNE_AFTER_CUT = "MUSICIANS/T/Tune_1.sid";
const std::string REPLACEMENT = "update/Replacements/New_1.sid";

const InstantAfter INSTANTS[] = {
    // The rewrite's rename over the old tune, which the old tune outlives
    // under a second name.
    {"RenameOverTheOldTune", {"TITLE", "/" + TUNE_AFTER_CUT, "Retitled Tune 1"}, "Tune_1.sid", true, "MUSICIANS/T/Another",
     InstantAfter::oldOrNew},
    // The removal of that second name.
    {"RemovalOfTheOldTunesSecondName", {"TITLE", "/" + TUNE_AFTER_CUT, "Retitled Tune 1"}, ".klor-new-", false,
     "MUSICIANS/T/Another", InstantAfter::now},
    // That of a deleted tune's hidden name.
    {"RemovalOfADeletedTune", {"DELETE", "/" + TUNE_AFTER_CUT}, ".klor-new-", false, "MUSICIANS/T/Another",
     InstantAfter::gone},
    // That of a REPLACE's source, with its directory flushed by the other
    // program's files.
    {"RemovalOfAReplacementsSource", {"REPLACE", "/" + REPLACEMENT, "/" + TUNE_AFTER_CUT}, "New_1.sid", false,
     "update/Replacements", InstantAfter::now},
};

class UpdatePowerCutRightAfter : public testing::TestWithParam<InstantAfter> {};

TEST_P(UpdatePowerCutRightAfter, LeavesNoNameOnAnotherProgramsFile)
{
    const InstantAfter& instant = GetParam();
    if (const std::string& why = loopUnavailable("ext4NoJournal"); !why.empty())
        GTEST_SKIP() << "no ext4NoJournal image on a loop device here: " << why;
    Disk disk("ext4NoJournal");
    const fs::path top = disk.mountPoint() / "Tunehoard";
    installCollection(top);
    const TuneFile t = tune(1);
    writeFile(top / TUNE_AFTER_CUT, t.bytes());
    const std::string replacement = tune(2).bytes();
    writeFile(top / REPLACEMENT, replacement);
    const std::string now = instant.entry[0] == "REPLACE" ? replacement : retitled(t);
    writeFile(top / "update" / FAULT_SCRIPT, faultScript(instant.entry));
    // The other program's first file is flushed before the run, so that the
    // next ones flush their directory alone, not the one above it too.
    const fs::path another = top / instant.bystanderDir;
    fs::create_directories(another);
    bystanderFsync(another);
    sync();

    ChildOptions traced;
    traced.traced = true;
    ToolInBackground tool(top / "update", traced);
    ASSERT_TRUE(tool.runUntil([&](const BackgroundChild::NameChange& change) {
        const std::string name = fs::path(instant.renamed ? change.to : change.path).filename();
        return instant.renamed != change.to.empty() && name.rfind(instant.change, 0) == 0;
    })) << "the run made no such change\n"
        << tool.wait().err;
    bystanderFsync(another, 8);
    disk.cut();
    tool.signal(SIGKILL);
    tool.wait();

    const Snapshot after = disk.recovered("Tunehoard");
    const std::string others = std::string(instant.bystanderDir) + "/bystander";
    std::string problems;
    for (const Snapshot* files : {&after, &std::as_const(disk.lostAndFound)}) {
        for (const auto& [name, bytes] : *files) {
            if (name.rfind(others, 0) != 0 && ofAnotherProgram(bytes))
                problems += "a name for another program's file: " + name + "\n";
            else if (fs::path(name).filename().string().rfind(".klor-new-", 0) == 0 && bytes != t.bytes() &&
                     bytes != now)
                problems += "a hidden name for neither the old tune nor the new one: " + name + "\n";
        }
    }
    EXPECT_EQ(problems, "");
    EXPECT_EQ(after.count(others + "_7") ? after.at(others + "_7") : "", BYSTANDER);
    const std::string tuneNow = after.count(TUNE_AFTER_CUT) ? after.at(TUNE_AFTER_CUT) : "(none)";
    switch (instant.tune) {
    case InstantAfter::oldOrNew:
        EXPECT_TRUE(tuneNow == t.bytes() || tuneNow == now) << "the tune is neither old nor new";
        break;
    case InstantAfter::now:
        EXPECT_EQ(tuneNow, now) << "the tune's new version was not on disk before the name went";
        break;
    case InstantAfter::gone:
        EXPECT_EQ(tuneNow, "(none)") << "the deleted tune's name was not gone from the disk before its file";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, UpdatePowerCutRightAfter, testing::ValuesIn(INSTANTS),
                         [](const testing::TestParamInfo<InstantAfter>& info) { return std::string(info.param.name); });

// A MOVE of a directory whose files lie on another disk: each is copied,
// and its source goes only once the copy is on disk. The power goes on both
// disks at once, in the middle of the pair.
TEST(UpdatePowerCut, MoveFromAnotherDiskCutMidRunCostsNoFile)
{
    NEED_EXT4_ON_LOOP();
    Disk disk, other;
    const fs::path top = disk.mountPoint() / "Tunehoard";
    installCollection(top);
    constexpr unsigned FILES = 300;
    std::vector<std::string> bytes;
    const auto name = [](unsigned i) { return "Batch_" + std::to_string(i) + ".sid"; };
    for (unsigned i = 0; i < FILES; ++i) {
        bytes.push_back(noiseData(32 << 10, 500000 + i));
        writeFile(other.mountPoint() / "Batch" / name(i), bytes.back());
    }
    fs::create_symlink(other.mountPoint() / "Batch", top / "update/Batch");
    writeFile(top / "update" / FAULT_SCRIPT, faultScript({"MOVE", "/update/Batch/", "/MUSICIANS/B/"}));
    sync();

    ToolInBackground tool(top / "update");
    const auto sourcesLeft = [&] {
        unsigned left = 0;
        for (unsigned i = 0; i < FILES; ++i)
            left += fs::exists(other.mountPoint() / "Batch" / name(i));
        return left;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sourcesLeft() > FILES * 2 / 3 && !tool.ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    tool.signal(SIGSTOP);
    ASSERT_FALSE(tool.ended()) << "the run ended before the power cut; add files\n" << tool.wait().err;
    // What each disk's journal holds of the run so far is committed, as
    // another program's fsync or the journal's timer would commit it.
    bystanderFsync(disk.mountPoint());
    bystanderFsync(other.mountPoint());
    disk.cut();
    other.cut();
    tool.signal(SIGKILL);
    tool.wait();

    const Snapshot moved = disk.recovered("Tunehoard/MUSICIANS/B");
    const Snapshot left = other.recovered("Batch");
    std::string problems;
    unsigned arrived = 0;
    for (unsigned i = 0; i < FILES; ++i) {
        const auto there = moved.find(name(i));
        if (there == moved.end() && !left.count(name(i)))
            problems += "lost: " + name(i) + "\n";
        for (const Snapshot* side : {&moved, &left}) {
            const auto place = side->find(name(i));
            if (place != side->end() && place->second != bytes[i])
                problems += (place->second.empty() ? "empty: " : "not the file that was moved: ") + name(i) + "\n";
        }
        arrived += there != moved.end() && there->second == bytes[i];
    }
    EXPECT_EQ(problems, "");
    EXPECT_GT(arrived, 0u) << "the disk holds none of the copies";
    EXPECT_LT(arrived, FILES) << "the cut came after the last copy";
}

// btrfs, on which a commit does not wait for data still in flight, cut
// while the run goes on and another program keeps the disk busy. What the
// disk holds at an instant is a reflink copy of its image (FICLONE), which
// xfs takes between two writes to the image; the image lies on an xfs
// scratch disk of the test's own. Tunes are large enough that btrfs keeps
// their data in extents of their own, not inline in its tree.
TEST(UpdatePowerCut, BtrfsCutWhileBusyKeepsEveryTuneOldOrNew)
{
    for (const char* kind : {"xfs", "btrfs"}) {
        if (const std::string& why = loopUnavailable(kind); !why.empty())
            GTEST_SKIP() << "no " << kind << " image on a loop device here: " << why;
    }
    TempDir tmp;
    makeSparseFile(tmp / "scratch.img", off_t{4} << 30);
    const ChildResult mkfs =
        runProgram({}, findProgram("mkfs.xfs"), {"mkfs.xfs", "-q", "-m", "reflink=1", (tmp / "scratch.img").string()});
    ASSERT_EQ(mkfs.exitStatus, 0) << mkfs.out << mkfs.err;
    const LoopMount scratch(tmp / "scratch.img", "xfs", tmp / "scratch", false, "");
    const fs::path image = formattedAs("btrfs", tmp / "scratch" / "disk.img");
    std::optional<LoopMount> live;
    // commit=1: a transaction commits every second, so that the copies
    // catch commits in the middle of the run.
    live.emplace(image, "btrfs", tmp / "disk", false, "commit=1");
    const fs::path top = tmp / "disk" / "Tunehoard";
    installCollection(top);

    constexpr unsigned TUNES = 3000, REPLACEMENTS = 300;
    std::map<std::string, std::pair<std::string, std::string>> expected; // old and new bytes by place
    std::vector<std::string> body = {"TITLE"};
    for (unsigned i = 0; i < TUNES; ++i) {
        const std::string rel = "MUSICIANS/T/Group_" + std::to_string(i / 100) + "/Tune_" + std::to_string(i) + ".sid";
        TuneFile t = tune(i);
        t.data = noiseData(4500 + i % 4000, i);
        writeFile(top / rel, t.bytes());
        expected[rel] = {t.bytes(), retitled(t)};
        body.insert(body.end(), {"/" + rel, "Retitled " + t.title});
    }
    std::vector<std::pair<std::string, std::string>> unpacked;
    body.push_back("REPLACE");
    for (unsigned i = 0; i < REPLACEMENTS; ++i) {
        const std::string rel = "MUSICIANS/R/Old_" + std::to_string(i) + ".sid";
        const std::string old = noiseData(5000 + i, 700000 + i), replacement = noiseData(6000 + i, 800000 + i);
        writeFile(top / rel, old);
        expected[rel] = {old, replacement};
        unpacked.emplace_back("update/New_" + std::to_string(i) + ".sid", replacement);
        body.insert(body.end(), {"/" + unpacked.back().first, "/" + rel});
    }
    writeFile(top / "update" / FAULT_SCRIPT, faultScript(body));
    sync();
    for (const auto& [rel, bytes] : unpacked)
        writeFile(top / rel, bytes);

    // Another program writes all the while, never waiting for the disk, at
    // a pace that keeps the scratch disk's image near 300 MiB.
    std::jthread writer([&](std::stop_token busy) {
        const std::string block = noiseData(512 << 10, 1);
        for (unsigned n = 0; !busy.stop_requested(); ++n) {
            try {
                writeFile(tmp / "disk" / ("busy-" + std::to_string(n % 2)), block);
            } catch (const std::exception&) {
                // A disk that is full for a moment is busy all the same.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<fs::path> copies;
    {
        ToolInBackground tool(top / "update");
        const int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0) << errnoText(image.string());
        while (!tool.ended() && copies.size() < 12) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            copies.push_back(tmp / "scratch" / ("cut-" + std::to_string(copies.size()) + ".img"));
            const int out = open(copies.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const bool cloned = out >= 0 && ioctl(out, FICLONE, in) == 0;
            const std::string why = errnoText("cloning " + image.string());
            if (out >= 0)
                close(out);
            ASSERT_TRUE(cloned) << why;
        }
        close(in);
        tool.signal(SIGKILL);
        tool.wait();
    }
    writer.request_stop();
    writer.join();
    ASSERT_GE(copies.size(), 3u) << "the run ended before enough copies were taken; add tunes";
    live.reset();

    // Each copy as the next mount finds it, the log tree replayed.
    unsigned changedSeen = 0;
    for (const fs::path& copy : copies) {
        SCOPED_TRACE(copy.filename().string());
        const LoopMount recovered(copy, "btrfs", tmp / "recovered", false, "");
        const Snapshot after = treeOf(tmp / "recovered" / "Tunehoard");
        std::string problems;
        for (const auto& [rel, bytes] : expected) {
            const auto it = after.find(rel);
            const bool replaced = rel.rfind("MUSICIANS/R/", 0) == 0;
            if (it != after.end() && it->second == bytes.second)
                ++changedSeen;
            else if (it == after.end() || it->second != bytes.first)
                problems += (it == after.end() ? "missing: " : it->second.empty() ? "empty: " : "neither: ") + rel +
                            (replaced ? " (replaced)" : "") + "\n";
        }
        EXPECT_EQ(problems, "");
    }
    EXPECT_GT(changedSeen, 0u) << "no copy holds any change of the run";
}

// A disk that takes the run's changes but cannot write them out: the image
// lies on a tmpfs of its own that is full by the time the run starts, so the
// loop device fails each write to a block of the image that was never written
// before (ENOSPC from the tmpfs, a write error to ext4). The run's own calls
// all succeed, as they do on a failing disk until the flush at the end.
TEST(UpdatePowerCut, FlushThatFailsIsNoSuccess)
{
    NEED_EXT4_ON_LOOP();
    if (const std::string why = TmpfsMount::unavailable(); !why.empty())
        GTEST_SKIP() << "no tmpfs here: " << why;
    TempDir tmp;
    fs::create_directories(tmp / "backing");
    const TmpfsMount backing(tmp / "backing", 16 << 20);
    // errors=continue: the metadata that cannot be written out either must
    // not turn the file system read-only, or the log could not take the
    // entry. The long commit interval keeps the journal from committing
    // before the flush, and the writes that ext4 starts as a new tune takes
    // an old one's place fail out of the run's sight, so that nothing the
    // run does fails before the flush.
    const LoopMount disk(formatted(tmp / "backing" / "disk.img", true), "ext4", tmp / "disk", false,
                         "errors=continue,commit=600");
    const fs::path top = tmp / "disk" / "Tunehoard";
    // DOCUMENTS on a disk that works: the copy of the script that a run
    // without errors files there is flushed on its own before the end.
    fs::create_directories(top / "DOCUMENTS");
    const TmpfsMount documents(top / "DOCUMENTS", 1 << 20);
    installCollection(top);

    // Enough new data that much of it falls on blocks the image never held.
    std::vector<std::string> body = {"TITLE"};
    for (unsigned i = 0; i < 400; ++i) {
        const std::string rel =
            "MUSICIANS/F/Group_" + std::to_string(i / 100) + "/Tune_" + std::to_string(i) + ".sid";
        const TuneFile t = tune(i);
        writeFile(top / rel, t.bytes());
        body.insert(body.end(), {"/" + rel, "Retitled " + t.title});
    }
    const std::string script = faultScript(body);
    writeFile(top / "update" / FAULT_SCRIPT, script);
    sync();
    fillFileSystem(tmp / "backing" / "filler", 0);

    const ChildResult run = runTool(top / "update");

    EXPECT_EQ(run.exitStatus, 255) << run.out << run.err;
    EXPECT_EQ(run.out.find("Update was successful!"), std::string::npos) << run.out;
    EXPECT_EQ(reportedErrorCount(run.err), 1) << run.err;
    const auto inUpdate = [&](const char* name) {
        return fs::exists(top / "update" / name) ? readFile(top / "update" / name) : "(gone)";
    };
    // The log in the update directory is the first change on that disk, so
    // the entry names the update directory. The log may not reach the disk
    // either; the mount shows it as the tool wrote it.
    EXPECT_EQ(inUpdate(FAULT_LOG), logText({{0, "NO_MODE", "Could not write the changes to disk.", "."}}));
    // Compared as a whole: the script is long, and a diff of it says no more.
    EXPECT_TRUE(inUpdate(FAULT_SCRIPT) == script) << "the script, which a new run needs, is gone or changed";
}

// A disk that fails the writes of new data, and the files of the run that
// must be written out before they take their places there: through bindfs,
// where each file is flushed before it takes its place (a rewritten tune,
// and the file that a MOVE or a REPLACE brings from update/, just
// unpacked); xfs and ext4 mounted noauto_da_alloc or data=writeback, where
// a file that replaces another is written out first (a rewritten tune, and
// the file that a REPLACE brings); and ext4 without a journal, where that
// file is flushed whole. A flush that fails is that entry's failure, logged
// as a failed save or copy, and the old file stays where it was.
struct FailingDisk {
    const char* name;
    const char* kind; // of disk, as formattedAs() makes it
    const char* options; // of the disk's mount
    bool throughBindfs;
    std::set<std::string> kindsWrittenOut; // the entries' keywords
};

void PrintTo(const FailingDisk& disk, std::ostream* os)
{
    *os << disk.name;
}

const FailingDisk FAILING_DISKS[] = {
    // errors=continue: the metadata that cannot be written out either must
    // not turn the file system read-only, or the log could not take the
    // entries. The long commit interval keeps the journal from committing.
    {"BindfsOverExt4", "ext4", "errors=continue,noauto_da_alloc,commit=600", true, {"TITLE", "MOVE", "REPLACE"}},
    {"Xfs", "xfs", "", false, {"TITLE", "REPLACE"}},
    {"Ext4NoAutoDaAlloc", "ext4", "errors=continue,noauto_da_alloc,commit=600", false, {"TITLE", "REPLACE"}},
    {"Ext4Writeback", "ext4", "errors=continue,data=writeback,commit=600", false, {"TITLE", "REPLACE"}},
    {"Ext4NoJournal", "ext4NoJournal", "errors=continue", false, {"TITLE", "REPLACE"}},
};

class UpdatePowerCutFailingWrites : public testing::TestWithParam<FailingDisk> {};

TEST_P(UpdatePowerCutFailingWrites, FlushThatFailsKeepsTheOldFile)
{
    const FailingDisk& failing = GetParam();
    if (const std::string& why = loopUnavailable(failing.kind); !why.empty())
        GTEST_SKIP() << "no " << failing.kind << " image on a loop device here: " << why;
    if (const std::string why = TmpfsMount::unavailable(); !why.empty())
        GTEST_SKIP() << "no tmpfs here: " << why;
    if (const std::string& why = FuseOverDirectory::unavailable(FuseOverDirectory::bindfs);
        failing.throughBindfs && !why.empty())
        GTEST_SKIP() << "no bindfs here: " << why;
    TempDir tmp;
    fs::create_directories(tmp / "backing");
    // mkfs.xfs writes all of its log, 64 MiB here, into the image.
    const std::string kind = failing.kind;
    const bool xfs = kind == "xfs";
    const TmpfsMount backing(tmp / "backing", xfs ? 96 << 20 : 16 << 20);
    const fs::path image = tmp / "backing" / "disk.img";
    const LoopMount disk(xfs ? formattedAs(kind, image) : formatted(image, true, kind == "ext4"), mountType(kind),
                         tmp / "disk", false, failing.options);
    std::optional<FuseOverDirectory> fuse;
    if (failing.throughBindfs)
        fuse.emplace(FuseOverDirectory::bindfs, tmp / "disk", tmp / "fuse");
    const fs::path top = (failing.throughBindfs ? tmp / "fuse" : tmp / "disk") / "Tunehoard";
    installCollection(top);

    // What each entry may leave: the old file in its place (and the source
    // where it was), logged, or the new one, not logged.
    struct Outcome {
        std::string kind, rel, oldBytes, newBytes, source, message;
    };
    std::vector<Outcome> outcomes;
    std::vector<std::string> body = {"TITLE"};
    for (unsigned i = 0; i < 400; ++i) {
        const std::string rel =
            "MUSICIANS/F/Group_" + std::to_string(i / 100) + "/Tune_" + std::to_string(i) + ".sid";
        const TuneFile t = tune(i);
        outcomes.push_back({"TITLE", rel, t.bytes(), retitled(t), "", "Could not save sidtune file."});
        writeFile(top / rel, t.bytes());
        body.insert(body.end(), {"/" + rel, "Retitled " + t.title});
    }
    // The files that the update brings are larger than all that the tune
    // rewrites free, so that some of them must go to blocks the image never
    // held, wherever the file system puts them.
    const auto unpackedBytes = [](unsigned seed) { return noiseData(64 << 10, seed); };
    body.push_back("MOVE");
    for (unsigned i = 0; i < 10; ++i) {
        const std::string name = "Moved_" + std::to_string(i) + ".sid";
        outcomes.push_back(
            {"MOVE", "MUSICIANS/M/" + name, "", unpackedBytes(1000 + i), "update/" + name, "Copy failed"});
        body.insert(body.end(), {"/update/" + name, "/MUSICIANS/M/"});
    }
    body.push_back("REPLACE");
    for (unsigned i = 0; i < 10; ++i) {
        const std::string name = "Replaced_" + std::to_string(i) + ".sid";
        outcomes.push_back({"REPLACE", "MUSICIANS/R/" + name, tune(2000 + i).bytes(), unpackedBytes(3000 + i),
                            "update/New_" + name, "Copy failed"});
        writeFile(top / "MUSICIANS/R" / name, tune(2000 + i).bytes());
        body.insert(body.end(), {"/update/New_" + name, "/MUSICIANS/R/" + name});
    }
    fs::create_directories(top / "MUSICIANS/M");
    writeFile(top / "update" / FAULT_SCRIPT, faultScript(body));
    sync();
    fillFileSystem(tmp / "backing" / "filler", 0);
    // The update's files are unpacked now, so that they are not on disk.
    for (const Outcome& o : outcomes) {
        if (!o.source.empty())
            writeFile(top / o.source, o.newBytes);
    }

    const ChildResult run = runTool(top / "update");

    EXPECT_EQ(run.exitStatus, 255) << run.out << run.err;
    std::vector<LogEntry> entries;
    std::string why;
    ASSERT_TRUE(parseErrorLog(readFile(top / "update" / FAULT_LOG), entries, why)) << why;
    EXPECT_EQ(reportedErrorCount(run.err), static_cast<int>(entries.size())) << run.err;
    std::set<std::pair<std::string, std::string>> logged;
    for (const LogEntry& e : entries)
        logged.insert({e.subject, e.message});
    const auto bytesAt = [&](const std::string& rel) {
        return fs::exists(top / rel) ? readFile(top / rel) : std::string();
    };
    std::string problems;
    std::set<std::string> failedKinds;
    for (const Outcome& o : outcomes) {
        const bool isLogged = logged.count({"../" + o.rel, o.message}) != 0;
        const std::string now = bytesAt(o.rel);
        const bool sourceLeft = !o.source.empty() && fs::exists(top / o.source);
        if (now == o.newBytes && !sourceLeft && !isLogged)
            continue;
        if (now == o.oldBytes && isLogged && (o.source.empty() || bytesAt(o.source) == o.newBytes)) {
            failedKinds.insert(o.kind);
            continue;
        }
        problems += o.rel + (isLogged ? " (logged)" : "") + (sourceLeft ? ", source left" : "") + ": " +
                    (now == o.oldBytes ? "old" : now == o.newBytes ? "new" : "neither old nor new") + "\n";
    }
    EXPECT_EQ(problems, "");
    // Each kind of entry that is written out met a write that failed at
    // least once.
    EXPECT_EQ(failedKinds, failing.kindsWrittenOut);
    // Nothing is left of the new files that did not take their places.
    for (const auto& [rel, bytes] : snapshotTree(top))
        EXPECT_EQ(fs::path(rel).filename().string().rfind(".klor-new-", 0), std::string::npos) << rel;
}

INSTANTIATE_TEST_SUITE_P(Disks, UpdatePowerCutFailingWrites, testing::ValuesIn(FAILING_DISKS),
                         [](const testing::TestParamInfo<FailingDisk>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
