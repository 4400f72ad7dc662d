/*
 * Lays out files, directories and symbolic links from a Tree table, and completes a table with its
 * implied parent directories so it can be compared with a snapshot; Collection lays a table out
 * below its temporary directory, adding update/.
 */
#include "support/tree.h"

namespace fs = std::filesystem;

namespace testsupport {

void layTree(const fs::path& root, const Tree& tree)
{
    fs::create_directories(root);
    for (const auto& [name, content] : tree) {
        const fs::path path = root / name;
        if (!name.empty() && name.back() == '/') {
            fs::create_directories(path);
        } else if (content.rfind("-> ", 0) == 0) {
            fs::create_directories(path.parent_path());
            fs::create_symlink(content.substr(3), path);
        } else {
            writeFile(path, content);
        }
    }
}

Tree withParents(const Tree& tree)
{
    Tree full = tree;
    for (const auto& entry : tree) {
        fs::path parent = fs::path(entry.first).parent_path();
        // "A/B/" has the parent path "A/B": skip the entry itself.
        if (!entry.first.empty() && entry.first.back() == '/')
            parent = parent.parent_path();
        // For "A/B/c.sid" this adds "A/B/" and "A/"; emplace leaves existing entries untouched.
        for (; !parent.empty(); parent = parent.parent_path())
            full.emplace(parent.generic_string() + "/", "");
    }
    return full;
}

Collection::Collection(const Tree& tree, const fs::path& parent) : dir(parent)
{
    Tree all = tree;
    // emplace keeps an update/ entry the caller already gave.
    all.emplace("update/", "");
    layTree(root(), all);
}

} // namespace testsupport
