// Arbitrary collection paths over a small fixed tree: a resolved path always
// exists and never leads outside the collection's top directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "collection/helpers.h"

namespace fs = std::filesystem;

namespace {

fs::path setUpTree()
{
    const fs::path base = fs::temp_directory_path() / ("klor-fuzz-tree-" + std::to_string(getpid()));
    fs::remove_all(base);
    const fs::path top = base / "top";
    for (const char* dir : {"update", "DOCUMENTS", "MUSICIANS/Q/Quenzel_Tav", "MUSICIANS/a/Ab", "MUSICIANS/A/ab"})
        fs::create_directories(top / dir);
    for (const char* file : {"DOCUMENTS/KLOR.txt", "MUSICIANS/Q/Quenzel_Tav/Tune.sid", "update/Update01.klr"})
        std::ofstream(top / file) << "x";
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "secret") << "x";
    fs::create_directory_symlink("../outside", top / "link");
    fs::current_path(top / "update");
    return fs::canonical(top);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path top = setUpTree();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text) {
        if (c == '\0')
            c = '/';
    }
    fs::path result = "junk";
    if (!getKLORpath(result, fs::path(text), 0)) {
        if (!result.empty())
            std::abort();
        return 0;
    }
    const std::string r = result.native();
    if (r.compare(0, 2, "..") != 0)
        std::abort();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(result, ec)))
        std::abort();
    // Only the symbolic link that the tree itself holds may lead elsewhere.
    const fs::path real = fs::weakly_canonical(result, ec);
    const auto rel = real.lexically_relative(top).native();
    const bool inside = !rel.empty() && rel.compare(0, 2, "..") != 0;
    if (!inside && r.find("/link") == std::string::npos)
        std::abort();
    return 0;
}
