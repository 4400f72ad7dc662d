/*
 * Reads and writes PSID and RSID tune images. PSID_fileSupport reads every header field through
 * ImageReader and fills info and dataOffset. It accepts the image only after checkRealC64Info,
 * checkCompatibility and, from collection release 3.9 on, checkRelocInfo pass; on a refusal
 * formatText names the reason. savePSIDfile checks the cached image and has PSID_fileSupportSave
 * write a fresh header with data offset 0x7C, then the load address, then the data from dataOffset
 * on.
 */
#include "sidtune/psid_.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "script/klorver.h"
#include "sidtune/sidtune.h"

namespace psid {

const char _sidtune_format_psid[] = "PlaySID one-file format (PSID)";
const char _sidtune_format_rsid[] = "Real C64 one-file format (RSID)";
const char _sidtune_unknown[] = "Unsupported file format";
const char _sidtune_unknown_psid[] = "Unsupported PSID version";
const char _sidtune_unknown_rsid[] = "Unsupported RSID version";
const char _sidtune_truncated[] = "ERROR: File is most likely truncated";
const char _sidtune_invalid[] = "ERROR: File contains invalid data";
const char _sidtune_reloc[] = "ERROR: File contains bad reloc data";

} // namespace psid

using namespace psid;

namespace {

// Header layout.
constexpr std::uint32_t offVersion = 0x04;
constexpr std::uint32_t offDataOffset = 0x06;
constexpr std::uint32_t offLoad = 0x08;
constexpr std::uint32_t offInit = 0x0A;
constexpr std::uint32_t offPlay = 0x0C;
constexpr std::uint32_t offSongs = 0x0E;
constexpr std::uint32_t offStart = 0x10;
constexpr std::uint32_t offSpeed = 0x12;
// Three 32-byte text fields at 0x16, 0x36 and 0x56, ending where the flags word begins at 0x76.
constexpr std::uint32_t offTexts = 0x16;
constexpr std::uint32_t textSize = 32;
constexpr std::uint32_t offFlags = 0x76;
constexpr std::uint32_t offRelocStart = 0x78;
constexpr std::uint32_t offRelocPages = 0x79;
constexpr std::uint32_t offExtraSids = 0x7A;
constexpr std::uint32_t headerSize = 0x7C;
// The shortest image the reader takes: a full header and a load address.
constexpr std::uint32_t minImageSize = 0x7E;

// The one way the image is read: every field through a range check. A read
// past the end yields 0 and marks the reader; a header is only taken when
// no read ran out of the image.
class ImageReader {
public:
    ImageReader(const std::uint8_t* data, std::uint32_t size) : data(data), size(size) {}

    std::uint8_t u8(std::uint32_t off) { return fits(off, 1) ? data[off] : 0; }
    std::uint16_t be16(std::uint32_t off)
    {
        // Big-endian: bytes 12 34 read as 0x1234; le16 reads them as 0x3412, the order of a load
        // address in front of the data.
        return fits(off, 2) ? static_cast<std::uint16_t>((data[off] << 8) | data[off + 1]) : 0;
    }
    std::uint16_t le16(std::uint32_t off)
    {
        return fits(off, 2) ? static_cast<std::uint16_t>(data[off] | (data[off + 1] << 8)) : 0;
    }
    std::uint32_t be32(std::uint32_t off)
    {
        return fits(off, 4) ? (std::uint32_t{be16(off)} << 16) | be16(off + 2) : 0;
    }
    std::string bytes(std::uint32_t off, std::uint32_t count)
    {
        // All count bytes are kept, NULs included; an overrun gives an empty string.
        return fits(off, count) ? std::string(reinterpret_cast<const char*>(data + off), count)
                                : std::string();
    }
    bool matches(std::uint32_t off, const char* text)
    {
        const auto count = static_cast<std::uint32_t>(std::strlen(text));
        return fits(off, count) && std::memcmp(data + off, text, count) == 0;
    }
    bool overran() const { return overrun; }

private:
    bool fits(std::uint32_t off, std::uint32_t count)
    {
        // Written as a subtraction so off + count cannot wrap: with size 0x7E, off 0x7C fits count
        // 2 but overruns with count 4.
        if (off > size || size - off < count) {
            overrun = true;
            return false;
        }
        return true;
    }

