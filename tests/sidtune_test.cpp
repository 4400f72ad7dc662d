// Loading a tune, acceptance, the field operations, and saving safely.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <sys/stat.h>

#include "sidtune/mysidtune.h"
#include "sidtune/sidtune.h"
#include "support/files.h"
#include "support/ppPacker.h"
#include "support/process.h"
#include "support/psidImage.h"

namespace fs = std::filesystem;
using testsupport::c64Data;
using testsupport::ChildOptions;
using testsupport::PsidImage;
using testsupport::readFile;
using testsupport::runInChild;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Collects the plain file names in dir, without recursing, so tests can check that a save leaves
// no extra files behind.
std::set<std::string> namesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Result of a save, as a child's exit status.
int saveOutcome(sidTune& t, const fs::path& p, bool overwrite)
{
    // Codes: 0 saved, 1 output could not be created, 2 I/O error, 3 any other failure or text.
    if (t.savePSIDfile(p, overwrite))
        return 0;
    if (std::strcmp(t.info.statusText, "ERROR: Could not create output file") == 0)
        return 1;
    if (std::strcmp(t.info.statusText, "ERROR: File I/O error") == 0)
        return 2;
    return 3;
}

// Returns only the permission bits, including setuid, setgid and sticky, and records a test
// failure if stat fails.
mode_t modeOf(const fs::path& p)
{
    // Zero-initialised, so a failed stat yields mode 0 instead of leftover bytes.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

} // namespace

// After every load fileBuffer is null. The cache is valid only when the tune is accepted, and then
// holds fileLength bytes. A refused file that was read still reports how many bytes it had (1, 2,
// 3 or 208).
TEST(SidTuneLoad, StatusTable)
{
    TempDir dir;
    const std::string valid = PsidImage{}.bytes();
    struct Case {
        const char* what;
        std::optional<std::string> content; // nothing: the name does not exist
        bool ok;
        const char* status;
        const char* format;
        std::uint32_t fileLength;
    };
    // PP20 followed by an unknown table is not unpacked; its 208 bytes are read plainly and
    // refused.
    const Case cases[] = {
        {"missing file", std::nullopt, false, "ERROR: Could not open file for binary input", "N/A", 0},
        {"empty file", std::string(), false, "ERROR: File is empty", "N/A", 0},
        {"1 byte", std::string("P"), false, "ERROR: Could not determine file format", "N/A", 1},
        {"2 bytes", std::string("PP"), false, "ERROR: Could not determine file format", "N/A", 2},
        {"3 bytes", std::string("PP2"), false, "ERROR: Could not determine file format", "N/A", 3},
        {"PP20 with an unknown table loads plainly",
         std::string("PP20\x09\x0A\x0B\x0C", 8) + std::string(200, 'x'), false,
         "ERROR: Could not determine file format", "N/A", 208},
        {"valid PSID", valid, true, "No errors", "PlaySID one-file format (PSID)",
         static_cast<std::uint32_t>(valid.size())},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "t.sid";
        // Removing the file first makes the missing-file row really missing and gives every other
        // row a fresh file.
        fs::remove(p);
        if (c.content)
            writeFile(p, *c.content);
        mySidTune t(p.c_str(), 39);
        EXPECT_EQ(t.status, c.ok) << c.what;
        EXPECT_STREQ(t.info.statusText, c.status) << c.what;
        EXPECT_STREQ(t.info.formatText, c.format) << c.what;
        EXPECT_EQ(t.info.fileLength, c.fileLength) << c.what;
        EXPECT_EQ(t.fileBuffer, nullptr) << c.what;
        EXPECT_EQ(t.cacheValid, c.ok) << c.what;
        EXPECT_EQ(t.cacheLength, c.ok ? c.fileLength : 0) << c.what;
    }

    // A directory, and a file of 4 GiB (sparse): nothing is read.
    fs::create_directory(dir / "d.sid");
    writeFile(dir / "huge.sid", valid);
    fs::resize_file(dir / "huge.sid", 0x100000000ull);
    for (const fs::path& p : {dir / "d.sid", dir / "huge.sid"}) {
        sidTune t(p.c_str(), 39);
        EXPECT_FALSE(t.status) << p;
        EXPECT_STREQ(t.info.statusText, "ERROR: Could not load input file") << p;
        EXPECT_STREQ(t.info.formatText, "N/A") << p;
        EXPECT_EQ(t.info.fileLength, 0u) << p;
    }

    // A null name loads nothing: status false and both texts "N/A".
    sidTune none(nullptr, 39);
    EXPECT_FALSE(none.status);
    EXPECT_STREQ(none.info.statusText, "N/A");
    EXPECT_STREQ(none.info.formatText, "N/A");
}

