// Random update scripts, run for real on a small collection with a few files
// beside it. Whatever a script says, the run ends with status 0 or 255, leaves
// everything outside the collection alone, leaves no temporary or partial
// file, keeps a log of whole entries that matches the error summary, and
// loses no file's content unless the script deleted or replaced that file.
//
// KLOR_PROPERTY_SEED and KLOR_PROPERTY_RUNS choose the runs; a failure names
// the settings that repeat it alone.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/collection.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/sample.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

using Snapshot = std::map<std::string, std::string>;

const char* const KEYWORDS[] = {"TITLE", "AUTHOR", "RELEASED", "SPEED", "SONGS", "CREDITS", "DELETE",
                                "MOVE", "REPLACE", "MKDIR", "FIXLOAD", "INITPLAY", "MUSPLAYER",
                                "PLAYSID", "CLOCK", "SIDMODEL", "FREEPAGES", "FLAGS", "COPYRIGHT",
                                "NO_MODE"};
enum { K_TITLE, K_AUTHOR, K_RELEASED, K_SPEED, K_SONGS, K_CREDITS, K_DELETE, K_MOVE, K_REPLACE,
       K_MKDIR, K_FIXLOAD, K_FLAGS = 17, K_COPYRIGHT, K_NO_MODE };

// Value lines that a tune line of each keyword takes.
int valueLines(int mode)
{
    switch (mode) {
    case K_CREDITS: return 3;
    case K_FLAGS: return 4;
    case K_FIXLOAD: return 0;
    default: return 1;
    }
}

bool isTuneMode(int mode) { return mode <= K_CREDITS || (mode >= K_FIXLOAD && mode <= K_FLAGS); }
bool isTextMode(int mode) { return mode <= K_RELEASED || mode == K_CREDITS; }

const std::set<std::string> MESSAGES = {
    "File not found or permission denied.", "Premature end of update script?",
    "SID credit string too long.", "Could not load sidtune file.", "Problem writing new sidtune info.",
    "Could not save sidtune file.", "File or directory not found.", "Could not delete directory.",
    "Could not delete file.", "Keyword/parameter mismatch?",
    "(source error) No such path or permission denied.", "Premature end of update Script?",
    "Creation of directory failed.", "Destination is not a directory.", "Could not remove source file.",
    "(destination error) No such path or permission denied.",
    "Trying to create directory on top of file.", "Path does not exist.", "Could not create directory.",
    "Malformed input filename", "Malformed output filename", "Copy failed"};

// ---------------------------------------------------------------- the world

const std::map<std::string, unsigned> TUNES = {
    {"MUSICIANS/Q/Quenzel_Tav/Tav.sid", 1}, {"MUSICIANS/A/Alpha.sid", 2},
    {"MUSICIANS/A/beta.SID", 3},            {"MUSICIANS/B/Sub/Gamma.sid", 4},
    {"GAMES/Delta.sid", 5},                 {"update/New/Epsilon.sid", 6},
    {"update/New/zeta.sid", 7},             {"update/New/Sub/eta.sid", 8},
};
const std::map<std::string, unsigned> OUTSIDE_TUNES = {{"outside.sid", 9}, {"Outside/in.sid", 10}};

std::string tuneBytes(unsigned seed)
{
    TuneFile t;
    t.title = "Tune " + std::to_string(seed);
    t.author = "Composer " + std::to_string(seed);
    t.released = "19" + std::to_string(80 + seed) + " Group";
    t.data = noiseData(120 + 17 * seed, seed);
    return t.bytes();
}

// Lays the collection "Tunehoard" and its neighbours into tmp.
void layWorld(const fs::path& tmp, const std::string& script)
{
    const fs::path top = tmp / "Tunehoard";
    installCollection(top);
    for (const auto& [path, seed] : TUNES)
        writeFile(top / path, tuneBytes(seed));
    writeFile(top / "MUSICIANS/A/notes.txt", "Notes on A.\n");
    writeFile(top / "readme.txt", "Read me.\n");
    fs::create_directories(top / "GAMES/Empty");
    writeFile(top / "update" / FAULT_SCRIPT, script);
    for (const auto& [path, seed] : OUTSIDE_TUNES)
        writeFile(tmp / path, tuneBytes(seed));
    fs::create_directories(tmp / "Outside/Sub");
}

