#include "sidtune/pp_.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <ios>

// PP20 layout: "PP20", four efficiency bytes, the packed bit stream, then a
// 24-bit unpacked length and the number of unused bits in the stream's first
// word. The stream is read backwards from the trailer in big-endian 32-bit
// words, bits from the lowest upwards, and it fills the output from its end.

namespace {

const char text_fast[] = "PowerPacker: fast compression";
const char text_mediocre[] = "PowerPacker: mediocre compression";
const char text_good[] = "PowerPacker: good compression";
const char text_verygood[] = "PowerPacker: very good compression";
const char text_best[] = "PowerPacker: best compression";
const char text_uncompressed[] = "Not compressed with PowerPacker (PP20)";
const char text_unrecognized[] = "PowerPacker: Unrecognized compression method";
const char text_packeddatacorrupt[] = "PowerPacker: Packed data is corrupt";

const char PP_ID[] = "PP20";

struct EfficiencyTable {
    std::uint8_t widths[4];
    const char* text;
};

const EfficiencyTable knownTables[] = {
    {{9, 9, 9, 9}, text_fast},
    {{9, 10, 10, 10}, text_mediocre},
    {{9, 10, 11, 11}, text_good},
    {{9, 10, 12, 12}, text_verygood},
    {{9, 10, 12, 13}, text_best},
};

// Magic and table, which recognition has read: a shorter measure means the
// file changed since, so its trailer is not trusted. In a file of 8 to 11
// bytes the trailer overlaps the table and is taken as it lies.
constexpr std::streamoff headerLen = 8;
// The largest count one stream read takes.
constexpr std::size_t maxReadPiece = 0x7FFFFFFF;

// Working state of the current call.
bool isCompressed = false;
std::uint32_t outputLen = 0;
bool globalError = false;
std::uint8_t efficiency[4] = {};
std::unique_ptr<std::uint8_t[]> sourceBuf;
std::size_t readPtr = 0;     // offset in sourceBuf of the word loaded last
std::uint32_t current = 0;   // bits of that word not yet taken, lowest next
int bits = 0;                // how many of them are left
std::size_t writePtr = 0;    // offset in the output of the lowest byte written

constexpr std::array<std::uint8_t, 256> makeReversedBytes()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (int b = 0; b < 8; ++b)
            r |= ((v >> b) & 1U) << (7 - b);
        table[v] = static_cast<std::uint8_t>(r);
    }
    return table;
}
constexpr auto reversedBytes = makeReversedBytes();

// The low n bits of v (n at most 16) in reverse order: the first bit taken
// becomes the highest bit of the field.
inline std::uint32_t reverseLow(std::uint32_t v, int n)
{
    const std::uint32_t r = (std::uint32_t{reversedBytes[v & 0xFF]} << 8) |
                            reversedBytes[(v >> 8) & 0xFF];
    return r >> (16 - n);
}

void corrupt()
{
    globalError = true;
    ppErrorString = text_packeddatacorrupt;
}

void ppFreeMem()
{
    sourceBuf.reset();
}

// Loads the word before the last one loaded. Running off the start of the
// file leaves current as it is: all its bits are taken by then, so every
// further bit reads as 0 and the decoding loops run out.
void bytesTOudword()
{
    if (readPtr < 4) {
        corrupt();
        return;
    }
    readPtr -= 4;
    const std::uint8_t* p = sourceBuf.get() + readPtr;
    current = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
              (std::uint32_t{p[2]} << 8) | p[3];
}

// Takes a field of n bits (1 to 13).
std::uint32_t ppRead(int n)
{
    if (n < bits) {
        const std::uint32_t v = reverseLow(current, n);
        current >>= n;
        bits -= n;
        return v;
    }
    // The field takes the rest of this word and maybe the start of the next.
    const int head = bits;
    std::uint32_t v = reverseLow(current, head);
    current >>= head;
    bytesTOudword();
    bits = 32;
    const int tail = n - head;
    if (tail > 0) {
        v = (v << tail) | reverseLow(current, tail);
        current >>= tail;
        bits -= tail;
    }
    return v;
}

// Releases what the caller's pointer holds, then gives it a new buffer of
// len bytes.
std::uint8_t* handOver(std::unique_ptr<std::uint8_t[]>& destBuf, std::uint32_t len)
{
    destBuf.reset();
    destBuf.reset(new std::uint8_t[len]);
    return destBuf.get();
}