TEST(SidTuneLoad, PowerPackerFiles)
{
    namespace pp = testsupport::pp;
    TempDir dir;
    PsidImage img;
    // 300 bytes of 0x60 behind the embedded load address 0x1000.
    img.data = c64Data(0x1000, 300, 0x60);
    const std::string plain = img.bytes();

    // A packed tune is usable and is saved unpacked.
    writeFile(dir / "packed.sid", pp::pack(plain));
    sidTune t((dir / "packed.sid").c_str(), 39);
    ASSERT_TRUE(t.status);
    EXPECT_STREQ(t.info.statusText, "No errors");
    EXPECT_STREQ(t.info.formatText, "PlaySID one-file format (PSID)");
    // Both fileLength and cacheLength report the unpacked size, not the size of the packed file.
    EXPECT_EQ(t.info.fileLength, plain.size());
    EXPECT_EQ(t.cacheLength, plain.size());
    // Saving over the packed file writes the plain image, byte for byte.
    ASSERT_TRUE(t.savePSIDfile(dir / "packed.sid", true));
    EXPECT_EQ(readFile(dir / "packed.sid"), plain);

    struct Case {
        const char* what;
        std::string file;
        const char* status;
    };
    // Each writer carries a single 1 bit, which the cases use either as a match before any literal
    // byte or as a stream that unpacks to no bytes.
    pp::BitWriter matchFirst; // a match before any literal byte
    matchFirst.put(1, 1);
    pp::BitWriter nothing; // no literal run, and nothing to unpack
    nothing.put(1, 1);
    const Case cases[] = {
        {"corrupt packed data", matchFirst.file(pp::fastTable, 10), "PowerPacker: Packed data is corrupt"},
        {"unpacks to nothing", nothing.file(pp::fastTable, 0), "ERROR: File is empty"},
    };
    // A refused packed file leaves fileLength 0 and no valid cache, and a save attempt fails
    // without touching the file.
    for (const auto& c : cases) {
        writeFile(dir / "bad.sid", c.file);
        sidTune b((dir / "bad.sid").c_str(), 39);
        EXPECT_FALSE(b.status) << c.what;
        EXPECT_STREQ(b.info.statusText, c.status) << c.what;
        EXPECT_STREQ(b.info.formatText, "N/A") << c.what;
        EXPECT_EQ(b.info.fileLength, 0u) << c.what;
        EXPECT_FALSE(b.cacheValid) << c.what;
        EXPECT_FALSE(b.savePSIDfile(dir / "bad.sid", true)) << c.what;
        EXPECT_EQ(readFile(dir / "bad.sid"), c.file) << c.what;
    }
}

