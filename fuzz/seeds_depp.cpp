// Writes seed files for fuzz_depp into the directory given as argv[1]:
// small packed files of every efficiency table and shape, and a few broken
// ones.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/ppPacker.h"

namespace pp = testsupport::pp;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    int n = 0;
    const auto put = [&](const std::string& bytes) {
        std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << bytes;
    };

    std::mt19937 gen(1);
    std::string noise(300, '\0');
    for (auto& c : noise)
        c = static_cast<char>(gen());
    const std::string shapes[] = {
        "",
        "A",
        std::string(40, 'r'),
        "PSID tune data, PSID tune data, PSID tune data!",
        noise,
        noise.substr(0, 150) + std::string(200, '\0') + noise.substr(0, 150),
    };
    for (const auto& t : pp::allTables) {
        for (const auto& s : shapes) {
            pp::Options options;
            options.table = t.table;
            put(pp::pack(s, options));
            options.narrow = false;
            options.skip = 0;
            put(pp::pack(s, options));
        }
    }
    // Broken ones: a match first, a too long literal run, a cut stream.
    pp::BitWriter w;
    pp::encode(w, {pp::Match{0, 0}}, pp::bestTable);
    put(w.file(pp::bestTable, 2));
    const std::string packed = pp::pack(noise);
    put(packed.substr(0, 8) + packed.substr(packed.size() - 12));
    put("PP20");
    put("PP20\x09\x0A\x0B\x0C");
    return 0;
}
