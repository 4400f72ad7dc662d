#include "support/tree.h"

namespace fs = std::filesystem;

namespace testsupport {

void layTree(const fs::path& root, const Tree& tree)
{
    fs::create_directories(root);
    for (const auto& [name, content] : tree) {
        if (!name.empty() && name.back() == '/')
            fs::create_directories(root / name);
        else
            writeFile(root / name, content);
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
        for (; !parent.empty(); parent = parent.parent_path())
            full.emplace(parent.generic_string() + "/", "");
    }
    return full;
}

Collection::Collection(const Tree& tree)
{
    Tree all = tree;
    all.emplace("update/", "");
    layTree(root(), all);
}

} // namespace testsupport
