// End-to-end runs of klor-update through its script loop and the end of the
// run, on the sample collection and on small trees; and the display.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <iomanip>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "driver/ScriptLoop.h"
#include "support/collection.h"
#include "support/process.h"
#include "support/sample.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const std::string DOCS = "\"../DOCUMENTS\"";
const std::string CONTACT(maintainersContact());

ChildResult runTool(const fs::path& cwd, bool dropPrivileges = false)
{
    ChildOptions options;
    options.cwd = cwd;
    options.env["KLOR_NO_PROMPT"] = "";
    options.dropPrivileges = dropPrivileges;
    return runProgram(options, KLOR_UPDATE_EXE, {"klor-update"});
}

// Standard output of a start-up for update n with nothing to warn about.
std::string startup(int n)
{
    return startupBanner(DOCS) + "\n" + "\"DOCUMENTS/Update" + updateNumberText(n - 1) + ".klr\"\n" +
           releaseReport("81.0", "81.0");
}

std::string shown(int percent)
{
    std::ostringstream s;
    s << std::setw(3) << percent << "%";
    return s.str();
}

// What the run writes on standard output from "Working : " on, when the
// lines that the loop reads change the display to each of percents in
// turn; the end of the run then shows 100.
std::string progressShowing(std::initializer_list<int> percents)
{
    std::string out = "Working : " + shown(0);
    for (int percent : percents)
        out += "\b\b\b\b" + shown(percent);
    return out + "\b\b\b\b" + shown(100) + "\n\n";
}

std::string logEntry(int line, const std::string& label, const std::string& message, const std::string& subject)
{
    return "Line " + std::to_string(line) + ", " + label + ": " + message + "\n    " + subject + "\n";
}

} // namespace