// Collection paths the scripts pick from: what exists, what does not, and
// ways out of the collection. The update directory itself and the running
// script stay out of it: a script that moves its own log away is not a
// collection being damaged.
const std::vector<std::string> TUNE_PATHS = {
    "/MUSICIANS/Q/Quenzel_Tav/Tav.sid", "/MUSICIANS/A/Alpha.sid", "/MUSICIANS/A/beta.SID",
    "/MUSICIANS/B/Sub/Gamma.sid",       "/GAMES/Delta.sid",       "/update/New/Epsilon.sid",
    "/update/New/zeta.sid",             "/update/New/Sub/eta.sid", "/MUSICIANS/A/notes.txt",
    "/MUSICIANS/A/Missing.sid",
};
// Ways out of the collection, and dot elements; none of them resolves.
const std::vector<std::string> ESCAPES = {
    "/../outside.sid", "/MUSICIANS/../../outside.sid", "/../Outside/in.sid", "/./GAMES/Delta.sid",
    "/MUSICIANS/A/./Alpha.sid", "/../Outside", "/../Outside/Sub", "/update/../../Outside/in.sid",
    "/MUSICIANS/..", "/GAMES/../..", "/..", "/../",
};
const std::vector<std::string> OTHER_PATHS = {
    "/",
    "/readme.txt",
    "/DOCUMENTS/KLOR.txt",
    "/DOCUMENTS/Update04.klr",
    "/MUSICIANS",
    "/MUSICIANS/A",
    "/MUSICIANS/B",
    "/MUSICIANS/B/Sub",
    "/MUSICIANS/Q/Quenzel_Tav",
    "/GAMES",
    "/GAMES/Empty",
    "/update/New",
    "/update/New/Sub",
    "/DOCUMENTS",
    "/MUSICIANS/C",
    "/GAMES/Empty/New",
    "/MUSICIANS/A/New.sid",
    "/GAMES/Renamed.sid",
    "/MUSICIANS/A/ALPHA.SID",
    "/Nowhere/x.sid",
    "/Nowhere",
    "/MKDIR",
};

const std::vector<std::string> TEXT_VALUES = {
    "New title", "Somebody", "1989 Someone", "DELETE", "MOVE", "TITLE",
    std::string(32, 'x'), std::string(33, 'y'), "  padded", "A much longer text than any field takes in",
};
const std::vector<std::string> OTHER_VALUES = {
    "0", "1", "2", "3", "7", "60", "255", "256", "65535", "65536", "$1000", "0x1003", "1003", "-1",
    "abc", "99999999999999999999", "PAL", "NTSC", "ANY", "UNKNOWN", "6581", "8580", "pal", "$04",
    "$0410", "4 8", "$FF", "REPLACE",
};