// Acceptance clamps 0 songs to 1 and resets a start song of 0 or above the count to 1.
// loadFixPending is set only when the first two data bytes, read little-endian, equal the load
// address plus 2.
TEST(SidTuneLoad, AcceptanceClampsAndEmbeddedAddress)
{
    struct Case {
        const char* what;
        std::uint16_t songs, start, load;
        std::string data;
        std::uint16_t songsAfter, startAfter;
        bool fixPending;
    };
    // Traced: embedded 0x1000 followed by 02 10 reads as 0x1002 = 0x1000 + 2, so the fix is
    // pending, while 00 10 reads as 0x1000 and is not. For load 0xFFFE, 0xFFFE + 2 wraps to
    // 0x0000, but data 00 00 still does not match. One data byte gives nothing to compare.
    const Case cases[] = {
        {"0 songs become 1", 0, 0, 0, c64Data(0x1000, 4), 1, 1, false},
        {"start 0 becomes 1", 3, 0, 0, c64Data(0x1000, 4), 3, 1, false},
        {"start 5 of 3 becomes 1", 3, 5, 0, c64Data(0x1000, 4), 3, 1, false},
        {"start 3 of 3 stays", 3, 3, 0, c64Data(0x1000, 4), 3, 3, false},
        {"data starts with load + 2", 1, 1, 0, c64Data(0x1000, 0) + std::string("\x02\x10\x60", 3), 1, 1, true},
        {"data starts with the load address itself", 1, 1, 0,
         c64Data(0x1000, 0) + std::string("\x00\x10\x60", 3), 1, 1, false},
        {"load 0xFFFE never matches a wrapped address", 1, 1, 0xFFFE, std::string("\x00\x00\x60", 3), 1, 1,
         false},
        {"one byte of C64 data", 1, 1, 0, c64Data(0x1000, 1), 1, 1, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        PsidImage img;
        img.songs = c.songs;
        img.start = c.start;
        img.load = c.load;
        img.init = 0x1000;
        img.data = c.data;
        writeFile(dir / "t.sid", img.bytes());
        sidTune t((dir / "t.sid").c_str(), 39);
        ASSERT_TRUE(t.status) << c.what;
        EXPECT_EQ(t.info.songCount, c.songsAfter) << c.what;
        EXPECT_EQ(t.info.startSong, c.startAfter) << c.what;
        EXPECT_EQ(t.info.loadFixPending, c.fixPending) << c.what;
        // In every row, the data length is the bytes after dataOffset.
        EXPECT_EQ(t.info.dataLength, t.info.fileLength - t.dataOffset) << c.what;
    }
}

// fixLoadAddress does nothing unless a fix is pending or forced. Done, it adds 2 to both the load
// address and dataOffset and clears the pending flag. Unforced, it keeps init and play. Forced, it
// replaces them with the passed values.
TEST(SidTuneFields, FixLoadAddress)
{
    auto tune = [](bool pending, std::uint16_t load) {
        // A unique_ptr lets t be replaced by a fresh tune for each check.
        auto t = std::make_unique<sidTune>(nullptr, 39);
        t->info.loadFixPending = pending;
        t->info.loadAddress = load;
        t->info.initAddress = 0x1111;
        t->info.playAddress = 0x2222;
        t->dataOffset = 0x7E;
        t->info.dataLength = 10;
        return t;
    };
    auto t = tune(false, 0x1000);
    t->fixLoadAddress(false, 0x1003, 0x1006);
    EXPECT_EQ(t->info.loadAddress, 0x1000);
    EXPECT_EQ(t->dataOffset, 0x7Eu);

    t = tune(true, 0x1000);
    t->fixLoadAddress(false, 0x1003, 0x1006);
    // Traced: 0x1000 + 2 = 0x1002 and 0x7E + 2 = 0x80, while dataLength stays 10.
    EXPECT_EQ(t->info.loadAddress, 0x1002);
    EXPECT_EQ(t->dataOffset, 0x80u);
    EXPECT_FALSE(t->info.loadFixPending);
    EXPECT_EQ(t->info.initAddress, 0x1111);
    EXPECT_EQ(t->info.playAddress, 0x2222);
    EXPECT_EQ(t->info.dataLength, 10u);

    for (bool pending : {false, true}) {
        t = tune(pending, 0xFFFF);
        t->fixLoadAddress(true, 0x1003, 0x1006);
        // 0xFFFF + 2 wraps to 0x0001 in 16 bits.
        EXPECT_EQ(t->info.loadAddress, 0x0001);
        EXPECT_EQ(t->dataOffset, 0x80u);
        EXPECT_FALSE(t->info.loadFixPending);
        EXPECT_EQ(t->info.initAddress, 0x1003);
        EXPECT_EQ(t->info.playAddress, 0x1006);
    }
}

TEST(SidTuneFields, ConvertOldStyleSpeed)
{
    sidTune t(nullptr, 39);
    // Filling with 7 shows which entries the conversion writes and which it leaves alone.
    t.info.songSpeed.fill(7);
    t.info.songCount = 40;
    t.convertOldStyleSpeedToTables(1, 0);
    for (int i = 0; i < 256; ++i) {
        // Speed word 1 with 40 songs: indexes 0 and 32 take bit 0 (60), the other indexes below 40
        // get 0, and indexes from 40 up keep 7.
        const int expected = i == 0 || i == 32 ? 60 : i < 40 ? 0 : 7;
        EXPECT_EQ(t.info.songSpeed[i], expected) << i;
    }
    t.info.songCount = 256;
    t.convertOldStyleSpeedToTables(0xFFFFFFFF, 0);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(t.info.songSpeed[i], 60) << i;
    t.info.songCount = 0;
    // With 0 songs nothing is written, so entry 0 keeps the 60 from the previous call.
    t.convertOldStyleSpeedToTables(0, 0);
    EXPECT_EQ(t.info.songSpeed[0], 60);
}

TEST(SidTuneSave, RefusalsLeaveTheFileAlone)
{
    TempDir dir;
    const std::string original = PsidImage{}.bytes();
    writeFile(dir / "t.sid", original);

    // A refused tune: nothing opened, statusText untouched.
    sidTune refused(nullptr, 39);
    EXPECT_FALSE(refused.savePSIDfile(dir / "t.sid", true));
    EXPECT_STREQ(refused.info.statusText, "N/A");

    sidTune t((dir / "t.sid").c_str(), 39);
    ASSERT_TRUE(t.status);

    // Overwrite flag false: an existing file (also through a link) is refused.
    fs::create_symlink("t.sid", dir / "link.sid");
    for (const char* name : {"t.sid", "link.sid"}) {
        // statusText is reset before each try so the expected text has to come from this call.
        t.info.statusText = text_na;
        EXPECT_FALSE(t.savePSIDfile(dir / name, false)) << name;
        EXPECT_STREQ(t.info.statusText, "ERROR: Could not create output file") << name;
    }
    // A directory in the way.
    fs::create_directory(dir / "d.sid");
    EXPECT_FALSE(t.savePSIDfile(dir / "d.sid", true));
    EXPECT_STREQ(t.info.statusText, "ERROR: Could not create output file");
    // A data start past the image's end (a forced fix on a short tune).
    const std::uint32_t offset = t.dataOffset;
    // Data starting past the image end makes the write fail with an I/O error, before the existing
    // file is replaced.
    t.dataOffset = t.info.fileLength + 1;
    EXPECT_FALSE(t.savePSIDfile(dir / "t.sid", true));
    EXPECT_STREQ(t.info.statusText, "ERROR: File I/O error");
    t.dataOffset = offset;

    // None of the refusals changed t.sid or left a temporary file, and the tune stays usable.
    EXPECT_EQ(readFile(dir / "t.sid"), original);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"t.sid", "link.sid", "d.sid"}));
    EXPECT_TRUE(t.status);

    // Overwrite flag false and no file: created.
    EXPECT_TRUE(t.savePSIDfile(dir / "new.sid", false));
    EXPECT_STREQ(t.info.statusText, "No errors");
    EXPECT_EQ(readFile(dir / "new.sid"), original);
}

