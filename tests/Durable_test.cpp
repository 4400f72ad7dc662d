// How a file takes a name on each kind of file system: what is read of the
// file system decides its ordering, and the ordering with the kind of name
// decides what is flushed. Both are plain functions, so the tables run as
// any user; the tests that mount file systems show the same end to end.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collection/Durable.h"

namespace {

const char* name(DataOrdering ordering)
{
    switch (ordering) {
    case DataOrdering::ordersReplacement:
        return "ordersReplacement";
    case DataOrdering::keepsNothing:
        return "keepsNothing";
    case DataOrdering::eachFile:
        return "eachFile";
    case DataOrdering::writeOut:
        return "writeOut";
    case DataOrdering::recordExtents:
        return "recordExtents";
    case DataOrdering::dataSync:
        return "dataSync";
    case DataOrdering::durableRename:
        return "durableRename";
    }
    return "?";
}

constexpr long EXT4 = 0xEF53, BTRFS = 0x9123683E, XFS = 0x58465342, ZFS = 0x2FC12FC1, TMPFS = 0x01021994,
               RAMFS = 0x858458F6, FUSE = 0x65735546, VFAT = 0x4d44, EXFAT = 0x2011BAB0, F2FS = 0xF2F52010,
               NFS = 0x6969, OVERLAY = 0x794c7630;

// The options that /proc/fs/ext4 lists for a mount, as far as they matter.
const std::vector<std::string> EXT4_DEFAULT = {"rw", "relatime", "errors=remount-ro", "auto_da_alloc", "data=ordered"};

FileSystemFacts onDevice(long magic, std::vector<std::string> options = {})
{
    FileSystemFacts facts;
    facts.statfsRead = true;
    facts.magic = magic;
    facts.blockDevice = true;
    facts.ext4OptionsRead = !options.empty();
    facts.ext4Options = std::move(options);
    facts.kernel = 618;
    return facts;
}

TEST(Durable, OrderingFollowsWhatIsReadOfTheFileSystem)
{
    FileSystemFacts withoutDevice = onDevice(FUSE);
    withoutDevice.blockDevice = false;
    FileSystemFacts unreadable;
    unreadable.blockDevice = true;
    FileSystemFacts unreadableWithoutDevice;
    const auto oldKernel = [](FileSystemFacts facts) {
        facts.kernel = 601;
        return facts;
    };
    FileSystemFacts unknownKernel = onDevice(BTRFS);
    unknownKernel.kernel = 0;
    FileSystemFacts ext4WithoutDevice = onDevice(EXT4, EXT4_DEFAULT);
    ext4WithoutDevice.blockDevice = false;
    struct Case {
        const char* label;
        FileSystemFacts facts;
        DataOrdering expected;
    } cases[] = {
        {"ext4 in its default mode", onDevice(EXT4, EXT4_DEFAULT), DataOrdering::ordersReplacement},
        {"ext4 data=journal", onDevice(EXT4, {"auto_da_alloc", "data=journal"}), DataOrdering::ordersReplacement},
        {"ext4 data=writeback", onDevice(EXT4, {"auto_da_alloc", "data=writeback"}), DataOrdering::dataSync},
        {"ext4 noauto_da_alloc", onDevice(EXT4, {"noauto_da_alloc", "data=ordered"}), DataOrdering::dataSync},
        // Without a journal ext4 lists no data mode; ext2 is such a mount.
        {"ext4 without a journal", onDevice(EXT4, {"rw", "auto_da_alloc"}), DataOrdering::durableRename},
        {"ext4 whose options cannot be read", onDevice(EXT4), DataOrdering::durableRename},
        {"ext4 without a block device", ext4WithoutDevice, DataOrdering::durableRename},
        // An option that merely begins like one that matters counts for nothing.
        {"ext4 options spelled otherwise", onDevice(EXT4, {"auto_da_alloc=1", "data=ordered2"}),
         DataOrdering::dataSync},
        {"btrfs", onDevice(BTRFS), DataOrdering::recordExtents},
        {"btrfs on Linux 6.1", oldKernel(onDevice(BTRFS)), DataOrdering::dataSync},
        {"btrfs on a kernel that cannot be told", unknownKernel, DataOrdering::dataSync},
        {"xfs", onDevice(XFS), DataOrdering::writeOut},
        {"ZFS", onDevice(ZFS), DataOrdering::dataSync},
        {"tmpfs", onDevice(TMPFS), DataOrdering::keepsNothing},
        {"ramfs", onDevice(RAMFS), DataOrdering::keepsNothing},
        {"FUSE without a block device", withoutDevice, DataOrdering::eachFile},
        {"FUSE on a block device (fuseblk)", onDevice(FUSE), DataOrdering::durableRename},
        {"vfat in the kernel", onDevice(VFAT), DataOrdering::durableRename},
        {"exfat in the kernel", onDevice(EXFAT), DataOrdering::durableRename},
        {"f2fs", onDevice(F2FS), DataOrdering::durableRename},
        {"NFS", onDevice(NFS), DataOrdering::durableRename},
        {"overlay", onDevice(OVERLAY), DataOrdering::durableRename},
        {"statfs refused on a block device", unreadable, DataOrdering::durableRename},
        {"statfs refused without a block device", unreadableWithoutDevice, DataOrdering::eachFile},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(name(orderingFor(c.facts)), name(c.expected)) << c.label;
}

std::string describe(const NamePlan& plan)
{
    static const char* const flushes[] = {"none", "writeOut", "extentMap", "dataSync", "fullSync"};
    return std::string(flushes[static_cast<int>(plan.file)]) + (plan.linkFirst ? " linkFirst" : "") +
           (plan.linkCountAfter ? " linkCountAfter" : "") + (plan.directoryAfter ? " directoryAfter" : "");
}

TEST(Durable, PlanForEachOrderingAndKindOfName)
{
    using O = DataOrdering;
    using N = Naming;
    struct Case {
        O ordering;
        N naming;
        bool unnamed;
        const char* expected;
    } cases[] = {
        // The journal writes a replacing rename's data first, but not that
        // of a rename onto a free spelling, after which the old one goes.
        {O::ordersReplacement, N::fresh, true, "none"},
        {O::ordersReplacement, N::overOld, true, "none"},
        {O::ordersReplacement, N::overOld, false, "none"},
        {O::ordersReplacement, N::besideOld, false, "dataSync"},
        {O::keepsNothing, N::overOld, true, "none"},
        {O::keepsNothing, N::besideOld, false, "none"},
        {O::eachFile, N::fresh, false, "fullSync"},
        {O::eachFile, N::overOld, true, "fullSync"},
        {O::writeOut, N::fresh, true, "none"},
        {O::writeOut, N::overOld, true, "writeOut"},
        {O::writeOut, N::besideOld, false, "writeOut"},
        {O::recordExtents, N::fresh, true, "none"},
        {O::recordExtents, N::overOld, true, "extentMap"},
        {O::recordExtents, N::overOld, false, "extentMap"},
        {O::recordExtents, N::besideOld, false, "extentMap"},
        {O::dataSync, N::fresh, false, "none"},
        {O::dataSync, N::overOld, true, "dataSync"},
        {O::dataSync, N::besideOld, false, "dataSync"},
        // No journal: the file whole, with a link count, then its
        // directory before anything else changes; a moved file keeps its
        // data and needs only the directory.
        {O::durableRename, N::fresh, false, "none directoryAfter"},
        {O::durableRename, N::fresh, true, "fullSync linkCountAfter directoryAfter"},
        {O::durableRename, N::overOld, true, "fullSync linkFirst directoryAfter"},
        {O::durableRename, N::overOld, false, "fullSync directoryAfter"},
        {O::durableRename, N::besideOld, false, "fullSync directoryAfter"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(namePlan(c.ordering, c.naming, c.unnamed)), c.expected)
            << name(c.ordering) << ", naming " << static_cast<int>(c.naming) << (c.unnamed ? ", unnamed" : "");
    }
}

} // namespace
