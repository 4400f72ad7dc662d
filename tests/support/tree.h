#pragma once
// Small collections laid out from a table, for the path and file operation
// tests.

#include <filesystem>
#include <map>
#include <string>

#include "support/files.h"

namespace testsupport {

// Relative path to content; a key ending in "/" is a directory (value
// unused). The same form as snapshotTree gives.
using Tree = std::map<std::string, std::string>;

// Creates every entry of tree below root, parents as needed.
void layTree(const std::filesystem::path& root, const Tree& tree);

// tree with every parent directory of its entries added, as snapshotTree
// lists them.
Tree withParents(const Tree& tree);

// A collection in a fresh temporary directory: <tmp>/root is the top
// directory and always holds update/, the working directory the code under
// test expects. <tmp> itself stays free for logs and scripts.
class Collection {
public:
    explicit Collection(const Tree& tree);
    const std::filesystem::path& tmp() const { return dir.path(); }
    std::filesystem::path root() const { return dir / "root"; }
    std::filesystem::path updateDir() const { return dir / "root" / "update"; }
    Tree snapshot() const { return snapshotTree(root()); }

private:
    TempDir dir;
};

} // namespace testsupport