    const std::uint8_t* data;
    std::uint32_t size;
    bool overrun = false;
};

void putBE16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

bool fromRelease39(std::uint32_t collectionVersion)
{
    // Release numbers follow klorver, so 39 is release 3.9.
    return klorvercmp(collectionVersion, 39) >= 0;
}

bool isRsidKind(int kind)
{
    return kind == KIND_REAL_C64 || kind == KIND_BASIC;
}

} // namespace

bool sidTune::PSID_fileSupport(const void* buffer, std::uint32_t bufLen)
{
    info.formatText = nullptr;
    // Six bytes hold the magic and the version word; shorter input returns with formatText null.
    if (bufLen <= 5)
        return false;
    ImageReader rd(static_cast<const std::uint8_t*>(buffer), bufLen);

    const std::uint16_t version = rd.be16(offVersion);
    const bool rsid = rd.matches(0, "RSID");
    const char* format;
    if (rd.matches(0, "PSID")) {
        // PSID accepts versions 0 to 4, RSID only 2 to 4; a version 0 or 1 PSID reads no flags and
        // is stored as header version 2 below.
        if (version > 4) {
            info.formatText = _sidtune_unknown_psid;
            return false;
        }
        info.tuneKind = KIND_NORMAL;
        format = _sidtune_format_psid;
    } else if (rsid) {
        if (version < 2 || version > 4) {
            info.formatText = _sidtune_unknown_rsid;
            return false;
        }
        info.tuneKind = KIND_REAL_C64;
        format = _sidtune_format_rsid;
    } else {
        info.formatText = _sidtune_unknown;
        return false;
    }
    // Set before the remaining checks, each of which replaces it with its own failure text.
    info.formatText = format;

    if (bufLen < minImageSize) {
        info.formatText = _sidtune_truncated;
        return false;
    }

    dataOffset = rd.be16(offDataOffset);
    info.loadAddress = rd.be16(offLoad);
    info.initAddress = rd.be16(offInit);
    info.playAddress = rd.be16(offPlay);
    info.startSong = rd.be16(offStart);
    std::uint32_t speed = rd.be32(offSpeed);
    info.headerVersion = std::max<std::uint16_t>(version, 2);
    // A song count above 256 is clipped to 256; the start song is taken as read.
    info.songCount = std::min<std::uint16_t>(rd.be16(offSongs), 256);
    info.usesMusPlayer = false;
    info.sidModels = 0;
    info.freePageStart = 0;
    info.freePageCount = 0;

    if (version >= 2) {
        const std::uint16_t flags = rd.be16(offFlags);
        // Clock bits 2 and 3: flags 0x0004 give 1, 0x0008 give 2, and both together give 3.
        info.clock = flags & 0x0001 ? 3 : 0;
        if (flags & 0x0004)
            info.clock |= 1;
        if (flags & 0x0008)
            info.clock |= 2;
        info.usesMusPlayer = (flags & 0x0001) != 0;
        // Flag bit 1 turns an RSID into KIND_BASIC and a PSID into KIND_PLAYSID.
        if (flags & 0x0002)
            info.tuneKind = rsid ? KIND_BASIC : KIND_PLAYSID;
        // Two model bits per SID. Bits 4-5 go to 0-1; from version 3, bits 6-7 go to 2-3; from
        // version 4, bits 8-9 go to 4-5. For example, flags 0x0020 give sidModels 2.
        info.sidModels = (flags >> 4) & 0x03;
        if (version >= 3) {
            info.sidModels |= ((flags >> 6) & 0x03) << 2;
            info.extraSidAddresses = rd.be16(offExtraSids);
        }
        if (version >= 4)
            info.sidModels |= ((flags >> 8) & 0x03) << 4;
        info.freePageStart = rd.u8(offRelocStart);
        info.freePageCount = rd.u8(offRelocPages);
    }
    if (rd.overran()) {
        info.formatText = _sidtune_truncated;
        return false;
    }

    if (rsid) {
        if (!checkRealC64Info(speed)) {
            info.formatText = _sidtune_invalid;
            return false;
        }
        speed = 0xFFFFFFFF; // every song of a real C64 tune runs on the CIA timer
    }
    convertOldStyleSpeedToTables(speed, info.clock);

    // The C64 data, and the embedded load address when the header has none,
    // must lie inside the image.
    const std::uint32_t needed = info.loadAddress == 0 ? 2 : 0;
    // Example: bufLen 0x7E, dataOffset 0x7C and load 0 leave two bytes, the load address is read
    // from them, and dataLength becomes 0.
    if (dataOffset > bufLen || bufLen - dataOffset < needed) {
        info.formatText = _sidtune_invalid;
        return false;
    }
    if (info.loadAddress == 0) {
        info.loadAddress = rd.le16(dataOffset);
        dataOffset += 2;
    }
    info.dataLength = bufLen - dataOffset;

    if (info.tuneKind != KIND_BASIC && info.initAddress == 0)
        info.initAddress = info.loadAddress;

    if (!checkCompatibility()) {
        info.formatText = _sidtune_invalid;
        return false;
    }
    if (fromRelease39(info.collectionVersion) && !checkRelocInfo()) {
        info.formatText = _sidtune_reloc;
        return false;
    }

    // The raw 32 bytes, trailing NULs included, go into both rawTexts and infoStrings, and only
    // once the image is accepted.
    for (std::uint32_t k = 0; k < 3; ++k) {
        rawTexts[k] = rd.bytes(offTexts + textSize * k, textSize);
        info.infoStrings[k] = rawTexts[k];
    }
    return true;
}

