#pragma once
// Tune files made from a few fields, and the sample collection: a small
// collection with its documentation, the previous update's script and an
// update script that uses every keyword.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// The fields of a PSID or RSID file as this project writes them back: a
// 124-byte header with data offset 0x7C and load address 0 in the header,
// then the load address (low byte first) and the C64 data. A tune saved by
// the tool comes out in exactly this form, so expected files are built by
// changing fields of the tune that went in.
struct TuneFile {
    std::string magic = "PSID";
    std::uint16_t version = 2;
    std::uint16_t loadAddress = 0x1000;
    std::uint16_t initAddress = 0x1000;
    std::uint16_t playAddress = 0x1003;
    std::uint16_t songs = 1;
    std::uint16_t startSong = 1;
    std::uint32_t speed = 0;
    std::string title;     // at most 32 bytes are kept, the rest is zero
    std::string author;
    std::string released;
    std::uint16_t flags = 0;
    std::uint8_t startPage = 0;
    std::uint8_t pageLength = 0;
    std::string data;      // the C64 data after the load address

    std::string bytes() const;
};

// count bytes of made-up C64 data, different for each seed.
std::string noiseData(std::size_t count, unsigned seed);

namespace sample {

inline constexpr int UPDATE_NUMBER = 82;
inline constexpr const char* SCRIPT_NAME = "Update82.klr";
inline constexpr const char* PREVIOUS_SCRIPT_NAME = "Update81.klr";

// The update script, as it lies in the update directory.
std::string script();

// The tunes of the collection before the update, by path below the top
// directory; the packed one is listed as it unpacks.
std::map<std::string, TuneFile> tunes();

// Where the packed tune lies, below the top directory.
inline constexpr const char* PACKED_TUNE = "MUSICIANS/B/Bassline_Bert/Packed.sid";

// Lays the collection out in top, which is created; top is the collection's
// top directory, with update/ holding the script.
void layOut(const std::filesystem::path& top);

} // namespace sample

} // namespace testsupport
