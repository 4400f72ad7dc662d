#pragma once
// Builds PSID/RSID file images from their fields, so tests can state a case
// as "a valid tune with these fields changed".

#include <array>
#include <cstdint>
#include <string>

namespace testsupport {

struct PsidImage {
    std::string magic = "PSID";
    std::uint16_t version = 2;
    std::uint16_t dataOffset = 0x7C;
    std::uint16_t load = 0;        // 0: the data part starts with the load address
    std::uint16_t init = 0x1000;
    std::uint16_t play = 0x1003;
    std::uint16_t songs = 1;
    std::uint16_t start = 1;
    std::uint32_t speed = 0;
    // Each field is padded with NULs or cut to its 32 bytes.
    std::array<std::string, 3> texts{"Title", "Author", "1989 Released"};
    std::uint16_t flags = 0;
    std::uint8_t relocStart = 0;
    std::uint8_t relocPages = 0;
    std::uint16_t extraSids = 0;   // bytes 0x7A (high) and 0x7B (low)
    // Everything from the data offset on (embedded load address included).
    std::string data = std::string("\x00\x10\xA9\x00\x60\x60", 6);

    // The header (0x7C bytes, zero-filled up to dataOffset when that is
    // larger) followed by data.
    std::string bytes() const;
};

// A data part: the load address (little-endian) followed by count bytes.
std::string c64Data(std::uint16_t load, std::size_t count, std::uint8_t fill = 0xEA);

// A valid RSID image: load address in the data part, no play address.
PsidImage rsidImage();

std::uint16_t be16At(const std::string& image, std::size_t off);
std::uint32_t be32At(const std::string& image, std::size_t off);

} // namespace testsupport