TEST(SidTuneSave, ReplacesKeepingModeAndLinks)
{
    TempDir dir;
    PsidImage img;
    // The save moves the header load address into the data, so the output is 2 bytes longer; the
    // size check proves the file was rewritten.
    img.load = 0x1000; // the written file differs: the address moves into the data
    img.data = std::string(100, '\x42');
    writeFile(dir / "real" / "t.sid", img.bytes());
    fs::permissions(dir / "real" / "t.sid", fs::perms(0640));
    fs::create_symlink("real/t.sid", dir / "link.sid");
    fs::create_symlink("real/gone.sid", dir / "dangling.sid");

    sidTune t((dir / "link.sid").c_str(), 39);
    ASSERT_TRUE(t.status);
    // Saving through a link writes the file the link names: the link itself stays, and the target
    // keeps mode 0640.
    ASSERT_TRUE(t.savePSIDfile(dir / "link.sid", true));
    EXPECT_TRUE(fs::is_symlink(dir / "link.sid"));
    EXPECT_EQ(fs::read_symlink(dir / "link.sid"), "real/t.sid");
    const std::string written = readFile(dir / "real" / "t.sid");
    EXPECT_EQ(written.size(), img.bytes().size() + 2);
    EXPECT_EQ(modeOf(dir / "real" / "t.sid"), 0640u);

    // A dangling link: the file it names is created, the link stays.
    ASSERT_TRUE(t.savePSIDfile(dir / "dangling.sid", true));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.sid"));
    EXPECT_EQ(readFile(dir / "real" / "gone.sid"), written);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A file created through a dangling link gets 0666 minus the umask.
    EXPECT_EQ(modeOf(dir / "real" / "gone.sid"), 0666u & ~mask);

    // No temporary file remains in either directory.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"real", "link.sid", "dangling.sid"}));
    EXPECT_EQ(namesIn(dir / "real"), (std::set<std::string>{"t.sid", "gone.sid"}));
}

