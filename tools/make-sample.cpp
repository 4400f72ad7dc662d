// klor-sample DIR: lays the sample collection out in DIR (its top directory,
// created; it must not exist yet), ready for a run of klor-update from
// DIR/update. It takes no options: an argument that begins with "-" gets
// the usage line (a directory of such a name can be given as ./-name).

#include <exception>
#include <filesystem>
#include <iostream>

#include "support/sample.h"

int main(int argc, char* argv[])
{
    // An option given by mistake (--help) must not become a directory name.
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << "usage: klor-sample DIR" << std::endl;
        return 2;
    }
    const std::filesystem::path top = argv[1];
    std::error_code ec;
    if (std::filesystem::exists(top, ec)) {
        std::cerr << "klor-sample: " << top << " exists already" << std::endl;
        return 1;
    }
    try {
        testsupport::sample::layOut(top);
    } catch (const std::exception& e) {
        std::cerr << "klor-sample: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "Sample collection laid out in " << top << std::endl;
    return 0;
}
