/*
 * Turns a PsidImage into file bytes: 16-bit big-endian fields at fixed header offsets, three
 * NUL-padded 32-byte texts, zero padding up to dataOffset, then the data part. c64Data builds a
 * data part with its little-endian load address, rsidImage gives a valid RSID image, and be16At
 * and be32At read big-endian values back so tests can check a header.
 */
#include "support/psidImage.h"

namespace testsupport {

namespace {

void put16(std::string& s, std::size_t off, std::uint16_t v)
{
    s[off] = static_cast<char>(v >> 8);
    s[off + 1] = static_cast<char>(v & 0xFF);
}

} // namespace

std::string PsidImage::bytes() const
{
    std::string h(0x7C, '\0');
    // At most four magic characters are copied; a shorter magic leaves NULs after it.
    for (std::size_t i = 0; i < 4 && i < magic.size(); ++i)
        h[i] = magic[i];
    put16(h, 0x04, version);
    put16(h, 0x06, dataOffset);
    put16(h, 0x08, load);
    put16(h, 0x0A, init);
    put16(h, 0x0C, play);
    put16(h, 0x0E, songs);
    put16(h, 0x10, start);
    // The 32-bit speed is split into halves: the high one at 0x12, the low one at 0x14.
    put16(h, 0x12, static_cast<std::uint16_t>(speed >> 16));
    put16(h, 0x14, static_cast<std::uint16_t>(speed & 0xFFFF));
    for (std::size_t k = 0; k < 3; ++k)
        h.replace(0x16 + 32 * k, 32, (texts[k] + std::string(32, '\0')).substr(0, 32));
    put16(h, 0x76, flags);
    h[0x78] = static_cast<char>(relocStart);
    h[0x79] = static_cast<char>(relocPages);
    put16(h, 0x7A, extraSids);
    // A dataOffset below 0x7C does not shrink the header, so the data still begins at 0x7C.
    if (dataOffset > h.size())
        h.resize(dataOffset, '\0');
    return h + data;
}

std::string c64Data(std::uint16_t load, std::size_t count, std::uint8_t fill)
{
    std::string d;
    // Little-endian, unlike the header fields: load 0x0801 gives the bytes 01 08.
    d += static_cast<char>(load & 0xFF);
    d += static_cast<char>(load >> 8);
    d.append(count, static_cast<char>(fill));
    return d;
}

PsidImage rsidImage()
{
    PsidImage img;
    img.magic = "RSID";
    img.init = 0;
    img.play = 0;
    img.data = c64Data(0x0801, 0x100);
    return img;
}

std::uint16_t be16At(const std::string& image, std::size_t off)
{
    // image.at throws std::out_of_range when the value runs past the end of the image.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(image.at(off)) << 8) |
                                      static_cast<unsigned char>(image.at(off + 1)));
}

std::uint32_t be32At(const std::string& image, std::size_t off)
{
    return (std::uint32_t{be16At(image, off)} << 16) | be16At(image, off + 2);
}

} // namespace testsupport
