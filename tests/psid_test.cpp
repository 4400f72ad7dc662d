// The PSID/RSID header reader, its rule tests and the writer.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "sidtune/sidtune.h"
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

using Edit = std::function<void(PsidImage&)>;

struct ReadResult {
    bool ok;
    std::string formatText; // "(none)" for a null text
};

// Runs the header reader alone on a freshly reset tune.
ReadResult readHeader(const std::string& image, unsigned release, sidTune* keep = nullptr)
{
    // A tune constructed from a null name starts refused with both texts "N/A", so only
    // PSID_fileSupport sets the fields read back here.
    sidTune local(nullptr, release);
    // Passing keep lets the caller inspect every field the reader filled; otherwise the local tune
    // is discarded on return.
    sidTune& t = keep ? *keep : local;
    const bool ok = t.PSID_fileSupport(image.data(), static_cast<std::uint32_t>(image.size()));
    // A null formatText becomes "(none)" so it compares as a string; the 5-byte case expects the
    // reader to leave the text null.
    return {ok, t.info.formatText ? t.info.formatText : "(none)"};
}

// Copies base, applies the optional edit, serializes the result and, if cut is set, resizes the
// bytes to that length; resize can also grow the image, padding it with NUL bytes.
std::string build(const PsidImage& base, const Edit& edit, std::optional<std::size_t> cut = {})
{
    // The copy keeps the shared base images unchanged from one case to the next.
    PsidImage img = base;
    if (edit)
        edit(img);
    std::string bytes = img.bytes();
    if (cut)
        bytes.resize(*cut);
    return bytes;
}

// Comparing formatText with these constants checks both which format was recognised and which rule
// refused the image.
const char* const PSID = "PlaySID one-file format (PSID)";
const char* const RSID = "Real C64 one-file format (RSID)";
const char* const INVALID = "ERROR: File contains invalid data";
const char* const TRUNCATED = "ERROR: File is most likely truncated";
const char* const RELOC = "ERROR: File contains bad reloc data";

} // namespace

