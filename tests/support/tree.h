#pragma once
// Small collections laid out from a table, for the path and file operation
// tests.

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "driver/ErrorLog.h"
#include "support/files.h"

namespace testsupport {

// Relative path to content; a key ending in "/" is a directory (value
// unused), a value "-> target" a symbolic link. The same form as
// snapshotTree gives.
using Tree = std::map<std::string, std::string>;

// Creates every entry of tree below root, parents as needed.
void layTree(const std::filesystem::path& root, const Tree& tree);

// tree with every parent directory of its entries added, as snapshotTree
// lists them.
Tree withParents(const Tree& tree);

// A collection in a fresh temporary directory in parent (empty:
// testPlace()): <tmp>/root is the top directory and always holds update/,
// the working directory the code under test expects. <tmp> itself stays
// free for logs and scripts.
class Collection {
public:
    explicit Collection(const Tree& tree, const std::filesystem::path& parent = {});
    const std::filesystem::path& tmp() const { return dir.path(); }
    std::filesystem::path root() const { return dir / "root"; }
    std::filesystem::path updateDir() const { return dir / "root" / "update"; }
    Tree snapshot() const { return snapshotTree(root()); }

private:
    TempDir dir;
};

// An error log in a real file, with its count.
class LogFile {
public:
    explicit LogFile(std::filesystem::path file) : name(std::move(file)), stream(name) {}
    ErrorLogger logger(Mode mode) { return mkErrorLogger(stream, mode, count); }
    std::string text() const { return readFile(name); }
    int errors() const { return count; }

private:
    std::filesystem::path name;
    ErrorLogFile stream;
    int count = 0;
};

} // namespace testsupport
