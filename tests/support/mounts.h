#pragma once
// File systems of a test's own: an image on a loop device, the FAT and exFAT
// file systems of memory cards and USB sticks, mounted through the FUSE
// programs that Linux users mount them with, and directories reached through
// FUSE programs that hand each call on to another file system. Every mount
// lies in the test process's own mount namespace (privateMountNamespace), so
// it goes with the test program however that ends.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/files.h"
#include "support/process.h"

namespace testsupport {

// The program in PATH or in the sbin directories, where the file system
// tools lie but a user's PATH may not reach; empty when there is none.
std::filesystem::path findProgram(const std::string& name);

// what, then the text of errno.
std::string errnoText(const std::string& what);

// A new file of bytes that holds no data yet (sparse), for an image.
void makeSparseFile(const std::filesystem::path& file, off_t bytes);

// The image on a free loop device for the life of the object. The device
// clears itself once nothing holds it, so that it goes when its mounts and
// this descriptor go, even with a test that is killed.
class LoopDevice {
public:
    LoopDevice(const std::filesystem::path& image, bool readOnly);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    int number() const { return num; }
    std::string path() const { return "/dev/loop" + std::to_string(num); }

private:
    int num = -1;
    int fd = -1;
};

// A FUSE program that runs in the foreground, as a child that dies with the
// test program, and has mounted its file system on mountPoint (made if need
// be) once the constructor returns. stop(), or the object going, unmounts
// and waits for the program, so that it has handed on all it held.
class FuseProgram {
public:
    FuseProgram(const std::vector<std::string>& argv, std::filesystem::path mountPoint);
    ~FuseProgram();
    FuseProgram(const FuseProgram&) = delete;
    FuseProgram& operator=(const FuseProgram&) = delete;

    // Empty when the program ended cleanly, else why not; once stopped,
    // nothing more is done.
    std::string stop();

private:
    std::filesystem::path where;
    std::unique_ptr<BackgroundChild> daemon;
};

// A fresh FAT or exFAT file system on an image of its own in a temporary
// directory (below parent, else in the tests' place), mounted on dir() for
// the life of the object: exFAT by
// mount.exfat-fuse on a loop device, FAT (FAT16 with long names) by fusefat
// on the image file. The FUSE program runs in the foreground as a child that
// dies with the test program; going away, the object unmounts and waits for
// it, so that everything written is on the image.
class FuseMount {
public:
    enum Kind { exfat, fat };

    // "exFAT through mount.exfat-fuse" and the like, for messages.
    static std::string name(Kind kind);
    // Empty when such a file system can be made and mounted here, else why
    // not; found out once per kind, by mounting one.
    static const std::string& unavailable(Kind kind);

    explicit FuseMount(Kind kind, const std::filesystem::path& parent = {});
    // The file system that the image bytes hold, as a power cut left it:
    // repaired by its checker as its next use would repair it, then mounted.
    FuseMount(Kind kind, const std::string& imageBytes);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    const std::filesystem::path& dir() const { return mountPoint; }
    const std::filesystem::path& imageFile() const { return image; }

    // Unmounts and mounts the image again, so that what is read afterwards
    // is what the medium holds, not what the kernel or the FUSE program had
    // cached: the kernel keeps attributes for each spelling of a name.
    // Throws when the file system's checker finds it damaged in between.
    void remount();

private:
    void mount();
    void unmount();

    TempDir tmp; // first, so that it goes last
    Kind kind;
    std::filesystem::path image, mountPoint;
    std::optional<LoopDevice> loop;
    std::optional<FuseProgram> daemon;
    std::string lastEnd; // why the program's last end was no clean one
};

// The directory lower reached through a FUSE program on mountPoint for the
// life of the object, as users bind a directory elsewhere (bindfs) or pool
// disks (mergerfs, of one branch here). Such a mount has no block device of
// its own: the program hands each call on to the file system below, the
// flushes of a whole file system included or not.
class FuseOverDirectory {
public:
    enum Kind { bindfs, mergerfs };

    // The program, which is also its package's name.
    static const char* program(Kind kind);
    // Empty when the program can mount a directory here, else why not;
    // found out once per kind, by mounting one.
    static const std::string& unavailable(Kind kind);

    FuseOverDirectory(Kind kind, const std::filesystem::path& lower, const std::filesystem::path& mountPoint);

private:
    FuseProgram daemon;
};

} // namespace testsupport
