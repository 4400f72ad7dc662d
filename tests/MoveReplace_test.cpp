/*
 * Tests move_replace. It is called with the reader standing on a source line, reads the
 * destination line itself, changes the collection tree, logs each error with the current line
 * number and returns whether the pair counts as done. A table of single pairs runs in this process
 * from update/ and compares the whole tree and the log. Child runs with dropped privileges and
 * narrowed access cover sources and destinations that cannot be read, and file ownership. A random
 * sequence of 400 MOVE and REPLACE pairs checks that no file content is ever lost or doubled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "collection/MoveReplace.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tree.h"

namespace fs = std::filesystem;
using testsupport::ChildAccess;
using testsupport::ChildOptions;
using testsupport::Collection;
using testsupport::LogFile;
using testsupport::ScopedCwd;
using testsupport::Tree;
using testsupport::withParents;
using testsupport::writeFile;

namespace {

// A pair as the script writes it: source on line 1, a comment, the
// destination on line 3, then the next pair's source.
std::string pair(const std::string& source, const std::string& destination)
{
    // The trailing "/next" line lets a case check that move_replace stops right after the
    // destination and leaves the next source unread.
    return source + "\n# note\n" + destination + "\n/next\n";
}

// The tree is taken by value, so the caller's tree is untouched and the returned copy holds both
// sets of entries.
Tree plus(Tree tree, const Tree& more)
{
    tree.insert(more.begin(), more.end());
    return tree;
}

// Carries out the pairs of script as the unprivileged child, from the update
// directory, logging to <tmp>/Errors01.klr; the child's exit status is 0
// when move_replace gave the results ('T' or 'F' a pair).
int pairsAsChild(const Collection& c, const std::string& script, bool isMove, const std::string& results)
{
    // The script is written before the child starts; the child reads it and writes Errors01.klr
    // with its dropped privileges.
    writeFile(c.tmp() / "Update01.klr", script);
    ChildOptions options;
    options.cwd = c.updateDir();
    options.dropPrivileges = true;
    return runInChild(options, [&] {
               LogFile log(c.tmp() / "Errors01.klr");
               UpdateReader reader((c.tmp() / "Update01.klr").string());
               std::string given;
               // Each NextLine puts the reader on a source line and move_replace consumes the
               // destination, so a script without comments has sources on odd lines and
               // destinations on even ones.
               while (reader.NextLine())
                   given += move_replace(isMove, reader, log.logger(isMove ? MOVE : REPLACE)) ? 'T' : 'F';
               // One letter per pair is compared in order, so "TFT" fails a run whose second pair
               // succeeded; only the exit status reaches the parent.
               return given == results ? 0 : 1;
           })
        .exitStatus;
}

} // namespace

TEST(MoveReplace, Pairs)
{
    struct Case {
        const char* what;
        bool isMove;
        std::string script;
        Tree before; // below the top directory; update/ is always there
        Tree after;
        // The exact log text expected after the one pair, empty when nothing is logged.
        std::string log;
        // The return value is checked apart from the log: several cases log "Copy failed" and
        // leave the tree as it was, yet expect true.
        bool result;
        const char* next = "/next"; // nullptr: the script is exhausted
    };
    const std::string M = "Line 3, MOVE: ";
    const std::string R = "Line 3, REPLACE: ";
    // Logged paths take two forms: as written in the script, such as /Gone/Newdir/, or relative to
    // update/, the working directory during the call, such as ../B/x.sid.
    const Case cases[] = {
        {"file into an existing directory", true, pair("/update/New/x.sid", "/A/B/"),
         {{"update/New/x.sid", "x"}, {"A/B/", ""}}, {{"update/New/", ""}, {"A/B/x.sid", "x"}}, "", true},
        {"rename", true, pair("/A/old.sid", "/B/new.sid"),
         {{"A/old.sid", "o"}, {"B/", ""}}, {{"A/", ""}, {"B/new.sid", "o"}}, "", true},
        {"destination directory made first", true, pair("/a/x.sid", "/B/Newdir/"),
         {{"A/x.sid", "x"}, {"B/", ""}}, {{"A/", ""}, {"B/Newdir/x.sid", "x"}}, "", true},
        {"destination directory without a parent", true, pair("/A/x.sid", "/Gone/Newdir/"),
         {{"A/x.sid", "x"}}, {{"A/x.sid", "x"}},
         M + "Path does not exist.\n    Gone\n" + M + "Creation of directory failed.\n    /Gone/Newdir/\n", false},
        {"MOVE onto an existing file", true, pair("/A/x.sid", "/B/x.sid"),
         {{"A/x.sid", "new"}, {"B/x.sid", "old"}}, {{"A/x.sid", "new"}, {"B/x.sid", "old"}},
         M + "Copy failed\n    ../B/x.sid\n", true},
        {"MOVE beside a file in another case", true, pair("/A/x.sid", "/B/"),
         {{"A/x.sid", "new"}, {"B/X.SID", "old"}}, {{"A/", ""}, {"B/X.SID", "old"}, {"B/x.sid", "new"}}, "", true},
        {"MOVE directory onto itself: nothing lost", true, pair("/A/", "/A/"),
         {{"A/x.sid", "x"}, {"A/S/y.sid", "y"}}, {{"A/x.sid", "x"}, {"A/S/y.sid", "y"}},
         M + "Copy failed\n    ../A/x.sid\n", true},
        {"REPLACE directory onto itself: nothing lost", false, pair("/A/", "/A/"),
         {{"A/x.sid", "x"}, {"A/S/y.sid", "y"}}, {{"A/x.sid", "x"}, {"A/S/y.sid", "y"}},
         R + "Copy failed\n    ../A/x.sid\n", true},
        {"REPLACE directory onto itself in another case", false, pair("/A/", "/a"),
         {{"A/x.sid", "x"}}, {{"A/x.sid", "x"}}, R + "Copy failed\n    ../A/x.sid\n", true},
        {"directory into its own subdirectory", true, pair("/A/", "/A/S/"),
         {{"A/x.sid", "x"}, {"A/S/", ""}}, {{"A/S/x.sid", "x"}}, "", true},
        {"directory holding only subdirectories", true, pair("/A/", "/B/"),
         {{"A/S/y.sid", "y"}, {"A/T/", ""}, {"B/", ""}}, {{"A/S/y.sid", "y"}, {"A/T/", ""}, {"B/", ""}}, "", true},
        {"REPLACE in another case takes the new spelling", false, pair("/update/x.sid", "/B/X.SID"),
         {{"update/x.sid", "new"}, {"B/x.sid", "old"}}, {{"B/X.SID", "new"}}, "", true},
        {"REPLACE a directory's files, subdirectory stays", false, pair("/update/D/", "/B/"),
         {{"update/D/a.sid", "a"}, {"update/D/b.sid", "b"}, {"update/D/S/c.sid", "c"}, {"B/A.SID", "old"}},
         {{"update/D/S/c.sid", "c"}, {"B/a.sid", "a"}, {"B/b.sid", "b"}}, "", true},
        {"REPLACE into a directory named without separator", false, pair("/update/x.sid", "/B"),
         {{"update/x.sid", "new"}, {"B/x.sid", "old"}}, {{"B/x.sid", "new"}}, "", true},
        {"directory source, destination missing", true, pair("/A/", "/Nope"),
         {{"A/x.sid", "x"}}, {{"A/x.sid", "x"}}, M + "Destination is not a directory.\n    \n", false},
        {"directory source, destination a file", true, pair("/A/", "/B/f.sid"),
         {{"A/x.sid", "x"}, {"B/f.sid", "f"}}, {{"A/x.sid", "x"}, {"B/f.sid", "f"}},
         M + "Destination is not a directory.\n    ../B/f.sid\n", false},
        {"missing source: destination line consumed", true, pair("/A/missing.sid", "/B/"),
         {{"B/", ""}}, {{"B/", ""}},
         "Line 1, MOVE: (source error) No such path or permission denied.\n    /A/missing.sid\n", false},
        {"premature end after the source line", true, "/A/x.sid\n\n# only comments follow\n",
         {{"A/x.sid", "x"}}, {{"A/x.sid", "x"}},
         "Line 3, MOVE: Premature end of update Script?\n    /A/x.sid\n", false, nullptr},
        {"premature end, source missing too", false, "/A/gone.sid\n# c\n", {}, {},
         "Line 1, REPLACE: (source error) No such path or permission denied.\n    /A/gone.sid\n"
         "Line 2, REPLACE: Premature end of update Script?\n    /A/gone.sid\n",
         false, nullptr},
        {"a keyword line is a destination path", true, pair("/A/x.sid", "MKDIR"),
         {{"A/x.sid", "x"}}, {{"A/", ""}, {"MKDIR", "x"}}, "", true},
        {"case rename by REPLACE", false, pair("/B/x.sid", "/B/X.SID"),
         {{"B/x.sid", "x"}}, {{"B/X.SID", "x"}}, "", true},
        {"case rename by MOVE", true, pair("/b/x.sid", "/B/X.SID"),
         {{"B/x.sid", "x"}}, {{"B/X.SID", "x"}}, "", true},
        {"REPLACE onto the directory holding the file", false, pair("/B/x.sid", "/b/"),
         {{"B/x.sid", "x"}}, {{"B/x.sid", "x"}}, R + "Copy failed\n    ../B/x.sid\n", true},
        {"REPLACE onto itself", false, pair("/B/x.sid", "/B/x.sid"),
         {{"B/x.sid", "x"}}, {{"B/x.sid", "x"}}, R + "Copy failed\n    ../B/x.sid\n", true},
        {"REPLACE onto a hard link of itself", false, pair("/B/x.sid", "/C/x.sid"),
         {{"B/x.sid", "x"}, {"C/", ""}}, {{"B/x.sid", "x"}, {"C/x.sid", "x"}},
         R + "Copy failed\n    ../C/x.sid\n", true},
        {"file destination's parent missing", true, pair("/A/x.sid", "/Gone/new.sid"),
         {{"A/x.sid", "x"}}, {{"A/x.sid", "x"}},
         M + "(destination error) No such path or permission denied.\n    /Gone\n", false},
        {"source without leading separator", true, pair("A/x.sid", "/B/"),
         {{"A/x.sid", "x"}, {"B/", ""}}, {{"A/", ""}, {"B/x.sid", "x"}}, "", true},
        {"single-name source without leading separator", true, pair("x.sid", "/B/"),
         {{"x.sid", "x"}, {"B/", ""}}, {{"B/x.sid", "x"}}, "", true},
        {"MOVE onto a separator-ended path that names a file", true, pair("/update/x.sid", "/B/y.sid/"),
         {{"update/x.sid", "new"}, {"B/y.sid", "old"}}, {{"update/x.sid", "new"}, {"B/y.sid", "old"}},
         M + "Copy failed\n    ../B/y.sid/\n", true},
        {"REPLACE onto a separator-ended path that names a file", false, pair("/update/x.sid", "/B/y.sid/"),
         {{"update/x.sid", "new"}, {"B/y.sid", "old"}}, {{"update/x.sid", "new"}, {"B/y.sid", "old"}},
         R + "Copy failed\n    ../B/y.sid/\n", true},
        {"MOVE onto the source itself with a separator", true, pair("/A/x.sid", "/A/x.sid/"),
         {{"A/x.sid", "x"}}, {{"A/x.sid", "x"}}, M + "Copy failed\n    ../A/x.sid/\n", true},
        {"REPLACE onto the source itself with a separator", false, pair("/A/x.sid", "/a/X.SID/"),
         {{"A/x.sid", "x"}}, {{"A/x.sid", "x"}}, R + "Copy failed\n    ../A/x.sid/\n", true},
        {"'..' cannot lead out of the collection", true, pair("/update/x.sid", "/../x.sid"),
         {{"update/x.sid", "x"}}, {{"update/x.sid", "x"}},
         M + "(destination error) No such path or permission denied.\n    /..\n", false},
        {"'..' directory is not made above the top", true, pair("/update/x.sid", "/../"),
         {{"update/x.sid", "x"}}, {{"update/x.sid", "x"}},
         M + "Could not create directory.\n    ../..\n" + M + "Creation of directory failed.\n    /../\n", false},
        {"dangling link in a directory source keeps the destination", false, pair("/update/D/", "/B/"),
         {{"update/D/x.sid", "-> nowhere"}, {"B/x.sid", "old"}}, {{"update/D/x.sid", "-> nowhere"}, {"B/x.sid", "old"}},
         R + "(source error) No such path or permission denied.\n    ../update/D/x.sid\n", true},
        {"dangling link as file source", false, pair("/update/x.sid", "/B/"),
         {{"update/x.sid", "-> nowhere"}, {"B/x.sid", "old"}}, {{"update/x.sid", "-> nowhere"}, {"B/x.sid", "old"}},
         R + "(source error) No such path or permission denied.\n    ../update/x.sid\n", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Collection c(k.before);
        // A Tree cannot describe a hard link, so the case named "hard link" gets C/x.sid linked to
        // B/x.sid after the collection is built; the expected result keeps both names with the
        // same content.
        if (std::string(k.what).find("hard link") != std::string::npos)
            fs::create_hard_link(c.root() / "B/x.sid", c.root() / "C/x.sid");
        writeFile(c.tmp() / "Update01.klr", k.script);
        LogFile log(c.tmp() / "Errors01.klr");
        UpdateReader reader((c.tmp() / "Update01.klr").string());
        // move_replace expects the reader to stand on the source line already, and this first
        // NextLine puts it there.
        ASSERT_TRUE(reader.NextLine());
        {
            // The working directory changes only for the call and is restored before the tree and
            // log are read back.
            ScopedCwd cwd(c.updateDir());
            EXPECT_EQ(move_replace(k.isMove, reader, log.logger(k.isMove ? MOVE : REPLACE)), k.result);
        }
        // Comparing the whole snapshot also catches stray or leftover entries anywhere in the
        // tree, not only at the source and destination.
        EXPECT_EQ(c.snapshot(), withParents(plus(k.after, {{"update/", ""}})));
        EXPECT_EQ(log.text(), k.log);
        // A case with next set checks that exactly the destination line was consumed; nullptr
        // means the script ended inside the pair and the reader must stay exhausted.
        if (k.next) {
            ASSERT_TRUE(reader.NextLine());
            EXPECT_EQ(reader.GetLine(), k.next);
        } else {
            EXPECT_FALSE(reader.NextLine());
        }
    }
}

TEST(MoveReplace, StatusOrListingThatCannotBeRead)
{
    NEED_CHILD_PLACE();
    Collection c({{"update/D/x.sid", "d"},        // listable, not searchable
                  {"update/N/y.sid", "n"},        // searchable, not listable
                  {"update/secret.sid", "s"},     // not readable
                  {"update/RO/r.sid", "r"},       // may not be removed
                  {"B/x.sid", "old x"},
                  {"B/secret.sid", "old secret"}},
                 testsupport::childDir());
    const auto before = c.snapshot();
    // The access given to the child is set before it runs and restored before the log and the tree
    // are read back.
    ChildAccess access;
    access.allow(c.tmp(), 7);
    access.allow(c.root() / "B", 7);
    access.allow(c.updateDir() / "secret.sid", 0);
    access.allow(c.updateDir() / "D", 4);
    access.allow(c.updateDir() / "N", 1);
    access.allow(c.updateDir() / "RO", 5);
    // The expected "TFFTT" traced: the D/ directory pair logs its file but still succeeds, the N/
    // listing and the D/x.sid status each fail their pair, the unreadable secret.sid fails to copy
    // yet the pair counts, and RO/r.sid is copied but its source cannot be removed, which the pair
    // also survives.
    const int status = pairsAsChild(c,
                                    "/update/D/\n/B/\n"          // each file's status fails
                                    "/update/N/\n/B/\n"          // the listing fails
                                    "/update/D/x.sid\n/B/\n"     // the file source's status fails
                                    "/update/secret.sid\n/B/\n"  // REPLACE must keep the old file
                                    "/update/RO/r.sid\n/B/\n",   // copied, but the source stays
                                    false, "TFFTT");
    access.restore();
    EXPECT_EQ(status, 0);
    // The D/ directory pair and the D/x.sid file pair log the same path, since both fail on the
    // status of that one file.
    EXPECT_EQ(testsupport::readFile(c.tmp() / "Errors01.klr"),
              "Line 2, REPLACE: (source error) No such path or permission denied.\n    ../update/D/x.sid\n"
              "Line 4, REPLACE: (source error) No such path or permission denied.\n    ../update/N\n"
              "Line 6, REPLACE: (source error) No such path or permission denied.\n    ../update/D/x.sid\n"
              "Line 8, REPLACE: Copy failed\n    ../B/secret.sid\n"
              "Line 10, REPLACE: Could not remove source file.\n    ../update/RO/r.sid\n");
    // Only B/r.sid is new: B/secret.sid keeps its old content and update/RO/r.sid stays because it
    // could not be removed.
    EXPECT_EQ(c.snapshot(), plus(before, {{"B/r.sid", "r"}}));
}

// A destination that may be written and searched but not read: the moved
// file's new name is flushed all the same, by a rename and by a copy (a
// symbolic link as source).
TEST(MoveReplace, DestinationThatMayNotBeRead)
{
    NEED_CHILD_PLACE();
    Collection c({{"update/x.sid", "x"}, {"update/data/y", "y"}, {"update/y.sid", "-> data/y"}, {"B/", ""}},
                 testsupport::childDir());
    ChildAccess access;
    access.allow(c.tmp(), 7);
    access.allow(c.updateDir(), 7);
    access.allow(c.root() / "B", 3);
    // The child must return true for both pairs, so exit status 0 also covers the return values.
    const int status = pairsAsChild(c, "/update/x.sid\n/B/\n/update/y.sid\n/B/\n", true, "TT");
    access.restore();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::readFile(c.tmp() / "Errors01.klr"), "");
    // The link update/y.sid is gone and B/y.sid holds its target's bytes, while the target
    // update/data/y stays where it was.
    EXPECT_EQ(c.snapshot(), withParents({{"update/data/y", "y"}, {"B/x.sid", "x"}, {"B/y.sid", "y"}}));
}

// A rename would leave another user's file that user's, where the copy made
// it the user's own; the tune rewrites that follow a move rely on that.
TEST(MoveReplace, AnotherUsersFileBecomesTheUsersAsACopyMadeIt)
{
    // Giving a file to another uid takes chown, which is why other users skip this test.
    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root to make, and this runs as uid " << geteuid();
    NEED_CHILD_PLACE();
    Collection c({{"update/x.sid", "x"}, {"update/r.sid", "r"}, {"B/r.sid", "old"}}, testsupport::childDir());
    for (const char* name : {"x.sid", "r.sid"})
        ASSERT_EQ(chown((c.updateDir() / name).c_str(), 12345, 12345), 0);
    ChildAccess access;
    access.allow(c.tmp(), 7);
    access.allow(c.updateDir(), 7);
    access.allow(c.root() / "B", 7);
    access.allow(c.root() / "B/r.sid", 6);
    // Each pair runs in a child of its own, MOVE for x.sid and REPLACE for r.sid, and the log is
    // checked after each one.
    for (const auto& [script, isMove] : {std::pair{"/update/x.sid\n/B/\n", true},
                                         std::pair{"/update/r.sid\n/B/\n", false}}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(pairsAsChild(c, script, isMove, "T"), 0);
        EXPECT_EQ(testsupport::readFile(c.tmp() / "Errors01.klr"), "");
    }
    access.restore();
    EXPECT_EQ(c.snapshot(), withParents({{"update/", ""}, {"B/x.sid", "x"}, {"B/r.sid", "r"}}));
    for (const char* name : {"B/x.sid", "B/r.sid"}) {
        struct stat st {};
        ASSERT_EQ(stat((c.root() / name).c_str(), &st), 0);
        // Both files end with one fixed owner rather than the 12345 given to the sources, which
        // shows each was written anew instead of renamed.
        EXPECT_EQ(st.st_uid, 65534u) << name;
    }
}

TEST(MoveReplace, NoSequenceOfPairsLosesAFile)
{
    // Every file name is unique in the whole tree and every destination is a
    // directory or the source's own path in another case, so any file that
    // REPLACE finds in the target place is the source itself: whatever the
    // pairs do, each content must stay somewhere.
    const Tree start = {{"A/x.sid", "1"}, {"A/S/y.sid", "2"}, {"A/S/T/v.sid", "3"},
                        {"B/z.sid", "4"}, {"update/w.sid", "5"}, {"top.sid", "6"}};
    // Destinations mix spellings such as /A, /a/ and /a/s, forms with and without a trailing
    // separator, and directories that do not exist yet, such as /New/.
    const std::vector<std::string> dirs = {"/", "/A/", "/A", "/a/", "/A/S/", "/a/s", "/A/S/T/",
                                           "/B/", "/b", "/update/", "/New/", "/A/New/"};
    const std::vector<std::string> files = {"/A/x.sid", "/a/S/Y.SID", "/A/s/t/v.sid", "/B/z.sid",
                                            "/update/w.sid", "/top.sid", "/A/S/y.sid"};
    // A fixed seed makes the 400 pairs the same on every run, so a failure can be repeated.
    std::mt19937 random(20240607);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    // XOR with 0x20 toggles an ASCII letter's case; each letter is flipped with a chance of one
    // half, and other characters are left alone.
    auto flipCase = [&](std::string path) {
        for (char& ch : path)
            if (std::isalpha(static_cast<unsigned char>(ch)) && random() % 2)
                ch = static_cast<char>(ch ^ 0x20);
        return path;
    };
    std::string script;
    for (int i = 0; i < 400; ++i) {
        const bool fileSource = random() % 2;
        const std::string source = fileSource ? pick(files) : pick(dirs);
        // About one file source in four gets its own path in another case as destination; every
        // other pair goes to a directory, which keeps the premise stated above.
        const std::string destination = fileSource && random() % 4 == 0 ? flipCase(source) : pick(dirs);
        // A keyword line precedes each pair, so the script records which operation is meant and
        // the loop below can stay in step.
        script += (random() % 2 ? "MOVE\n" : "REPLACE\n") + source + "\n" + destination + "\n";
    }
    Collection c(start);
    writeFile(c.tmp() / "Update01.klr", script);
    LogFile log(c.tmp() / "Errors01.klr");
    UpdateReader reader((c.tmp() / "Update01.klr").string());
    ScopedCwd cwd(c.updateDir());
    int pairs = 0;
    while (reader.NextLine()) {
        const bool isMove = reader.GetLine() == "MOVE";
        // If move_replace ever consumed too few or too many lines, the line read here would not be
        // a keyword.
        ASSERT_TRUE(isMove || reader.GetLine() == "REPLACE") << "out of step at line " << reader.GetLineNum();
        ASSERT_TRUE(reader.NextLine());
        const int sourceLine = reader.GetLineNum();
        move_replace(isMove, reader, log.logger(isMove ? MOVE : REPLACE));
        // Exactly one line, the destination, must be consumed whatever the outcome, failures
        // included.
        ASSERT_EQ(reader.GetLineNum(), sourceLine + 1);
        ++pairs;
        std::vector<std::string> contents;
        // Directory entries end in '/', so only file contents are gathered.
        for (const auto& [name, content] : c.snapshot())
            if (name.back() != '/')
                contents.push_back(content);
        std::sort(contents.begin(), contents.end());
        // The six contents are distinct, so an exact match of the sorted list means that after
        // this pair no file was lost and none was doubled.
        ASSERT_EQ(contents, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}))
            << "after the pair at line " << sourceLine;
    }
    EXPECT_EQ(pairs, 400);
    // At least one pair must have failed and logged an error, so the error paths ran too.
    EXPECT_GT(log.errors(), 0);
}