bool sidTune::checkRealC64Info(std::uint32_t speed)
{
    // Load, play and speed must all be 0, and a BASIC tune also needs init 0, as
    // checkCompatibility demands again.
    if (info.loadAddress != 0 || info.playAddress != 0 || speed != 0)
        return false;
    return info.tuneKind != KIND_BASIC || info.initAddress == 0;
}

bool sidTune::checkCompatibility()
{
    switch (info.tuneKind) {
    case KIND_REAL_C64: {
        const std::uint16_t init = info.initAddress;
        // Init must avoid 0xA000-0xBFFF and everything from 0xD000, and it must lie within the
        // loaded bytes: load 0x0801 with 0x100 bytes allows init 0x0801 to 0x0900, and with no
        // data the tune is refused.
        if ((init >= 0xA000 && init <= 0xBFFF) || init >= 0xD000)
            return false;
        if (init < info.loadAddress)
            return false;
        const std::uint32_t lastByte = std::uint32_t{info.loadAddress} + info.dataLength - 1;
        if (init > lastByte)
            return false;
        break;
    }
    case KIND_BASIC:
        break;
    default:
        return true;
    }
    // Both RSID kinds need a load address of at least 0x07E8 and play 0; a BASIC tune also needs
    // init 0.
    if (info.loadAddress < 0x07E8)
        return false;
    if (info.playAddress != 0)
        return false;
    return info.tuneKind == KIND_REAL_C64 || info.initAddress == 0;
}

bool sidTune::checkRelocInfo()
{
    // A start of 0xFF or a count of 0 means no free pages: the other field is zeroed and the range
    // is accepted.
    if (info.freePageStart == 0xFF) {
        info.freePageCount = 0;
        return true;
    }
    if (info.freePageCount == 0) {
        info.freePageStart = 0;
        return true;
    }
    const std::uint8_t startPage = info.freePageStart;
    const auto endPage = static_cast<std::uint8_t>(startPage + info.freePageCount - 1);
    // The end page is computed in 8 bits: start 0xF0 with 0x20 pages ends at 0x0F, below the
    // start.
    if (endPage < startPage)
        return false; // the range runs past page 0xFF
    auto inRange = [&](std::uint8_t page) { return page >= startPage && page <= endPage; };

    // Only the two end pages of the load image are tested.
    const auto loadPage = static_cast<std::uint8_t>(info.loadAddress >> 8);
    if (inRange(loadPage))
        return false;
    const auto lastPage = static_cast<std::uint8_t>(loadPage + ((info.dataLength - 1) >> 8));
    if (inRange(lastPage))
        return false;

    // Both ends must lie in 0x04-0xCF outside 0xA0-0xBF; start 0x20 with 0x10 pages, ending at
    // 0x2F, passes.
    if ((startPage >= 0xA0 && startPage <= 0xBF) || startPage < 0x04 || startPage > 0xCF)
        return false;
    if ((endPage >= 0xA0 && endPage <= 0xBF) || endPage > 0xCF)
        return false;
    return true;
}