TEST(SidTuneSave, WriteFailureKeepsTheOriginal)
{
    // A real write failure: the file-size limit stops the temporary file,
    // once only at the final flush (small tune) and once in mid-write.
    for (std::size_t dataSize : {std::size_t{500}, std::size_t{200000}}) {
        TempDir dir;
        PsidImage img;
        img.data = c64Data(0x1000, dataSize);
        const std::string original = img.bytes();
        writeFile(dir / "t.sid", original);
        // The tune is loaded before the limit applies, so only the save inside runInChild is
        // limited to 100 bytes.
        mySidTune t((dir / "t.sid").c_str(), 39);
        ASSERT_TRUE(t.status);
        ChildOptions opts;
        opts.fileSizeLimit = 100;
        const auto r = runInChild(opts, [&] { return saveOutcome(t, dir / "t.sid", true); });
        EXPECT_EQ(r.exitStatus, 2) << dataSize; // "ERROR: File I/O error"
        // The failed save leaves the original bytes and no leftover temporary file.
        EXPECT_EQ(readFile(dir / "t.sid"), original) << dataSize;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"t.sid"}) << dataSize;
    }
}

TEST(SidTuneSave, PermissionsAsUnprivilegedUser)
{
    // The cases need a process without privileges, since permission bits do not stop a privileged
    // user.
    NEED_CHILD_PLACE();
    TempDir dir(testsupport::childDir());
    fs::permissions(dir.path(), fs::perms::all);
    const std::string original = PsidImage{}.bytes();
    writeFile(dir / "ro.sid", original);
    fs::permissions(dir / "ro.sid", fs::perms(0444));
    writeFile(dir / "locked" / "rw.sid", original);
    fs::permissions(dir / "locked" / "rw.sid", fs::perms(0666));
    fs::permissions(dir / "locked", fs::perms(0555));
    fs::create_directory(dir / "closed");
    // 0666 on a directory has no execute bits, so no name inside it can be looked up, even to
    // check whether it exists.
    fs::permissions(dir / "closed", fs::perms(0666)); // not searchable
    writeFile(dir / "secret.sid", original);
    fs::permissions(dir / "secret.sid", fs::perms(0000));

    sidTune t((dir / "ro.sid").c_str(), 39);
    ASSERT_TRUE(t.status);
    ChildOptions opts;
    opts.dropPrivileges = true;
    struct Case {
        const char* what;
        fs::path target;
        bool overwrite;
        int outcome;
    };
    // A writable file in a read-only directory is refused too, so replacing a file needs write
    // access to its directory.
    const Case cases[] = {
        {"read-only file", dir / "ro.sid", true, 1},
        {"new file in a read-only directory", dir / "locked" / "new.sid", true, 1},
        {"writable file in a read-only directory", dir / "locked" / "rw.sid", true, 1},
        {"status query denied, overwrite false", dir / "closed" / "x.sid", false, 1},
        {"writable directory", dir / "fresh.sid", true, 0},
    };
    for (const auto& c : cases) {
        const auto r = runInChild(opts, [&] { return saveOutcome(t, c.target, c.overwrite); });
        EXPECT_EQ(r.exitStatus, c.outcome) << c.what;
    }
    // Here the child returns true, which exits as 1, when the unreadable file gives the open
    // error; 1 does not mean a create failure.
    const auto r = runInChild(opts, [&] {
        sidTune u((dir / "secret.sid").c_str(), 39);
        return !u.status && std::strcmp(u.info.statusText, "ERROR: Could not open file for binary input") == 0;
    });
    EXPECT_EQ(r.exitStatus, 1) << "unreadable tune";

    EXPECT_EQ(readFile(dir / "ro.sid"), original);
    // Search and read access are restored so the test can list the directory and read the file.
    fs::permissions(dir / "locked", fs::perms(0755));
    EXPECT_EQ(readFile(dir / "locked" / "rw.sid"), original);
    EXPECT_EQ(namesIn(dir / "locked"), std::set<std::string>{"rw.sid"});
    EXPECT_EQ(readFile(dir / "fresh.sid"), original);
}

