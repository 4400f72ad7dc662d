/*
 * Runs the file system tools and FUSE programs that the mount tests need, each as a child of the
 * test program. FuseProgram starts a program in the foreground and counts it as mounted once the
 * mount point lies on another device; stop() unmounts first and then waits for the child.
 * FuseMount makes an image, either sparse and formatted or from given bytes and repaired, and puts
 * it on a loop device for exFAT. Its mount(), unmount() and remount() each start or stop one
 * FuseProgram. Each constructor checks privateMountNamespace before mounting anything. The
 * unavailable() functions cache one reason per kind, found by making and using a real mount.
 */
#include "support/mounts.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/faults.h"

namespace fs = std::filesystem;

namespace testsupport {

// PATH entries are tried in order and the sbin directories after them, so a copy in PATH wins; the
// first entry the caller may execute is returned.
fs::path findProgram(const std::string& name)
{
    std::vector<fs::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        // Empty entries are skipped, so an empty PATH segment never resolves to the working
        // directory.
        for (std::string dir; std::getline(list, dir, ':');)
            if (!dir.empty())
                dirs.emplace_back(dir);
    }
    for (const char* dir : {"/usr/sbin", "/sbin"})
        dirs.emplace_back(dir);
    for (const fs::path& dir : dirs) {
        if (access((dir / name).c_str(), X_OK) == 0)
            return dir / name;
    }
    return {};
}

std::string errnoText(const std::string& what)
{
    // Must be called straight after the call that failed, before anything else can set errno.
    return what + ": " + std::strerror(errno);
}

LoopDevice::LoopDevice(const fs::path& image, bool readOnly)
{
    const int backing = open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (backing < 0 || control < 0) {
        // The message is built before the closes below, which would set errno again (close(-1)
        // fails with EBADF) and hide the real cause.
        const std::string why = errnoText(backing < 0 ? "open " + image.string() : "open /dev/loop-control");
        close(backing);
        close(control);
        throw std::runtime_error(why);
    }
    loop_config config{};
    config.fd = static_cast<unsigned>(backing);
    // LOOP_CONFIGURE sets the backing file and these flags in one request; AUTOCLEAR makes the
    // device detach itself when its last holder goes.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::string why = "no free loop device";
    // Another program may take the free device first: ask again.
    for (int tries = 0; tries < 20 && fd < 0; ++tries) {
        // The number of a free device goes into num, and path() builds "/dev/loopN" from it for
        // every open below.
        num = ioctl(control, LOOP_CTL_GET_FREE);
        if (num < 0) {
            why = errnoText("LOOP_CTL_GET_FREE refused");
            break;
        }
        const int rw = open(path().c_str(), O_RDWR | O_CLOEXEC);
        if (rw < 0) {
            why = errnoText("open " + path());
            break;
        }
        int error = 0;
        if (ioctl(rw, LOOP_CONFIGURE, &config) == 0) {
            // Held by a read-only descriptor, since the kernel may refuse
            // to mount a device that is open for writing.
            fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                why = errnoText("open " + path());
        } else {
            error = errno;
            why = errnoText("attaching " + image.string() + " to " + path() + " refused");
        }
        close(rw);
        // Only EBUSY, another program having taken the device first, leads to another try. If
        // attaching worked but the read-only open failed, error stays 0 and the loop ends.
        if (fd < 0 && error != EBUSY)
            break;
    }
    // The attached device keeps its own reference to the backing file, so both descriptors can go
    // on success as well.
    close(backing);
    close(control);
    if (fd < 0)
        throw std::runtime_error(why);
}

LoopDevice::~LoopDevice()
{
    // Detaches the device and drops this object's hold; with AUTOCLEAR a device that is still
    // mounted goes once its mounts go too.
    ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
}

