// End-to-end runs of klor-update through its start-up: the dialogue, the
// installation checks and the release report, up to the first script line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/ScriptLoop.h"
#include "support/collection.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// The quoted, relative form in which the banner names a documents directory it located;
// FailureExits expects the bare "DOCUMENTS" instead when that directory has been removed.
const std::string DOCS = "\"../DOCUMENTS\"";
const std::string CONTACT(maintainersContact());
// Present but empty, unlike std::nullopt: with std::nullopt the Questions cases expect the first
// question and read answers, while with this value (or "1") no answer is read and the run goes on.
const std::string NOT_ANSWERED = "";  // KLOR_NO_PROMPT set, to the empty value

// A script whose one content line, on line 1, is a mismatch: every run that
// gets through the start-up ends with one error, which proves the error log
// was created. Padded so that reading that line does not move the display.
std::string probeScript(const std::string& headerLines = "#PreviousVersion: 81.0\n#ResultingVersion: 82.0\n")
{
    std::string script = "x\n" + headerLines;
    if (script.size() < 220)
        script += "# " + std::string(220 - script.size(), '-') + "\n";
    return script;
}

// What follows the start-up for a probe script.
const std::string LOOP = "Working :   0%\b\b\b\b100%\n\n";
// Builds the expected standard error for one error whose log is named from the update number, e.g.
// "02" gives Errors02.klr, the same file the tests read back.
std::string probeSummary(const std::string& number)
{
    return errorSummary(1, "Errors" + number + ".klr", CONTACT);
}
// The log text a probe run must leave: the line number, the mode, the message and the offending
// text indented below it.
const std::string PROBE_LOG = "Line 1, NO_MODE: Keyword/parameter mismatch?\n    x\n";

// Runs the built tool in cwd with input as its standard input and KLOR_NO_PROMPT taken from
// noPrompt. argv defaults to the plain tool name; ToolName overrides it, even with an empty
// vector. Only ScriptThatCannotBeOpened asks for dropped privileges.
ChildResult runTool(const fs::path& cwd, const std::string& input, std::optional<std::string> noPrompt,
                    const std::vector<std::string>& argv = {"klor-update"}, bool dropPrivileges = false)
{
    ChildOptions options;
    options.cwd = cwd;
    options.input = input;
    options.env["KLOR_NO_PROMPT"] = std::move(noPrompt);
    options.dropPrivileges = dropPrivileges;
    return runProgram(options, KLOR_UPDATE_EXE, argv);
}

// Standard error text when the previous update's script is not in the documents directory; number
// is the two-digit form, e.g. "01" for update 2.
std::string previousMissing(const std::string& number)
{
    return "Could not find the script from Update #" + number + " (previous update) in the \n"
           "DOCUMENTS directory. You are about to update an incomplete KLOR.\n\n";
}

// dir is the reference path as the tool names it, relative to the top, e.g. "Quenzel_Tav" or
// "MUSICIANS/Q/Quenzel_Tav" depending on the update number. The text ends with QUESTION because
// the tool asks whether to continue.
std::string referenceMissing(const std::string& dir)
{
    return "Tav Quenzel directory not detected!\n"
           "Perhaps you did not follow the directions stated at the start of this program?\n"
           "The update directory must reside directly in the KLOR directory.\n"
           "Errors will likely occur if you continue (unless you deleted the ``" + dir +
           "'' directory and this update does not depend on it).\n" + QUESTION;
}

// Printed after the questions even when that file is missing, as the Questions cases without the
// previous script show.
const std::string PREV01 = "\"DOCUMENTS/Update01.klr\"\n";
// The required release (the probe's #PreviousVersion) and the release found on disk both 81.0, so
// no warning follows the report.
const std::string REPORT = releaseReport("81.0", "81.0");

} // namespace

