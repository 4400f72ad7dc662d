// Arbitrary collection paths over a small fixed tree: a resolved path always
// exists and never leads outside the collection's top directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "collection/helpers.h"
#include "fuzz/ScratchDir.h"

namespace fs = std::filesystem;

namespace {

fs::path setUpTree()
{
    const fs::path& base = klorfuzz::scratchDir("tree");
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

// The working directory becomes the scratch tree, which goes at exit, and
// libFuzzer writes a crash input relative to the working directory unless
// told otherwise; so without a prefix of their own, artifacts go to the
// directory the fuzzer was started in.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i) {
        const std::string_view arg = (*argv)[i];
        if (arg.starts_with("-artifact_prefix=") || arg.starts_with("-exact_artifact_path="))
            return 0;
    }
    static std::string prefix = "-artifact_prefix=" + fs::current_path().string() + "/";
    static std::vector<char*> args(*argv, *argv + *argc);
    args.push_back(prefix.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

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