TEST(SidTuneOps, PlaceInC64Memory)
{
    TempDir dir;
    struct Case {
        const char* what;
        std::uint16_t load;
        std::size_t count;
        bool ok;
    };
    // 0xFF00 plus 0x200 bytes wraps to 0x0000-0x00FF, 0x10000 bytes fill memory exactly, and one
    // byte more is refused.
    const Case cases[] = {
        {"plain", 0x1000, 0x100, true},
        {"wraps past 0xFFFF", 0xFF00, 0x200, true},
        {"fills all of memory", 0x0000, 0x10000, true},
        {"one byte too many", 0x0000, 0x10001, false},
    };
    for (const auto& c : cases) {
        PsidImage img;
        img.init = 0x1000;
        img.data = c64Data(c.load, 0);
        for (std::size_t i = 0; i < c.count; ++i)
            img.data += static_cast<char>(i * 7 + 1);
        writeFile(dir / "t.sid", img.bytes());
        sidTune t((dir / "t.sid").c_str(), 39);
        ASSERT_TRUE(t.status) << c.what;
        std::vector<std::uint8_t> mem(0x10000, 0);
        EXPECT_EQ(t.placeSidTuneInC64mem(mem.data()), c.ok) << c.what;
        EXPECT_EQ(t.status, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_STREQ(t.info.statusText, "ERROR: Music data size exceeds C64 memory");
            continue;
        }
        for (std::size_t i = 0; i < 0x10000; ++i) {
            // Traced: load 0xFF00 and i = 0x0005 give k = 0x0105, below 0x200, so that address
            // holds byte 0x105*7+1 truncated to 8 bits.
            const std::size_t k = (i - c.load) & 0xFFFF; // index into the data
            const std::uint8_t expected = k < c.count ? static_cast<std::uint8_t>(k * 7 + 1) : 0;
            ASSERT_EQ(mem[i], expected) << c.what << " at " << i;
        }
    }

    // After a load-address fix only what the cache holds is copied.
    PsidImage img;
    img.data = c64Data(0x1000, 4, 0x11);
    writeFile(dir / "t.sid", img.bytes());
    sidTune t((dir / "t.sid").c_str(), 39);
    // A forced fix moves load to 0x1002 and skips the first two data bytes, but dataLength stays
    // 4.
    t.fixLoadAddress(true, t.info.initAddress, t.info.playAddress);
    std::vector<std::uint8_t> mem(0x10000, 0);
    EXPECT_TRUE(t.placeSidTuneInC64mem(mem.data()));
    EXPECT_EQ(mem[0x1002], 0x11);
    EXPECT_EQ(mem[0x1003], 0x11);
    // Only the 2 cached bytes after the new offset are copied; 0x1004 stays zero instead of
    // receiving data beyond the image.
    EXPECT_EQ(mem[0x1004], 0);

    // A refused tune: false, no text.
    sidTune none(nullptr, 39);
    // A refused tune places nothing and leaves statusText "N/A".
    EXPECT_FALSE(none.placeSidTuneInC64mem(mem.data()));
    EXPECT_STREQ(none.info.statusText, "N/A");
}

