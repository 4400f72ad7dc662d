// Writes a few valid PSID and RSID images into the directory argv[1].

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "support/psidImage.h"

using testsupport::c64Data;
using testsupport::PsidImage;
using testsupport::rsidImage;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: seeds_psid DIR\n";
        return 2;
    }
    // Each name becomes the name of a file in DIR.
    std::vector<std::pair<std::string, PsidImage>> seeds;
    seeds.emplace_back("psid_v2", PsidImage{});
    // A version-1 header with its load address 0x1000 in the header, 3 songs and speed 5.
    PsidImage v1;
    v1.version = 1;
    v1.load = 0x1000;
    v1.songs = 3;
    v1.speed = 5;
    seeds.emplace_back("psid_v1_header_load", v1);
    // A version-4 header with flags, a relocation range, extra fields and 40 songs all set.
    PsidImage v4;
    v4.version = 4;
    v4.flags = 0x03F5;
    v4.relocStart = 0x20;
    v4.relocPages = 0x10;
    v4.extraSids = 0x4250;
    v4.songs = 40;
    v4.speed = 0x80000001;
    seeds.emplace_back("psid_v4_flags_reloc", v4);
    seeds.emplace_back("rsid", rsidImage());
    // An RSID image with flags 0x0002, version 3 and 0x400 bytes of data at 0x0801.
    PsidImage basic = rsidImage();
    basic.flags = 0x0002;
    basic.version = 3;
    basic.data = c64Data(0x0801, 0x400);
    seeds.emplace_back("rsid_basic", basic);
    for (const auto& [name, img] : seeds) {
        std::ofstream out(std::filesystem::path(argv[1]) / name, std::ios::binary);
        const std::string bytes = img.bytes();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A write that fails ends the run with status 1; seeds written before it stay in DIR.
        if (!out)
            return 1;
    }
    return 0;
}
