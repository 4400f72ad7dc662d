// Script keywords applied to a tune, and the number parser they use.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "sidtune/mysidtune.h"
#include "support/files.h"
#include "support/psidImage.h"

using testsupport::be16At;
using testsupport::be32At;
using testsupport::c64Data;
using testsupport::PsidImage;
using testsupport::readFile;
using testsupport::rsidImage;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Every field a keyword may touch, and the two it never may.
struct Fields {
    // raw holds the three texts as the tune stores them and info the copies it reports; the NUL
    // case below shows info can end earlier than raw.
    std::array<std::string, 3> raw, info;
    std::uint16_t songs, start, init, play, load;
    std::uint8_t pageStart, pageCount, clock, models;
    bool musPlayer, fixPending, status;
    int kind;
    // One speed entry per song; the SPEED cases below touch only the entries of the image's songs.
    std::array<std::uint8_t, 256> speed;
    std::uint32_t dataOffset, dataLength;
    std::string statusText;
    // The defaulted equality compares every member, so one check catches any field a keyword
    // changed that its case did not predict.
    bool operator==(const Fields&) const = default;
};

// Aggregate initialisation follows the declaration order of Fields, so a new field must be added
// here at the same position; status and dataOffset come from the tune itself, everything else from
// t.info.
Fields fieldsOf(const sidTune& t)
{
    const sidTuneInfo& i = t.info;
    return {t.rawTexts, i.infoStrings, i.songCount, i.startSong, i.initAddress, i.playAddress,
            i.loadAddress, i.freePageStart, i.freePageCount, i.clock, i.sidModels, i.usesMusPlayer,
            i.loadFixPending, t.status, i.tuneKind, i.songSpeed, t.dataOffset, i.dataLength,
            i.statusText};
}

// Every call writes to the same t.sid, so only the latest image is on disk, and the returned tune
// was built from it with the given release (39 unless stated).
std::unique_ptr<mySidTune> load(const TempDir& dir, const PsidImage& img, unsigned release = 39)
{
    writeFile(dir / "t.sid", img.bytes());
    return std::make_unique<mySidTune>((dir / "t.sid").c_str(), release);
}

} // namespace