// The display on its own: four characters, rewritten only on a change.
TEST(UpdateRun, PercentDisplay)
{
    const auto r = runInChild({}, [] {
        fastPercent p = startPercent(199);
        std::cout << p.step << "|";
        p.cout();
        advancePercent(p, 1);    // below the first step: nothing is written
        advancePercent(p, 50);
        advancePercent(p, -1);   // a stream that is not good moves nothing
        advancePercent(p, 51);   // the same percentage: nothing is written
        advancePercent(p, 199);
        std::cout << std::hex << "|";
        fastPercent q = startPercent(0);
        q.percent = 7;
        q.cout();               // the number base is set back to decimal
        // A size that gives no positive step (2 GiB and more wrap to
        // negative) must not hang the loop.
        fastPercent wrapped = startPercent(-2);
        advancePercent(wrapped, 100);
        advancePercent(wrapped, -5);
        return 0;
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "2|  0%\b\b\b\b 25%\b\b\b\b 99%|  7%\b\b\b\b100%");
}

// The 199-byte script: a loop line ending at 50 shows 25, the last line
// (ending at 199) 99, the end of the run 100.
TEST(UpdateRun, ProgressOfA199ByteScript)
{
    // 42 bytes of header and a blank line: the first content line starts
    // at byte 42 and ends at 50.
    const std::string header = "#PreviousVersion:81\n#ResultingVersion:82\n\n";
    const std::string start = header + "NO_MODE\nCOPYRIGHT\n";  // lines ending at 50 and 60
    struct Case {
        const char* covers;
        std::string script;
        std::string shown;
    };
    const Case cases[] = {
        {"the last line ends at 199", start + "#" + std::string(129, '=') + "\nNO_MODE\n",
         "Working :   0%\b\b\b\b 25%\b\b\b\b 30%\b\b\b\b 99%\b\b\b\b100%\n\n"},
        {"a last line without LF leaves the display", start + "#" + std::string(130, '=') + "\nNO_MODE",
         "Working :   0%\b\b\b\b 25%\b\b\b\b 30%\b\b\b\b100%\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        ASSERT_EQ(c.script.size(), 199u);
        CollectionTree tree;
        tree.install(2, "81.0");
        tree.file("update/Update02.klr", c.script);
        const auto r = runTool(tree.updateDir());
        EXPECT_EQ(r.out, startup(2) + c.shown + successText(DOCS));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitStatus, 0);
    }
}

// Nothing but the header: filed, removed, success.
TEST(UpdateRun, EmptyBody)
{
    CollectionTree tree;
    tree.install(2, "81.0");
    const std::string script = updateScript("81.0", "82.0", "# nothing to do\n\n");
    tree.file("update/Update02.klr", script);
    auto expected = tree.snapshot();
    const auto r = runTool(tree.updateDir());
    EXPECT_EQ(r.out, startup(2) + "Working :   0%\b\b\b\b100%\n\n" + successText(DOCS));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    expected.erase("update/Update02.klr");
    expected["DOCUMENTS/Update02.klr"] = script;
    EXPECT_EQ(treeDiff(tree.snapshot(), expected), "");
}

// The sample collection: every keyword, no error.
TEST(UpdateRun, SampleCollection)
{
    CollectionTree tree;
    sample::layOut(tree.top());
    auto expected = tree.snapshot();
    const auto r = runTool(tree.updateDir());
    // 1902 bytes: a percent is 1903 / 100 = 19.03 bytes. After each line that
    // the loop reads (keyword lines, tune lines, the source lines of pairs)
    // the display shows the offset after that line in whole percents, and
    // is written only when that changes: MKDIR ends at 246, 246 / 19.03 is
    // 12.9, so 12. Beside each group: the lines and their end offsets.
    ASSERT_EQ(sample::script().size(), 1902u);
    const std::string working = progressShowing({
        12, 13, 14,  // MKDIR 246, /MUSICIANS/E 259, /MUSICIANS/E/Echo_Emma/ 283
        17, 22,      // MOVE 324, /update/New/ 337 (17 again), /GAMES/Misfiled.sid 434
        26, 27,      // REPLACE 506, /update/Noon.sid 523
        33, 35, 36,  // DELETE 634, .../Twice.sid 671, /musicians/d/duplicate_dan 698
        39, 41,      // TITLE 760, .../Morning.sid 799
        43, 45,      // AUTHOR 820, .../MORNING.SID 859
        46, 48,      // RELEASED 882, .../Morning.sid 921
        51, 53,      // CREDITS 983, .../Evening.sid 1022
        59, 61,      // SONGS 1138, .../Groove.sid 1176
        64, 66,      // SPEED 1224, .../Groove.sid 1262
        68, 71,      // FIXLOAD 1311, .../Old_Player.sid 1353
        73,          // INITPLAY 1363 (71 again), .../Driver.sid 1398
        74, 76,      // MUSPLAYER 1418, .../Driver.sid 1453
        78,          // PLAYSID 1463 (76 again), .../Driver.sid 1498
        79, 80,      // CLOCK 1507, .../Real.sid 1540
        81, 83,      // SIDMODEL 1553, .../Real.sid 1586
        84, 86,      // FREEPAGES 1601, .../Relocatable.sid 1641
        89, 91,      // FLAGS 1696, .../Lullaby.sid 1733
        93, 95,      // TITLE 1777, .../Packed.sid 1815
        99,          // COPYRIGHT 1894, NO_MODE 1902 (99 again: 1902 < 1903)
    });
    EXPECT_EQ(r.out, startup(sample::UPDATE_NUMBER) + working + successText(DOCS));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);

    auto tunes = sample::tunes();
    const auto set = [&](const std::string& path, const std::function<void(TuneFile&)>& change) {
        TuneFile t = tunes.at(path);
        change(t);
        expected[path] = t.bytes();
    };
    const auto move = [&](const std::string& from, const std::string& to) {
        expected[to] = expected.at(from);
        expected.erase(from);
    };
    set("MUSICIANS/A/Arpeggio_Anna/Morning.sid", [](TuneFile& t) {
        t.title = "Morning Glory";
        t.author = "Anna Arpeggio";
        t.released = "1987 Sample Soft";
    });
    set("MUSICIANS/A/Arpeggio_Anna/Evening.sid", [](TuneFile& t) {
        t.author = "Anna Arpeggio & Bert Bassline";
        t.released = "1988 Sample Soft";
    });
    set("MUSICIANS/B/Bassline_Bert/Groove.sid", [](TuneFile& t) {
        t.songs = 4;
        t.startSong = 2;
        t.speed = 0x5;
    });
    set("MUSICIANS/B/Bassline_Bert/Old_Player.sid", [](TuneFile& t) {
        t.loadAddress = 0x1002;
        t.data.erase(0, 2);
    });
    // MUSPLAYER is saved first; PLAYSID then loads the music-player bit,
    // which reads as either clock.
    set("MUSICIANS/C/Chip_Carla/Driver.sid", [](TuneFile& t) {
        t.playAddress = 0x1006;
        t.flags = 0x000F;
    });
    set("MUSICIANS/C/Chip_Carla/Real.sid", [](TuneFile& t) { t.flags = 0x0024; });  // PAL, 8580
    set("MUSICIANS/C/Chip_Carla/Relocatable.sid", [](TuneFile& t) {
        t.startPage = 0xC0;
        t.pageLength = 0x10;
    });
    set(sample::PACKED_TUNE, [](TuneFile& t) { t.title = "Packed No More"; });  // now unpacked
    set("MUSICIANS/Q/Quenzel_Tav/Lullaby.sid", [](TuneFile& t) { t.flags = 0x0018; });  // NTSC, 6581
    expected["MUSICIANS/E/"] = "";
    expected["MUSICIANS/E/Echo_Emma/"] = "";
    move("update/New/Fresh_Start.sid", "MUSICIANS/E/Echo_Emma/Fresh_Start.sid");
    move("update/New/Second_Wind.sid", "MUSICIANS/E/Echo_Emma/Second_Wind.sid");
    move("GAMES/Misfiled.sid", "MUSICIANS/C/Chip_Carla/Misfiled.sid");
    move("update/Noon.sid", "MUSICIANS/A/Arpeggio_Anna/Noon.sid");
    expected.erase("MUSICIANS/D/Duplicate_Dan/Twice.sid");
    expected.erase("MUSICIANS/D/Duplicate_Dan/");
    move("update/Update82.klr", "DOCUMENTS/Update82.klr");
    EXPECT_EQ(treeDiff(tree.snapshot(), expected), "");
}