// A whole start-up with every question answered, the way a user sees it.
TEST(UpdateStartup, FullTranscript)
{
    // Update 2 with release 81.0 installed, so every check passes and only the first question is
    // asked; the single "y" answers it.
    CollectionTree tree;
    tree.install(2, "81.0");
    tree.file("update/Update02.klr", probeScript());
    const auto r = runTool(tree.updateDir(), "y\n", std::nullopt);
    EXPECT_EQ(r.out, startupBanner(DOCS) + QUESTION + "\n\n" + PREV01 + REPORT + LOOP);
    EXPECT_EQ(r.err, probeSummary("02"));
    // 255 comes from the probe's one script error, not from the start-up.
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(tree.read("update/Errors02.klr"), PROBE_LOG);
}

// The three questions: which stream, which newlines, what is read.
TEST(UpdateStartup, Questions)
{
    // One run: which parts of the tree are removed, how KLOR_NO_PROMPT is set, the standard input
    // and the exact expected outputs and status.
    struct Case {
        const char* covers;
        bool previousScript;    // the previous update's script is filed
        bool referenceDir;      // the reference directory exists
        std::optional<std::string> noPrompt;
        std::string input;
        std::string out;
        std::string err;
        int status;
    };
    const std::string P = startupBanner(DOCS);
    const std::string REF = referenceMissing("MUSICIANS/Q/Quenzel_Tav");
    const std::string PM = previousMissing("01");
    const std::string W = warningBlock();
    // Answers are read one character at a time with blanks skipped: " Y" counts as yes, "y y y"
    // answers three questions, and "yes" leaves "e" for the warning question, which stops the run
    // with status 0. Status 0 marks a run stopped by a declined or unanswered question.
    const Case cases[] = {
        {"first question declined", true, true, std::nullopt, "n\n", P + QUESTION + "\n", "", 0},
        {"first question at end of input", true, true, std::nullopt, "", P + QUESTION + "\n", "", 0},
        {"a blank, then Y", true, true, std::nullopt, " Y\n",
         P + QUESTION + "\n\n" + PREV01 + REPORT + LOOP, probeSummary("02"), 255},
        {"no prompting: the first question is not shown, nothing is read", true, true, NOT_ANSWERED, "n\n",
         P + "\n" + PREV01 + REPORT + LOOP, probeSummary("02"), 255},
        {"yes at the first question: the warning question reads the e", false, true, std::nullopt, "yes\n",
         P + QUESTION + "\n\n" + PREV01 + REPORT + W + QUESTION + "\n", PM, 0},
        {"warning accepted", false, true, std::nullopt, "y\ny\n",
         P + QUESTION + "\n\n" + PREV01 + REPORT + W + QUESTION + "\n\n" + LOOP, PM + probeSummary("02"), 255},
        {"warning at end of input", false, true, std::nullopt, "y\n",
         P + QUESTION + "\n\n" + PREV01 + REPORT + W + QUESTION + "\n", PM, 0},
        {"no prompting: the warning question is shown, nothing is read", false, true, "1", "n\nn\n",
         P + "\n" + PREV01 + REPORT + W + QUESTION + "\n" + LOOP, PM + probeSummary("02"), 255},
        {"reference directory: question on standard error, declined", true, false, std::nullopt, "y\nn\n",
         P + QUESTION + "\n\n", REF, 0},
        {"reference directory accepted: no newline right after the answer", true, false, std::nullopt, "y\nY\n",
         P + QUESTION + "\n\n" + "\n" + PREV01 + REPORT + LOOP, REF + probeSummary("02"), 255},
        {"reference directory at end of input", true, false, std::nullopt, "y", P + QUESTION + "\n\n", REF, 0},
        {"no prompting: the reference question is shown, nothing is read", true, false, NOT_ANSWERED, "n\n",
         P + "\n" + "\n" + PREV01 + REPORT + LOOP, REF + probeSummary("02"), 255},
        {"all three questions answered on one line", false, false, std::nullopt, "y y y\n",
         P + QUESTION + "\n\n" + "\n" + PREV01 + REPORT + W + QUESTION + "\n\n" + LOOP,
         REF + PM + probeSummary("02"), 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        CollectionTree tree;
        tree.install(2, "81.0");
        if (!c.previousScript)
            fs::remove(tree / "DOCUMENTS/Update01.klr");
        if (!c.referenceDir)
            fs::remove_all(tree / "MUSICIANS");
        tree.file("update/Update02.klr", probeScript());
        // A log left from an earlier run is kept when the run stops early.
        tree.file("update/Errors02.klr", "earlier\n");
        const auto r = runTool(tree.updateDir(), c.input, c.noPrompt);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitStatus, c.status);
        // A stopped run leaves the old log untouched; a run reaching the script loop replaces it
        // entirely with PROBE_LOG, so the log is written anew, not appended to.
        EXPECT_EQ(tree.read("update/Errors02.klr"), c.status == 0 ? "earlier\n" : PROBE_LOG);
    }
}