namespace {

// 64 << 20 = 67,108,864 bytes, a 64 MiB image.
constexpr off_t IMAGE_BYTES = 64 << 20;

struct Tools {
    const char* mkfs;
    const char* fsck; // from the same package as mkfs
    const char* mkfsPackage;
    const char* mounter;
    const char* mounterPackage;
};

Tools toolsOf(FuseMount::Kind kind)
{
    if (kind == FuseMount::exfat)
        return {"mkfs.exfat", "fsck.exfat", "exfatprogs", "mount.exfat-fuse", "exfat-fuse"};
    // Any kind but exfat gets the FAT tools.
    return {"mkfs.fat", "fsck.fat", "dosfstools", "fusefat", "fusefat"};
}

// The end of a program's output, enough to show why it failed; FUSE
// programs print much on the way.
std::string tail(const std::string& text)
{
    constexpr std::size_t keep = 2000;
    // For example, 5,000 characters of output become "..." followed by the last 2,000.
    return text.size() <= keep ? text : "..." + text.substr(text.size() - keep);
}

} // namespace

FuseProgram::FuseProgram(const std::vector<std::string>& argv, fs::path mountPoint)
    : where(std::move(mountPoint))
{
    // Never a mount in the namespace that the test program came from.
    if (const std::string why = privateMountNamespace(); !why.empty())
        throw std::runtime_error(why);
    // The directory exists before its device is read, so that before.st_dev is the device of the
    // file system below it.
    fs::create_directories(where);
    struct stat before {};
    if (stat(where.c_str(), &before) != 0)
        throw std::runtime_error(errnoText("stat " + where.string()));
    // In the foreground, so that the program is a child that can be waited
    // for and dies with the test program.
    daemon = std::make_unique<BackgroundChild>(ChildOptions{}, findProgram(argv[0]), argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Mounted once the mount point lies on another device.
        struct stat st {};
        // Polled every millisecond; a change of st_dev is the only sign of success this code uses.
        if (stat(where.c_str(), &st) == 0 && st.st_dev != before.st_dev)
            return;
        if (daemon->ended()) {
            // A program that ended is reaped and its output kept for the message, and the mount is
            // never waited for again.
            const ChildResult r = daemon->wait();
            daemon.reset();
            throw std::runtime_error(argv[0] + " ended (status " + std::to_string(r.exitStatus) + ", signal " +
                                     std::to_string(r.signal) + ") without mounting: " + tail(r.out + r.err));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            daemon->signal(SIGKILL);
            // After the kill, stop() still tries the unmount and reaps the child; its message is
            // dropped because the timeout is the reason thrown.
            stop();
            throw std::runtime_error(argv[0] + " did not mount within 10 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FuseProgram::~FuseProgram()
{
    stop();
}

std::string FuseProgram::stop()
{
    // With no child left, a second stop() and the destructor after stop() return empty and do
    // nothing.
    if (!daemon)
        return {};
    // A mount still in use is tried again for a while, then detached.
    for (int tries = 0; umount2(where.c_str(), 0) != 0; ++tries) {
        // EBUSY is retried every 10 ms, 200 times (about 2 s) before a lazy detach. Any other
        // error detaches at once.
        if (errno != EBUSY || tries == 200) {
            umount2(where.c_str(), MNT_DETACH);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without its mount the program hands on what it holds and ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The child gets up to 10 s to end by itself before SIGKILL; it is reaped either way.
    while (!daemon->ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    daemon->signal(SIGKILL);
    const ChildResult r = daemon->wait();
    daemon.reset();
    // Only a nonzero exit status counts as an unclean end.
    if (r.exitStatus != 0)
        return "the FUSE program ended with status " + std::to_string(r.exitStatus) + ", signal " +
               std::to_string(r.signal) + " after unmounting: " + tail(r.out + r.err);
    return {};
}

namespace {

// Why no FUSE program may mount here, or empty.
std::string fuseUnavailable()
{
    // FUSE mounting here needs both root and read-write access to /dev/fuse; the first of these
    // that fails is the reason given.
    if (geteuid() != 0)
        return "mounting needs root, and this runs as uid " + std::to_string(geteuid());
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return errnoText("no FUSE: /dev/fuse");
    return {};
}

} // namespace

void makeSparseFile(const fs::path& file, off_t bytes)
{
    // O_EXCL makes an existing file an error rather than overwriting it. ftruncate then sets the
    // length without writing any data.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, bytes) != 0) {
        const std::string why = errnoText("cannot make " + file.string());
        if (fd >= 0)
            close(fd);
        throw std::runtime_error(why);
    }
    close(fd);
}

std::string FuseMount::name(Kind kind)
{
    return kind == exfat ? "exFAT through mount.exfat-fuse" : "FAT through fusefat";
}

const std::string& FuseMount::unavailable(Kind kind)
{
    // Empty reasons are cached as well, so each kind is probed at most once. std::map never moves
    // its nodes, so the returned reference stays valid.
    static std::map<Kind, std::string> reasons;
    if (const auto it = reasons.find(kind); it != reasons.end())
        return it->second;
    const auto reason = [kind]() -> std::string {
        if (const std::string why = fuseUnavailable(); !why.empty())
            return why;
        const Tools tools = toolsOf(kind);
        for (const auto& [program, package] :
             {std::pair{tools.mkfs, tools.mkfsPackage}, std::pair{tools.fsck, tools.mkfsPackage},
              std::pair{tools.mounter, tools.mounterPackage}}) {
            if (findProgram(program).empty())
                return std::string("no ") + program + " (package " + package + ") in PATH, /usr/sbin or /sbin";
        }
        if (kind == exfat && access("/dev/loop-control", R_OK | W_OK) != 0)
            return errnoText("no loop devices: /dev/loop-control");
        if (const std::string why = privateMountNamespace(); !why.empty())
            return why;
        // The probe proves the whole path: it formats, mounts, writes, and remounts (which also
        // runs the checker), then reads the file back. The text of any exception becomes the
        // reason.
        try {
            FuseMount probe(kind);
            writeFile(probe.dir() / "Probe.txt", "probe");
            probe.remount();
            if (readFile(probe.dir() / "Probe.txt") != "probe")
                return "a file written before mounting again came back changed";
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    // Stores the reason, then returns a reference to the stored copy.
    return reasons[kind] = reason();
}

// tmp is declared first and so is built first, which lets image and mountPoint be derived from it
// in the initializer list.
FuseMount::FuseMount(Kind k, const fs::path& parent)
    : tmp(parent), kind(k), image(tmp / "disk.img"), mountPoint(tmp / "disk")
{
    // Never a mount in the namespace that the test program came from.
    if (const std::string why = privateMountNamespace(); !why.empty())
        throw std::runtime_error(why);
    const Tools tools = toolsOf(kind);
    makeSparseFile(image, IMAGE_BYTES);
    std::vector<std::string> mkfs = {tools.mkfs};
    // The argv becomes, for example, {"mkfs.fat", "-F", "16", ".../disk.img"}.
    if (kind == fat)
        mkfs.insert(mkfs.end(), {"-F", "16"}); // with long names, as sticks of this size come
    mkfs.push_back(image.string());
    const ChildResult made = runProgram({}, findProgram(tools.mkfs), mkfs);
    if (made.exitStatus != 0)
        throw std::runtime_error(std::string(tools.mkfs) + " failed: " + made.out + made.err);
    fs::create_directory(mountPoint);
    // The loop device must exist before mount(), which passes loop->path() to mount.exfat-fuse.
    if (kind == exfat)
        loop.emplace(image, false);
    mount();
}

FuseMount::FuseMount(Kind k, const std::string& imageBytes)
    : kind(k), image(tmp / "disk.img"), mountPoint(tmp / "disk")
{
    if (const std::string why = privateMountNamespace(); !why.empty())
        throw std::runtime_error(why);
    // The image has exactly the given bytes, not a sparse file of IMAGE_BYTES.
    writeFile(image, imageBytes);
    // -a: repairs as far as the checker can on its own; 0 and 1 say the
    // file system is usable (1: something was repaired).
    const char* fsck = toolsOf(kind).fsck;
    const ChildResult checked = runProgram({}, findProgram(fsck), {fsck, "-a", image.string()});
    if (checked.exitStatus != 0 && checked.exitStatus != 1)
        throw std::runtime_error(std::string(fsck) + " cannot repair the file system: " + checked.out +
                                 checked.err);
    fs::create_directory(mountPoint);
    if (kind == exfat)
        loop.emplace(image, false);
    mount();
}

FuseMount::~FuseMount()
{
    unmount();
}

// Blocks until the program has mounted (FuseProgram's constructor) or throws.
void FuseMount::mount()
{
    // mount.exfat-fuse has no option for the foreground but its debug
    // output (-d), which the child keeps in memory.
    daemon.emplace(kind == exfat ? std::vector<std::string>{"mount.exfat-fuse", "-d", loop->path(),
                                                            mountPoint.string()}
                                 : std::vector<std::string>{"fusefat", "-f", "-o", "rw+", image.string(),
                                                            mountPoint.string()},
                   mountPoint);
}

void FuseMount::unmount()
{
    if (!daemon)
        return;
    // Records why the program ended uncleanly; only remount() acts on it, and the destructor drops
    // it.
    lastEnd = daemon->stop();
    daemon.reset();
}

void FuseMount::remount()
{
    unmount();
    // When this throws, or the checker below fails, the object is left unmounted.
    if (!lastEnd.empty())
        throw std::runtime_error(lastEnd);
    // A tree can read right while the medium is broken: a file whose data
    // was freed still reads until something else is written there.
    const char* fsck = toolsOf(kind).fsck;
    // -n checks without changing the image, so any nonzero status counts as damage.
    const ChildResult checked = runProgram({}, findProgram(fsck), {fsck, "-n", image.string()});
    if (checked.exitStatus != 0)
        throw std::runtime_error(std::string(fsck) + " finds the file system damaged: " + checked.out +
                                 checked.err);
    mount();
}

const char* FuseOverDirectory::program(Kind kind)
{
    return kind == bindfs ? "bindfs" : "mergerfs";
}

const std::string& FuseOverDirectory::unavailable(Kind kind)
{
    static std::map<Kind, std::string> reasons;
    if (const auto it = reasons.find(kind); it != reasons.end())
        return it->second;
    const auto reason = [kind]() -> std::string {
        if (const std::string why = fuseUnavailable(); !why.empty())
            return why;
        if (findProgram(program(kind)).empty())
            return std::string("no ") + program(kind) + " (package " + program(kind) +
                   ") in PATH, /usr/sbin or /sbin";
        if (const std::string why = privateMountNamespace(); !why.empty())
            return why;
        try {
            // tmp is declared before the probe, so the directory outlives the mount inside it.
            TempDir tmp;
            fs::create_directory(tmp / "lower");
            {
                // The inner scope ends the mount, which waits for the program, before the file is
                // read from lower directly.
                const FuseOverDirectory probe(kind, tmp / "lower", tmp / "mounted");
                writeFile(tmp / "mounted" / "Probe.txt", "probe");
            }
            if (readFile(tmp / "lower" / "Probe.txt") != "probe")
                return "a file written through the mount did not reach the directory below";
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    return reasons[kind] = reason();
}

FuseOverDirectory::FuseOverDirectory(Kind kind, const fs::path& lower, const fs::path& mountPoint)
    // minfreespace=0: mergerfs creates no file on a branch with less than
    // 4 GiB free unless told otherwise.
    : daemon(kind == bindfs ? std::vector<std::string>{"bindfs", "-f", lower.string(), mountPoint.string()}
                            : std::vector<std::string>{"mergerfs", "-f", "-o", "minfreespace=0", lower.string(),
                                                       mountPoint.string()},
             mountPoint)
{
}

} // namespace testsupport