// One failure of each kind in one script: every report in the log, and
// the collection as the entries before each failure left it.
TEST(UpdateRun, OneFailureOfEachKind)
{
    NEED_CHILD_PLACE();
    CollectionTree tree(childDir());
    tree.install(2, "81.0");
    TuneFile tune;
    tune.title = "Old title";
    tune.data = noiseData(64, 1);
    tree.file("A/Long.sid", tune.bytes());
    tree.file("A/ReadOnly.sid", tune.bytes());
    tree.file("A/Good.sid", tune.bytes());
    tree.file("A/Garbage.sid", "this is no tune");
    tree.file("A/Full/Kept.sid", tune.bytes());
    tree.file("Locked/File.sid", tune.bytes());
    tree.file("NoSearch/x.sid", tune.bytes());
    tree.dir("B");
    const std::string long33 = "A title of thirty-three bytes !!!";
    ASSERT_EQ(long33.size(), 33u);
    const std::string script = updateScript("81.0", "82.0",
        "stray line\n"            //  3
        "TITLE\n"                 //  4
        "/A/Missing.sid\n"        //  5
        "TITLE\n"                 //  6: a value line, never a keyword
        "/A/Long.sid\n"           //  7
        + long33 + "\n"           //  8
        "/A/Garbage.sid\n"        //  9
        "New title\n"             // 10
        "/A/ReadOnly.sid\n"       // 11
        "New title\n"             // 12
        "CLOCK\n"                 // 13
        "/A/Good.sid\n"           // 14
        "pal\n"                   // 15
        "DELETE\n"                // 16
        "/A/Gone.sid\n"           // 17
        "/A/Full\n"               // 18
        "/Locked/File.sid\n"      // 19
        "/NoSearch/x.sid\n"       // 20: listed, but its status cannot be read
        "MOVE\n"                  // 21
        "/A/Nothing.sid\n"        // 22
        "/B/\n"                   // 23
        "MKDIR\n"                 // 24
        "/Gone/New\n"             // 25
        "COPYRIGHT\n"             // 26
        "(C) 1987 Somebody\n"     // 27
        "CREDITS\n"               // 28
        "/A/Good.sid\n"           // 29
        "*\n"                     // 30
        "Somebody\n"              // 31
        "# the released line is missing\n");  // 32
    tree.file("update/Update02.klr", script);
    tree.openToAll();
    auto expected = tree.snapshot();
    ChildAccess access;
    access.allow(tree / "A/ReadOnly.sid", 4);
    access.allow(tree / "Locked", 5);
    access.allow(tree / "NoSearch", 4);

    const auto r = runTool(tree.updateDir(), true);
    access.restore();

    const std::string log =
        logEntry(3, "NO_MODE", "Keyword/parameter mismatch?", "stray line") +
        logEntry(5, "TITLE", "File not found or permission denied.", "/A/Missing.sid") +
        logEntry(8, "TITLE", "SID credit string too long.", "../A/Long.sid") +
        logEntry(9, "TITLE", "Could not load sidtune file.", "../A/Garbage.sid") +
        logEntry(11, "TITLE", "Could not save sidtune file.", "../A/ReadOnly.sid") +
        logEntry(14, "CLOCK", "Problem writing new sidtune info.", "../A/Good.sid") +
        logEntry(17, "DELETE", "File or directory not found.", "/A/Gone.sid") +
        logEntry(18, "DELETE", "Could not delete directory.", "../A/Full") +
        logEntry(19, "DELETE", "Could not delete file.", "../Locked/File.sid") +
        logEntry(20, "DELETE", "Could not delete file.", "../NoSearch/x.sid") +
        logEntry(22, "MOVE", "(source error) No such path or permission denied.", "/A/Nothing.sid") +
        logEntry(25, "MKDIR", "Path does not exist.", "Gone") +
        logEntry(27, "COPYRIGHT", "Keyword/parameter mismatch?", "(C) 1987 Somebody") +
        logEntry(32, "CREDITS", "Premature end of update script?", "../A/Good.sid");
    EXPECT_EQ(tree.read("update/Errors02.klr"), log);
    EXPECT_EQ(r.err, errorSummary(14, "Errors02.klr", CONTACT));
    EXPECT_EQ(r.exitStatus, 255);
    // 394 bytes: a percent is 395 / 100 = 3.95 bytes. The loop's lines end
    // at 58 (14), 64 (16), 79 (20: exactly 20 percents, and the 20th mark
    // is reached), 97 (24), 146 (36), 172 (43), 188 (47), 200 (50),
    // 211 (53), 223 (56), 231 (58), 248 (62), 264 (66), 269 (68),
    // 284 (71), 294 (74), 304 (76), 314 (79), 332 (84), 340 (86) and
    // 352 (89); the CREDITS entry then runs into the end of the script.
    ASSERT_EQ(script.size(), 394u);
    EXPECT_EQ(r.out, startup(2) + progressShowing({14, 16, 20, 24, 36, 43, 47, 50, 53, 56, 58, 62, 66, 68,
                                                   71, 74, 76, 79, 84, 86, 89}));

    // The long title is written, cut to 32 bytes; nothing else changed.
    tune.title = long33;
    expected["A/Long.sid"] = tune.bytes();
    expected["update/Errors02.klr"] = log;
    EXPECT_EQ(treeDiff(tree.snapshot(), expected), "");
}