// Every way the start-up gives up, each with its message and status 255.
TEST(UpdateStartup, FailureExits)
{
    // Ends every case where a directory could not be located; the tool name inside is the default
    // argv.
    const std::string mustRun = "\nError: klor-update must be run from within the KLOR update directory.\n";
    const std::string scriptQuoted = "``\"../update/Update02.klr\"''";
    const std::string noKeys =
        "Failed to find previous version or resulting version in KLOR update script file " + scriptQuoted + ".\n";
    // outAfterBanner is the standard output after the banner; every case here expects only a
    // newline.
    struct Case {
        const char* covers;
        bool update;      // update/ exists
        bool documents;   // DOCUMENTS/ exists
        const char* cwd;  // the working directory, below the top
        std::optional<std::string> script;  // update/Update02.klr
        std::string outAfterBanner;
        std::string err;
    };
    const Case cases[] = {
        {"neither directory: documents first, then update", false, false, "work", std::nullopt, "\n",
         "Could not locate KLOR documents directory.\nCould not locate KLOR update directory.\n" + mustRun},
        {"no update directory", false, true, "work", std::nullopt, "\n",
         "Could not locate KLOR update directory.\n" + mustRun},
        {"no documents directory", true, false, "update", std::nullopt, "\n",
         "Could not locate KLOR documents directory.\n" + mustRun},
        {"no update script", true, true, "update", std::nullopt, "\n",
         "Error: No KLOR update script file ``UpdateXY.klr'' found.\n"},
        {"no resulting version", true, true, "update", probeScript("#PreviousVersion: 81.0\n"), "\n", noKeys},
        {"a release that does not parse", true, true, "update",
         probeScript("#PreviousVersion: 81.0\n#ResultingVersion: 0.5\n"), "\n", noKeys},
        {"a key on line 11 is not seen", true, true, "update",
         probeScript("#PreviousVersion: 81.0\n#\n#\n#\n#\n#\n#\n#\n#\n#ResultingVersion: 82.0\n"), "\n", noKeys},
        {"empty script", true, true, "update", "", "\n", noKeys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        CollectionTree tree;
        tree.install(2, "81.0");
        // "work" sits beside update/ and DOCUMENTS/, so runs started there look for them one level
        // up.
        tree.dir("work");
        if (!c.update)
            fs::remove_all(tree / "update");
        if (!c.documents)
            fs::remove_all(tree / "DOCUMENTS");
        if (c.script)
            tree.file("update/Update02.klr", *c.script);
        const auto r = runTool(tree / c.cwd, "", NOT_ANSWERED);
        // When DOCUMENTS is absent the banner names the directory unquoted.
        EXPECT_EQ(r.out, startupBanner(c.documents ? DOCS : "DOCUMENTS") + c.outAfterBanner);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitStatus, 255);
        // Every failure here happens before the log is created in the working directory.
        EXPECT_FALSE(tree.exists(fs::path(c.cwd) / "Errors02.klr"));
    }
}