// ASCII letters lowered, as the tool folds names when it looks them up.
std::string fold(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// "/a/b" for any spelling of the line; the top directory is "".
std::string norm(const std::string& line)
{
    std::string out;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find('/', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            out += "/" + fold(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class ScriptMaker {
public:
    explicit ScriptMaker(std::uint64_t seed) : rng(seed) {}

    std::string make()
    {
        std::string body;
        int mode = K_NO_MODE;
        const int steps = pick(26);
        for (int i = 0; i < steps; ++i) {
            const int r = i == 0 && pick(100) < 85 ? 0 : pick(100);
            if (r < 22) {
                // The file operations and one tune keyword come up more often.
                const int busy[] = {K_DELETE, K_MOVE, K_REPLACE, K_REPLACE, K_MKDIR, K_TITLE};
                const int k = pick(2) ? busy[pick(6)] : pick(20);
                const int form = pick(100);
                if (form < 88) {
                    line(body, KEYWORDS[k]);
                    mode = k;
                } else if (form < 92) {
                    line(body, std::string(KEYWORDS[k]) + (pick(2) ? " \t" : "  "));
                    mode = k;
                } else if (form < 96) {
                    line(body, lowered(KEYWORDS[k]));
                } else {
                    line(body, std::string(" ") + KEYWORDS[k]);
                }
            } else if (r < 28) {
                line(body, pick(2) ? "" : " \t ");
            } else if (r < 33) {
                const char* comments[] = {"# a comment", "; another", "#", ";"};
                line(body, comments[pick(4)]);
            } else {
                entry(body, mode);
            }
        }
        // Sometimes the script stops short, anywhere, even inside a line.
        if (!body.empty() && pick(100) < 15)
            body.resize(pick(static_cast<int>(body.size())));
        return updateScript("81.0", "82.0", body);
    }

private:
    std::mt19937_64 rng;

    int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
    const std::string& from(const std::vector<std::string>& v) { return v[pick(static_cast<int>(v.size()))]; }

    static std::string lowered(std::string s)
    {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    void line(std::string& body, const std::string& text)
    {
        body += text;
        if (pick(100) < 5)
            body += ' ';
        body += pick(100) < 15 ? "\r\n" : "\n";
    }

    std::string path(bool tune)
    {
        std::string p = pick(100) < 10 ? from(ESCAPES)
                        : tune && pick(100) < 75 ? from(TUNE_PATHS)
                                                 : from(pick(2) ? TUNE_PATHS : OTHER_PATHS);
        return mangled(p);
    }

    std::string mangled(std::string p)
    {
        if (pick(100) < 30) {
            for (char& c : p) {
                if (std::isalpha(static_cast<unsigned char>(c)) && pick(2))
                    c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                                       : std::toupper(c));
            }
        }
        if (pick(100) < 8) {
            // A "." or ".." element somewhere.
            std::vector<std::size_t> slashes;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (p[i] == '/')
                    slashes.push_back(i);
            }
            if (!slashes.empty())
                p.insert(slashes[pick(static_cast<int>(slashes.size()))] + 1, pick(2) ? "./" : "../");
        }
        if (pick(100) < 15 && p.back() != '/')
            p += '/';
        if (pick(100) < 5 && p.size() > 1) {
            const std::size_t at = p.find('/', 1);
            if (at != std::string::npos)
                p.insert(at, "/");
        }
        if (pick(100) < 5 && p.size() > 1)
            p.erase(0, 1);
        if (pick(100) < 3)
            p.insert(0, " ");
        return p;
    }

    void entry(std::string& body, int mode)
    {
        if (isTuneMode(mode)) {
            line(body, path(true));
            int values = valueLines(mode);
            if (pick(100) < 10)
                values += pick(2) ? 1 : -1;
            for (int v = 0; v < values; ++v)
                line(body, from(isTextMode(mode) ? TEXT_VALUES : OTHER_VALUES));
        } else if (mode == K_MOVE || mode == K_REPLACE) {
            const std::string source = path(false);
            line(body, source);
            if (pick(100) < 5)
                return; // no destination: the next line, whatever it is, takes its place
            if (pick(100) < 35) {
                // Onto itself, into its own directory, into a sibling.
                std::string stem = source;
                while (stem.size() > 1 && stem.back() == '/')
                    stem.pop_back();
                std::string parent = stem.substr(0, stem.rfind('/') + 1);
                // Any line may end up as a source; the update directory
                // itself stays out of reach, as in the path lists.
                if (norm(parent) == "/update")
                    parent = "/update/New/";
                const std::string related[] = {stem, mangled(stem), parent, parent.empty() ? "/" : parent,
                                               mangled(parent + "Sub/"), parent + "zz.sid"};
                line(body, related[pick(6)]);
            } else {
                line(body, path(false));
            }
        } else if (mode == K_DELETE || mode == K_MKDIR) {
            line(body, path(mode == K_DELETE));
        } else {
            line(body, pick(2) ? path(false) : from(TEXT_VALUES));
        }
    }
};

// ------------------------------------------------------ reading the script
// The line structure as the tool reads it: which line opens which entry and
// which lines each entry takes for itself. Only that, not what the entries
// do to files.

struct Op {
    int mode = K_NO_MODE;
    std::vector<int> lines;          // every line the entry's reports may name
    std::vector<std::string> texts;  // the entry's lines: tune or path; source and destination
    bool complete = true;            // false: the script ended inside the entry
};

struct Reading {
    std::vector<Op> ops;
    int lastLine = 0;  // the number of the script's last physical line
};

bool isKeyword(const std::string& s, int& mode)
{
    for (int k = 0; k < 20; ++k) {
        if (s == KEYWORDS[k]) {
            mode = k;
            return true;
        }
    }
    return false;
}

Reading readScript(const std::string& script)
{
    std::vector<std::pair<int, std::string>> content;
    Reading r;
    for (std::size_t start = 0; start < script.size();) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos)
            end = script.size();
        std::string text = script.substr(start, end - start);
        ++r.lastLine;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        if (!text.empty() && text[0] != '#' && text[0] != ';')
            content.emplace_back(r.lastLine, text);
        start = end + 1;
    }
    int mode = K_NO_MODE;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (isKeyword(content[i].second, mode))
            continue;
        Op op;
        op.mode = mode;
        op.lines.push_back(content[i].first);
        op.texts.push_back(content[i].second);
        int more = 0;
        if (isTuneMode(mode))
            more = valueLines(mode);
        else if (mode == K_MOVE || mode == K_REPLACE)
            more = 1;
        for (int v = 0; v < more; ++v) {
            if (i + 1 >= content.size()) {
                op.complete = false;
                op.lines.push_back(r.lastLine);
                break;
            }
            ++i;
            op.lines.push_back(content[i].first);
            op.texts.push_back(content[i].second);
        }
        r.ops.push_back(op);
    }
    return r;
}

