#pragma once
// A collection tree in a temporary directory for end-to-end runs of the
// tool, and the fixed texts that the tool writes around a run.

#include <filesystem>
#include <map>
#include <string>

#include "support/files.h"

namespace testsupport {

// A working installation for the given update in top: update/, DOCUMENTS/
// with both documentation files giving release, the reference directory for
// that number and, from update 2 on, the previous update's script.
void installCollection(const std::filesystem::path& top, int updateNumber, const std::string& release);

// The top directory "Tunehoard" inside a fresh temporary directory in
// parent (empty: testPlace()). Paths given to the members are relative to
// the top directory.
class CollectionTree {
public:
    explicit CollectionTree(const std::filesystem::path& parent = {});
    CollectionTree(const CollectionTree&) = delete;
    CollectionTree& operator=(const CollectionTree&) = delete;

    const std::filesystem::path& top() const { return topDir; }
    std::filesystem::path updateDir() const { return topDir / "update"; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return topDir / rel; }

    void file(const std::filesystem::path& rel, const std::string& bytes) const;
    void dir(const std::filesystem::path& rel) const;
    bool exists(const std::filesystem::path& rel) const;
    std::string read(const std::filesystem::path& rel) const;

    // installCollection in the top directory.
    void install(int updateNumber, const std::string& release) const;

    // Every entry below the top directory (see snapshotTree).
    std::map<std::string, std::string> snapshot() const;

    // Opens the whole tree to every user, for runs with dropped privileges.
    void openToAll() const;

private:
    TempDir tmp;
    std::filesystem::path topDir;
};

// The entries in which two snapshots differ, one line each; empty when
// they are equal. Keeps failing tree comparisons readable.
std::string treeDiff(const std::map<std::string, std::string>& actual,
                     const std::map<std::string, std::string>& expected);

// Two-digit (three from 100) number text of an update.
std::string updateNumberText(int n);

// An update script: the two header keys on lines 1 and 2, then the body.
std::string updateScript(const std::string& previous, const std::string& resulting,
                         const std::string& body);

// The directions that end with the first question; documents is the
// documents directory as the tool shows it ("\"../DOCUMENTS\"" when found).
std::string startupBanner(const std::string& documents);

inline constexpr const char* QUESTION = "Do you wish to continue? (y/n) : ";

// The warning block before the warning question, question excluded.
std::string warningBlock();

// The two lines of the release report and the empty line after them.
std::string releaseReport(const std::string& required, const std::string& found);

// The success text; documents as in startupBanner.
std::string successText(const std::string& documents);

// The error summary on standard error for count errors in the named log.
std::string errorSummary(int count, const std::string& logName, const std::string& contact);

} // namespace testsupport
