// Writes a few small update scripts and documentation headers as seeds.
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    // Without an output directory argument no file is written and the exit status is 1.
    if (argc < 2)
        return 1;
    const std::string dir = argv[1];
    const char* seeds[] = {
        "#PreviousVersion: 81.0\n#ResultingVersion: 82.0\n\nMOVE\n/update/a.sid\n/MUSICIANS/A/\n",
        "TITLE\r\n/MUSICIANS/X/x.sid\r\nNew title\r\n; comment\r\nFLAGS\n/a.sid\n1\n*\nPAL\n8580",
        "release = 81.0\nReleased: 1999\n",
        "  \t\n#\n;\n # not a comment\nDELETE\n/gone.sid",
        "",
    };
    int n = 0;
    for (const char* seed : seeds) {
        // Binary mode keeps the CRLF endings of the second seed byte for byte; the last, empty
        // seed gives an empty file.
        std::ofstream out(dir + "/seed" + std::to_string(n++), std::ios::binary);
        out << seed;
    }
    return 0;
}