// ------------------------------------------------ where contents may go
// Over-approximates, by folded path, every place a file's content can be
// during the run, and marks the contents that a DELETE or REPLACE may have
// removed from one of those places.

std::string parentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }
std::string lastOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// The last element as the line spells it (a trailing separator dropped).
std::string spelledLast(std::string line)
{
    while (!line.empty() && line.back() == '/')
        line.pop_back();
    return line.substr(line.rfind('/') + 1);
}

struct Content {
    std::set<std::string> places;
    bool removable = false;
};

void trackContents(const Reading& reading, const std::set<std::string>& dirs,
                   std::map<std::string, Content>& contents, std::set<std::string>& deletedDirs)
{
    // Places that may be a directory at some time: removing a directory's
    // file into the directory's parent is no pair onto itself.
    std::set<std::string> maybeDirs = dirs;
    for (const Op& op : reading.ops) {
        if (op.mode == K_MKDIR || ((op.mode == K_MOVE || op.mode == K_REPLACE) && op.texts.size() == 2))
            maybeDirs.insert(norm(op.texts.back()));
    }
    for (const Op& op : reading.ops) {
        if (op.mode == K_DELETE) {
            const std::string target = norm(op.texts[0]);
            deletedDirs.insert(target);
            for (auto& [path, c] : contents) {
                if (c.places.count(target))
                    c.removable = true;
            }
        }
        if ((op.mode != K_MOVE && op.mode != K_REPLACE) || op.texts.size() != 2)
            continue;
        const std::string& sourceLine = op.texts[0];
        const std::string& destLine = op.texts[1];
        const std::string s = norm(sourceLine);
        const std::string d = norm(destLine);
        if (op.mode == K_REPLACE) {
            // A pair onto the source itself, or a file into its own
            // directory, must keep the source: no removal comes of it.
            const bool self = (s == d && spelledLast(sourceLine) == spelledLast(destLine)) ||
                              (parentOf(s) == d && !maybeDirs.count(s) && !s.empty());
            if (!self) {
                for (auto& [path, c] : contents) {
                    for (const std::string& place : c.places) {
                        if (place == d || (!place.empty() && parentOf(place) == d))
                            c.removable = true;
                    }
                }
            }
        }
        const std::string sourceName = fold(spelledLast(sourceLine));
        for (auto& [path, c] : contents) {
            std::set<std::string> added;
            for (const std::string& place : c.places) {
                if (place == s) {
                    added.insert(d + "/" + sourceName);
                    added.insert(d);
                }
                if (!place.empty() && parentOf(place) == s)
                    added.insert(d + "/" + lastOf(place));
            }
            c.places.insert(added.begin(), added.end());
        }
    }
}

// --------------------------------------------------------------- checking

bool isTuneImage(const std::string& bytes)
{
    return bytes.size() >= 0x7E && (bytes.compare(0, 4, "PSID") == 0 || bytes.compare(0, 4, "RSID") == 0);
}

