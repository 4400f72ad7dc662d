/*
 * Tests getKLORpath, makeKLORdir and fileCopy against a collection laid out in a temporary
 * directory, with the working directory set to its update directory, so resolved paths begin with
 * "..". getKLORpath is checked for its result and, through traceOf, for the trace it prints at
 * levels 1 and 2. makeKLORdir and fileCopy are checked by comparing a snapshot of the tree and the
 * log text with what each case expects. Where directory modes matter, ChildAccess sets them, the
 * call runs in a child with privileges dropped, and restore puts the modes back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "collection/helpers.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tree.h"

namespace fs = std::filesystem;
using testsupport::ChildAccess;
using testsupport::ChildOptions;
using testsupport::Collection;
using testsupport::LogFile;
using testsupport::runInChild;
using testsupport::ScopedCwd;
using testsupport::Tree;
using testsupport::withParents;

namespace {

// The three case twins under Dup differ only in the case of A-Z letters, and the first name starts
// with two non-ASCII bytes, so both the folding rule and the choice among equal names can be
// checked.
const Tree sampleTree = {
    {"DOCUMENTS/KLOR.txt", "release: 81.0\n"},
    {"A/B/f.sid", "f"},
    {"\xC3\x84.sid", "non-ASCII capital"},
    {"Dup/DUP.SID", "1"},
    {"Dup/Dup.sid", "2"},
    {"Dup/dup.sid", "3"},
};

// The trace of one resolution, run in a child so that its standard output
// can be compared as a whole.
std::string traceOf(const Collection& c, const fs::path& kpath, int level, bool dropPrivileges = false)
{
    // The child exits 0 only when the returned flag agrees with whether result was filled, so a
    // success with an empty path or a failure that leaves a path behind fails the test; the
    // returned text is the trace the child wrote to standard output.
    ChildOptions options;
    options.cwd = c.updateDir();
    options.dropPrivileges = dropPrivileges;
    const auto child = runInChild(options, [&] {
        fs::path result;
        const bool ok = getKLORpath(result, kpath, level);
        return ok == !result.empty() ? 0 : 1;
    });
    EXPECT_EQ(child.exitStatus, 0);
    return child.out;
}

// The entries of dir in listing order.
std::vector<std::string> listingOrder(const fs::path& dir)
{
    // directory_iterator gives no fixed order, so the expected level-2 traces are built from the
    // order this returns rather than written out.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

TEST(GetKLORpath, Results)
{
    struct Case {
        const char* what;
        const char* kpath;
        const char* expected; // nullptr: does not resolve
    };
    const Case cases[] = {
        {"lower-case file name", "/DOCUMENTS/klor.txt", "../DOCUMENTS/KLOR.txt"},
        {"no leading separator", "DOCUMENTS/KLOR.TXT", "../DOCUMENTS/KLOR.txt"},
        {"lower-case directory", "/documents/KLOR.txt", "../DOCUMENTS/KLOR.txt"},
        {"trailing separator is dropped", "/Update/", "../update"},
        {"same without the separator", "/update", "../update"},
        {"empty path is the top", "", ".."},
        {"lone root is the top", "/", ".."},
        {"repeated separators count as one", "//DOCUMENTS//klor.TXT", "../DOCUMENTS/KLOR.txt"},
        {"a directory as last element", "/a/b/", "../A/B"},
        {"missing file", "/DOCUMENTS/missing.txt", nullptr},
        {"missing directory on the way", "/Gone/KLOR.txt", nullptr},
        {"below a regular file", "/DOCUMENTS/KLOR.txt/x", nullptr},
        {"'.' never matches", "/.", nullptr},
        {"'..' never matches", "/..", nullptr},
        {"'..' cannot climb out", "/../root/update", nullptr},
        {"'..' inside the path", "/update/../../root", nullptr},
        {"'.' inside the path", "/A/./B", nullptr},
        {"only A-Z fold: a-umlaut is not A-umlaut", "/\xC3\xA4.sid", nullptr},
        {"non-ASCII bytes equal", "/\xC3\x84.SID", "../\xC3\x84.sid"},
        {"case twins: exact spelling wins", "/dup/dup.sid", "../Dup/dup.sid"},
        {"case twins: exact spelling wins (upper)", "/dup/DUP.SID", "../Dup/DUP.SID"},
        {"case twins: exact spelling wins (mixed)", "/dup/Dup.sid", "../Dup/Dup.sid"},
        {"case twins, none exact: byte-wise smallest", "/dup/dUP.sid", "../Dup/DUP.SID"},
    };
    Collection c(sampleTree);
    ScopedCwd cwd(c.updateDir());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // This is preset to a non-empty value so that the checks show a failure empties result. In
        // the last case "dUP.sid" matches all three twins and none exactly; "DUP.SID" wins because
        // 'D' (0x44) sorts before 'd' (0x64) and 'U' sorts before 'u'.
        fs::path result = "stale";
        const bool ok = getKLORpath(result, k.kpath, 0);
        EXPECT_EQ(ok, k.expected != nullptr);
        EXPECT_EQ(result, fs::path(k.expected ? k.expected : ""));
    }
}

TEST(GetKLORpath, CaseTwinsDoNotDependOnListingOrder)
{
    // Seven of the eight spellings of "abc": whichever comes first in the
    // listing, the byte-wise smallest is chosen when none is exact.
    const std::vector<std::string> spellings = {"ABC", "ABc", "AbC", "Abc", "aBC", "aBc", "abC", "abc"};
    // Each round leaves one spelling out of the tree and asks for exactly that spelling, so no
    // entry matches exactly and the smallest of the other seven must win whatever the listing
    // order. ABC is the smallest unless it is the one left out; then ABc wins, since 'B' sorts
    // before 'b' at the second byte. T is asked for as t, so the directory is found by folding.
    for (const std::string& missing : spellings) {
        SCOPED_TRACE(missing);
        Tree tree;
        for (const auto& s : spellings)
            if (s != missing)
                tree["T/" + s] = s;
        Collection c(tree);
        ScopedCwd cwd(c.updateDir());
        fs::path result;
        ASSERT_TRUE(getKLORpath(result, "/t/" + missing, 0));
        EXPECT_EQ(result, fs::path("../T") / (missing == "ABC" ? "ABc" : "ABC"));
    }
}

TEST(GetKLORpath, TraceLevelOne)
{
    Collection c(sampleTree);
    // At level 1 each element gets a "Processing" line and each match a "Found" line with the
    // spelling on disk; the leading separator shows as its own element "/".
    EXPECT_EQ(traceOf(c, "/DOCUMENTS/klor.txt", 1),
              "Starting to find \"/DOCUMENTS/klor.txt\"\n"
              "Processing element \"/\"\n"
              "Processing element \"DOCUMENTS\"\n"
              "Found, appending \"DOCUMENTS\"\n"
              "Processing element \"klor.txt\"\n"
              "Found, appending \"KLOR.txt\"\n"
              "Succeeded, final path \"../DOCUMENTS/KLOR.txt\"\n");
    // The trailing separator yields an empty element that is processed but appends nothing, and
    // the result is still ../update.
    EXPECT_EQ(traceOf(c, "/Update/", 1),
              "Starting to find \"/Update/\"\n"
              "Processing element \"/\"\n"
              "Processing element \"Update\"\n"
              "Found, appending \"update\"\n"
              "Processing element \"\"\n"
              "Succeeded, final path \"../update\"\n");
    // Resolution stops at the first missing element, so "more" gets no line; the failure line
    // shows the path built so far, ending with the missing name in the query's spelling.
    EXPECT_EQ(traceOf(c, "/DOCUMENTS/missing.txt/more", 1),
              "Starting to find \"/DOCUMENTS/missing.txt/more\"\n"
              "Processing element \"/\"\n"
              "Processing element \"DOCUMENTS\"\n"
              "Found, appending \"DOCUMENTS\"\n"
              "Processing element \"missing.txt\"\n"
              "Not found post-iteration \"../DOCUMENTS/missing.txt\"\n");
    EXPECT_EQ(traceOf(c, "", 1),
              "Starting to find \"\"\n"
              "Succeeded, final path \"..\"\n");
    // Quoted form: an embedded quote or backslash is escaped.
    EXPECT_EQ(traceOf(c, "/a\"b\\", 1),
              "Starting to find \"/a\\\"b\\\\\"\n"
              "Processing element \"/\"\n"
              "Processing element \"a\\\"b\\\\\"\n"
              "Not found post-iteration \"../a\\\"b\\\\\"\n");
    // Levels 0 and below print nothing, whether the resolution succeeds or fails.
    EXPECT_EQ(traceOf(c, "/DOCUMENTS/klor.txt", 0), "");
    EXPECT_EQ(traceOf(c, "/DOCUMENTS/missing.txt", -1), "");
}

TEST(GetKLORpath, TraceLevelTwoListsEntriesExamined)
{
    // Keys starting with update/ place the entries inside the update directory, so the paths to
    // resolve pass through it.
    Collection c({{"update/k/one", ""}, {"update/k/two", ""}, {"update/k/three", ""}});
    const auto order = listingOrder(c.updateDir() / "k");

    // No entry spelled exactly: every entry is examined, in listing order.
    std::string all;
    for (const auto& name : order)
        all += "Checking \"" + name + "\", two\n";
    // Level 2 adds a "Checking" line for each entry examined; the name after the comma is the
    // element folded to lower case, so TWO appears as two.
    EXPECT_EQ(traceOf(c, "/UPDATE/k/TWO", 2),
              "Starting to find \"/UPDATE/k/TWO\"\n"
              "Processing element \"/\"\n"
              "Processing element \"UPDATE\"\n"
              "Checking \"update\", update\n"
              "Found, appending \"update\"\n"
              "Processing element \"k\"\n"
              "Checking \"k\", k\n"
              "Found, appending \"k\"\n"
              "Processing element \"TWO\"\n" +
                  all +
                  "Found, appending \"two\"\n"
                  "Succeeded, final path \"../update/k/two\"\n");

    // An entry spelled exactly ends the listing at once.
    std::string upToTwo;
    // With the exact spelling asked for, the scan stops at two, so the expected lines run only up
    // to and including two in listing order.
    for (const auto& name : order) {
        upToTwo += "Checking \"" + name + "\", two\n";
        if (name == "two")
            break;
    }
    EXPECT_EQ(traceOf(c, "/update/k/two", 2),
              "Starting to find \"/update/k/two\"\n"
              "Processing element \"/\"\n"
              "Processing element \"update\"\n"
              "Checking \"update\", update\n"
              "Found, appending \"update\"\n"
              "Processing element \"k\"\n"
              "Checking \"k\", k\n"
              "Found, appending \"k\"\n"
              "Processing element \"two\"\n" +
                  upToTwo +
                  "Found, appending \"two\"\n"
                  "Succeeded, final path \"../update/k/two\"\n");

    // A missing name: every entry, then the failure.
    EXPECT_EQ(traceOf(c, "/update/k/Four", 2),
              "Starting to find \"/update/k/Four\"\n"
              "Processing element \"/\"\n"
              "Processing element \"update\"\n"
              "Checking \"update\", update\n"
              "Found, appending \"update\"\n"
              "Processing element \"k\"\n"
              "Checking \"k\", k\n"
              "Found, appending \"k\"\n"
              "Processing element \"Four\"\n" +
                  [&] {
                      // A name that is missing gets a Checking line for every entry before the
                      // failure line.
                      std::string lines;
                      for (const auto& name : order)
                          lines += "Checking \"" + name + "\", four\n";
                      return lines;
                  }() +
                  "Not found post-iteration \"../update/k/Four\"\n");
}

TEST(GetKLORpath, DirectoriesThatMayNotBeReadOrSearched)
{
    NEED_CHILD_PLACE();
    Collection c({{"locked/sub/f.sid", "f"}, {"noread/f.sid", "f"}}, testsupport::childDir());
    ChildAccess access;
    // The modes are permission bits for read (4) and search (1), so 5 lets the child list the
    // temporary directory and pass through it.
    access.allow(c.tmp(), 5);
    // Readable but not searchable: the status below it fails.
    access.allow(c.root() / "locked", 4);
    // Searchable but not readable: it cannot be listed.
    access.allow(c.root() / "noread", 1);

    // The child can list locked, so sub is found by name, but it cannot search locked, and the
    // failure comes before any listing of sub.
    EXPECT_EQ(traceOf(c, "/locked/sub/f.sid", 1, true),
              "Starting to find \"/locked/sub/f.sid\"\n"
              "Processing element \"/\"\n"
              "Processing element \"locked\"\n"
              "Found, appending \"locked\"\n"
              "Processing element \"sub\"\n"
              "Found, appending \"sub\"\n"
              "Processing element \"f.sid\"\n"
              "Not found, pre-iteration \"f.sid\"\n");
    // noread can be passed through but not listed, so the scan for f.sid finds nothing and fails
    // after the listing attempt.
    EXPECT_EQ(traceOf(c, "/noread/f.sid", 1, true),
              "Starting to find \"/noread/f.sid\"\n"
              "Processing element \"/\"\n"
              "Processing element \"noread\"\n"
              "Found, appending \"noread\"\n"
              "Processing element \"f.sid\"\n"
              "Not found post-iteration \"../noread/f.sid\"\n");
    // The same paths resolve for a user who may read and search them.
    access.restore();
    // With the modes restored and privileges kept, level 0 prints nothing, and the child's exit
    // status still checks that the flag and the result agree.
    EXPECT_EQ(traceOf(c, "/noread/f.sid", 0, false), "");
    ScopedCwd cwd(c.updateDir());
    fs::path result;
    EXPECT_TRUE(getKLORpath(result, "/noread/F.SID", 0));
    EXPECT_TRUE(getKLORpath(result, "/LOCKED/sub/f.sid", 0));
}

TEST(MakeKLORdir, OneLevelAtATime)
{
    const Tree before = {{"A/B/Newdir/", ""}, {"A/file.sid", "F"}, {"update/", ""}};
    struct Case {
        const char* what;
        const char* dir;
        Tree created;
        const char* log;
        bool result;
    };
    // Each log entry shows the line number passed in (5) and the mode. A missing parent is named
    // as given, without the leading separator or "../". The other failures name the resolved path
    // from the update directory, such as ../A/file.sid for /a/FILE.SID.
    const Case cases[] = {
        {"new level in the top directory", "/NEWDIR", {{"NEWDIR/", ""}}, "", true},
        {"trailing separator", "/A/B/Made/", {{"A/B/Made/", ""}}, "", true},
        {"parents in another case keep their spelling", "/a/b/Lower", {{"A/B/Lower/", ""}}, "", true},
        {"existing directory in another case", "/A/B/NEWDIR", {}, "", true},
        {"existing directory, trailing separator", "/a/b/", {}, "", true},
        {"no leading separator", "A/B/Rel", {{"A/B/Rel/", ""}}, "", true},
        {"single name without separator", "Top", {{"Top/", ""}}, "", true},
        {"existing file", "/a/FILE.SID", {},
         "Line 5, MKDIR: Trying to create directory on top of file.\n    ../A/file.sid\n", false},
        {"missing parent: no parents are made", "/A/Gone/New", {},
         "Line 5, MKDIR: Path does not exist.\n    A/Gone\n", false},
        {"missing parent deeper", "/A/B/Newdir/Deeper/More", {},
         "Line 5, MKDIR: Path does not exist.\n    A/B/Newdir/Deeper\n", false},
        {"below a file", "/A/file.sid/Sub", {},
         "Line 5, MKDIR: Could not create directory.\n    ../A/file.sid/Sub\n", false},
        {"'..' makes nothing above the top", "/..", {},
         "Line 5, MKDIR: Could not create directory.\n    ../..\n", false},
        {"'..' in the parent does not resolve", "/A/../../Evil", {},
         "Line 5, MKDIR: Path does not exist.\n    A/../..\n", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from a fresh copy of before, so no case sees what an earlier one made;
        // keys ending in "/" are directories.
        Collection c(before);
        LogFile log(c.tmp() / "Errors01.klr");
        {
            ScopedCwd cwd(c.updateDir());
            EXPECT_EQ(makeKLORdir(log.logger(MKDIR), 5, k.dir), k.result);
        }
        // Each case lists only what it adds; when created is empty, makeKLORdir must leave the
        // tree unchanged even when it returns true.
        Tree after = before;
        after.insert(k.created.begin(), k.created.end());
        EXPECT_EQ(c.snapshot(), withParents(after));
        EXPECT_EQ(log.text(), k.log);
        EXPECT_EQ(log.errors(), k.log[0] ? 1 : 0);
        // From the update directory, "/A/../../Evil" would be ../A/../../Evil, which is Evil in
        // the temporary directory; these two checks show that the top directory survives and that
        // nothing is made beside it.
        EXPECT_TRUE(fs::exists(c.tmp() / "root")); // nothing above the top
        EXPECT_FALSE(fs::exists(c.tmp() / "Evil"));
    }
}

TEST(MakeKLORdir, StatusThatCannotBeRead)
{
    NEED_CHILD_PLACE();
    // ../L may be listed but not searched: L/Sub resolves by its name, but
    // its status cannot be read, and nothing can be made in it.
    Collection c(Tree{{"L/Sub/", ""}}, testsupport::childDir());
    ChildAccess access;
    // Mode 7 gives the child full access to the temporary directory, while mode 4 on L lets it
    // list L but not search it.
    access.allow(c.tmp(), 7);
    access.allow(c.root() / "L", 4);
    ChildOptions options;
    options.cwd = c.updateDir();
    options.dropPrivileges = true;
    const auto child = runInChild(options, [&] {
        LogFile log(c.tmp() / "Errors01.klr");
        // The first call names a directory that exists, yet it must fail because its status cannot
        // be read; the child exits 0 only when both calls fail.
        const bool first = makeKLORdir(log.logger(MKDIR), 3, "/L/Sub");
        const bool second = makeKLORdir(log.logger(MKDIR), 4, "/L/Sub/New");
        return first || second ? 1 : 0;
    });
    access.restore();
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(testsupport::readFile(c.tmp() / "Errors01.klr"),
              "Line 3, MKDIR: Could not create directory.\n    ../L/Sub\n"
              "Line 4, MKDIR: Could not create directory.\n    ../L/Sub/New\n");
    EXPECT_EQ(c.snapshot(), withParents({{"L/Sub/", ""}, {"update/", ""}}));
}

TEST(FileCopy, NeverOverwrites)
{
    const std::string big(200000, 'x');
    struct Case {
        const char* what;
        const char* source;
        const char* destination;
        Tree before;
        Tree after;
        const char* log;
    };
    const Case cases[] = {
        {"copy", "src", "dst", {{"src", "data"}}, {{"src", "data"}, {"dst", "data"}}, ""},
        {"empty file", "src", "dst", {{"src", ""}}, {{"src", ""}, {"dst", ""}}, ""},
        {"larger than one buffer", "src", "d/dst", {{"src", big}, {"d/", ""}},
         {{"src", big}, {"d/dst", big}}, ""},
        {"existing destination stays", "src", "dst", {{"src", "new"}, {"dst", "old"}},
         {{"src", "new"}, {"dst", "old"}}, "Line 9, NO_MODE: Copy failed\n    dst\n"},
        {"onto itself", "src", "src", {{"src", "data"}}, {{"src", "data"}},
         "Line 9, NO_MODE: Copy failed\n    src\n"},
        {"symbolic link in the destination's place is not followed", "src", "dst",
         {{"src", "data"}, {"dst", "-> target"}}, {{"src", "data"}, {"dst", "-> target"}},
         "Line 9, NO_MODE: Copy failed\n    dst\n"},
        {"missing source", "gone", "dst", {}, {}, "Line 9, NO_MODE: Copy failed\n    dst\n"},
        {"directory as source", "d", "dst", {{"d/", ""}}, {{"d/", ""}},
         "Line 9, NO_MODE: Copy failed\n    dst\n"},
        {"destination's directory missing", "src", "nodir/dst", {{"src", "data"}}, {{"src", "data"}},
         "Line 9, NO_MODE: Copy failed\n    nodir/dst\n"},
        {"empty source: line 0", "", "dst", {}, {}, "Line 0, NO_MODE: Malformed input filename\n    \n"},
        {"empty destination: line 0", "src", "", {{"src", "data"}}, {{"src", "data"}},
         "Line 0, NO_MODE: Malformed output filename\n    \n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        testsupport::TempDir tmp;
        testsupport::layTree(tmp / "t", k.before);
        LogFile log(tmp / "Errors.klr");
        bool ok;
        {
            ScopedCwd cwd(tmp / "t");
            ok = fileCopy(log.logger(NO_MODE), 9, k.source, k.destination);
        }
        EXPECT_EQ(ok, k.log[0] == '\0');
        EXPECT_EQ(testsupport::snapshotTree(tmp / "t"), withParents(k.after));
        EXPECT_EQ(log.text(), k.log);
    }
}

TEST(FileCopy, IncompleteCopyLeavesNoFile)
{
    // The file-size limit stops the copy part-way, after the destination
    // was created; what was written must not stay under the target name.
    testsupport::TempDir tmp;
    const std::string content(100000, 'p');
    testsupport::layTree(tmp / "t", {{"src", content}, {"old", "kept"}});
    ChildOptions options;
    options.cwd = tmp / "t";
    // 4096 bytes is well below the 100000-byte source, so each copy fails part-way; the snapshot
    // shows that no dst is left and that old still holds its content.
    options.fileSizeLimit = 4096;
    const auto child = runInChild(options, [&] {
        LogFile log(tmp / "Errors.klr");
        const bool first = fileCopy(log.logger(MOVE), 4, "src", "dst");
        const bool second = fileCopy(log.logger(MOVE), 5, "src", "old");
        return first || second ? 1 : 0;
    });
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(testsupport::readFile(tmp / "Errors.klr"),
              "Line 4, MOVE: Copy failed\n    dst\n"
              "Line 5, MOVE: Copy failed\n    old\n");
    EXPECT_EQ(testsupport::snapshotTree(tmp / "t"), (Tree{{"src", content}, {"old", "kept"}}));
}

TEST(FileCopy, KeepsTheSourcePermissionsWhateverTheUmask)
{
    testsupport::TempDir tmp;
    testsupport::layTree(tmp / "t", {{"a.sid", "tune"}, {"x.sid", "exe"}});
    fs::permissions(tmp / "t/a.sid", fs::perms(0644));
    fs::permissions(tmp / "t/x.sid", fs::perms(0750));
    ChildOptions options;
    options.cwd = tmp / "t";
    const auto child = runInChild(options, [&] {
        // A umask of 077 would clear the group and other bits of a new file, so matching 0644 and
        // 0750 shows the mode comes from the source; setting it in the child leaves the test
        // process's umask alone.
        umask(077);
        LogFile log(tmp / "Errors.klr");
        // && skips the second copy if the first fails, and either failure gives status 1.
        return fileCopy(log.logger(MOVE), 1, "a.sid", "b.sid") && fileCopy(log.logger(MOVE), 2, "x.sid", "y.sid") ? 0 : 1;
    });
    ASSERT_EQ(child.exitStatus, 0);
    EXPECT_EQ(fs::status(tmp / "t/b.sid").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(tmp / "t/y.sid").permissions(), fs::perms(0750));
}