// The filing copy never overwrites: one error, script and log stay.
TEST(UpdateRun, FilingCollision)
{
    CollectionTree tree;
    tree.install(2, "81.0");
    const std::string script = updateScript("81.0", "82.0", "");
    tree.file("update/Update02.klr", script);
    tree.file("DOCUMENTS/Update02.klr", "filed by an earlier run\n");
    auto expected = tree.snapshot();
    const auto r = runTool(tree.updateDir());
    const std::string log = logEntry(0, "NO_MODE", "Copy failed", "../DOCUMENTS/Update02.klr");
    EXPECT_EQ(r.out, startup(2) + "Working :   0%\b\b\b\b100%\n\n");
    EXPECT_EQ(r.err, errorSummary(1, "Errors02.klr", CONTACT));
    EXPECT_EQ(r.exitStatus, 255);
    expected["update/Errors02.klr"] = log;
    EXPECT_EQ(treeDiff(tree.snapshot(), expected), "");
}

// The filed copy takes the name as built, not as spelled on disk.
TEST(UpdateRun, FiledUnderTheBuiltName)
{
    CollectionTree tree;
    tree.install(7, "81.0");
    const std::string script = updateScript("81.0", "82.0", "");
    tree.file("update/UPDATE07.KLR", script);
    const auto r = runTool(tree.updateDir());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(tree.read("DOCUMENTS/Update07.klr"), script);
    EXPECT_FALSE(tree.exists("update/UPDATE07.KLR"));
    EXPECT_FALSE(tree.exists("update/Errors07.klr"));
}