// The rows are ordered so that where two rules could refuse one image, the expected text pins
// which check runs first: the version before the length, and the RSID header rules before the
// reloc rule.
TEST(PsidReader, RefusalsInOrder)
{
    struct Case {
        const char* what;
        PsidImage base;
        Edit edit;
        std::optional<std::size_t> cut;
        bool ok;
        const char* text;
    };
    const PsidImage psid;
    const PsidImage rsid = rsidImage();
    // Sizes traced: 125 bytes is refused as truncated, while 126 = 0x7C header bytes plus the 2
    // embedded load-address bytes is accepted. A data offset of 0x7D in a 0x7E-byte image leaves
    // one byte, too few for the load address. RSID load 0x07E7 is refused and 0x07E8 accepted.
    // Init is accepted from the load address up to the last data byte (0x0900 for rsidImage) but
    // not in BASIC ROM or I/O, unless the data itself covers it: 0xBF00 plus 0x200 bytes spans
    // 0xC000.
    const Case cases[] = {
        {"5 bytes: no text", psid, nullptr, 5, false, "(none)"},
        {"6 bytes PSID v1: truncated", psid, [](PsidImage& i) { i.version = 1; }, 6, false, TRUNCATED},
        {"PSID v5", psid, [](PsidImage& i) { i.version = 5; }, {}, false, "Unsupported PSID version"},
        {"PSID v5 in 6 bytes: version before length", psid, [](PsidImage& i) { i.version = 5; }, 6, false,
         "Unsupported PSID version"},
        {"RSID v1", rsid, [](PsidImage& i) { i.version = 1; }, {}, false, "Unsupported RSID version"},
        {"RSID v5", rsid, [](PsidImage& i) { i.version = 5; }, {}, false, "Unsupported RSID version"},
        {"lower-case magic", psid, [](PsidImage& i) { i.magic = "psid"; }, {}, false, "Unsupported file format"},
        {"PP20 magic", psid, [](PsidImage& i) { i.magic = "PP20"; }, {}, false, "Unsupported file format"},
        {"125 bytes", psid, nullptr, 125, false, TRUNCATED},
        {"126 bytes: header and load address", psid, [](PsidImage& i) { i.data = c64Data(0x1000, 0); }, 126,
         true, PSID},
        {"RSID load address in header", rsid, [](PsidImage& i) { i.load = 0x0801; }, {}, false, INVALID},
        {"RSID play address", rsid, [](PsidImage& i) { i.play = 0x1003; }, {}, false, INVALID},
        {"RSID speed word", rsid, [](PsidImage& i) { i.speed = 1; }, {}, false, INVALID},
        {"RSID BASIC with init", rsid, [](PsidImage& i) { i.flags = 2; i.init = 0x0900; }, {}, false, INVALID},
        {"RSID BASIC without init", rsid, [](PsidImage& i) { i.flags = 2; }, {}, true, RSID},
        {"RSID header rule before the reloc rule", rsid,
         [](PsidImage& i) { i.speed = 1; i.relocStart = 0xA0; i.relocPages = 4; }, {}, false, INVALID},
        {"data offset past the end", psid, [](PsidImage& i) { i.dataOffset = 0xFFFF; i.data = ""; }, 0x7E,
         false, INVALID},
        {"embedded load address cut: 1 byte after the offset", psid,
         [](PsidImage& i) { i.dataOffset = 0x7D; i.data = ""; }, 0x7E, false, INVALID},
        {"offset at the end with a header load address: no data", psid,
         [](PsidImage& i) { i.load = 0x1000; i.dataOffset = 0x7E; i.data = ""; }, 0x7E, true, PSID},
        {"offset into the header is taken", psid, [](PsidImage& i) { i.dataOffset = 0x10; }, {}, true, PSID},
        {"RSID init in BASIC ROM", rsid, [](PsidImage& i) { i.init = 0xA000; }, {}, false, INVALID},
        {"RSID init in I/O", rsid, [](PsidImage& i) { i.init = 0xD000; }, {}, false, INVALID},
        {"RSID init 0xC000 inside the data", rsid,
         [](PsidImage& i) { i.init = 0xC000; i.data = c64Data(0xBF00, 0x200); }, {}, true, RSID},
        {"RSID load 0x07E7", rsid, [](PsidImage& i) { i.data = c64Data(0x07E7, 0x100); }, {}, false, INVALID},
        {"RSID load 0x07E8", rsid, [](PsidImage& i) { i.data = c64Data(0x07E8, 0x100); }, {}, true, RSID},
        {"RSID init past the last data byte", rsid, [](PsidImage& i) { i.init = 0x0901; }, {}, false, INVALID},
        {"RSID init on the last data byte", rsid, [](PsidImage& i) { i.init = 0x0900; }, {}, true, RSID},
        {"RSID init below the load address", rsid,
         [](PsidImage& i) { i.init = 0x0800; i.data = c64Data(0x0801, 0x100); }, {}, false, INVALID},
        {"RSID without data after its load address", rsid, [](PsidImage& i) { i.data = c64Data(0x0801, 0); },
         {}, false, INVALID},
        {"bad reloc from release 3.9", psid, [](PsidImage& i) { i.relocStart = 0xA0; i.relocPages = 4; }, {},
         false, RELOC},
    };
    // Release 39 is used throughout, so the reloc rule is active; RelocTestOnlyFromRelease39 shows
    // that below 39 it is skipped.
    for (const auto& c : cases) {
        const ReadResult r = readHeader(build(c.base, c.edit, c.cut), 39);
        // Streaming the case name into each failure tells the rows apart in the output.
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_EQ(r.formatText, c.text) << c.what;
    }
}