// A tune's file as tune keywords may rewrite it: the header rebuilt, the
// C64 data the same or, after FIXLOAD, shorter by its first bytes.
bool rewrittenFrom(const std::string& file, const std::string& tune)
{
    if (!isTuneImage(file) || !isTuneImage(tune) || file.size() > tune.size())
        return false;
    return tune.compare(tune.size() - (file.size() - 0x7E), std::string::npos, file, 0x7E) == 0;
}

struct Verdict {
    std::string failures;
    void fail(const std::string& why) { failures += why + "\n"; }
};

Snapshot inside(const Snapshot& all, bool wanted)
{
    Snapshot out;
    const std::string prefix = "Tunehoard/";
    for (const auto& [path, content] : all) {
        const bool in = path.compare(0, prefix.size(), prefix) == 0;
        if (in == wanted)
            out[in ? path.substr(prefix.size()) : path] = content;
    }
    return out;
}

void checkRun(const std::string& script, const Snapshot& before, const Snapshot& after,
              const ChildResult& run, Verdict& v)
{
    const Snapshot beforeIn = inside(before, true);
    const Snapshot afterIn = inside(after, true);
    const std::string logPath = std::string("update/") + FAULT_LOG;
    const std::string scriptPath = std::string("update/") + FAULT_SCRIPT;
    const std::string filedPath = std::string("DOCUMENTS/") + FAULT_SCRIPT;

    // Ends as it may end.
    if (run.signal != 0 || (run.exitStatus != 0 && run.exitStatus != 255))
        v.fail("exit status " + std::to_string(run.exitStatus) + ", signal " + std::to_string(run.signal));

    // Nothing outside the collection changes.
    if (const std::string diff = treeDiff(inside(after, false), inside(before, false)); !diff.empty())
        v.fail("outside the collection:\n" + diff);

    // No temporary file, and no file that is not a whole copy of one that
    // was there, or a tune rewritten from one.
    std::multiset<std::string> contentsBefore;
    for (const auto& [path, content] : beforeIn)
        contentsBefore.insert(content);
    for (const auto& [path, content] : afterIn) {
        if (path.find("/.klor") != std::string::npos || path.rfind(".klor", 0) == 0)
            v.fail("temporary file left: " + path);
        if (path.back() == '/' || path == logPath || contentsBefore.count(content))
            continue;
        bool rewritten = false;
        for (const auto& [p, tune] : beforeIn)
            rewritten = rewritten || rewrittenFrom(content, tune);
        if (!rewritten)
            v.fail("a file that is no whole copy: " + path + " (" + std::to_string(content.size()) + " bytes)");
    }

    // The log and the summary agree, entry by entry with the script.
    const Reading reading = readScript(script);
    const int reported = reportedErrorCount(run.err);
    if (run.exitStatus == 0) {
        if (reported != -1)
            v.fail("success with an error summary");
        if (afterIn.count(logPath) || afterIn.count(scriptPath))
            v.fail("success, but the script or the log is still in update/");
        if (!afterIn.count(filedPath) || afterIn.at(filedPath) != script)
            v.fail("success, but the script is not filed in DOCUMENTS");
    } else if (run.exitStatus == 255) {
        std::vector<LogEntry> entries;
        std::string why;
        if (!afterIn.count(logPath)) {
            v.fail("no error log after a failed run");
        } else if (!parseErrorLog(afterIn.at(logPath), entries, why)) {
            v.fail("malformed log: " + why);
        } else if (reported != static_cast<int>(entries.size())) {
            v.fail("summary counts " + std::to_string(reported) + " errors, the log holds " +
                   std::to_string(entries.size()));
        }
        if (!afterIn.count(scriptPath) || afterIn.at(scriptPath) != script)
            v.fail("failed run, but the script is not in update/ as it was");
        // Every entry is about a line of an entry of its mode; the filing
        // copy, the only one without a line, fails alone.
        std::map<int, std::set<std::string>> modesAt;
        std::multiset<std::pair<int, std::string>> expectedFixed, actualFixed;
        for (const Op& op : reading.ops) {
            for (int l : op.lines)
                modesAt[l].insert(KEYWORDS[op.mode]);
            if (op.mode == K_COPYRIGHT || op.mode == K_NO_MODE)
                expectedFixed.insert({op.lines[0], "Keyword/parameter mismatch?"});
            if (!op.complete) {
                expectedFixed.insert({reading.lastLine, op.mode == K_MOVE || op.mode == K_REPLACE
                                                            ? "Premature end of update Script?"
                                                            : "Premature end of update script?"});
            }
        }
        for (const LogEntry& e : entries) {
            const std::string text = logText({e});
            if (!MESSAGES.count(e.message))
                v.fail("unknown message: " + text);
            if (e.line == 0) {
                if (entries.size() != 1 || e.label != "NO_MODE" || e.message != "Copy failed")
                    v.fail("an entry without a line that is not the filing copy: " + text);
            } else if (!modesAt[e.line].count(e.label)) {
                v.fail("an entry for no entry of the script: " + text);
            }
            if (e.message == "Keyword/parameter mismatch?" || e.message.rfind("Premature", 0) == 0)
                actualFixed.insert({e.line, e.message});
        }
        if (v.failures.empty() && expectedFixed != actualFixed)
            v.fail("mismatch and premature-end entries are not one per such line");
    }

    // No content is lost but what a DELETE or REPLACE may have removed.
    std::map<std::string, Content> contents;
    std::set<std::string> dirs;
    for (const auto& [path, content] : beforeIn) {
        if (path.back() == '/')
            dirs.insert(norm(path));
        else
            contents[path].places.insert(norm(path));
    }
    std::set<std::string> deletedDirs;
    trackContents(reading, dirs, contents, deletedDirs);
    for (const auto& [path, c] : contents) {
        if (c.removable)
            continue;
        const std::string& bytes = beforeIn.at(path);
        bool kept = false;
        for (const auto& [p, content] : afterIn)
            kept = kept || content == bytes || rewrittenFrom(content, bytes);
        if (!kept)
            v.fail("lost the content of " + path);
    }
    for (const auto& [path, content] : beforeIn) {
        if (path.back() == '/' && !afterIn.count(path) && !deletedDirs.count(norm(path)))
            v.fail("lost the directory " + path);
    }
}