// Keyword recognition and the lines each entry takes, on a small tree with
// two tunes; each case gives the body, the expected log and a check.
TEST(UpdateRun, Entries)
{
    TuneFile a;
    a.title = "A";
    a.data = noiseData(64, 1);
    TuneFile b;
    b.title = "B";
    b.data = noiseData(64, 2);
    const auto titled = [](TuneFile t, const std::string& title) {
        t.title = title;
        return t.bytes();
    };
    struct Case {
        const char* covers;
        std::string body;  // from line 3 on
        std::string log;
        std::function<void(const CollectionTree&)> check;
    };
    const Case cases[] = {
        {"trailing blanks still make a keyword line", "TITLE  \t\n/A.sid\nnew\n", "",
         [&](const CollectionTree& t) { EXPECT_EQ(t.read("A.sid"), titled(a, "new")); }},
        {"a leading blank makes a parameter line", " TITLE\n",
         logEntry(3, "NO_MODE", "Keyword/parameter mismatch?", " TITLE"), nullptr},
        {"keywords are matched in their own letter case", "title\n",
         logEntry(3, "NO_MODE", "Keyword/parameter mismatch?", "title"), nullptr},
        {"two tune entries under one keyword line", "TITLE\n/A.sid\nfirst\n/B.sid\nsecond\n", "",
         [&](const CollectionTree& t) {
             EXPECT_EQ(t.read("A.sid"), titled(a, "first"));
             EXPECT_EQ(t.read("B.sid"), titled(b, "second"));
         }},
        {"a value line that reads DELETE is a value", "TITLE\n/A.sid\nDELETE\n/B.sid\nafter\n", "",
         [&](const CollectionTree& t) {
             EXPECT_EQ(t.read("A.sid"), titled(a, "DELETE"));
             EXPECT_EQ(t.read("B.sid"), titled(b, "after"));
         }},
        {"32 bytes are no report", "TITLE\n/A.sid\n" + std::string(32, 'x') + "\n", "",
         [&](const CollectionTree& t) { EXPECT_EQ(t.read("A.sid"), titled(a, std::string(32, 'x'))); }},
        {"FIXLOAD reads no value line", "FIXLOAD\n/A.sid\n/B.sid\n", "",
         [&](const CollectionTree& t) {
             for (auto [name, tune] : {std::pair{"A.sid", a}, std::pair{"B.sid", b}}) {
                 tune.loadAddress = 0x1002;
                 tune.data.erase(0, 2);
                 EXPECT_EQ(t.read(name), tune.bytes()) << name;
             }
         }},
        {"an unresolved CREDITS line still takes its three value lines",
         "CREDITS\n/Missing.sid\n/A.sid\n/B.sid\nTITLE\nTITLE\n/B.sid\nnext\n",
         logEntry(4, "CREDITS", "File not found or permission denied.", "/Missing.sid"),
         [&](const CollectionTree& t) {
             EXPECT_EQ(t.read("A.sid"), a.bytes());
             EXPECT_EQ(t.read("B.sid"), titled(b, "next"));
         }},
        {"the value lines of an unresolved tune are not length-tested",
         "TITLE\n/Missing.sid\n" + std::string(40, 'y') + "\n",
         logEntry(4, "TITLE", "File not found or permission denied.", "/Missing.sid"), nullptr},
        {"an unresolved tune at the end: premature end with no subject", "AUTHOR\n/Missing.sid\n",
         logEntry(4, "AUTHOR", "File not found or permission denied.", "/Missing.sid") +
             logEntry(4, "AUTHOR", "Premature end of update script?", ""),
         nullptr},
        {"every line after COPYRIGHT is a mismatch until a keyword line", "COPYRIGHT\none\ntwo\nTITLE\n/A.sid\nok\n",
         logEntry(4, "COPYRIGHT", "Keyword/parameter mismatch?", "one") +
             logEntry(5, "COPYRIGHT", "Keyword/parameter mismatch?", "two"),
         [&](const CollectionTree& t) { EXPECT_EQ(t.read("A.sid"), titled(a, "ok")); }},
        {"the line NO_MODE leads back to mismatches", "TITLE\nNO_MODE\n/A.sid\n",
         logEntry(5, "NO_MODE", "Keyword/parameter mismatch?", "/A.sid"), nullptr},
        {"DELETE removes a file and an empty directory in any letter case", "DELETE\n/a.SID\n/empty\n", "",
         [](const CollectionTree& t) {
             EXPECT_FALSE(t.exists("A.sid"));
             EXPECT_FALSE(t.exists("Empty"));
             EXPECT_TRUE(t.exists("B.sid"));
         }},
        {"DELETE removes a link, not what it points to", "DELETE\n/Link\n", "",
         [](const CollectionTree& t) {
             EXPECT_FALSE(t.exists("Link"));
             EXPECT_TRUE(t.exists("Empty"));
         }},
        {"DELETE of a link loop: the link itself goes", "DELETE\n/Loop\n", "",
         [](const CollectionTree& t) { EXPECT_FALSE(t.exists("Loop")); }},
        {"MKDIR creates one level in the script's spelling", "MKDIR\n/empty/NewOne/\n", "",
         [](const CollectionTree& t) { EXPECT_TRUE(fs::is_directory(t / "Empty/NewOne")); }},
        {"REPLACE moves a file over the old one", "REPLACE\n/B.sid\n/a.sid\n", "",
         [&](const CollectionTree& t) {
             EXPECT_FALSE(t.exists("B.sid"));
             EXPECT_EQ(t.read("a.sid"), b.bytes());
             EXPECT_FALSE(t.exists("A.sid"));
         }},
        {"a MOVE pair takes its destination line, even a keyword", "MOVE\n/B.sid\nMKDIR\n/A.sid\n/Empty/\n", "",
         [&](const CollectionTree& t) {
             EXPECT_EQ(t.read("MKDIR"), b.bytes());
             EXPECT_EQ(t.read("Empty/A.sid"), a.bytes());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        CollectionTree tree;
        tree.install(2, "81.0");
        tree.file("A.sid", a.bytes());
        tree.file("B.sid", b.bytes());
        tree.dir("Empty");
        fs::create_symlink("Empty", tree / "Link");
        fs::create_symlink("Loop", tree / "Loop");
        tree.file("update/Update02.klr", updateScript("81.0", "82.0", c.body));
        const auto r = runTool(tree.updateDir());
        if (c.log.empty()) {
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(tree.exists("update/Errors02.klr"));
        } else {
            EXPECT_EQ(r.exitStatus, 255);
            EXPECT_EQ(tree.read("update/Errors02.klr"), c.log);
        }
        if (c.check)
            c.check(tree);
    }
}