TEST(SidTuneOps, CachedRawDataAndOpenFileWrites)
{
    TempDir dir;
    const std::string image = PsidImage{}.bytes();
    writeFile(dir / "t.sid", image);
    sidTune t((dir / "t.sid").c_str(), 39);
    ASSERT_TRUE(t.status);
    std::vector<char> buf(image.size(), 0);
    // A buffer one byte shorter than the cached image fails and sets status false.
    EXPECT_FALSE(t.getCachedRawData(buf.data(), static_cast<std::uint32_t>(image.size() - 1)));
    EXPECT_STREQ(t.info.statusText, "FATAL: Internal error - contact the developers");
    EXPECT_FALSE(t.status);
    // The exact size copies the whole image and restores status true with "No errors".
    EXPECT_TRUE(t.getCachedRawData(buf.data(), static_cast<std::uint32_t>(image.size())));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), image);
    EXPECT_STREQ(t.info.statusText, "No errors");
    EXPECT_TRUE(t.status);

    std::ofstream out(dir / "raw.bin", std::ios::binary);
    // A null pointer with length 0 writes nothing and still succeeds.
    EXPECT_TRUE(t.saveToOpenFile(out, nullptr, 0));
    EXPECT_TRUE(t.saveToOpenFile(out, reinterpret_cast<const std::uint8_t*>("abc"), 3));
    out.close();
    EXPECT_EQ(readFile(dir / "raw.bin"), "abc");
}

TEST(SidTuneOps, SaveC64DataFile)
{
    TempDir dir;
    PsidImage img;
    img.load = 0x1234;
    img.data = "\x01\x02\x03";
    writeFile(dir / "t.sid", img.bytes());
    sidTune t((dir / "t.sid").c_str(), 39);
    ASSERT_TRUE(t.status);

    ASSERT_TRUE(t.saveC64dataFile((dir / "t.prg").c_str(), false));
    // The load address comes first, little-endian (0x1234 as 34 12), followed by the data bytes.
    EXPECT_EQ(readFile(dir / "t.prg"), "\x34\x12\x01\x02\x03");
    EXPECT_STREQ(t.info.statusText, "No errors");

    writeFile(dir / "keep.prg", "keep");
    EXPECT_FALSE(t.saveC64dataFile((dir / "keep.prg").c_str(), false));
    EXPECT_STREQ(t.info.statusText, "ERROR: Could not create output file");
    const std::uint32_t offset = t.dataOffset;
    // Data starting past the image end fails as an I/O error, and keep.prg is left as it was.
    t.dataOffset = t.info.fileLength + 2;
    EXPECT_FALSE(t.saveC64dataFile((dir / "keep.prg").c_str(), true));
    EXPECT_STREQ(t.info.statusText, "ERROR: File I/O error");
    t.dataOffset = offset;
    EXPECT_EQ(readFile(dir / "keep.prg"), "keep");

    ChildOptions opts;
    opts.fileSizeLimit = 3;
    // The 5-byte output exceeds the 3-byte limit in the child: the save fails, keep.prg keeps its
    // bytes, and no extra file is left.
    const auto r = runInChild(opts, [&] { return t.saveC64dataFile((dir / "keep.prg").c_str(), true) ? 0 : 2; });
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(readFile(dir / "keep.prg"), "keep");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"t.sid", "t.prg", "keep.prg"}));

    EXPECT_TRUE(t.saveC64dataFile((dir / "keep.prg").c_str(), true));
    EXPECT_EQ(readFile(dir / "keep.prg"), "\x34\x12\x01\x02\x03");

    sidTune none(nullptr, 39);
    // A refused tune writes no file and leaves statusText "N/A".
    EXPECT_FALSE(none.saveC64dataFile((dir / "none.prg").c_str(), true));
    EXPECT_FALSE(fs::exists(dir / "none.prg"));
    EXPECT_STREQ(none.info.statusText, "N/A");
}
