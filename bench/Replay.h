#pragma once
// The bare counterpart of an update run: the same directory listings and
// file operations done directly with known on-disk paths.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Collection.h"

namespace klorbench {

// What klor-update-probe wrote at exit.
struct ProbeReport {
    std::uint64_t calls = 0, failed = 0, resolveNs = 0;
    std::uint64_t syncs = 0, syncNs = 0; // fsync, fdatasync, syncfs and sync_file_range calls of the whole run
    std::uint64_t listings = 0, failedListings = 0, entries = 0, stats = 0;  // inside resolution
    std::uint64_t otherListings = 0, otherFailedListings = 0, otherEntries = 0, otherStats = 0;
    std::vector<std::string> dirs; // each listing inside a resolution, in order, as the tool named it
};

ProbeReport readProbe(const std::filesystem::path& file);

struct ListingResult {
    double seconds = 0;
    std::uint64_t listings = 0;
    std::uint64_t entries = 0; // readdir records, "." and ".." included
};

// opendir/readdir/closedir over each directory in turn; relative names are
// taken from the working directory, as the tool took them.
ListingResult bareListing(const std::vector<std::string>& dirs);

// Carries out the plan with plain POSIX calls, in the working directory
// (the collection's update directory); returns the seconds it took.
// Throws std::runtime_error when an operation fails.
double bareOperations(const std::vector<PlannedOp>& plan);

// Every path below root, relative, "/" after directories, sorted.
std::vector<std::string> treeNames(const std::filesystem::path& root);

} // namespace klorbench
