// One seed per keyword with a typical value.
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::string dir = argv[1];
    const struct {
        int mode;
        const char* values;
    } seeds[] = {
        {0, "A new title"}, {1, "\nSomeone"}, {2, "\n\n1987 Nobody"}, {3, "FFFFFFFF"},
        {4, "5,2"}, {5, "*\nAuthor\n"}, {10, ""}, {11, "1000,1003"}, {12, "1"}, {13, "1"},
        {14, "PAL"}, {15, "8580"}, {16, "20,10"}, {17, "1\n*\nNTSC\nANY"},
    };
    int n = 0;
    for (const auto& s : seeds) {
        // Each of the 14 entries is written twice, with 4 and then 5 as its second byte, so the
        // files run from seed0 to seed27.
        for (int variant : {4, 5}) {
            std::ofstream out(dir + "/seed" + std::to_string(n++), std::ios::binary);
            // Layout: the mode number as one byte, then the variant byte, then the value text with
            // no terminator.
            out << static_cast<char>(s.mode) << static_cast<char>(variant) << s.values;
        }
    }
    return 0;
}