// The tool's name in the error of a wrong working directory.
TEST(UpdateStartup, ToolName)
{
    struct Case {
        const char* covers;
        std::vector<std::string> argv;
        std::string name;
    };
    // An empty argv and an empty first element both fall back to "klor-update"; a name is cut
    // after the last backslash only, so forward slashes stay.
    const Case cases[] = {
        {"no first command-line element", {}, "klor-update"},
        {"an empty first element", {""}, "klor-update"},
        {"only the part after the last backslash", {"C:\\KLOR\\update\\KLORUPD.EXE"}, "KLORUPD.EXE"},
        {"a forward-slash path is the name as given", {"./bin/klor-update"}, "./bin/klor-update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        CollectionTree tree;
        // DOCUMENTS exists and update/ does not, so only the update-directory message precedes the
        // error.
        tree.dir("DOCUMENTS");
        tree.dir("work");
        const auto r = runTool(tree / "work", "", NOT_ANSWERED, c.argv);
        EXPECT_EQ(r.out, startupBanner(DOCS) + "\n");
        EXPECT_EQ(r.err, "Could not locate KLOR update directory.\n\nError: " + c.name +
                             " must be run from within the KLOR update directory.\n");
        EXPECT_EQ(r.exitStatus, 255);
    }
}

// A script that is found but may not be read: the reader's own text.
TEST(UpdateStartup, ScriptThatCannotBeOpened)
{
    NEED_CHILD_PLACE();
    // The tree is opened to all and the child runs with dropped privileges, so clearing the
    // script's permissions makes opening it fail while the search still finds it.
    CollectionTree tree(childDir());
    tree.install(2, "81.0");
    tree.file("update/Update02.klr", probeScript());
    tree.openToAll();
    fs::permissions(tree / "update/Update02.klr", fs::perms::none);
    const auto r = runTool(tree.updateDir(), "", NOT_ANSWERED, {"klor-update"}, true);
    EXPECT_EQ(r.out, startupBanner(DOCS) + "\n");
    // Two lines: the tool's own message, then the text of the exception raised by the file reader.
    EXPECT_EQ(r.err, "\nError: Could not open ``\"../update/Update02.klr\"''.\n"
                     "Exception Failed to open file: ../update/Update02.klr\n");
    EXPECT_EQ(r.exitStatus, 255);
    // The open fails before the log would be created.
    EXPECT_FALSE(tree.exists("update/Errors02.klr"));
}

// The header keys: only the first 10 lines, any letter case, blanks inside.
TEST(UpdateStartup, HeaderKeys)
{
    const std::string filler = "#\n#\n#\n#\n#\n#\n#\n";  // lines 2 to 8
    struct Case {
        const char* covers;
        std::string header;  // from line 2 on (line 1 is the probe's mismatch)
        std::string required;
        bool found;
    };
    // Key names ignore letter case and blanks; a key whose value fails to parse can be replaced by
    // a later line, and once both keys parse, later keys are ignored, so 79.0 never takes effect.
    const Case cases[] = {
        {"keys on lines 9 and 10", filler + "#PreviousVersion: 81.0\n#ResultingVersion: 82.0\n", "81.0", true},
        {"resulting key on line 11", filler + "#PreviousVersion: 81.0\n#\n#ResultingVersion: 82.0\n", "", false},
        {"blanks inside and another letter case", "# previous VERSION : 81.0\n#resultingversion:82.0\n", "81.0", true},
        {"a later key line replaces an earlier failure", "#PreviousVersion: x\n#PreviousVersion: 80.5\n#ResultingVersion: 82.0\n",
         "80.5", true},
        {"once both parsed, later lines are not read", "#PreviousVersion: 81.0\n#ResultingVersion: 82.0\n#PreviousVersion: 79.0\n",
         "81.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        CollectionTree tree;
        tree.install(2, "81.0");
        tree.file("update/Update02.klr", probeScript(c.header));
        const auto r = runTool(tree.updateDir(), "", NOT_ANSWERED);
        if (!c.found) {
            EXPECT_EQ(r.out, startupBanner(DOCS) + "\n");
            EXPECT_EQ(r.err, "Failed to find previous version or resulting version in KLOR update script file "
                             "``\"../update/Update02.klr\"''.\n");
            EXPECT_EQ(r.exitStatus, 255);
            continue;
        }
        // A required release other than the installed 81.0 (80.5 here) brings the warning and its
        // question; with no prompting nothing is read and the run goes on to the loop.
        const bool differs = c.required != "81.0";
        EXPECT_EQ(r.out, startupBanner(DOCS) + "\n" + PREV01 + releaseReport(c.required, "81.0") +
                             (differs ? warningBlock() + QUESTION + "\n" : "") + LOOP);
        EXPECT_EQ(r.err, probeSummary("02"));
        EXPECT_EQ(r.exitStatus, 255);
    }
}

// The release on disk from the two documentation files.
TEST(UpdateStartup, DocumentationFiles)
{
    // The quoting around kl_sids.txt is part of the exact expected text.
    const std::string warning = "Warning: KLOR documentation file ``KLOR.txt'' or ''kl_sids.txt'' not found.\n\n";
    struct Case {
        const char* covers;
        std::optional<std::string> klor;   // DOCUMENTS/KLOR.txt
        std::optional<std::string> sids;   // DOCUMENTS/kl_sids.txt
        std::string found;                 // as the report shows it
        bool docWarning;
    };
    const std::string nine = "a\nb\nc\nd\ne\nf\ng\nh\ni\n";
    const std::string ten = nine + "j\n";
    // KLOR.txt is read before kl_sids.txt and a parsed value in the later file replaces the
    // earlier one; an unparsable value warns and keeps the earlier one. A "Released" line stops
    // the scan of that file. "CHECK FAILED" is how the report shows a release that was never
    // found. Blank lines count toward the ten.
    const Case cases[] = {
        {"both give the required release", "Release 81.0\n", "RELEASE 81.0 final\n", "81.0", false},
        {"the later file wins", "Release 81.0\n", "Release 80.0\n", "80.0", false},
        {"a later value that does not parse: warning, the earlier value stays", "Release 81.0\n", "Release x\n",
         "81.0", true},
        {"neither file", std::nullopt, std::nullopt, "CHECK FAILED", true},
        {"Released ends the scan of its file", "Released 1999\nRelease 81.0\n", std::nullopt, "CHECK FAILED", true},
        {"a key line on line 10 is found", nine + "Release 81.0\n", std::nullopt, "81.0", false},
        {"a key line on line 11 is not seen", ten + "Release 81.0\n", std::nullopt, "CHECK FAILED", true},
        {"blank lines count: line 10 of the second file is found", std::nullopt,
         std::string(9, '\n') + "Release 81.0\n", "81.0", false},
        {"blank lines count: line 11 of the second file is not seen", std::nullopt,
         std::string(10, '\n') + "Release 81.0\n", "CHECK FAILED", true},
        {"the second file alone", std::nullopt, "\n\nR E L E A S E 8 1 . 0\n", "81.0", false},
        {"a later file without a key line decides nothing", "Release 81.0\n", "no key here\n", "81.0", false},
        {"an earlier file without a key line decides nothing", "nothing\n", "Release 81.0\n", "81.0", false},
        {"the first file's value is replaced", "Release 80.0\n", "Release 81.0\n", "81.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        CollectionTree tree;
        tree.install(2, "81.0");
        // install writes both files; they are removed so each case controls them alone.
        fs::remove(tree / "DOCUMENTS/KLOR.txt");
        fs::remove(tree / "DOCUMENTS/kl_sids.txt");
        if (c.klor)
            tree.file("DOCUMENTS/KLOR.txt", *c.klor);
        if (c.sids)
            tree.file("DOCUMENTS/kl_sids.txt", *c.sids);
        tree.file("update/Update02.klr", probeScript());
        const auto r = runTool(tree.updateDir(), "", NOT_ANSWERED);
        // A missing or mismatched release on disk brings the warning and its question even when no
        // documentation warning is printed.
        const bool warned = c.docWarning || c.found != "81.0";
        EXPECT_EQ(r.out, startupBanner(DOCS) + "\n" + PREV01 + releaseReport("81.0", c.found) +
                             (warned ? warningBlock() + QUESTION + "\n" : "") + LOOP);
        EXPECT_EQ(r.err, (c.docWarning ? warning : "") + probeSummary("02"));
        EXPECT_EQ(r.exitStatus, 255);
    }
}

// The documentation files and the documents directory in another letter case.
TEST(UpdateStartup, NamesResolveInAnyLetterCase)
{
    CollectionTree tree;
    tree.dir("UPDATE");
    // Only klor.TXT is given, so the release comes from one file and kl_sids.txt is not needed for
    // a clean run.
    tree.file("Documents/klor.TXT", "Release 81.0\n");
    tree.file("Documents/Update01.KLR", "");
    tree.dir("musicians/q/QUENZEL_TAV");
    tree.file("UPDATE/UPDATE02.klr", probeScript());
    const auto r = runTool(tree / "UPDATE", "", NOT_ANSWERED);
    // The banner shows the directory's spelling on disk, but the previous-script line keeps its
    // fixed spelling.
    EXPECT_EQ(r.out, startupBanner("\"../Documents\"") + "\n" + PREV01 + REPORT + LOOP);
    EXPECT_EQ(r.err, probeSummary("02"));
    EXPECT_EQ(tree.read("UPDATE/Errors02.klr"), PROBE_LOG);
}

// Which script is taken, and the names that follow from its number.
TEST(UpdateStartup, ScriptSearchAndReferenceDirectory)
{
    // One search: the scripts placed in update/, the number expected to be taken, the one
    // reference directory created and the reference path expected in the missing-directory
    // message.
    struct Case {
        const char* covers;
        std::vector<std::string> scripts;  // in update/
        int number;                        // the update that should be taken
        const char* reference;             // the only reference directory on disk
        bool previousFiled;
        std::string referenceMessage;      // the directory named when missing
    };
    const std::string deep = "MUSICIANS/Q/Quenzel_Tav";
    // The lowest number is taken, whatever the name's letter case. Numbers below 100 use two
    // digits, from 100 three. Updates 7 and 46 look for the reference directory at the top, 6 and
    // 47 below MUSICIANS; these four cases fix both boundaries.
    const Case cases[] = {
        {"the lowest number wins", {"Update03.klr", "update05.KLR"}, 3, "MUSICIANS/Q/Quenzel_Tav", true, ""},
        {"found in any letter case", {"update05.KLR"}, 5, "MUSICIANS/Q/Quenzel_Tav", true, ""},
        {"update 1: no previous script is looked for", {"Update01.klr", "Update02.klr"}, 1,
         "MUSICIANS/Q/Quenzel_Tav", false, ""},
        {"three digits from 100", {"Update100.klr"}, 100, "MUSICIANS/Q/Quenzel_Tav", true, ""},
        {"the previous of 100 is 99, named in two digits", {"Update100.klr"}, 100, "MUSICIANS/Q/Quenzel_Tav",
         false, ""},
        {"1000 is the last name tried", {"Update1000.klr", "Update1001.klr"}, 1000, "MUSICIANS/Q/Quenzel_Tav",
         false, ""},
        {"update 7 looks in the top directory", {"Update07.klr"}, 7, "Quenzel_Tav", true, ""},
        {"update 46 looks in the top directory", {"Update46.klr"}, 46, "MUSICIANS/Q/Quenzel_Tav", true,
         "Quenzel_Tav"},
        {"update 6 looks below MUSICIANS", {"Update06.klr"}, 6, "Quenzel_Tav", true, deep},
        {"update 47 looks below MUSICIANS", {"Update47.klr"}, 47, "MUSICIANS/Q/Quenzel_Tav", true, ""},
        {"update 7 with only the deep directory", {"Update07.klr"}, 7, "MUSICIANS/Q/Quenzel_Tav", true,
         "Quenzel_Tav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.covers);
        CollectionTree tree;
        // Update 1 installed, then MUSICIANS removed so the only reference directory is the one
        // each case creates.
        tree.install(1, "81.0");
        fs::remove_all(tree / "MUSICIANS");
        tree.dir(c.reference);
        const std::string number = updateNumberText(c.number);
        const std::string previous = c.number > 1 ? updateNumberText(c.number - 1) : "";
        if (c.previousFiled && c.number > 1)
            tree.file("DOCUMENTS/Update" + previous + ".klr", "");
        for (const auto& name : c.scripts)
            tree.file("update/" + name, probeScript());

        const auto r = runTool(tree.updateDir(), "", NOT_ANSWERED);
        // A shown reference question adds one blank line before the previous-script line.
        const std::string refNewline = c.referenceMessage.empty() ? "" : "\n";
        const std::string prevLine = c.number > 1 ? "\"DOCUMENTS/Update" + previous + ".klr\"\n" : "";
        const bool missing = c.number > 1 && !c.previousFiled;
        // The message pads the previous number to at least two digits: for update 3, "2" becomes
        // "02"; for update 100, "99" stays as it is.
        std::string prevNumber = c.number > 1 ? std::to_string(c.number - 1) : "";
        if (prevNumber.size() < 2)
            prevNumber.insert(0, "0");
        EXPECT_EQ(r.out, startupBanner(DOCS) + "\n" + refNewline + prevLine + REPORT +
                             (missing ? warningBlock() + QUESTION + "\n" : "") + LOOP);
        EXPECT_EQ(r.err, (c.referenceMessage.empty() ? "" : referenceMissing(c.referenceMessage)) +
                             (missing ? previousMissing(prevNumber) : "") + probeSummary(number));
        EXPECT_EQ(r.exitStatus, 255);
        // The log is named with the taken script's number, e.g. Errors100.klr.
        EXPECT_EQ(tree.read("update/Errors" + number + ".klr"), PROBE_LOG);
    }
}

// A script named with one digit is never found.
TEST(UpdateStartup, OneDigitNamesAreNotScripts)
{
    CollectionTree tree;
    tree.install(7, "81.0");
    // Update 7 is installed, but its script is named with one digit, so the search finds nothing.
    tree.file("update/Update7.klr", probeScript());
    const auto r = runTool(tree.updateDir(), "", NOT_ANSWERED);
    EXPECT_EQ(r.err, "Error: No KLOR update script file ``UpdateXY.klr'' found.\n");
    EXPECT_EQ(r.exitStatus, 255);
}

// Any directory beside update/ passes the check; the log goes where the
// tool was started.
TEST(UpdateStartup, WorkingDirectoryIsNotCompared)
{
    CollectionTree tree;
    tree.install(2, "81.0");
    tree.dir("elsewhere");
    tree.file("update/Update02.klr", probeScript());
    // The check only needs update/ and DOCUMENTS/ one level up, so a sibling directory passes.
    const auto r = runTool(tree / "elsewhere", "", NOT_ANSWERED);
    EXPECT_EQ(r.out, startupBanner(DOCS) + "\n" + PREV01 + REPORT + LOOP);
    // The log is written in the working directory, not in update/.
    EXPECT_EQ(tree.read("elsewhere/Errors02.klr"), PROBE_LOG);
    EXPECT_FALSE(tree.exists("update/Errors02.klr"));
}

// numToStr pads with leading zeros to the width and never truncates: 1000 keeps four digits at
// width 3, and width 0 gives the plain digits.
TEST(UpdateStartup, NumberText)
{
    EXPECT_EQ(numToStr(7, 2), "07");
    EXPECT_EQ(numToStr(99, 2), "99");
    EXPECT_EQ(numToStr(100, 3), "100");
    EXPECT_EQ(numToStr(1000, 3), "1000");
    EXPECT_EQ(numToStr(5, 0), "5");
}
