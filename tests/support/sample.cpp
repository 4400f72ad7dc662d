/*
 * Builds the sample collection: TuneFile::bytes turns a few fields into a PsidImage, noiseData
 * supplies seeded filler for C64 data, and tunes() lists each tune by path below the top
 * directory. layOut writes the documentation, the previous update's script, every tune (one of
 * them packed) and the update script. Tests build expected files by changing fields of the
 * TuneFile values from tunes(), so tunes() and script() must be kept in step.
 */
#include "support/sample.h"

#include "support/files.h"
#include "support/ppPacker.h"
#include "support/psidImage.h"

namespace fs = std::filesystem;

namespace testsupport {

// Copies each field into a PsidImage and lets it produce the bytes; the load address is set on no
// field here but goes in front of the data.
std::string TuneFile::bytes() const
{
    PsidImage image;
    image.magic = magic;
    image.version = version;
    image.init = initAddress;
    image.play = playAddress;
    image.songs = songs;
    image.start = startSong;
    image.speed = speed;
    image.texts = {title, author, released};
    image.flags = flags;
    image.relocStart = startPage;
    image.relocPages = pageLength;
    // Low byte first: the default load address 0x1000 becomes the bytes 0x00, 0x10 ahead of data.
    image.data = std::string{static_cast<char>(loadAddress & 0xFF), static_cast<char>(loadAddress >> 8)} + data;
    return image.bytes();
}

// The seed is spread by a multiplication and offset by one, so seed 0 still starts from state 1;
// each byte then comes from one linear congruential step, taking bits 16 to 23 of the state. The
// same count and seed always give the same bytes.
std::string noiseData(std::size_t count, unsigned seed)
{
    std::string data(count, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

namespace sample {

namespace {

// Every sample tune starts from the TuneFile defaults with 96 bytes of noise; each call in tunes()
// passes its own seed.
TuneFile psid(const std::string& title, const std::string& author, const std::string& released, unsigned seed)
{
    TuneFile t;
    t.title = title;
    t.author = author;
    t.released = released;
    t.data = noiseData(96, seed);
    return t;
}

} // namespace

std::string script()
{
    // The paths name the same files as the keys of tunes(), with a leading slash; PreviousVersion
    // 81.0 matches the ResultingVersion of the previous script that layOut writes.
    return "#PreviousVersion: 81.0\n"
           "#ResultingVersion: 82.0\n"
           "#\n"
           "# KLOR update 82 (sample). This file is read by klor-update and is\n"
           "# written for you to read as well: every change is explained.\n"
           "#\n"
           "\n"
           "; A musician new to the collection: her directories first.\n"
           "MKDIR\n"
           "/MUSICIANS/E\n"
           "/MUSICIANS/E/Echo_Emma/\n"
           "\n"
           "; Her tunes come with this update.\n"
           "MOVE\n"
           "/update/New/\n"
           "/MUSICIANS/E/Echo_Emma/\n"
           "; Filed under the wrong heading in the last release.\n"
           "/GAMES/Misfiled.sid\n"
           "/MUSICIANS/C/Chip_Carla/\n"
           "\n"
           "; A cleaner rip replaces the old one.\n"
           "REPLACE\n"
           "/update/Noon.sid\n"
           "/MUSICIANS/A/Arpeggio_Anna/Noon.sid\n"
           "\n"
           "; A duplicate of a tune filed elsewhere, then its empty directory.\n"
           "DELETE\n"
           "/MUSICIANS/D/Duplicate_Dan/Twice.sid\n"
           "/musicians/d/duplicate_dan\n"
           "\n"
           "; Texts: paths are matched on disk in any letter case.\n"
           "TITLE\n"
           "/MUSICIANS/A/Arpeggio_Anna/Morning.sid\n"
           "Morning Glory\n"
           "AUTHOR\n"
           "/musicians/a/arpeggio_anna/MORNING.SID\n"
           "Anna Arpeggio\n"
           "RELEASED\n"
           "/MUSICIANS/A/Arpeggio_Anna/Morning.sid\n"
           "1987 Sample Soft\n"
           "; An asterisk keeps a text as it is.\n"
           "CREDITS\n"
           "/MUSICIANS/A/Arpeggio_Anna/Evening.sid\n"
           "*\n"
           "Anna Arpeggio & Bert Bassline\n"
           "1988 Sample Soft\n"
           "\n"
           "; A fourth song was found; song 2 is the one to start with.\n"
           "SONGS\n"
           "/MUSICIANS/B/Bassline_Bert/Groove.sid\n"
           "4,2\n"
           "; Songs 1 and 3 run on the CIA timer.\n"
           "SPEED\n"
           "/MUSICIANS/B/Bassline_Bert/Groove.sid\n"
           "5\n"
           "\n"
           "; The data repeated its load address.\n"
           "FIXLOAD\n"
           "/MUSICIANS/B/Bassline_Bert/Old_Player.sid\n"
           "\n"
           "INITPLAY\n"
           "/MUSICIANS/C/Chip_Carla/Driver.sid\n"
           "1000,1006\n"
           "MUSPLAYER\n"
           "/MUSICIANS/C/Chip_Carla/Driver.sid\n"
           "1\n"
           "PLAYSID\n"
           "/MUSICIANS/C/Chip_Carla/Driver.sid\n"
           "1\n"
           "\n"
           "CLOCK\n"
           "/MUSICIANS/C/Chip_Carla/Real.sid\n"
           "PAL\n"
           "SIDMODEL\n"
           "/MUSICIANS/C/Chip_Carla/Real.sid\n"
           "8580\n"
           "FREEPAGES\n"
           "/MUSICIANS/C/Chip_Carla/Relocatable.sid\n"
           "C0,10\n"
           "; Music player, PlaySID, clock, SID model.\n"
           "FLAGS\n"
           "/MUSICIANS/Q/Quenzel_Tav/Lullaby.sid\n"
           "0\n"
           "*\n"
           "NTSC\n"
           "6581\n"
           "\n"
           "; Saved back unpacked.\n"
           "TITLE\n"
           "/MUSICIANS/B/Bassline_Bert/Packed.sid\n"
           "Packed No More\n"
           "\n"
           "; Copyright notes of this release would follow here.\n"
           "COPYRIGHT\n"
           "NO_MODE\n";
}

// Keys use the exact case on disk, unlike spellings in the script such as MORNING.SID, which it
// expects to be matched in any letter case.
std::map<std::string, TuneFile> tunes()
{
    std::map<std::string, TuneFile> t;
    t["MUSICIANS/Q/Quenzel_Tav/Lullaby.sid"] = psid("Lullaby", "Tav Quenzel", "1985 Quenzel", 1);
    t["MUSICIANS/A/Arpeggio_Anna/Morning.sid"] = psid("Morning", "Anna", "1987", 2);
    t["MUSICIANS/A/Arpeggio_Anna/Evening.sid"] = psid("Evening", "Anna", "1988", 3);
    t["MUSICIANS/A/Arpeggio_Anna/Noon.sid"] = psid("Noon", "Anna Arpeggio", "1987 Sample Soft", 4);

    TuneFile groove = psid("Groove", "Bert Bassline", "1989 Sample Soft", 5);
    // Speed 0x7 sets bits 0 to 2; the script's SONGS 4,2 and SPEED 5 change both fields.
    groove.songs = 3;
    groove.speed = 0x7;
    t["MUSICIANS/B/Bassline_Bert/Groove.sid"] = groove;

    // Its data begins with a second copy of the address that follows it.
    TuneFile old = psid("Old Player", "Bert Bassline", "1986", 6);
    old.initAddress = 0x1002;
    old.playAddress = 0x1005;
    // Read low byte first, 0x02, 0x10 is 0x1002, the same value as the init address.
    old.data[0] = 0x02;
    old.data[1] = 0x10;
    t["MUSICIANS/B/Bassline_Bert/Old_Player.sid"] = old;

    t["MUSICIANS/C/Chip_Carla/Driver.sid"] = psid("Driver", "Carla Chip", "1990", 7);

    TuneFile real = psid("Real Thing", "Carla Chip", "1991", 8);
    real.magic = "RSID";
    real.loadAddress = 0x0801;
    real.initAddress = 0x0810;
    real.playAddress = 0;
    t["MUSICIANS/C/Chip_Carla/Real.sid"] = real;

    TuneFile reloc = psid("Relocatable", "Carla Chip", "1992", 9);
    // 256 bytes instead of the usual 96; the script gives this tune FREEPAGES C0,10.
    reloc.data = noiseData(0x100, 9);
    t["MUSICIANS/C/Chip_Carla/Relocatable.sid"] = reloc;

    // Packed with PowerPacker; its data repeats, as player code and music do.
    TuneFile packed = psid("Packed", "Bert Bassline", "1988", 15);
    packed.data.clear();
    // 24 blocks of 16 bytes, 384 in all; the seed cycles through 15, 16 and 17, so every third
    // block is identical, which gives the packer repeats to work on.
    for (int i = 0; i < 24; ++i)
        packed.data += noiseData(16, 15 + i % 3);
    t[PACKED_TUNE] = packed;

    t["MUSICIANS/D/Duplicate_Dan/Twice.sid"] = psid("Twice", "Dan", "1993", 10);
    t["GAMES/Misfiled.sid"] = psid("Misfiled", "Carla Chip", "1990", 11);
    t["update/New/Fresh_Start.sid"] = psid("Fresh Start", "Emma Echo", "1994", 12);
    t["update/New/Second_Wind.sid"] = psid("Second Wind", "Emma Echo", "1995", 13);
    // Same texts as the Noon.sid in the collection but different data, so the REPLACE shows in the
    // bytes.
    t["update/Noon.sid"] = psid("Noon", "Anna Arpeggio", "1987 Sample Soft", 14);
    return t;
}

void layOut(const fs::path& top)
{
    fs::create_directories(top / "update");
    writeFile(top / "DOCUMENTS/KLOR.txt",
              "The KLOR collection (sample)\n"
              "\n"
              "Release 81.0\n"
              "\n"
              "A handful of made-up tunes laid out like the real collection.\n");
    writeFile(top / "DOCUMENTS/kl_sids.txt",
              "KLOR tune list\n"
              "Release 81.0\n");
    // The previous script ends at release 81.0, the version the new script starts from.
    writeFile(top / "DOCUMENTS" / PREVIOUS_SCRIPT_NAME,
              "#PreviousVersion: 80.0\n"
              "#ResultingVersion: 81.0\n"
              "MKDIR\n"
              "/MUSICIANS/D/Duplicate_Dan\n");
    for (const auto& [path, tune] : tunes())
        writeFile(top / path, path == PACKED_TUNE ? pp::pack(tune.bytes()) : tune.bytes());
    // The script lies in top/update, the directory klor-update is run from.
    writeFile(top / "update" / SCRIPT_NAME, script());
}

} // namespace sample

} // namespace testsupport