// Opens the world to the unprivileged user but for a few places chosen by
// seed: a directory that it may read but not change (5) or not enter at all
// (0), a file that it may read but not write (4) or not read at all (0).
// Returns the places, one a line.
std::string closeSomePlaces(const fs::path& tmp, std::uint64_t seed, ChildAccess& access)
{
    std::mt19937_64 rng(seed ^ 0x5EEDC0DEu);
    std::string closed;
    access.allow(tmp, 5);
    for (auto it = fs::recursive_directory_iterator(tmp); it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry& entry = *it;
        const bool dir = entry.is_directory();
        const std::string rel = fs::relative(entry.path(), tmp).generic_string();
        unsigned rwx = dir ? 7 : 6;
        // The start-up must get through: the top directory, the update
        // directory and the script stay open.
        const bool keep = rel == "Tunehoard" || rel.rfind("Tunehoard/update", 0) == 0;
        if (!keep && rng() % 100 < 12) {
            rwx = dir ? (rng() % 3 ? 5 : 0) : (rng() % 3 ? 4 : 0);
            closed += rel + (dir ? "/ " : " ") + std::to_string(rwx) + "\n";
        }
        // A closed directory is not entered: what lies below stays as the
        // test made it, open to its owner.
        access.allow(entry.path(), rwx);
        if (dir && rwx == 0)
            it.disable_recursion_pending();
    }
    return closed;
}

std::uint64_t setting(const char* name, std::uint64_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 0) : fallback;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t DEFAULT_RUNS = 100; // each run costs a sanitized start-up
#else
constexpr std::uint64_t DEFAULT_RUNS = 300;
#endif

