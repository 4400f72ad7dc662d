/*
 * Builds a synthetic tune collection on disk with an update script for it, and returns the
 * Collection that describes the expected result. Generator first models the starting tree in
 * memory as dirs and tunes. It then writes the script section by section: MKDIR, MOVE, REPLACE,
 * DELETE, then per-tune keyword entries. After each entry it updates that model, so later sections
 * see earlier effects, and appends the file operations the entry should cause to out.plan. Only
 * after all sections does writeAll put the starting state, the update files and the script on
 * disk. Section order matters: moves fill the directories MKDIR made, and the touched and deleted
 * flags keep two conflicting entries from claiming the same tune or directory.
 */
#include "Collection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Random.h"
#include "support/psidImage.h"

namespace fs = std::filesystem;

namespace klorbench {

namespace {

// Musician directories per letter at scale 1; the biggest letters hold
// 1,500 to 1,800 of them, as in the real collection.
constexpr std::array<std::pair<char, int>, 26> LETTER_WEIGHTS{{
    {'S', 1800}, {'M', 1550}, {'B', 1100}, {'K', 1000}, {'D', 850}, {'C', 800},
    {'H', 750}, {'T', 700}, {'P', 650}, {'R', 600}, {'G', 550}, {'A', 500},
    {'L', 500}, {'F', 450}, {'W', 400}, {'J', 350}, {'N', 300}, {'E', 250},
    {'V', 250}, {'O', 150}, {'Z', 120}, {'I', 100}, {'U', 60}, {'Y', 60},
    {'Q', 40}, {'X', 30},
}};

// GAMES and DEMOS hold their tunes directly in a few big directories.
constexpr std::array<std::pair<std::string_view, int>, 5> GAME_DIRS{{
    {"0-9", 100}, {"A-F", 1700}, {"G-L", 1500}, {"M-R", 1400}, {"S-Z", 1300}}};
constexpr std::array<std::pair<std::string_view, int>, 5> DEMO_DIRS{{
    {"0-9", 300}, {"A-F", 1000}, {"G-L", 800}, {"M-R", 900}, {"S-Z", 1000}}};

// Name parts: musicianName joins a letter, syllables and an ending, then '_' and a first name.
constexpr std::array<std::string_view, 48> FIRST_NAMES{
    "Tom", "Anna", "Jeroen", "Rob", "Martin", "Chris", "Ben", "Lars", "Jens",
    "Mark", "Paul", "David", "Peter", "Johan", "Mikko", "Tim", "Steve", "Kjell",
    "Olav", "Sami", "Jan", "Erik", "Frank", "Glenn", "Henrik", "Ivan", "Jonas",
    "Karl", "Leon", "Marco", "Nils", "Oscar", "Pekka", "Ralf", "Sven", "Timo",
    "Uwe", "Viktor", "Wolf", "Yannick", "Zoltan", "Agnes", "Britt", "Carla",
    "Dana", "Eva", "Fiona", "Greta"};
constexpr std::array<std::string_view, 14> VOWEL_STARTS{
    "a", "e", "i", "o", "u", "ar", "el", "in", "or", "um", "ay", "ee", "an", "ol"};
constexpr std::array<std::string_view, 24> CONSONANT_STARTS{
    "b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
    "br", "dr", "fr", "gr", "kr", "st", "tr", "sch", "th"};
constexpr std::array<std::string_view, 20> MIDDLES{
    "b", "d", "ck", "l", "m", "n", "r", "s", "t", "v", "z", "nd", "rt", "ll",
    "ss", "tt", "rk", "ng", "st", "lm"};
constexpr std::array<std::string_view, 22> ENDS{
    "", "a", "e", "er", "en", "son", "sen", "berg", "man", "ski", "ing", "ton",
    "ley", "ov", "ic", "as", "ez", "ard", "ius", "o", "ke", "ur"};

// Tune file names and titles are built from these words.
constexpr std::array<std::string_view, 96> WORDS{
    "Commando", "Ninja", "Dream", "Space", "Castle", "Night", "Storm", "Fire",
    "Ice", "Dance", "Echo", "Magic", "Laser", "Robot", "Turbo", "Jungle",
    "Ocean", "Planet", "Shadow", "Thunder", "Crystal", "Dragon", "Galaxy",
    "Hero", "Island", "Jet", "Knight", "Legend", "Mission", "Neon", "Orbit",
    "Pirate", "Quest", "Racer", "Samurai", "Tiger", "Ultra", "Voyage",
    "Warrior", "Zone", "Arctic", "Blaster", "Cosmic", "Delta", "Eclipse",
    "Fusion", "Ghost", "Horizon", "Inferno", "Jazz", "Kinetic", "Lunar",
    "Matrix", "Nova", "Omega", "Phantom", "Quasar", "Rhythm", "Sonic", "Tempo",
    "Union", "Vector", "Wave", "Xenon", "Yellow", "Zenith", "Intro", "Tune",
    "Theme", "Song", "Groove", "Melody", "Funk", "Blues", "Party", "Demo",
    "Loader", "Title", "Ending", "Remix", "Cover", "Ballad", "March", "Waltz",
    "Boogie", "Chase", "Escape", "Battle", "Journey", "Sunset", "Morning",
    "Winter", "Summer", "Spring", "Autumn", "Rain"};

constexpr std::array<std::string_view, 12> PUBLISHERS{
    "Ocean", "Hewson", "Thalamus", "Gremlin", "Mastertronic", "Firebird",
    "Codemasters", "System 3", "Rainbow Arts", "US Gold", "Activision", "Epyx"};

// Comment lines that entryDone drops between entries.
constexpr std::array<std::string_view, 8> REASONS{
    "# New tunes from the latest releases.",
    "# Identified by the composer himself.",
    "# Better rips replace the old ones.",
    "# Duplicates of tunes found elsewhere.",
    "# Credits corrected after research.",
    "# Song counts and addresses fixed.",
    "# Moved to the right composer.",
    "# Clock and model flags checked on real hardware."};

// Uniform choice of one element; rng.below must return an index below a.size().
template <class Array>
std::string_view pick(Random& rng, const Array& a) { return a[rng.below(a.size())]; }

// ASCII-only case change; all other bytes stay as they are, so the case-insensitive comparisons
// here fold only A-Z.
std::string lowered(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string uppered(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// The update number as the tool spells it in file names.
std::string numberText(int n)
{
    char buf[16];
    // Two digits up to 99, three from 100 on: 7 gives "07", 123 gives "123".
    std::snprintf(buf, sizeof buf, n < 100 ? "%02d" : "%03d", n);
    return buf;
}

std::string releaseText(unsigned r)
{
    // Release numbers are kept in tenths: 73 becomes "7.3", 80 becomes "8.0".
    return std::to_string(r / 10) + "." + std::to_string(r % 10);
}

// A version 2 PSID tune whose data part starts with its load address.
std::string psidFile(const std::string& title, const std::string& author,
                     const std::string& released, unsigned songs, std::size_t dataLength,
                     std::uint64_t seed)
{
    testsupport::PsidImage image;
    image.songs = static_cast<std::uint16_t>(songs);
    image.texts = {title, author, released};
    image.flags = 0x14; // PAL, 6581
    image.data = testsupport::c64Data(0x1000, 0);
    // After the load address come dataLength pseudo-random bytes from seed, eight per next() call,
    // lowest byte first; 300 bytes take 38 calls, and the last call yields only 4 bytes.
    Random bytes(seed);
    for (std::size_t i = 0; i < dataLength; i += 8) {
        std::uint64_t v = bytes.next();
        for (std::size_t k = 0; k < 8 && i + k < dataLength; ++k, v >>= 8)
            image.data.push_back(static_cast<char>(v & 0xFF));
    }
    return image.bytes();
}

void writeNewFile(const std::string& path, const std::string& bytes)
{
    // O_EXCL makes creation fail if the path already exists, so a generated tree is never written
    // over existing files.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write may store fewer bytes than asked, so this loops until all are written; a return of
    // zero also counts as an error, so the loop cannot spin.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// One directory of the model, known by its index in dirs; dirFor pushes every parent before its
// children.
struct Dir {
    std::string rel;                       // below the top, "/"-separated
    int parent = -1;                       // -1 for the top's own directories
    std::unordered_set<std::string> names; // lower-case names of the entries now
    // Holds a composer's tunes; addTune takes the author from its name.
    bool musician = false;
    bool existsAtStart = true;             // false: made by a MKDIR entry
    bool received = false;                 // a file was moved or replaced into it
    // Chosen for removal by a DELETE entry; it is set as soon as the job is taken, before the
    // entry is written.
    bool deleted = false;
    int tunes = 0;                         // tunes in it now
};

// One tune of the model; its index in tunes stays fixed while dir and name follow the script.
struct Tune {
    int dir;                  // where it lies now, in script order
    std::string name;         // its spelling on disk now
    int startDir;             // where it lies before the run; -1 for a new tune
    std::string startName;
    // Seeds the tune's data bytes; a REPLACE swaps in the update file's seed.
    std::uint64_t seed;
    unsigned songs;
    std::size_t dataLength;
    std::string title, author, released;
    // Cleared by a DELETE entry; buildTuneEntries picks only live tunes.
    bool alive = true;
    bool touched = false;     // bound to a MOVE or REPLACE: neither deleted nor replaced
};

// A tune file in the update directory, the source of a MOVE or REPLACE.
struct UpdateFile {
    // Its mirror directory below update/new or update/fix.
    int dir;
    std::string name;
    std::uint64_t seed;
    unsigned songs;
    std::size_t dataLength;
    std::string title, author, released;
};

// Holds the whole model for one run. run drives buildCollection, the five script builders and
// writeAll, and the result collects in out. opt is a reference, so the options must outlive the
// generator.
class Generator {
public:
    explicit Generator(const CollectionOptions& options) : opt(options), rng(options.seed) {}
    Collection run(const fs::path& root);

private:
    const CollectionOptions& opt;
    Random rng;
    std::vector<Dir> dirs;
    // Maps the exact, case-sensitive relative path to its index in dirs.
    std::unordered_map<std::string, int> dirIndex;
    std::vector<Tune> tunes;
    std::vector<UpdateFile> updateFiles;
    std::vector<int> letterDirs; // MUSICIANS/<letter>, in LETTER_WEIGHTS order
    // The GAMES and DEMOS buckets, which receive 5% of the new tunes.
    std::vector<int> gameDemoDirs;
    // Directories made by MKDIR entries; buildMoves gives these new tunes before any other
    // directory.
    std::vector<int> newMusicians;
    std::string script;
    // Entries written since the last interleaved comment line.
    int entriesSinceComment = 0;
    Collection out;

    // Scales a count by opt.scale, rounding half up and never going below one: 1800 at scale 0.5
    // gives 900, and 30 at scale 0.01 gives 1.
    int scaled(int n) const { return std::max(1, static_cast<int>(n * opt.scale + 0.5)); }
    int dirFor(const std::string& rel);
    void addName(int dir, const std::string& name)
    {
        dirs[static_cast<std::size_t>(dir)].names.insert(lowered(name));
    }
    // Case-insensitive: Ninja.sid and NINJA.SID count as the same entry.
    bool hasName(int dir, const std::string& name) const
    {
        return dirs[static_cast<std::size_t>(dir)].names.count(lowered(name)) != 0;
    }
    std::string uniqueName(std::initializer_list<int> in, const std::function<std::string()>& make);
    std::string musicianName(char letter);
    std::string tuneName();
    std::string personName();
    std::string titleText();
    std::string releasedText();
    unsigned tunesForMusician();
    int letterByWeight();
    Dir& dirOf(int i) { return dirs[static_cast<std::size_t>(i)]; }
    Tune& tuneAt(std::size_t i) { return tunes[i]; }
    std::string tuneRel(const Tune& t) const { return dirs[static_cast<std::size_t>(t.dir)].rel + "/" + t.name; }
    // Plan paths get ../ in front, so they resolve from a directory one level below the top, such
    // as update.
    static std::string onDisk(const std::string& rel) { return "../" + rel; }

    int addTune(int dir, int startDir);
    void buildCollection();
    void buildMkdirs(std::size_t n);
    void buildMoves(std::size_t n);
    void buildReplaces(std::size_t n);
    void buildDeletes(std::size_t n);
    void buildTuneEntries(std::size_t n);
    void writeAll();

    // The script line for a path below the top, with one element (the last
    // only when lastToo) in another letter case when changeCase is set.
    std::string line(const std::string& rel, bool changeCase, bool lastToo);
    // Every script line passes through here, so stats.scriptLines counts all of them, blank lines
    // included.
    void emit(const std::string& text) { script += text; script += '\n'; ++out.stats.scriptLines; }
    void keyword(std::string_view kw, std::string_view reason);
    void entryDone();
    std::size_t randomOriginalTune(bool musicianOnly);
};

// Looks up or creates the directory for rel, first creating missing ancestors by recursion and
// recording each new child's name in its parent. On an empty model, "GAMES/A-F" makes GAMES with
// parent -1, then A-F with GAMES's index as parent.
int Generator::dirFor(const std::string& rel)
{
    if (auto it = dirIndex.find(rel); it != dirIndex.end())
        return it->second;
    int parent = -1;
    const auto slash = rel.rfind('/');
    if (slash != std::string::npos) {
        parent = dirFor(rel.substr(0, slash));
        addName(parent, rel.substr(slash + 1));
    }
    dirs.push_back(Dir{});
    dirs.back().rel = rel;
    dirs.back().parent = parent;
    const int index = static_cast<int>(dirs.size()) - 1;
    dirIndex.emplace(rel, index);
    return index;
}

// Calls make until the name is absent from every directory in `in`, comparing without case. From
// the 52nd try on, "_<try>" goes before the last dot, or at the end when there is no dot:
// Ninja.sid on try 51 becomes Ninja_51.sid.
std::string Generator::uniqueName(std::initializer_list<int> in, const std::function<std::string()>& make)
{
    for (int attempt = 0;; ++attempt) {
        std::string name = make();
        if (attempt > 50) {
            const auto dot = name.rfind('.');
            std::string suffix(1, '_');
            suffix += std::to_string(attempt);
            name.insert(dot == std::string::npos ? name.size() : dot, suffix);
        }
        if (std::none_of(in.begin(), in.end(), [&](int d) { return hasName(d, name); }))
            return name;
    }
}

std::string Generator::musicianName(char letter)
{
    // Names start with the directory's letter, and after a vowel letter (Y included) a consonant
    // start follows. So A may give "Abrender_Tom", S "Selman_Eva".
    const bool vowel = std::string_view("AEIOUY").find(letter) != std::string_view::npos;
    std::string s(1, letter);
    if (vowel)
        s += pick(rng, CONSONANT_STARTS);
    s += pick(rng, VOWEL_STARTS);
    s += pick(rng, MIDDLES);
    if (rng.chance(0.5)) {
        s += pick(rng, VOWEL_STARTS);
        s += pick(rng, MIDDLES);
    }
    s += pick(rng, ENDS);
    return s + "_" + std::string(pick(rng, FIRST_NAMES));
}

std::string Generator::tuneName()
{
    std::string s(pick(rng, WORDS));
    // One base word plus up to two more, with an optional digit, e.g. "Ninja_Dream_3.sid".
    const std::size_t words = rng.range(0, 2);
    for (std::size_t i = 0; i < words; ++i) {
        s += '_';
        s += pick(rng, WORDS);
    }
    if (rng.chance(0.3)) {
        s += '_';
        s += static_cast<char>('0' + rng.range(2, 9));
    }
    s += ".sid";
    return s;
}

std::string Generator::personName()
{
    // Takes the surname part of a random musician name and puts a fresh first name before it:
    // "Selman_Eva" yields "Selman", then e.g. "Tom Selman".
    std::string surname = musicianName(static_cast<char>('A' + rng.below(26)));
    surname.resize(surname.find('_'));
    return std::string(pick(rng, FIRST_NAMES)) + " " + surname;
}

std::string Generator::titleText()
{
    // Drops ".sid", turns underscores into spaces and keeps at most 32 characters.
    std::string s = tuneName();
    s.resize(s.size() - 4);
    std::replace(s.begin(), s.end(), '_', ' ');
    return s.substr(0, 32);
}

std::string Generator::releasedText()
{
    return std::to_string(rng.range(1982, 2024)) + " " + std::string(pick(rng, PUBLISHERS));
}

// Draws how many tunes a composer holds: 0.2% of draws use range(100, 320), 1.2% range(16, 60), 9%
// range(6, 15), and the rest 1 to 5.
unsigned Generator::tunesForMusician()
{
    // u is a fraction with six decimals, and the thresholds are cumulative shares: u = 0.010 falls
    // in the second band.
    const double u = static_cast<double>(rng.below(1000000)) / 1e6;
    if (u < 0.002)
        return static_cast<unsigned>(rng.range(100, 320));
    if (u < 0.014)
        return static_cast<unsigned>(rng.range(16, 60));
    if (u < 0.104)
        return static_cast<unsigned>(rng.range(6, 15));
    // 1 to 5, falling off
    static constexpr std::array<unsigned, 5> weights{40, 22, 12, 8, 6};
    std::size_t w = rng.below(88);
    for (unsigned k = 0; k < 5; ++k) {
        if (w < weights[k])
            return k + 1;
        w -= weights[k];
    }
    return 1;
}

// Picks a MUSICIANS/<letter> directory with probability proportional to its unscaled weight. The
// weights total 13910: w = 2000 passes S (1800) and, with 200 left, lands in M. letterDirs must
// already be filled by buildCollection in LETTER_WEIGHTS order.
int Generator::letterByWeight()
{
    int total = 0;
    for (const auto& [letter, weight] : LETTER_WEIGHTS)
        total += weight;
    int w = static_cast<int>(rng.below(static_cast<std::size_t>(total)));
    for (std::size_t i = 0; i < LETTER_WEIGHTS.size(); ++i) {
        if (w < LETTER_WEIGHTS[i].second)
            return letterDirs[i];
        w -= LETTER_WEIGHTS[i].second;
    }
    return letterDirs.front();
}

// Adds an original tune to dir and returns its index. The name is unique within dir and the title
// is the name without ".sid". In a composer directory "Selman_Eva" makes the author "Eva Selman";
// elsewhere a random person is credited.
int Generator::addTune(int dir, int startDir)
{
    Tune t;
    t.dir = dir;
    t.startDir = startDir;
    t.name = uniqueName({dir}, [this] { return tuneName(); });
    t.startName = t.name;
    t.seed = rng.next();
    // 80% of tunes hold one song.
    t.songs = static_cast<unsigned>(rng.chance(0.8) ? 1 : rng.range(2, 12));
    t.dataLength = rng.range(300, 3000);
    t.title = t.name.substr(0, t.name.size() - 4);
    std::replace(t.title.begin(), t.title.end(), '_', ' ');
    const Dir& d = dirOf(dir);
    if (d.musician) {
        const std::string base = d.rel.substr(d.rel.rfind('/') + 1);
        const auto us = base.find('_');
        t.author = base.substr(us + 1) + " " + base.substr(0, us);
    } else {
        t.author = personName();
    }
    t.released = releasedText();
    addName(dir, t.name);
    ++dirOf(dir).tunes;
    tunes.push_back(std::move(t));
    return static_cast<int>(tunes.size()) - 1;
}

// Fills the starting tree: DOCUMENTS, update, every letter directory with scaled(weight)
// composers, then the GAMES and DEMOS buckets. The tune counts and the sizes of the two largest
// letter directories go into out.stats.
void Generator::buildCollection()
{
    dirFor("DOCUMENTS");
    dirFor("update");
    dirFor("MUSICIANS");
    for (const auto& [letter, weight] : LETTER_WEIGHTS) {
        const int ld = dirFor("MUSICIANS/" + std::string(1, letter));
        letterDirs.push_back(ld);
        const int count = scaled(weight);
        for (int i = 0; i < count; ++i) {
            // The first Q composer gets a fixed name, which buildDeletes never removes.
            const std::string name = (letter == 'Q' && i == 0)
                ? std::string("Quenzel_Tav")
                : uniqueName({ld}, [&] { return musicianName(letter); });
            const int md = dirFor(dirOf(ld).rel + "/" + name);
            dirOf(md).musician = true;
            ++out.stats.musicians;
            const unsigned n = tunesForMusician();
            if (n > 100)
                ++out.stats.musiciansOver100;
            if (n <= 5)
                ++out.stats.musiciansUpTo5;
            for (unsigned k = 0; k < n; ++k)
                addTune(md, md);
        }
    }
    std::vector<std::size_t> perLetter;
    // A letter directory's names are only its composer directories, because no tunes lie directly
    // in it.
    for (int ld : letterDirs)
        perLetter.push_back(dirOf(ld).names.size());
    // Sorted in descending order through reverse iterators; the 26 letters give the two elements
    // read below.
    std::sort(perLetter.rbegin(), perLetter.rend());
    out.stats.biggestLetterDirs = perLetter[0];
    out.stats.secondLetterDirs = perLetter[1];
    for (const auto& [name, count] : GAME_DIRS) {
        const int d = dirFor("GAMES/" + std::string(name));
        gameDemoDirs.push_back(d);
        for (int i = 0, n = scaled(count); i < n; ++i)
            addTune(d, d);
    }
    for (const auto& [name, count] : DEMO_DIRS) {
        const int d = dirFor("DEMOS/" + std::string(name));
        gameDemoDirs.push_back(d);
        for (int i = 0, n = scaled(count); i < n; ++i)
            addTune(d, d);
    }
    // Counts only the tunes that exist before the run.
    out.stats.tunes = tunes.size();
}

// Splits rel at each '/'. When changeCase is set, it flips the case of one element that holds
// letters: all upper becomes lower, all lower becomes upper, mixed becomes either. With lastToo
// false, "MUSICIANS/S/Selman_Eva" can change only MUSICIANS or S; "0-9" is never a candidate. The
// result starts with '/'.
std::string Generator::line(const std::string& rel, bool changeCase, bool lastToo)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto slash = rel.find('/', start);
        parts.push_back(rel.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (changeCase) {
        const std::size_t usable = lastToo ? parts.size() : parts.size() - 1;
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < usable; ++i)
            if (lowered(parts[i]) != uppered(parts[i]))
                candidates.push_back(i);
        if (!candidates.empty()) {
            std::string& p = parts[candidates[rng.below(candidates.size())]];
            const std::string down = lowered(p), up = uppered(p);
            p = (p == up) ? down : (p == down) ? up : (rng.chance(0.5) ? down : up);
            ++out.stats.caseChanged;
        }
    }
    std::string s;
    for (const auto& p : parts)
        s += "/" + p;
    return s;
}

// Opens a section: a blank line, its reason comment, then the keyword line.
void Generator::keyword(std::string_view kw, std::string_view reason)
{
    emit("");
    emit(std::string(reason));
    emit(std::string(kw));
}

// Counts an entry. Once 25 entries have passed since the last comment, each further entry has a
// 20% chance of being followed by a blank line and a random REASONS comment, and then the count
// starts again.
void Generator::entryDone()
{
    ++out.stats.entries;
    if (++entriesSinceComment >= 25 && rng.chance(0.2)) {
        emit("");
        emit(std::string(pick(rng, REASONS)));
        entriesSinceComment = 0;
    }
}

// Samples until it finds a tune that existed before the run, is still alive and is not yet bound
// to a MOVE, REPLACE or DELETE, optionally only in a composer directory. Each tune is equally
// likely, so composers with more tunes come up more often; tunes added by MOVE have startDir -1
// and never qualify.
std::size_t Generator::randomOriginalTune(bool musicianOnly)
{
    for (;;) {
        const std::size_t i = rng.below(tunes.size());
        const Tune& t = tunes[i];
        if (t.alive && !t.touched && t.startDir >= 0 && (!musicianOnly || dirOf(t.dir).musician))
            return i;
    }
}

// Adds n new composer directories under letters chosen by weight; they exist in the model but not
// on disk at the start. In 10% of lines one parent element changes case, and 20% of lines end with
// a slash.
void Generator::buildMkdirs(std::size_t n)
{
    keyword("MKDIR", "# Directories for composers new to the collection.");
    for (std::size_t i = 0; i < n; ++i) {
        const int ld = letterByWeight();
        const char letter = dirOf(ld).rel.back();
        const std::string name = uniqueName({ld}, [&] { return musicianName(letter); });
        const std::string rel = dirOf(ld).rel + "/" + name;
        const int d = dirFor(rel);
        dirOf(d).musician = true;
        dirOf(d).existsAtStart = false;
        newMusicians.push_back(d);
        std::string text = line(rel, rng.chance(0.1), false);
        if (rng.chance(0.2))
            text += "/";
        emit(text);
        out.plan.push_back({PlannedOp::MakeDir, onDisk(rel), {}, {}});
        ++out.stats.mkdirs;
        entryDone();
    }
}

// Plans n MOVE entries. n/10 relocate existing composer tunes; the MKDIR directories get new tunes
// first, then 5% of the rest go to the GAMES/DEMOS buckets and the others to composers picked
// through one of their tunes. With n = 400 there are 40 relocations.
void Generator::buildMoves(std::size_t n)
{
    // Each job: a destination directory for a new tune, or -1 for an
    // existing tune that moves to another composer.
    std::vector<int> jobs;
    const std::size_t relocations = n / 10;
    for (std::size_t i = 0; i < relocations; ++i)
        jobs.push_back(-1);
    // Every new composer gets one to four tunes.
    for (int d : newMusicians) {
        for (std::size_t k = rng.range(1, 4); k > 0 && jobs.size() < n; --k)
            jobs.push_back(d);
    }
    while (jobs.size() < n) {
        if (rng.chance(0.05)) {
            jobs.push_back(gameDemoDirs[rng.below(gameDemoDirs.size())]);
        } else {
            // Busy composers get more new tunes: pick a composer by a tune of theirs.
            jobs.push_back(tunes[randomOriginalTune(true)].dir);
        }
    }
    // Fisher-Yates shuffle, so the job kinds mix in the script: each position swaps with one at or
    // below it.
    for (std::size_t i = jobs.size(); i > 1; --i)
        std::swap(jobs[i - 1], jobs[rng.below(i)]);

    keyword("MOVE", "# New tunes, and tunes that move to their real composer.");
    for (int job : jobs) {
        if (job < 0) {
            const std::size_t ti = randomOriginalTune(true);
            Tune& t = tunes[ti];
            int dest;
            // The destination is the directory of another original composer tune; it must differ
            // from the source, hold no entry of the same name and not be marked deleted.
            do {
                dest = tunes[randomOriginalTune(true)].dir;
            } while (dest == t.dir || hasName(dest, t.name) || dirOf(dest).deleted);
            const std::string from = tuneRel(t);
            emit(line(from, rng.chance(0.1), false));
            emit(line(dirOf(dest).rel, rng.chance(0.1), true) + "/");
            // Updates the model so later entries see the tune in its new place; received keeps
            // buildDeletes from removing the destination.
            dirOf(t.dir).names.erase(lowered(t.name));
            --dirOf(t.dir).tunes;
            t.dir = dest;
            t.touched = true;
            addName(dest, t.name);
            ++dirOf(dest).tunes;
            dirOf(dest).received = true;
            out.plan.push_back({PlannedOp::Move, onDisk(from), onDisk(tuneRel(t)), {}});
        } else {
            // The source lies in a mirror of the destination path under update/new, created in the
            // model on first use; its name must be free in both directories.
            const int mirror = dirFor("update/new/" + dirOf(job).rel);
            UpdateFile f;
            f.dir = mirror;
            f.name = uniqueName({job, mirror}, [this] { return tuneName(); });
            f.seed = rng.next();
            f.songs = static_cast<unsigned>(rng.chance(0.8) ? 1 : rng.range(2, 12));
            f.dataLength = rng.range(300, 3000);
            f.title = f.name.substr(0, f.name.size() - 4);
            f.author = personName();
            f.released = releasedText();
            addName(mirror, f.name);
            const std::string from = dirOf(mirror).rel + "/" + f.name;
            std::string targetName = f.name;
            // form picks the destination spelling: below 0.8 the directory with a trailing slash,
            // below 0.9 the bare directory, otherwise a full path under a fresh name. A draw of 85
            // gives 0.85, the bare directory.
            const double form = static_cast<double>(rng.below(100)) / 100;
            emit(line(from, rng.chance(0.1), false));
            if (form < 0.8) {
                emit(line(dirOf(job).rel, rng.chance(0.1), true) + "/");
            } else if (form < 0.9) {
                emit(line(dirOf(job).rel, rng.chance(0.1), true));
            } else {
                // moved under a new name
                targetName = uniqueName({job, mirror}, [this] { return tuneName(); });
                emit(line(dirOf(job).rel + "/" + targetName, rng.chance(0.1), false));
            }
            // startDir -1 keeps writeAll from writing this tune at its destination and keeps
            // randomOriginalTune from picking it.
            Tune t;
            t.dir = job;
            t.name = targetName;
            t.startDir = -1;
            t.seed = f.seed;
            t.songs = f.songs;
            t.dataLength = f.dataLength;
            t.touched = true;
            addName(job, targetName);
            ++dirOf(job).tunes;
            dirOf(job).received = true;
            tunes.push_back(t);
            updateFiles.push_back(std::move(f));
            out.plan.push_back({PlannedOp::Move, onDisk(from), onDisk(tuneRel(tunes.back())), {}});
        }
        ++out.stats.moves;
        entryDone();
    }
}

// Plans n REPLACE entries, each for a different untouched original tune in any directory. The
// update file goes to a mirror under update/fix with the tune's current name and fresh random
// data; songs and texts carry over.
void Generator::buildReplaces(std::size_t n)
{
    keyword("REPLACE", "# Better rips of tunes already in the collection.");
    for (std::size_t i = 0; i < n; ++i) {
        Tune& t = tunes[randomOriginalTune(false)];
        const int mirror = dirFor("update/fix/" + dirOf(t.dir).rel);
        UpdateFile f;
        f.dir = mirror;
        f.name = t.name;
        f.seed = rng.next();
        f.songs = t.songs;
        f.dataLength = rng.range(300, 3000);
        f.title = t.title;
        f.author = t.author;
        f.released = t.released;
        addName(mirror, f.name);
        const std::string from = dirOf(mirror).rel + "/" + f.name;
        const std::string existing = tuneRel(t);
        // Forms: 70% the directory with a slash, 10% without, 20% a full path whose file name is
        // all upper or all lower case.
        const double form = static_cast<double>(rng.below(100)) / 100;
        emit(line(from, rng.chance(0.1), false));
        if (form < 0.7) {
            emit(line(dirOf(t.dir).rel, rng.chance(0.1), true) + "/");
        } else if (form < 0.8) {
            emit(line(dirOf(t.dir).rel, rng.chance(0.1), true));
        } else {
            // the new file takes the spelling of the destination line
            const std::string spelled = rng.chance(0.5) ? uppered(t.name) : lowered(t.name);
            if (spelled != t.name)
                ++out.stats.caseChanged;
            // Renaming in the model makes later keyword entries use the new spelling; existing
            // keeps the old path for the plan.
            t.name = spelled;
            emit(line(dirOf(t.dir).rel + "/" + t.name, rng.chance(0.1), false));
        }
        t.touched = true;
        // The tune's seed and length now describe the replacement file's data.
        t.seed = f.seed;
        t.dataLength = f.dataLength;
        dirOf(t.dir).received = true;
        updateFiles.push_back(std::move(f));
        out.plan.push_back({PlannedOp::Replace, onDisk(from), onDisk(tuneRel(t)), onDisk(existing)});
        ++out.stats.replaces;
        entryDone();
    }
}

// Plans DELETE entries totalling n. Up to n/12 jobs remove a composer directory together with its
// only tune, at two entries each; single-tune deletions fill the rest. With n = 60: up to 5
// directory jobs (10 entries) and 50 tune deletions.
void Generator::buildDeletes(std::size_t n)
{
    // Jobs: a tune, or a composer with a single tune that goes with his
    // directory (two entries).
    struct Job { std::size_t tune; int dir; };
    std::vector<Job> jobs;
    std::size_t entries = 0;
    const std::size_t dirDeletes = n / 12;
    // The try limit ends the search when too few directories qualify; the tune deletions below
    // then fill the remaining entries.
    for (std::size_t tries = 0; jobs.size() < dirDeletes && tries < 100000; ++tries) {
        const std::size_t ti = randomOriginalTune(true);
        Tune& t = tunes[ti];
        Dir& d = dirOf(t.dir);
        // A directory qualifies only if it holds exactly one tune, received nothing from MOVE or
        // REPLACE, existed before the run and is not already taken.
        if (d.tunes != 1 || d.received || !d.existsAtStart || d.deleted || d.rel == "MUSICIANS/Q/Quenzel_Tav")
            continue;
        t.touched = true;
        d.deleted = true; // taken
        jobs.push_back({ti, t.dir});
        entries += 2;
    }
    while (entries < n) {
        const std::size_t ti = randomOriginalTune(false);
        tunes[ti].touched = true;
        jobs.push_back({ti, -1});
        ++entries;
    }
    for (std::size_t i = jobs.size(); i > 1; --i)
        std::swap(jobs[i - 1], jobs[rng.below(i)]);

    keyword("DELETE", "# Duplicates and tunes that are no music.");
    for (const Job& job : jobs) {
        Tune& t = tunes[job.tune];
        const std::string rel = tuneRel(t);
        // The tune's line comes before its directory's line, so the directory is empty when its
        // own entry is reached.
        emit(line(rel, rng.chance(0.1), true));
        t.alive = false;
        dirOf(t.dir).names.erase(lowered(t.name));
        --dirOf(t.dir).tunes;
        out.plan.push_back({PlannedOp::Delete, onDisk(rel), {}, {}});
        ++out.stats.deletes;
        entryDone();
        if (job.dir >= 0) {
            const Dir& d = dirOf(job.dir);
            emit(line(d.rel, rng.chance(0.1), true));
            // Removes the directory's name from its parent, so later name checks treat that name
            // as free.
            dirOf(d.parent).names.erase(lowered(d.rel.substr(d.rel.rfind('/') + 1)));
            out.plan.push_back({PlannedOp::RemoveDir, onDisk(d.rel), {}, {}});
            ++out.stats.deletes;
            entryDone();
        }
    }
}

// Writes n per-tune entries of six keyword kinds, with each kind's count split across two rounds.
// For n = 405: AUTHOR 68, CREDITS 81, SONGS 50, INITPLAY 50, FLAGS 64, and TITLE takes the
// remaining 92; CREDITS then appears as sections of 40 and 41 entries.
void Generator::buildTuneEntries(std::size_t n)
{
    struct Kind { std::string_view keyword; double share; std::string_view reason; };
    static constexpr std::array<Kind, 6> kinds{{
        {"TITLE", 0.22, "# Titles from the original releases."},
        {"AUTHOR", 0.17, "# Authors confirmed by the composers."},
        {"CREDITS", 0.20, "# Credits corrected after research."},
        {"SONGS", 0.125, "# Song counts fixed."},
        {"INITPLAY", 0.125, "# Init and play addresses fixed."},
        {"FLAGS", 0.16, "# Flags checked on real hardware."},
    }};
    std::array<std::size_t, 6> counts{};
    std::size_t given = 0;
    for (std::size_t k = 1; k < kinds.size(); ++k) {
        counts[k] = static_cast<std::size_t>(static_cast<double>(n) * kinds[k].share);
        given += counts[k];
    }
    counts[0] = n - given;
    // Tunes are drawn with replacement from those still alive after DELETE, so one tune can get
    // several entries.
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < tunes.size(); ++i)
        if (tunes[i].alive)
            live.push_back(i);
    // Two rounds through the keywords, as scripts that grew over time have.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const std::size_t count = round == 0 ? counts[k] / 2 : counts[k] - counts[k] / 2;
            if (count == 0)
                continue;
            keyword(kinds[k].keyword, kinds[k].reason);
            for (std::size_t i = 0; i < count; ++i) {
                const Tune& t = tunes[live[rng.below(live.size())]];
                emit(line(tuneRel(t), rng.chance(0.15), true));
                // The replacement text is produced before the 25% draw, so a "*" still consumes
                // the random draws of the value it hides.
                auto starred = [&](std::string value) { return rng.chance(0.25) ? std::string("*") : value; };
                switch (k) {
                case 0: emit(titleText()); break;
                case 1: emit(personName().substr(0, 32)); break;
                case 2:
                    emit(starred(titleText()));
                    emit(starred(personName().substr(0, 32)));
                    emit(starred(releasedText()));
                    break;
                case 3: {
                    const std::size_t songs = rng.range(1, 20);
                    // Song count, then a start song from range(1, songs).
                    emit(std::to_string(songs) + "," + std::to_string(rng.range(1, songs)));
                    break;
                }
                case 4: {
                    char buf[16];
                    const unsigned init = static_cast<unsigned>(rng.range(0x0800, 0xCF00));
                    // Play is always init + 3: init 0x1000 gives "1000,1003".
                    std::snprintf(buf, sizeof buf, "%04X,%04X", init, init + 3);
                    emit(buf);
                    break;
                }
                default: {
                    static constexpr std::array<std::string_view, 3> bits{"*", "0", "1"};
                    static constexpr std::array<std::string_view, 6> clocks{"*", "PAL", "NTSC", "EITHER", "ANY", "UNKNOWN"};
                    static constexpr std::array<std::string_view, 6> models{"*", "6581", "8580", "ANY", "EITHER", "UNKNOWN"};
                    emit(std::string(pick(rng, bits)));
                    emit(std::string(pick(rng, bits)));
                    emit(std::string(pick(rng, clocks)));
                    emit(std::string(pick(rng, models)));
                    break;
                }
                }
                // Each entry expects the tune's file to be rewritten in place.
                out.plan.push_back({PlannedOp::Rewrite, onDisk(tuneRel(t)), {}, {}});
                ++out.stats.tuneEntries;
                entryDone();
            }
        }
    }
}

// Puts the starting state on disk. The root must not exist yet, because mkdir fails otherwise.
// Then come the pre-run directories in dirs order, so parents come first, each original tune at
// its start directory and start name, the update files, the DOCUMENTS texts, the earlier update
// scripts and last the new script.
void Generator::writeAll()
{
    auto& st = out.stats;
    if (::mkdir(out.root.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create " + out.root.string() + ": " + std::strerror(errno));
    const std::string top = out.root.string() + "/";
    for (const Dir& d : dirs) {
        // MKDIR directories are left for the update itself to create.
        if (!d.existsAtStart)
            continue;
        const std::string p = top + d.rel;
        if (::mkdir(p.c_str(), 0755) != 0)
            throw std::runtime_error("cannot create " + p + ": " + std::strerror(errno));
        ++st.directories;
    }
    auto writeTune = [&](const std::string& path, const std::string& title, const std::string& author,
                         const std::string& released, unsigned songs, std::size_t length, std::uint64_t seed) {
        const std::string bytes = psidFile(title, author, released, songs, length, seed);
        writeNewFile(path, bytes);
        st.bytes += bytes.size();
    };
    // The tunes as they lie before the run: the seed of a replaced tune
    // changed in the model, so rebuild those from the start values below.
    for (const Tune& t : tunes) {
        if (t.startDir < 0)
            continue;
        writeTune(top + dirs[static_cast<std::size_t>(t.startDir)].rel + "/" + t.startName, t.title,
                  t.author, t.released, t.songs, t.dataLength, t.seed);
    }
    for (const UpdateFile& f : updateFiles)
        writeTune(top + dirs[static_cast<std::size_t>(f.dir)].rel + "/" + f.name, f.title, f.author,
                  f.released, f.songs, f.dataLength, f.seed);
    st.updateFiles = updateFiles.size();

    const std::string release = releaseText(opt.releaseOnDisk);
    const std::string klor =
        "KLOR - the collection of C64 music\n"
        "==================================\n"
        "\n"
        "Release " + release + "\n"
        "\n"
        "This file describes the collection.\n";
    const std::string sids =
        "KLOR tune list\n"
        "\n"
        "   Release " + release + "\n"
        "\n";
    writeNewFile(top + "DOCUMENTS/KLOR.txt", klor);
    writeNewFile(top + "DOCUMENTS/kl_sids.txt", sids);
    // One short script per earlier update: with releaseOnDisk 73 and updateNumber 3, Update01 goes
    // from "7.1" to "7.2" and Update02 from "7.2" to "7.3".
    for (int n = 1; n < opt.updateNumber; ++n) {
        const std::string text = "### Update " + std::to_string(n) + "\n#PreviousVersion: " +
            releaseText(opt.releaseOnDisk - static_cast<unsigned>(opt.updateNumber - n)) +
            "\n#ResultingVersion: " +
            releaseText(opt.releaseOnDisk - static_cast<unsigned>(opt.updateNumber - n) + 1) + "\n";
        writeNewFile(top + "DOCUMENTS/Update" + numberText(n) + ".klr", text);
    }
    writeNewFile(top + "update/" + out.scriptName, script);
    st.bytes += script.size() + klor.size() + sids.size();
}

// Derives the file names from the update number, so 7 gives Update07.klr and Errors07.klr. It then
// builds the collection, splits the entry count among the sections and writes everything.
Collection Generator::run(const fs::path& root)
{
    out.root = root;
    out.updateDir = root / "update";
    out.scriptName = "Update" + numberText(opt.updateNumber) + ".klr";
    out.errorLogName = "Errors" + numberText(opt.updateNumber) + ".klr";

    buildCollection();

    const std::size_t n = static_cast<std::size_t>(std::max(10, scaled(opt.scriptEntries)));
    // n = 1000 gives 15 MKDIR, 400 MOVE, 120 REPLACE, 60 DELETE and 405 keyword entries. At the
    // floor of 10, MKDIR stays at 1 and DELETE drops to 0.
    const std::size_t mkdirs = std::max<std::size_t>(1, n * 15 / 1000);
    const std::size_t moves = n * 40 / 100;
    const std::size_t replaces = n * 12 / 100;
    const std::size_t deletes = n * 6 / 100;
    const std::size_t tuneEntries = n - mkdirs - moves - replaces - deletes;

    emit("### KLOR update script: " + out.scriptName);
    emit("#PreviousVersion: " + releaseText(opt.releaseOnDisk));
    // Adds 10 tenths to the release on disk: release 73 leads to "8.3".
    emit("#ResultingVersion: " + releaseText(opt.releaseOnDisk + 10));
    emit("#");
    emit("# Read this file to see what the update does to your collection.");
    buildMkdirs(mkdirs);
    buildMoves(moves);
    buildReplaces(replaces);
    buildDeletes(deletes);
    buildTuneEntries(tuneEntries);
    // An error-free run files the script in DOCUMENTS.
    out.plan.push_back({PlannedOp::Move, "../update/" + out.scriptName, "../DOCUMENTS/" + out.scriptName, {}});

    writeAll();
    return std::move(out);
}

} // namespace

// Runs one Generator for the given options and returns its Collection.
Collection generateCollection(const fs::path& root, const CollectionOptions& options)
{
    Generator g(options);
    return g.run(root);
}

} // namespace klorbench