// The table pins the parser's rules: no sign, prefix, leading space or dollar sign is accepted;
// reading stops at the first character that is not a digit of the base ("1,2" gives 1, "0x1000" in
// base 16 gives 0); and a value that does not fit in 32 bits gives 0 ("4294967296" and "100000000"
// in base 16).
TEST(MyStrtoul, Examples)
{
    struct Case {
        const char* text;
        int base;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"1000", 16, 0x1000},      {"0x1000", 16, 0},        {"ff", 16, 255},
        {"FF", 16, 255},           {"01", 10, 1},            {"1x", 10, 1},
        {" 1", 10, 0},             {"-1", 10, 0},            {"+1", 10, 0},
        {"$1000", 16, 0},          {"", 10, 0},              {"1,2", 10, 1},
        {"4294967295", 10, 0xFFFFFFFF}, {"4294967296", 10, 0}, {"FFFFFFFF", 16, 0xFFFFFFFF},
        {"100000000", 16, 0},      {"12ab", 10, 12},         {"g", 16, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(my_strtoul(c.text, c.base), c.value) << '"' << c.text << "\" base " << c.base;
}

// Each case loads a fresh tune, predicts its fields after one keyword, and compares both the
// keyword's result and every field.
TEST(WriteToSidTune, KeywordTable)
{
    struct Case {
        const char* what;
        PsidImage image;
        Mode mode;
        TuneFieldValues values;
        bool result;
        // change edits a snapshot taken before the call into the state expected after it; none
        // means every field must stay as loaded, which failing calls are held to as well.
        std::function<void(Fields&)> change; // what the keyword changes
    };
    // The image is taken by value, so editing it never alters the shared images defined below.
    auto with = [](PsidImage img, const std::function<void(PsidImage&)>& e) {
        e(img);
        return img;
    };
    // Three songs give the SONGS and SPEED cases entries beyond the first to change.
    const PsidImage psid = with(PsidImage{}, [](PsidImage& i) { i.songs = 3; i.speed = 0; });
    const PsidImage rsid = rsidImage();
    // The cases below treat this RSID image with flags 2 as a BASIC tune: SPEED passes on it,
    // PLAYSID 0 fails.
    const PsidImage basic = with(rsidImage(), [](PsidImage& i) { i.flags = 2; });
    const PsidImage threeSids = with(PsidImage{}, [](PsidImage& i) { i.version = 4; i.flags = 0x03F0; });
    // FIXLOAD on this image is expected to clear fixPending as well, whereas the forced FIXLOAD on
    // psid leaves it alone.
    const PsidImage fixable =
        with(PsidImage{}, [](PsidImage& i) { i.data = c64Data(0x1000, 0) + std::string("\x02\x10\x60", 3); });
    // A single data byte is too little for FIXLOAD, which then fails and leaves every field
    // unchanged.
    const PsidImage oneByte = with(PsidImage{}, [](PsidImage& i) { i.data = c64Data(0x1000, 1); });
    auto none = [](Fields&) {};
    // Forty characters exceed the 32 bytes that SavedEffects shows are written, so the TITLE case
    // checks that the tune still keeps all of them in memory.
    const std::string forty(40, 'x');
    // values always holds four slots; a keyword reads only its own slots (AUTHOR slot 1, RELEASED
    // slot 2), and "*" in CREDITS or FLAGS leaves that part as it was.
    const Case cases[] = {
        {"TITLE", psid, TITLE, {"New title", "", "", ""}, true,
         [](Fields& f) { f.raw[0] = f.info[0] = "New title"; }},
        {"TITLE of 40 characters kept whole", psid, TITLE, {forty, "", "", ""}, true,
         [&](Fields& f) { f.raw[0] = f.info[0] = forty; }},
        {"TITLE with a NUL: info text ends there", psid, TITLE, {std::string("ab\0cd", 5), "", "", ""}, true,
         [](Fields& f) { f.raw[0] = std::string("ab\0cd", 5); f.info[0] = "ab"; }},
        {"AUTHOR reads slot 1", psid, AUTHOR, {"ignored", "Someone", "", ""}, true,
         [](Fields& f) { f.raw[1] = f.info[1] = "Someone"; }},
        {"RELEASED reads slot 2", psid, RELEASED, {"", "", "2024 Group", ""}, true,
         [](Fields& f) { f.raw[2] = f.info[2] = "2024 Group"; }},
        {"CREDITS author only", psid, CREDITS, {"*", "New author", "*", ""}, true,
         [](Fields& f) { f.raw[1] = f.info[1] = "New author"; }},
        {"CREDITS empty released", psid, CREDITS, {"T", "A", "", ""}, true,
         [](Fields& f) { f.raw[0] = f.info[0] = "T"; f.raw[1] = f.info[1] = "A"; f.raw[2] = f.info[2] = ""; }},
        {"SPEED FFFFFFFF", psid, SPEED, {"FFFFFFFF", "", "", ""}, true,
         [](Fields& f) { f.speed[0] = f.speed[1] = f.speed[2] = 60; }},
        {"SPEED of nine digits reads 0", with(psid, [](PsidImage& i) { i.speed = 7; }), SPEED,
         {"100000000", "", "", ""}, true, [](Fields& f) { f.speed[0] = f.speed[1] = f.speed[2] = 0; }},
        {"SPEED on RSID", rsid, SPEED, {"1", "", "", ""}, false, none},
        {"SPEED on BASIC passes", basic, SPEED, {"0", "", "", ""}, true, [](Fields& f) { f.speed[0] = 0; }},
        {"SONGS 3,2", PsidImage{}, SONGS, {"3,2", "", "", ""}, true,
         [](Fields& f) { f.songs = 3; f.start = 2; }},
        {"SONGS 256,1 keeps the low 8 bits", psid, SONGS, {"256,1", "", "", ""}, true,
         [](Fields& f) { f.songs = 0; f.start = 1; }},
        {"SONGS 2,5 stored as given", psid, SONGS, {"2,5", "", "", ""}, true,
         [](Fields& f) { f.songs = 2; f.start = 5; }},
        {"SONGS without a comma", psid, SONGS, {"5", "", "", ""}, false, none},
        {"FIXLOAD on an embedded address", fixable, FIXLOAD, {}, true,
         [](Fields& f) { f.load = 0x1002; f.dataOffset += 2; f.fixPending = false; }},
        {"FIXLOAD forced without one", psid, FIXLOAD, {}, true,
         [](Fields& f) { f.load = 0x1002; f.dataOffset += 2; }},
        {"FIXLOAD wraps 0xFFFF", with(psid, [](PsidImage& i) { i.load = 0xFFFF; i.data = "\x60\x60"; }),
         FIXLOAD, {}, true, [](Fields& f) { f.load = 0x0001; f.dataOffset += 2; }},
        {"FIXLOAD with one byte of data", oneByte, FIXLOAD, {}, false, none},
        {"INITPLAY", psid, INITPLAY, {"2000,2003", "", "", ""}, true,
         [](Fields& f) { f.init = 0x2000; f.play = 0x2003; }},
        {"INITPLAY blank after the comma", psid, INITPLAY, {"2000, 2003", "", "", ""}, true,
         [](Fields& f) { f.init = 0x2000; f.play = 0; }},
        {"INITPLAY keeps 16 bits", psid, INITPLAY, {"12345,0", "", "", ""}, true,
         [](Fields& f) { f.init = 0x2345; f.play = 0; }},
        {"INITPLAY dollar signs read 0", psid, INITPLAY, {"$1000,$1003", "", "", ""}, true,
         [](Fields& f) { f.init = 0; f.play = 0; }},
        {"INITPLAY without a comma", psid, INITPLAY, {"1000", "", "", ""}, false, none},
        {"INITPLAY on RSID inside the data", rsid, INITPLAY, {"0900,0", "", "", ""}, true,
         [](Fields& f) { f.init = 0x0900; }},
        {"INITPLAY on RSID past the data: stays set", rsid, INITPLAY, {"0A00,0", "", "", ""}, false,
         [](Fields& f) { f.init = 0x0A00; }},
        {"INITPLAY on RSID with a play address", rsid, INITPLAY, {"0900,1000", "", "", ""}, false,
         [](Fields& f) { f.init = 0x0900; f.play = 0x1000; }},
        {"FREEPAGES", psid, FREEPAGES, {"20,4", "", "", ""}, true,
         [](Fields& f) { f.pageStart = 0x20; f.pageCount = 4; }},
        {"FREEPAGES start ff clears the count", psid, FREEPAGES, {"ff,5", "", "", ""}, true,
         [](Fields& f) { f.pageStart = 0xFF; f.pageCount = 0; }},
        {"FREEPAGES keeps 8 bits", psid, FREEPAGES, {"120,104", "", "", ""}, true,
         [](Fields& f) { f.pageStart = 0x20; f.pageCount = 4; }},
        {"FREEPAGES in ROM: stays set", psid, FREEPAGES, {"a0,4", "", "", ""}, false,
         [](Fields& f) { f.pageStart = 0xA0; f.pageCount = 4; }},
        {"FREEPAGES without a comma", psid, FREEPAGES, {"20", "", "", ""}, false, none},
        {"MUSPLAYER 1", psid, MUSPLAYER, {"1", "", "", ""}, true, [](Fields& f) { f.musPlayer = true; }},
        {"MUSPLAYER 2", psid, MUSPLAYER, {"2", "", "", ""}, false, none},
        {"MUSPLAYER 0 clears", with(psid, [](PsidImage& i) { i.flags = 1; }), MUSPLAYER, {"0", "", "", ""},
         true, [](Fields& f) { f.musPlayer = false; }},
        {"MUSPLAYER empty clears", with(psid, [](PsidImage& i) { i.flags = 1; }), MUSPLAYER, {"", "", "", ""},
         true, [](Fields& f) { f.musPlayer = false; }},
        {"MUSPLAYER a word clears", with(psid, [](PsidImage& i) { i.flags = 1; }), MUSPLAYER,
         {"yes", "", "", ""}, true, [](Fields& f) { f.musPlayer = false; }},
        {"PLAYSID 1", psid, PLAYSID, {"1", "", "", ""}, true, [](Fields& f) { f.kind = KIND_PLAYSID; }},
        {"PLAYSID 0", with(psid, [](PsidImage& i) { i.flags = 2; }), PLAYSID, {"0", "", "", ""}, true,
         [](Fields& f) { f.kind = KIND_NORMAL; }},
        {"PLAYSID 2", psid, PLAYSID, {"2", "", "", ""}, false, none},
        {"PLAYSID on RSID", rsid, PLAYSID, {"1", "", "", ""}, false, none},
        {"PLAYSID 0 on BASIC", basic, PLAYSID, {"0", "", "", ""}, false, none},
        {"CLOCK PAL", psid, CLOCK, {"PAL", "", "", ""}, true, [](Fields& f) { f.clock = 1; }},
        {"CLOCK NTSC", psid, CLOCK, {"NTSC", "", "", ""}, true, [](Fields& f) { f.clock = 2; }},
        {"CLOCK EITHER", psid, CLOCK, {"EITHER", "", "", ""}, true, [](Fields& f) { f.clock = 3; }},
        {"CLOCK ANY", psid, CLOCK, {"ANY", "", "", ""}, true, [](Fields& f) { f.clock = 3; }},
        {"CLOCK UNKNOWN", with(psid, [](PsidImage& i) { i.flags = 4; }), CLOCK, {"UNKNOWN", "", "", ""}, true,
         [](Fields& f) { f.clock = 0; }},
        {"CLOCK lower case", psid, CLOCK, {"pal", "", "", ""}, false, none},
        {"CLOCK model word", psid, CLOCK, {"6581", "", "", ""}, false, none},
        {"SIDMODEL 8580 drops the other SIDs", threeSids, SIDMODEL, {"8580", "", "", ""}, true,
         [](Fields& f) { f.models = 2; }},
        {"SIDMODEL 6581", psid, SIDMODEL, {"6581", "", "", ""}, true, [](Fields& f) { f.models = 1; }},
        {"SIDMODEL clock word", psid, SIDMODEL, {"PAL", "", "", ""}, false, none},
        {"FLAGS all skipped", psid, FLAGS, {"*", "*", "*", "*"}, true, none},
        {"FLAGS fails at the model, earlier steps stay", psid, FLAGS, {"1", "1", "PAL", "8581"}, false,
         [](Fields& f) { f.musPlayer = true; f.kind = KIND_PLAYSID; f.clock = 1; }},
        {"FLAGS PlaySID on RSID", rsid, FLAGS, {"*", "1", "*", "*"}, false, none},
        {"FLAGS on RSID without PlaySID", with(rsid, [](PsidImage& i) { i.flags = 1; }), FLAGS,
         {"0", "*", "NTSC", "*"}, true, [](Fields& f) { f.musPlayer = false; f.clock = 2; }},
        {"FLAGS all four", psid, FLAGS, {"1", "1", "ANY", "EITHER"}, true,
         [](Fields& f) { f.musPlayer = true; f.kind = KIND_PLAYSID; f.clock = 3; f.models = 3; }},
        {"DELETE", psid, DELETE, {"x", "x", "x", "x"}, false, none},
        {"MOVE", psid, MOVE, {"x", "", "", ""}, false, none},
        {"REPLACE", psid, REPLACE, {"x", "", "", ""}, false, none},
        {"MKDIR", psid, MKDIR, {"x", "", "", ""}, false, none},
        {"COPYRIGHT", psid, COPYRIGHT, {"x", "", "", ""}, false, none},
        {"NO_MODE", psid, NO_MODE, {"x", "", "", ""}, false, none},
        {"a value outside the enum", psid, static_cast<Mode>(42), {"x", "", "", ""}, false, none},
    };
    // One directory serves all cases, since load overwrites t.sid for each one.
    TempDir dir;
    for (const auto& c : cases) {
        auto t = load(dir, c.image);
        // A tune that fails to load would give a meaningless snapshot, so the test stops there.
        ASSERT_TRUE(t->status) << c.what;
        Fields expected = fieldsOf(*t);
        c.change(expected);
        // The call comes after the snapshot and its predicted change, so expected reflects the
        // state from before the keyword.
        EXPECT_EQ(t->writeToSidTune(c.values, c.mode), c.result) << c.what;
        // Failing calls are compared too, so partial changes stay pinned: INITPLAY on RSID past
        // the data keeps the new init address, and FLAGS failing at the model keeps the player,
        // kind and clock it had already set.
        EXPECT_TRUE(fieldsOf(*t) == expected) << c.what;
    }
}

// Each keyword reloads the file, applies itself and saves over the same file, so SPEED works on
// the four songs that SONGS saved.
TEST(WriteToSidTune, SongsThenSpeedThroughSaves)
{
    TempDir dir;
    PsidImage img;
    img.songs = 2;
    // With two songs, the all-ones speed word is saved as 0x3 after SONGS 4,1, since the two added
    // songs get 0; SPEED FFFFFFFF then gives 0xF across all four.
    img.speed = 0xFFFFFFFF;
    writeFile(dir / "t.sid", img.bytes());
    // The ASSERTs inside the lambda return only from the lambda, so a failed step still lets the
    // reads below run and report.
    const auto entry = [&](Mode mode, const std::string& value) {
        mySidTune t((dir / "t.sid").c_str(), 39);
        ASSERT_TRUE(t.status);
        ASSERT_TRUE(t.writeToSidTune({value, "", "", ""}, mode));
        ASSERT_TRUE(t.savePSIDfile(dir / "t.sid", true));
    };
    entry(SONGS, "4,1");
    std::string out = readFile(dir / "t.sid");
    EXPECT_EQ(be16At(out, 0x0E), 4);
    EXPECT_EQ(be32At(out, 0x12), 0x3u); // the new songs' entries are 0
    entry(SPEED, "FFFFFFFF");
    out = readFile(dir / "t.sid");
    EXPECT_EQ(be16At(out, 0x0E), 4);
    EXPECT_EQ(be32At(out, 0x12), 0xFu); // now spread over four songs
}

// Each part loads, applies one keyword, saves to out.sid and inspects the saved bytes.
TEST(WriteToSidTune, SavedEffects)
{
    TempDir dir;
    // FIXLOAD: load address 2 higher, data 2 bytes shorter.
    PsidImage img;
    // After FIXLOAD, the saved data from offset 0x7C must be exactly the five bytes that follow
    // the c64Data prefix.
    img.data = c64Data(0x1000, 0) + std::string("\x02\x10\xA9\x00\x60", 5);
    auto t = load(dir, img);
    ASSERT_TRUE(t->writeToSidTune({}, FIXLOAD));
    ASSERT_TRUE(t->savePSIDfile(dir / "out.sid", true));
    std::string out = readFile(dir / "out.sid");
    EXPECT_EQ(out.substr(0x7C), std::string("\x02\x10\xA9\x00\x60", 5));
    EXPECT_EQ(out.size(), img.bytes().size() - 2); // the embedded address dropped out

    // A long title goes out as its first 32 bytes.
    t = load(dir, PsidImage{});
    // The in-memory title keeps all 40 characters (see KeywordTable); only saving cuts it.
    ASSERT_TRUE(t->writeToSidTune({std::string(40, 'x'), "", "", ""}, TITLE));
    ASSERT_TRUE(t->savePSIDfile(dir / "out.sid", true));
    out = readFile(dir / "out.sid");
    // The 33 bytes from 0x16 are 32 x characters and then the first author byte of the default
    // image, so the title field holds no terminator.
    EXPECT_EQ(out.substr(0x16, 33), std::string(32, 'x') + "A"); // author follows at once

    // SPEED on a BASIC tune: the table changes, the header keeps speed 0.
    PsidImage b = rsidImage();
    // The same RSID with flags 2 that KeywordTable treats as BASIC.
    b.flags = 2;
    t = load(dir, b);
    ASSERT_TRUE(t->writeToSidTune({"FFFFFFFF", "", "", ""}, SPEED));
    ASSERT_TRUE(t->savePSIDfile(dir / "out.sid", true));
    // Although SPEED FFFFFFFF succeeded, the saved speed word is still 0.
    EXPECT_EQ(be32At(readFile(dir / "out.sid"), 0x12), 0u);
}