bool sidTune::PSID_fileSupportSave(std::ofstream& toFile, const std::uint8_t* dataBuffer)
{
    // Precondition: dataOffset lies within fileLength, and there is a buffer whenever data follows
    // it.
    if (dataOffset > info.fileLength || (dataBuffer == nullptr && info.fileLength > dataOffset))
        return false;

    std::uint8_t header[headerSize] = {};
    const bool rsid = isRsidKind(info.tuneKind);
    std::memcpy(header, rsid ? "RSID" : "PSID", 4);
    putBE16(header + offVersion, info.headerVersion);
    // The header always ends at 0x7C and stores load 0, so the load address is written in front of
    // the data as two little-endian bytes below.
    putBE16(header + offDataOffset, headerSize);
    putBE16(header + offLoad, 0);
    putBE16(header + offInit, info.tuneKind == KIND_BASIC ? 0 : info.initAddress);
    putBE16(header + offPlay, rsid ? 0 : info.playAddress);
    putBE16(header + offSongs, info.songCount);
    putBE16(header + offStart, info.startSong);

    std::uint32_t speed = 0;
    const unsigned speedSongs = std::min<unsigned>(info.songCount, 32);
    // Bit i is set for each of the first 32 songs whose speed is 60; RSID images store 0.
    for (unsigned i = 0; i < speedSongs; ++i) {
        if (info.songSpeed[i] == 60)
            speed |= 1u << i;
    }
    if (rsid)
        speed = 0;
    putBE16(header + offSpeed, static_cast<std::uint16_t>(speed >> 16));
    putBE16(header + offSpeed + 2, static_cast<std::uint16_t>(speed));

    for (std::uint32_t k = 0; k < 3; ++k) {
        const std::string& text = info.infoStrings[k];
        // Texts longer than 32 bytes are cut; shorter ones end in the zeros the header was filled
        // with.
        std::memcpy(header + offTexts + textSize * k, text.data(), std::min<std::size_t>(text.size(), textSize));
    }

    std::uint16_t flags = info.usesMusPlayer ? 0x0001 : 0;
    // Before release 3.9 only the music player bit is written, and the relocation bytes stay 0.
    if (fromRelease39(info.collectionVersion)) {
        if (info.tuneKind == KIND_PLAYSID || info.tuneKind == KIND_BASIC)
            flags |= 0x0002;
        flags |= (info.clock & 0x03) << 2;
        flags |= (info.sidModels & 0x3F) << 4;
        header[offRelocStart] = info.freePageStart;
        header[offRelocPages] = info.freePageCount;
    }
    putBE16(header + offFlags, flags);
    if (info.headerVersion > 2)
        putBE16(header + offExtraSids, info.extraSidAddresses);

    toFile.write(reinterpret_cast<const char*>(header), headerSize);
    const char load[2] = {static_cast<char>(info.loadAddress & 0xFF), static_cast<char>(info.loadAddress >> 8)};
    toFile.write(load, 2);
    // The guard above keeps this from wrapping; only bytes from dataOffset on are copied, so an
    // embedded load address already skipped on reading is not written twice.
    const std::uint32_t count = info.fileLength - dataOffset;
    if (count > 0)
        toFile.write(reinterpret_cast<const char*>(dataBuffer + dataOffset), count);
    // One check covers all three writes, as failbit stays set once any of them fails.
    return !toFile.fail();
}

bool sidTune::savePSIDfile(std::filesystem::path fileName, bool overWriteFlag)
{
    if (!status)
        return false;
    // The data range must lie inside the cached image; refuse before the
    // file is touched.
    if (dataOffset > info.fileLength || info.fileLength > cacheLength || !cacheBuffer) {
        info.statusText = text_fileIoError;
        return false;
    }
    // PSID_fileSupportSave reads from the cached image, which the check above has confirmed covers
    // the data range.
    return writeFileSafely(fileName, overWriteFlag, [this](std::ofstream& out) {
        return PSID_fileSupportSave(out, cacheBuffer.get());
    });
}