// Reads the whole file into sourceBuf; returns its length, or -1 when the
// stream cannot be measured or read.
std::streamoff readSource(std::ifstream& source)
{
    source.clear();
    source.seekg(0, std::ios::end);
    const std::streamoff len = source.tellg();
    if (!source || len < headerLen)
        return len < 0 ? -1 : len;
    sourceBuf.reset(new std::uint8_t[static_cast<std::size_t>(len)]);
    source.seekg(0, std::ios::beg);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(len)) {
        const auto piece = static_cast<std::streamsize>(
            std::min(static_cast<std::size_t>(len) - done, maxReadPiece));
        source.read(reinterpret_cast<char*>(sourceBuf.get() + done), piece);
        if (source.gcount() != piece)
            return -1;
        done += static_cast<std::size_t>(piece);
    }
    return len;
}

// Copies length bytes from offset + 1 positions above, byte by byte
// downwards, so a short offset repeats what it has just written.
void copyMatch(std::uint8_t* out, std::uint32_t offset, std::uint32_t length)
{
    std::uint8_t* dest = out + writePtr;
    std::uint8_t* const stop = dest - length;
    if (offset == 0) {
        std::memset(stop, dest[0], length);
    } else if (offset >= length - 1) {
        std::memcpy(stop, stop + offset + 1, length);
    } else {
        while (dest != stop) {
            --dest;
            dest[0] = dest[offset + 1];
        }
    }
    writePtr -= length;
}

// Every loop below is bounded by the room left below writePtr; once the
// stream has run out no further byte is written.
void unpack(std::uint8_t* out)
{
    do {
        if (ppRead(1) == 0) {
            std::uint32_t count = 0;
            std::uint32_t group;
            do {
                group = ppRead(2);
                count += group;
            } while (group == 3 && count < writePtr);
            ++count;
            if (globalError || count > writePtr) {
                corrupt();
                return;
            }
            for (; count > 0; --count)
                out[--writePtr] = static_cast<std::uint8_t>(ppRead(8));
            if (globalError)
                return;
        }
        if (writePtr > 0) {
            const auto kind = ppRead(2);
            std::uint32_t offset;
            std::uint32_t length;
            if (kind < 3) {
                length = kind + 2;
                offset = ppRead(efficiency[kind]);
            } else {
                const int width = ppRead(1) ? efficiency[3] : 7;
                offset = ppRead(width);
                std::uint32_t group = ppRead(3);
                length = group + 5;
                while (group == 7 && length <= writePtr) {
                    group = ppRead(3);
                    length += group;
                }
            }
            if (globalError || length > writePtr || offset >= outputLen - writePtr) {
                corrupt();
                return;
            }
            copyMatch(out, offset, length);
        }
    } while (writePtr > 0);
}

// sourceBuf never outlives a call, however the call ends.
struct SourceRelease {
    SourceRelease() = default;
    SourceRelease(const SourceRelease&) = delete;
    SourceRelease& operator=(const SourceRelease&) = delete;
    ~SourceRelease() { ppFreeMem(); }
};

} // namespace

const char* ppErrorString = nullptr;

bool depp(std::ifstream& source, std::unique_ptr<std::uint8_t[]>& destBuf)
{
    outputLen = 0;
    globalError = false;
    isCompressed = false;
    const SourceRelease release;

    char header[8];
    source.clear();
    source.seekg(0, std::ios::beg);
    source.read(header, 4);
    if (source.gcount() != 4 || std::memcmp(header, PP_ID, 4) != 0) {
        ppErrorString = text_uncompressed;
        return false;
    }
    source.read(header + 4, 4);
    const EfficiencyTable* table = nullptr;
    if (source.gcount() == 4) {
        for (const auto& known : knownTables)
            if (std::memcmp(header + 4, known.widths, 4) == 0)
                table = &known;
    }
    if (table == nullptr) {
        ppErrorString = text_unrecognized;
        return false;
    }
    std::memcpy(efficiency, table->widths, 4);
    isCompressed = true;

    const std::streamoff fileLen = readSource(source);
    if (fileLen < headerLen) {
        // No trusted trailer: hand over an empty buffer.
        handOver(destBuf, 0);
        corrupt();
        return false;
    }
    const std::uint8_t* trailer = sourceBuf.get() + fileLen - 4;
    outputLen = (std::uint32_t{trailer[0]} << 16) | (std::uint32_t{trailer[1]} << 8) |
                trailer[2];
    const int skip = trailer[3];
    readPtr = static_cast<std::size_t>(fileLen) - 4;

    std::uint8_t* out = handOver(destBuf, outputLen);
    ppErrorString = table->text;
    writePtr = outputLen;

    if (skip > 31) {
        corrupt();
        return false;
    }
    bits = 32 - skip;
    bytesTOudword();
    current >>= skip;

    unpack(out);
    return !globalError;
}

bool ppIsCompressed()
{
    return isCompressed;
}

std::uint32_t ppUncompressedLen()
{
    return outputLen;
}