// Each version of one image with every flag bit set shows which header bytes are read: v0 and v1
// report version 2 and read none of them. v2 reads two model bits, v3 four bits plus the SID
// address word, and v4 six bits.
TEST(PsidReader, FieldsAndVersions)
{
    struct Case {
        const char* what;
        Edit edit;
        std::uint16_t headerVersion;
        std::uint8_t clock;
        bool musPlayer;
        int kind;
        std::uint8_t sidModels;
        std::uint16_t extraSids;
        std::uint8_t relocStart, relocPages;
    };
    // Every flag bit, reloc bytes 0x20/0x10 and SID addresses 0x42/0x50.
    auto all = [](std::uint16_t version) {
        // The returned edit captures version by value, so each row keeps its own version after
        // all() returns.
        return [version](PsidImage& i) {
            i.version = version;
            i.flags = 0xFFFF;
            i.relocStart = 0x20;
            i.relocPages = 0x10;
            i.extraSids = 0x4250;
        };
    };
    // Flag decoding seen here: bits 2-3 give the clock (0x0004 gives 1, 0x0008 gives 2) and bits
    // 4-5 the first SID model (0x0020 gives 2); bit 1 gives KIND_PLAYSID for a PSID image.
    const Case cases[] = {
        {"v0 reads no flags, reloc or SID bytes", all(0), 2, 0, false, KIND_NORMAL, 0, 0, 0, 0},
        {"v1 likewise", all(1), 2, 0, false, KIND_NORMAL, 0, 0, 0, 0},
        {"v2: first SID model only", all(2), 2, 3, true, KIND_PLAYSID, 0x03, 0, 0x20, 0x10},
        {"v3: two SIDs and the SID addresses", all(3), 3, 3, true, KIND_PLAYSID, 0x0F, 0x4250, 0x20, 0x10},
        {"v4: three SIDs", all(4), 4, 3, true, KIND_PLAYSID, 0x3F, 0x4250, 0x20, 0x10},
        {"bit 0 alone reads clock 3", [](PsidImage& i) { i.flags = 0x0001; }, 2, 3, true, KIND_NORMAL, 0, 0, 0,
         0},
        {"PAL", [](PsidImage& i) { i.flags = 0x0004; }, 2, 1, false, KIND_NORMAL, 0, 0, 0, 0},
        {"NTSC and 8580", [](PsidImage& i) { i.flags = 0x0028; }, 2, 2, false, KIND_NORMAL, 2, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Release 38 stores the reloc bytes 0x20/0x10 without the release-39 range check, so they
        // can be compared as read.
        sidTune t(nullptr, 38);
        // Passing &t makes readHeader fill this tune rather than a temporary one.
        const ReadResult r = readHeader(build(PsidImage{}, c.edit), 38, &t);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(t.info.headerVersion, c.headerVersion) << c.what;
        EXPECT_EQ(t.info.clock, c.clock) << c.what;
        EXPECT_EQ(t.info.usesMusPlayer, c.musPlayer) << c.what;
        EXPECT_EQ(t.info.tuneKind, c.kind) << c.what;
        EXPECT_EQ(t.info.sidModels, c.sidModels) << c.what;
        EXPECT_EQ(t.info.extraSidAddresses, c.extraSids) << c.what;
        EXPECT_EQ(t.info.freePageStart, c.relocStart) << c.what;
        EXPECT_EQ(t.info.freePageCount, c.relocPages) << c.what;
    }

    // Addresses, offsets, songs, speeds and texts of one image.
    sidTune t(nullptr, 39);
    // One PSID image with a load address in its header: init 0, 300 songs and a speed word with
    // bits 0 and 31 set.
    PsidImage img;
    img.load = 0x1000;
    img.init = 0;
    img.songs = 300;
    // Speed traced: bit 0 gives song index 0 the value 60, bit 1 is clear so index 1 is 0, and bit
    // 31 gives index 31 the value 60. Songs past 32 reuse bits modulo 32: index 32 takes bit 0,
    // and index 255 takes bit 31 (255 mod 32 = 31).
    img.speed = 0x80000001;
    // A 9-byte text with an embedded NUL: the raw text keeps the bytes after the NUL and is padded
    // with 23 NULs to 32, and infoStrings[0] is 32 characters long as well.
    img.texts[0] = std::string("Name\0junk", 9);
    img.data = std::string(10, '\x01');
    ASSERT_TRUE(readHeader(img.bytes(), 39, &t).ok);
    EXPECT_EQ(t.info.loadAddress, 0x1000);
    EXPECT_EQ(t.info.initAddress, 0x1000); // init 0 takes the load address
    // With a non-zero header load address the data starts right after the 0x7C-byte header, and
    // all 10 bytes count as data.
    EXPECT_EQ(t.dataOffset, 0x7Cu);
    EXPECT_EQ(t.info.dataLength, 10u);
    // 300 songs are clamped to 256 when read.
    EXPECT_EQ(t.info.songCount, 256);
    EXPECT_EQ(t.info.songSpeed[0], 60);
    EXPECT_EQ(t.info.songSpeed[1], 0);
    EXPECT_EQ(t.info.songSpeed[31], 60);
    EXPECT_EQ(t.info.songSpeed[32], 60); // song 33 takes bit 0 again
    EXPECT_EQ(t.info.songSpeed[255], 60);
    EXPECT_EQ(t.rawTexts[0], std::string("Name\0junk", 9) + std::string(23, '\0'));
    EXPECT_EQ(t.info.infoStrings[0].size(), 32u);

    // RSID: every counted song on the CIA timer; BASIC keeps init 0.
    sidTune r(nullptr, 39);
    // An RSID image whose load address comes from its data, as rsidImage gives it.
    PsidImage ri = rsidImage();
    ri.songs = 3;
    ri.flags = 0x0002;
    ASSERT_TRUE(readHeader(ri.bytes(), 39, &r).ok);
    EXPECT_EQ(r.info.tuneKind, KIND_BASIC);
    // A BASIC RSID keeps init 0 instead of taking the load address, as a PSID does above.
    EXPECT_EQ(r.info.initAddress, 0);
    EXPECT_EQ(r.info.loadAddress, 0x0801);
    // 0x7E = 0x7C header bytes plus the 2 embedded load-address bytes; dataOffset points past
    // them.
    EXPECT_EQ(r.dataOffset, 0x7Eu);
    // Even with a zero speed word, each of the 3 counted RSID songs gets 60, and index 3, past the
    // count, stays 0.
    EXPECT_EQ(r.info.songSpeed[2], 60);
    EXPECT_EQ(r.info.songSpeed[3], 0);

    // 0 songs fill no speed entry.
    sidTune z(nullptr, 39);
    // With 0 songs the reader writes no speed entry, even with all 32 speed bits set.
    PsidImage zi;
    zi.songs = 0;
    zi.speed = 0xFFFFFFFF;
    ASSERT_TRUE(readHeader(zi.bytes(), 39, &z).ok);
    EXPECT_EQ(z.info.songSpeed[0], 0);
}

// checkRelocInfo runs directly on hand-set fields. Start 0xFF clears the count, and no pages
// clears the start; both are accepted. A refused range leaves both bytes as they were. Load 0x1000
// with 0x1000 bytes occupies pages 0x10-0x1F, so any range touching them is refused, and so are a
// range wrapping past page 0xFF and ranges starting below page 4, at 0xA0 or at 0xD0.
TEST(PsidReader, RelocRules)
{
    struct Case {
        std::uint16_t load;
        std::uint32_t dataLength;
        std::uint8_t start, pages;
        bool ok;
        std::uint8_t startAfter, pagesAfter;
    };
    const Case cases[] = {
        {0x1000, 0x1000, 0xFF, 5, true, 0xFF, 0},    // no range: count cleared
        {0x1000, 0x1000, 0x20, 0, true, 0, 0},       // no pages: start cleared
        {0x1000, 0x1000, 0xF0, 0x20, false, 0xF0, 0x20}, // end wraps to 0x0F
        {0x1000, 0x1000, 0x04, 1, true, 0x04, 1},
        {0x0400, 0x100, 0x04, 1, false, 0x04, 1},    // load page inside
        {0x1000, 0x1000, 0x03, 1, false, 0x03, 1},   // below page 4
        {0x1000, 0x1000, 0xA0, 1, false, 0xA0, 1},   // BASIC ROM
        {0x1000, 0x1000, 0xD0, 1, false, 0xD0, 1},   // I/O
        {0x1000, 0x1000, 0xC0, 0x11, false, 0xC0, 0x11}, // end page 0xD0
        {0x1000, 0x1000, 0xC0, 0x10, true, 0xC0, 0x10},  // 0xC0-0xCF
        {0x1000, 0x1000, 0x10, 1, false, 0x10, 1},   // load page 0x10
        {0x1000, 0x1000, 0x1F, 1, false, 0x1F, 1},   // last page 0x1F
        {0x1000, 0x1000, 0x0F, 2, false, 0x0F, 2},   // 0x0F-0x10 holds the load page
        {0x1000, 0x1000, 0x14, 5, true, 0x14, 5},    // 0x14-0x18 between the ends
        {0x1000, 0x1000, 0x20, 1, true, 0x20, 1},
        {0x10FF, 0x0102, 0x12, 1, true, 0x12, 1},    // low bytes carry: last page taken as 0x11
        {0x1000, 0, 0x0F, 1, false, 0x0F, 1},        // no data: last page is load page - 1
        {0x3000, 0x100, 0x90, 0x40, true, 0x90, 0x40}, // 0x90-0xCF across the ROM
    };
    // Each row uses a fresh tune, so no cleared field carries over into the next case.
    for (const auto& c : cases) {
        sidTune t(nullptr, 39);
        t.info.loadAddress = c.load;
        t.info.dataLength = c.dataLength;
        t.info.freePageStart = c.start;
        t.info.freePageCount = c.pages;
        // SCOPED_TRACE adds the row's values, in hex, to every failure reported within this
        // iteration.
        SCOPED_TRACE(testing::Message() << std::hex << "load " << c.load << " len " << c.dataLength
                                        << " start " << int(c.start) << " pages " << int(c.pages));
        EXPECT_EQ(t.checkRelocInfo(), c.ok);
        EXPECT_EQ(t.info.freePageStart, c.startAfter);
        EXPECT_EQ(t.info.freePageCount, c.pagesAfter);
    }
}

// Reloc start 0xA0 is refused only from release 39. Earlier releases load the image and write the
// reloc bytes as zero, while release 39 fails the whole load.
TEST(PsidReader, RelocTestOnlyFromRelease39)
{
    TempDir dir;
    PsidImage img;
    img.relocStart = 0xA0;
    img.relocPages = 4;
    writeFile(dir / "t.sid", img.bytes());
    // Release 0 and release 38 are expected to behave the same.
    for (unsigned release : {0u, 38u}) {
        sidTune t((dir / "t.sid").c_str(), release);
        ASSERT_TRUE(t.status) << release;
        ASSERT_TRUE(t.savePSIDfile(dir / "out.sid", true));
        const std::string out = readFile(dir / "out.sid");
        // Header offsets 0x78 and 0x79 hold the reloc start page and page count; both are written
        // as 0.
        EXPECT_EQ(out[0x78], 0) << release;
        EXPECT_EQ(out[0x79], 0) << release;
    }
    sidTune t((dir / "t.sid").c_str(), 39);
    EXPECT_FALSE(t.status);
    // Through the full load, the reader's reloc refusal shows as the generic format text, with
    // formatText "N/A" instead of RELOC.
    EXPECT_STREQ(t.info.statusText, "ERROR: Could not determine file format");
    EXPECT_STREQ(t.info.formatText, "N/A");
}

// Each row writes an input image, loads it with the row's release, saves it over out.sid, and
// expects the output to equal the input after the row's edit.
TEST(PsidWriter, RoundTripChanges)
{
    struct Case {
        const char* what;
        unsigned release;
        PsidImage in;
        Edit expect; // applied to the input image gives the written one
    };
    // Builds a default image changed by e, so rows can state only what differs from the default.
    auto with = [](const Edit& e) {
        PsidImage i;
        e(i);
        return i;
    };
    const PsidImage plain;
    const PsidImage rsid = rsidImage();
    // Flag masks traced: at 3.9 bit 0 alone is written as 0x000D, that is bit 0 plus clock bits
    // 2-3. v2 keeps bits 0-5 (0x3F), v3 bits 0-7 and v4 bits 0-9, while below 3.9 only bit 0
    // survives. Speed keeps bits for existing songs only: 5 songs turn 0xFFFFFFFF into 0x1F.
    const Case cases[] = {
        {"unchanged tune", 39, plain, [](PsidImage&) {}},
        {"v1 becomes v2, flags and reloc dropped", 39,
         with([](PsidImage& i) { i.version = 1; i.flags = 0x0035; i.relocStart = 0x20; i.relocPages = 4;
                                 // A v1 header carries none of these fields, so the v2 output
                                 // writes them all as zero.
                                 i.extraSids = 0x4242; }),
         [](PsidImage& i) { i.version = 2; i.flags = 0; i.relocStart = 0; i.relocPages = 0; i.extraSids = 0; }},
        {"v0 likewise", 39, with([](PsidImage& i) { i.version = 0; i.flags = 1; }),
         [](PsidImage& i) { i.version = 2; i.flags = 0; }},
        {"gap before the data offset dropped", 39,
         with([](PsidImage& i) { i.dataOffset = 0x80; }),
         [](PsidImage& i) { i.dataOffset = 0x7C; }},
        {"header load address moves into the data", 39,
         with([](PsidImage& i) { i.load = 0x1000; i.data = std::string("\xA9\x00\x60", 3); }),
         [](PsidImage& i) { i.load = 0; i.data = std::string("\x00\x10", 2) + i.data; }},
        {"init 0 becomes the load address", 39, with([](PsidImage& i) { i.init = 0; }),
         [](PsidImage& i) { i.init = 0x1000; }},
        {"RSID BASIC keeps init 0", 39, with([](PsidImage& i) { i = rsidImage(); i.flags = 2; }),
         [](PsidImage&) {}},
        {"0 songs become 1", 39, with([](PsidImage& i) { i.songs = 0; i.speed = 0xFFFFFFFF; }),
         [](PsidImage& i) { i.songs = 1; i.speed = 0; }},
        {"300 songs become 256", 39, with([](PsidImage& i) { i.songs = 300; i.start = 200; }),
         [](PsidImage& i) { i.songs = 256; }},
        {"start song 0 becomes 1", 39, with([](PsidImage& i) { i.start = 0; }),
         [](PsidImage& i) { i.start = 1; }},
        {"start song above the count becomes 1", 39, with([](PsidImage& i) { i.songs = 3; i.start = 5; }),
         [](PsidImage& i) { i.start = 1; }},
        {"speed bits of existing songs only", 39, with([](PsidImage& i) { i.songs = 5; i.speed = 0xFFFFFFFF; }),
         [](PsidImage& i) { i.speed = 0x1F; }},
        {"40 songs with bit 0", 39, with([](PsidImage& i) { i.songs = 40; i.speed = 1; }), [](PsidImage&) {}},
        {"RSID speed stays 0, init 0 takes the load address", 39, rsid, [](PsidImage& i) { i.init = 0x0801; }},
        {"below 3.9 only flag bit 0 survives", 38,
         with([](PsidImage& i) { i.flags = 0xFFFF; i.relocStart = 0x20; i.relocPages = 4; }),
         [](PsidImage& i) { i.flags = 1; i.relocStart = 0; i.relocPages = 0; }},
        {"release 0 counts as below 3.9", 0, with([](PsidImage& i) { i.flags = 0x0016; }),
         [](PsidImage& i) { i.flags = 0; }},
        {"3.9: bit 0 writes both clock bits", 39, with([](PsidImage& i) { i.flags = 0x0001; }),
         [](PsidImage& i) { i.flags = 0x000D; }},
        {"3.9: v2 loses bits 6-15", 39, with([](PsidImage& i) { i.flags = 0xFFFF; }),
         [](PsidImage& i) { i.flags = 0x003F; }},
        {"3.9: v3 loses bits 8-15", 39, with([](PsidImage& i) { i.version = 3; i.flags = 0xFFFE; }),
         [](PsidImage& i) { i.flags = 0x00FE; }},
        {"3.9: v4 loses bits 10-15", 39, with([](PsidImage& i) { i.version = 4; i.flags = 0xFFFE; }),
         [](PsidImage& i) { i.flags = 0x03FE; }},
        {"3.9: reloc start 0xFF clears the count", 39,
         with([](PsidImage& i) { i.relocStart = 0xFF; i.relocPages = 5; }),
         [](PsidImage& i) { i.relocPages = 0; }},
        {"3.9: no pages clears the start", 39, with([](PsidImage& i) { i.relocStart = 0x20; }),
         [](PsidImage& i) { i.relocStart = 0; }},
        {"3.9: valid reloc kept", 39, with([](PsidImage& i) { i.relocStart = 0x20; i.relocPages = 4; }),
         [](PsidImage&) {}},
        {"v2 drops the SID address bytes", 39, with([](PsidImage& i) { i.extraSids = 0x4250; }),
         [](PsidImage& i) { i.extraSids = 0; }},
        {"v3 keeps them", 39, with([](PsidImage& i) { i.version = 3; i.extraSids = 0x4250; }),
         [](PsidImage&) {}},
        {"v4 keeps them", 38, with([](PsidImage& i) { i.version = 4; i.extraSids = 0x4250; }),
         [](PsidImage&) {}},
        {"texts with NUL and trailing bytes kept", 39,
         with([](PsidImage& i) { i.texts[0] = std::string("Short\0tail", 10);
                                 // A full 32-byte text with no NUL is written back unchanged.
                                 i.texts[1] = std::string(32, 'A'); }),
         [](PsidImage&) {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The same input file is overwritten for every row.
        writeFile(dir / "in.sid", c.in.bytes());
        sidTune t((dir / "in.sid").c_str(), c.release);
        ASSERT_TRUE(t.status) << c.what;
        ASSERT_TRUE(t.savePSIDfile(dir / "out.sid", true)) << c.what;
        EXPECT_STREQ(t.info.statusText, "No errors") << c.what;
        // The expected image is the input with the row's edit applied, so unlisted fields must
        // pass through unchanged.
        PsidImage expected = c.in;
        c.expect(expected);
        const std::string out = readFile(dir / "out.sid");
        EXPECT_EQ(out, expected.bytes()) << c.what;
        // A successful save leaves the tune's status true.
        EXPECT_TRUE(t.status) << c.what;
    }
}

// Three 32-byte text fields start at 0x16, 0x36 and 0x56: a 40-character text is cut to 32, an
// empty one is written as 32 NULs, and the third keeps the default image's text.
TEST(PsidWriter, TextsAreCutTo32Bytes)
{
    TempDir dir;
    writeFile(dir / "in.sid", PsidImage{}.bytes());
    sidTune t((dir / "in.sid").c_str(), 39);
    ASSERT_TRUE(t.status);
    // Texts are changed after loading, so the writer works from infoStrings rather than from the
    // raw bytes read.
    t.info.infoStrings[0] = std::string(40, 'T');
    t.info.infoStrings[1] = "";
    ASSERT_TRUE(t.savePSIDfile(dir / "out.sid", true));
    const std::string out = readFile(dir / "out.sid");
    EXPECT_EQ(out.substr(0x16, 32), std::string(32, 'T'));
    EXPECT_EQ(out.substr(0x36, 32), std::string(32, '\0'));
    EXPECT_EQ(out.substr(0x56, 13), "1989 Released");
}

// Only info fields change between the two saves. The tune kind alone decides the magic and whether
// init (0x0A), play (0x0C) and speed (0x12) are written or zeroed.
TEST(PsidWriter, KindsAndFieldsAfterChanges)
{
    TempDir dir;
    writeFile(dir / "in.sid", PsidImage{}.bytes());
    sidTune t((dir / "in.sid").c_str(), 39);
    ASSERT_TRUE(t.status);
    // A PSID tune turned into a BASIC RSID: play, speed and init go out as 0.
    t.info.tuneKind = KIND_BASIC;
    // Speed 60 is set but must still come out as 0, because a BASIC RSID writes no speed.
    t.info.songSpeed[0] = 60;
    ASSERT_TRUE(t.savePSIDfile(dir / "out.sid", true));
    const std::string out = readFile(dir / "out.sid");
    EXPECT_EQ(out.substr(0, 4), "RSID");
    EXPECT_EQ(be16At(out, 0x0A), 0);
    EXPECT_EQ(be16At(out, 0x0C), 0);
    EXPECT_EQ(be32At(out, 0x12), 0u);
    // Flags 0x0002 is the BASIC bit alone, even though it is the same bit as the PSID flag.
    EXPECT_EQ(be16At(out, 0x76), 0x0002);

    // Switching back restores init 0x1000 and play 0x1003 from info, so the RSID save did not
    // change them.
    t.info.tuneKind = KIND_PLAYSID;
    t.info.clock = 2;
    t.info.sidModels = 0x25;
    ASSERT_TRUE(t.savePSIDfile(dir / "out.sid", true));
    const std::string again = readFile(dir / "out.sid");
    EXPECT_EQ(again.substr(0, 4), "PSID");
    EXPECT_EQ(be16At(again, 0x0A), 0x1000);
    EXPECT_EQ(be16At(again, 0x0C), 0x1003);
    EXPECT_EQ(be32At(again, 0x12), 1u);
    // 0x0002 | 0x0008 | 0x250 = 0x025A: the PlaySID bit, clock 2 in bits 2-3, and sidModels
    // shifted into bits 4 and up.
    EXPECT_EQ(be16At(again, 0x76), 0x0002 | 0x0008 | (0x25 << 4));
}
