// klor-sample DIR: lays the sample collection out in DIR (its top directory,
// created, with any missing parents; it must not exist yet), ready for a run
// of klor-update from DIR/update. It takes no options: an argument that
// begins with "-" gets the usage line (a directory of such a name can be
// given as ./-name), and so does an empty one, which names no directory.
// When the layout fails, it says where and why in one line and removes
// every directory and file it made.

#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "support/sample.h"

namespace fs = std::filesystem;

namespace {

// What the program made, removed again when it fails: the top directory
// with everything in it, then the parents it made, innermost first.
struct Made {
    std::vector<fs::path> dirs;

    void removeAll() const
    {
        bool first = true;
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            std::error_code ec;
            if (first)
                fs::remove_all(*it, ec);
            else
                fs::remove(*it, ec);
            first = false;
            if (ec)
                std::cerr << "klor-sample: could not remove " << *it << ": " << ec.message() << std::endl;
        }
    }
};

void reportFailure(const fs::path& path, const std::error_code& ec)
{
    std::cerr << "klor-sample: cannot create " << path << ": " << ec.message() << std::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    // An option given by mistake (--help) must not become a directory name,
    // nor may an empty argument stand for the working directory.
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        std::cerr << "usage: klor-sample DIR" << std::endl;
        return 2;
    }
    const fs::path top = argv[1];
    std::error_code ec;
    if (fs::exists(top, ec)) {
        std::cerr << "klor-sample: " << top << " exists already" << std::endl;
        return 1;
    }

    // DIR and its missing parents, one level at a time, so that exactly
    // what was made is known; DIR itself must be made here, which also
    // refuses a name such as new/.. that leads to a directory there was.
    Made made;
    fs::path prefix;
    bool topMade = false;
    for (const auto& part : top) {
        prefix /= part;
        if (part.empty() || part == ".")
            continue;
        topMade = false;
        // What is there already is gone through; a file on the way then
        // fails the next level with the reason the system gives.
        if (fs::exists(fs::status(prefix, ec)))
            continue;
        if (!fs::create_directory(prefix, ec)) {
            reportFailure(prefix, ec ? ec : std::make_error_code(std::errc::file_exists));
            made.removeAll();
            return 1;
        }
        made.dirs.push_back(prefix);
        topMade = true;
    }
    if (!topMade) {
        made.removeAll();
        std::cerr << "klor-sample: " << top << " exists already" << std::endl;
        return 1;
    }

    try {
        testsupport::sample::layOut(top);
    } catch (const fs::filesystem_error& e) {
        reportFailure(e.path1(), e.code());
        made.removeAll();
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "klor-sample: " << e.what() << std::endl;
        made.removeAll();
        return 1;
    }
    std::cout << "Sample collection laid out in " << top << std::endl;
    return 0;
}