TEST(UpdateProperty, RandomScriptsNeverDamageTheCollection)
{
    const std::uint64_t seed = setting("KLOR_PROPERTY_SEED", 20240611);
    const std::uint64_t runs = setting("KLOR_PROPERTY_RUNS", DEFAULT_RUNS);
    const auto started = std::chrono::steady_clock::now();
    int failedRuns = 0;
    std::map<int, int> statuses;
    std::uint64_t leftOut = 0; // unprivileged runs with no place for their files
    for (std::uint64_t i = 0; i < runs && failedRuns < 3; ++i) {
        const std::uint64_t runSeed = seed + i;
        // Every third run goes as the unprivileged user, in a collection
        // with some places that it may not change or not even enter.
        const bool unprivileged = runSeed % 3 == 0;
        if (const auto none = unprivileged ? noChildPlace() : std::nullopt) {
            if (none->fail)
                FAIL() << none->why;
            ++leftOut;
            continue;
        }
        const std::string script = ScriptMaker(runSeed).make();
        TempDir tmp(unprivileged ? childDir() : fs::path());
        layWorld(tmp.path(), script);
        const Snapshot before = snapshotTree(tmp.path());
        ChildOptions options;
        ChildAccess access;
        std::string closed;
        if (unprivileged) {
            options.dropPrivileges = true;
            closed = closeSomePlaces(tmp.path(), runSeed, access);
        }
        const ChildResult run = runTool(tmp / "Tunehoard/update", options);
        access.restore();
        const Snapshot after = snapshotTree(tmp.path());
        ++statuses[run.exitStatus];
        Verdict verdict;
        checkRun(script, before, after, run, verdict);
        if (!verdict.failures.empty()) {
            ++failedRuns;
            ADD_FAILURE() << "run " << i << " of seed " << seed << " failed; repeat it alone with KLOR_PROPERTY_SEED="
                          << runSeed << " KLOR_PROPERTY_RUNS=1\n"
                          << verdict.failures << (closed.empty() ? "" : "--- closed to the user:\n" + closed)
                          << "--- script:\n"
                          << script << "\n--- stderr:\n"
                          << run.err << "--- log:\n"
                          << (after.count(std::string("Tunehoard/update/") + FAULT_LOG)
                                  ? after.at(std::string("Tunehoard/update/") + FAULT_LOG)
                                  : std::string("(none)\n"));
        }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string mix;
    for (const auto& [status, count] : statuses)
        mix += " status " + std::to_string(status) + ": " + std::to_string(count);
    std::cout << runs << " runs in " << seconds << " s;" << mix << "\n";
    // Both ends of a run must be seen, or the scripts test too little.
    if (runs - leftOut >= 100) {
        EXPECT_GT(statuses[0], 0);
        EXPECT_GT(statuses[255], 0);
    }
    if (leftOut > 0)
        GTEST_SKIP() << leftOut << " of " << runs << " runs as the unprivileged user left out: "
                     << childPlace().whyNone;
}

// Found by the random runs: a directory REPLACE whose source holds two names
// that differ only in letter case. The second one's lookup of the file it
// replaces finds the first one's copy, just made; removing it would lose
// that file, whose source is already gone. Both arrive instead, as MOVE
// would bring them.
TEST(UpdateProperty, ReplacedDirectoryWithCaseTwinsKeepsBoth)
{
    TempDir tmp;
    const fs::path top = tmp / "Tunehoard";
    installCollection(top);
    writeFile(top / "update/Twins/eta.sid", tuneBytes(1));
    writeFile(top / "update/Twins/etA.sId", tuneBytes(2));
    writeFile(top / "MUSICIANS/B/Sub/Gamma.sid", tuneBytes(3));
    const std::string script = faultScript({"REPLACE", "/update/Twins", "/MUSICIANS/B/Sub"});
    writeFile(top / "update" / FAULT_SCRIPT, script);
    const Snapshot before = snapshotTree(top);

    const ChildResult run = runTool(top / "update");

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    Snapshot expected = before;
    expected.erase("update/Twins/eta.sid");
    expected.erase("update/Twins/etA.sId");
    expected.erase(std::string("update/") + FAULT_SCRIPT);
    expected["MUSICIANS/B/Sub/eta.sid"] = tuneBytes(1);
    expected["MUSICIANS/B/Sub/etA.sId"] = tuneBytes(2);
    expected[std::string("DOCUMENTS/") + FAULT_SCRIPT] = script;
    EXPECT_EQ(treeDiff(snapshotTree(top), expected), "");
}

} // namespace
