#pragma once
// A generated collection of real size with an update script for it, and the
// plan of the file operations that a correct run of that script performs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace klorbench {

struct CollectionOptions {
    std::uint64_t seed = 0x4b4c4f5242454e43ULL;
    int updateNumber = 82;          // the script is Update82.klr
    unsigned releaseOnDisk = 810;   // 81.0; the script moves it to 82.0
    double scale = 1.0;             // musicians, games, demos and entries scale with it
    int scriptEntries = 10000;      // before scaling
};

// One file operation with its paths as they lie on disk, relative to the
// collection's update directory (so every path begins with "..").
struct PlannedOp {
    enum Kind { Move, Replace, Delete, RemoveDir, MakeDir, Rewrite };
    Kind kind;
    std::string source;   // Move, Replace: the file to take; others: the target
    std::string target;   // Move, Replace: the file to create
    std::string existing; // Replace: the file removed first
};

struct CollectionStats {
    std::size_t tunes = 0;             // tune files in the collection, update/ not counted
    std::size_t musicians = 0;
    std::size_t directories = 0;       // every directory below the top, update/ included
    std::size_t biggestLetterDirs = 0; // musician directories in the biggest letter
    std::size_t secondLetterDirs = 0;
    std::size_t musiciansOver100 = 0;  // musicians with more than 100 tunes
    std::size_t musiciansUpTo5 = 0;    // musicians with 1 to 5 tunes
    std::size_t updateFiles = 0;       // new and replacement tunes in update/
    std::size_t bytes = 0;             // bytes of all files written
    std::size_t scriptLines = 0;
    std::size_t entries = 0;           // script entries of every kind
    std::size_t moves = 0, replaces = 0, deletes = 0, mkdirs = 0, tuneEntries = 0;
    std::size_t caseChanged = 0;       // entries whose path differs in case from the disk
};

struct Collection {
    std::filesystem::path root;       // the collection's top directory
    std::filesystem::path updateDir;  // root/update, the tool's working directory
    std::string scriptName;           // "Update82.klr"
    std::string errorLogName;         // "Errors82.klr"
    std::vector<PlannedOp> plan;      // in script order
    CollectionStats stats;
};

// Writes the collection into root, which must not exist yet. The same
// options always give the same bytes.
Collection generateCollection(const std::filesystem::path& root, const CollectionOptions& options);

} // namespace klorbench
