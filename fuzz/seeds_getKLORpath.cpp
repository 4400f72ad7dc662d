// A few collection paths in the shapes the script uses.
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const char* seeds[] = {"/DOCUMENTS/klor.txt", "/musicians/q/quenzel_tav/TUNE.SID", "/update/",
                           "/../outside/secret", "/link/secret", "MUSICIANS/A/ab", "//a//b/./.."};
    int n = 0;
    for (const char* seed : seeds)
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++)) << seed;
    return 0;
}
