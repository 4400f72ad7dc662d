// klor-sample DIR: lays the sample collection out in DIR (its top directory,
// created; it must not exist yet), ready for a run of klor-update from
// DIR/update.

#include <exception>
#include <filesystem>
#include <iostream>

#include "support/sample.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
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
