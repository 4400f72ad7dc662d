#pragma once
// A small PP20 packer for the tests: the exact inverse of the unpacker, with
// knobs to force shapes and a token level for streams that break the rules.
//
// The unpacker reads the stream from the end of the file towards its start,
// 32-bit big-endian words, bits from the lowest upwards, the first bit taken
// being the highest bit of a field; it fills the output from its end. So the
// packer walks the data from its last byte to its first, and the bit writer
// collects bits in the order they are taken and lays them out at the end.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport::pp {

// Offset widths in bits for match kinds 0 to 3.
using Efficiency = std::array<std::uint8_t, 4>;

inline constexpr Efficiency fastTable{9, 9, 9, 9};
inline constexpr Efficiency mediocreTable{9, 10, 10, 10};
inline constexpr Efficiency goodTable{9, 10, 11, 11};
inline constexpr Efficiency veryGoodTable{9, 10, 12, 12};
inline constexpr Efficiency bestTable{9, 10, 12, 13};

struct NamedTable {
    Efficiency table;
    const char* text;  // the unpacker's result text for it
};
inline constexpr NamedTable allTables[] = {
    {fastTable, "PowerPacker: fast compression"},
    {mediocreTable, "PowerPacker: mediocre compression"},
    {goodTable, "PowerPacker: good compression"},
    {veryGoodTable, "PowerPacker: very good compression"},
    {bestTable, "PowerPacker: best compression"},
};

// Collects stream bits in the order the unpacker takes them.
class BitWriter {
public:
    // The low n bits of value (n 0 to 32), highest first. Throws
    // std::invalid_argument when value does not fit.
    void put(std::uint32_t value, int n);
    std::size_t size() const { return count; }

    // The skip count that makes the bits fill whole words exactly.
    int autoSkip() const { return static_cast<int>((32 - count % 32) % 32); }
    // The stream bytes as they lie in the file, with skip (0 to 31; -1:
    // autoSkip) unused bits at the bottom of the first word read and zero
    // bits filling the last word read. At least one word.
    std::string stream(int skip = -1) const;
    // A complete PP20 file of this stream.
    std::string file(const Efficiency& table, std::uint32_t unpackedLen, int skip = -1) const;

private:
    std::vector<std::uint32_t> packed;  // bit j at packed[j / 32], bit j % 32
    std::size_t count = 0;
};

// Assembles "PP20", four table bytes (any), the stream, the 24-bit length
// and the skip byte (any, so damaged trailers can be made too).
std::string ppFile(std::string_view tableBytes, std::string_view stream,
                   std::uint32_t unpackedLen, std::uint8_t skip);
std::string ppFile(const Efficiency& table, std::string_view stream,
                   std::uint32_t unpackedLen, std::uint8_t skip);

// Stream tokens, in the order the unpacker meets them.
struct Literal {
    std::string bytes;  // in unpacking order: the byte nearest the data's end first
};
struct Match {
    unsigned kind;        // 0 to 3
    std::uint32_t offset; // the offset field: the source is offset + 1 bytes above
    std::uint32_t length = 0;  // kind 3 only (5 and more); kinds 0-2 copy kind + 2
    bool wide = true;     // kind 3: efficiency[3] offset bits, else 7
};
struct Bits {
    std::uint32_t value;
    int n;
};
struct Token {
    Token(Literal l) : type(literal), lit(std::move(l)) {}
    Token(Match m) : type(match), copy(m) {}
    Token(Bits b) : type(bits), raw(b) {}
    enum Type { literal, match, bits } type;
    Literal lit;
    Match copy{};
    Bits raw{};
};

// Writes tokens as the unpacker reads them: a literal run is the bit 0, its
// count groups and bytes; a match not straight after a literal run gets the
// bit 1 first; Bits go in as they are. Nothing is checked beyond field
// widths, so rule-breaking streams can be made.
void encode(BitWriter& out, const std::vector<Token>& tokens, const Efficiency& table);

struct Options {
    Efficiency table = bestTable;
    int skip = -1;              // trailer skip count, -1: fill the first word exactly
    bool matches = true;        // false: the whole data as one literal run
    bool narrow = true;         // kind 3 uses the 7-bit offset when it fits
    std::uint32_t minMatch = 2; // shorter matches are not taken
    std::uint32_t maxMatch = 0; // 0: no limit
    int chain = 16;             // candidates tried per position
};

// Greedy tokens for data (matches found with hash chains).
std::vector<Token> tokenize(std::string_view data, const Options& options);
// A complete PP20 file of data.
std::string pack(std::string_view data, const Options& options = {});

// What a token list holds, to show that a test reaches every shape.
struct Shapes {
    std::size_t literalRuns = 0, longLiteralRuns = 0;  // long: 4 bytes and more
    std::size_t kinds[4] = {};
    std::size_t narrowKind3 = 0, wideKind3 = 0, longKind3 = 0;  // long: 12 and more
};
Shapes shapesOf(const std::vector<Token>& tokens);

} // namespace testsupport::pp
