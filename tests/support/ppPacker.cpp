/*
 * Builds compressed test files headed "PP20" from data, with full control over the bit stream they
 * carry. BitWriter gathers bits into 32-bit words. stream() shifts them by a skip count and writes
 * the words in reverse order, each big-endian, and ppFile() frames the result with the table, a
 * 24-bit length and the skip byte. tokenize() finds literal runs and matches in the reversed data
 * with hash chains, and encode() turns the tokens into bits using the efficiency table's offset
 * widths. pack() chains tokenize, encode and file. shapesOf() counts which encodings a token list
 * uses.
 */
#include "support/ppPacker.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport::pp {

void BitWriter::put(std::uint32_t value, int n)
{
    // At n = 32 the fit check is skipped, since shifting a 32-bit value by 32 is undefined.
    if (n < 0 || n > 32 || (n < 32 && (value >> n) != 0))
        throw std::invalid_argument("BitWriter::put: value does not fit");
    // The highest of the n bits goes first; stream bit k lands at bit k % 32 of word k / 32. For
    // example, put(5, 3) on an empty writer stores 1, 0, 1 as word 0 = 0b101.
    for (int i = n - 1; i >= 0; --i) {
        if (count % 32 == 0)
            packed.push_back(0);
        packed.back() |= ((value >> i) & 1U) << (count % 32);
        ++count;
    }
}

std::string BitWriter::stream(int skip) const
{
    if (skip < 0)
        skip = autoSkip();
    if (skip > 31)
        throw std::invalid_argument("BitWriter::stream: skip above 31");
    // Word m (in reading order) holds stream bits from 32 * m - skip on.
    const std::size_t words = std::max<std::size_t>(1, (count + skip + 31) / 32);
    auto at = [this](std::size_t i) { return i < packed.size() ? packed[i] : 0U; };
    std::string out(words * 4, '\0');
    for (std::size_t m = 0; m < words; ++m) {
        std::uint32_t w = at(m) << skip;
        // The low skip bits of each word are filled from the top of the word before it; at skip 0
        // the shift by 32 would be undefined, hence the guard.
        if (skip > 0 && m > 0)
            w |= at(m - 1) >> (32 - skip);
        // The first word read lies last in the file.
        const std::size_t pos = (words - 1 - m) * 4;
        out[pos] = static_cast<char>(w >> 24);
        out[pos + 1] = static_cast<char>(w >> 16);
        out[pos + 2] = static_cast<char>(w >> 8);
        out[pos + 3] = static_cast<char>(w);
    }
    return out;
}

std::string BitWriter::file(const Efficiency& table, std::uint32_t unpackedLen, int skip) const
{
    // The skip is settled once, so the stream and the trailing skip byte agree.
    if (skip < 0)
        skip = autoSkip();
    return ppFile(table, stream(skip), unpackedLen, static_cast<std::uint8_t>(skip));
}

std::string ppFile(std::string_view tableBytes, std::string_view stream,
                   std::uint32_t unpackedLen, std::uint8_t skip)
{
    // For example, 0x1000000 is refused; 300 is written as the bytes 00 01 2C.
    if (unpackedLen > 0xFFFFFF)
        throw std::invalid_argument("ppFile: length above 24 bits");
    std::string out = "PP20";
    out += tableBytes;
    out += stream;
    out += static_cast<char>(unpackedLen >> 16);
    out += static_cast<char>(unpackedLen >> 8);
    out += static_cast<char>(unpackedLen);
    out += static_cast<char>(skip);
    return out;
}

std::string ppFile(const Efficiency& table, std::string_view stream,
                   std::uint32_t unpackedLen, std::uint8_t skip)
{
    // Each table entry becomes one byte between the magic and the stream.
    const std::string bytes(table.begin(), table.end());
    return ppFile(std::string_view(bytes), stream, unpackedLen, skip);
}

namespace {

// Writes n (at least 0) as groups of the given width: a full group means
// another one follows.
void putGroups(BitWriter& out, std::uint32_t n, int width)
{
    // width must stay below 32 for this shift. For example, n = 5 at width 2 writes the groups 3
    // and 2, and n = 3 writes 3 and then 0, since a full group always promises another.
    const std::uint32_t full = (1U << width) - 1;
    for (;;) {
        const std::uint32_t g = std::min(n, full);
        out.put(g, width);
        n -= g;
        if (g != full)
            return;
    }
}

void encodeLiteral(BitWriter& out, const Literal& lit)
{
    if (lit.bytes.empty())
        throw std::invalid_argument("encode: empty literal run");
    // A 0 flag opens a literal run. A 4-byte run then writes 3 as the groups 3 and 0, followed by
    // 32 bits of data.
    out.put(0, 1);
    putGroups(out, static_cast<std::uint32_t>(lit.bytes.size() - 1), 2);
    for (const char c : lit.bytes)
        out.put(static_cast<unsigned char>(c), 8);
}

void encodeMatch(BitWriter& out, const Match& m, const Efficiency& table)
{
    if (m.kind > 3)
        throw std::invalid_argument("encode: match kind above 3");
    out.put(m.kind, 2);
    if (m.kind < 3) {
        // Kinds 0 to 2 carry no length field: tokenize() gives them lengths 2, 3 and 4. put()
        // throws if the offset exceeds table[kind] bits.
        out.put(m.offset, table[m.kind]);
        return;
    }
    if (m.length < 5)
        throw std::invalid_argument("encode: kind 3 shorter than 5");
    out.put(m.wide ? 1 : 0, 1);
    // A narrow kind 3 holds offsets up to 127 in 7 bits; a wide one uses table[3] bits.
    out.put(m.offset, m.wide ? table[3] : 7);
    putGroups(out, m.length - 5, 3);
}

} // namespace

void encode(BitWriter& out, const std::vector<Token>& tokens, const Efficiency& table)
{
    bool afterLiteral = false;
    for (const auto& t : tokens) {
        switch (t.type) {
        case Token::literal:
            encodeLiteral(out, t.lit);
            break;
        case Token::match:
            // Straight after a literal run the match needs no bit of its own.
            if (!afterLiteral)
                out.put(1, 1);
            encodeMatch(out, t.copy, table);
            break;
        case Token::bits:
            // Raw bits are written as given, and afterLiteral is cleared after them.
            out.put(t.raw.value, t.raw.n);
            break;
        }
        afterLiteral = t.type == Token::literal;
    }
}

std::vector<Token> tokenize(std::string_view data, const Options& options)
{
    const auto& eff = options.table;
    // The unpacker produces the data from its end: match in reversed data,
    // where an offset field o copies from o + 1 bytes back.
    const std::string r(data.rbegin(), data.rend());
    const std::size_t n = r.size();
    const auto byte = [&r](std::size_t i) { return static_cast<unsigned char>(r[i]); };
    // Offsets for kind 3 reach table[3] bits, so distances up to 2^table[3] (offset 2^table[3] −
    // 1) are allowed.
    const std::size_t window = std::size_t{1} << eff[3];

    constexpr int hashBits = 16;
    std::vector<std::int32_t> head(std::size_t{1} << hashBits, -1);
    std::vector<std::int32_t> prev(n, -1);
    // The 3-byte hash needs two bytes after i, so 2-byte matches are found through this table of
    // the latest position of each byte pair.
    std::vector<std::int32_t> lastPair(std::size_t{1} << 16, -1);
    const auto hash3 = [&](std::size_t i) {
        const std::uint32_t v = (std::uint32_t{byte(i)} << 16) | (std::uint32_t{byte(i + 1)} << 8) |
                                byte(i + 2);
        // Multiplies and keeps the top 16 bits as the bucket index.
        return (v * 2654435761U) >> (32 - hashBits);
    };
    const auto insert = [&](std::size_t i) {
        if (i + 2 < n) {
            const auto h = hash3(i);
            prev[i] = head[h];
            head[h] = static_cast<std::int32_t>(i);
        }
        if (i + 1 < n)
            lastPair[(byte(i) << 8) | byte(i + 1)] = static_cast<std::int32_t>(i);
    };
    // The longest length that some match kind can take at distance d.
    const auto usable = [&](std::size_t len, std::size_t d) -> std::size_t {
        // Shorter matches need a shorter distance: if table[1] were 10, a length of 3 would need d
        // ≤ 1024, and otherwise it would fall back to 2 or to 0.
        if (len >= 5)
            return len;
        if (len >= 4 && d <= (std::size_t{1} << eff[2]))
            return 4;
        if (len >= 3 && d <= (std::size_t{1} << eff[1]))
            return 3;
        if (len >= 2 && d <= (std::size_t{1} << eff[0]))
            return 2;
        return 0;
    };

    std::vector<Token> tokens;
    std::string literal;
    std::size_t i = 0;
    while (i < n) {
        std::size_t bestLen = 0, bestDist = 0;
        if (options.matches) {
            // A match never runs past the data's end, and maxMatch (when nonzero) caps it further.
            std::size_t limit = n - i;
            if (options.maxMatch != 0)
                limit = std::min<std::size_t>(limit, options.maxMatch);
            const auto consider = [&](std::int32_t cand) {
                const std::size_t d = i - static_cast<std::size_t>(cand);
                if (d > window)
                    return;
                std::size_t len = 0;
                // The copy may overlap position i, as a run of one repeated byte does; len < limit
                // keeps i + len inside r.
                while (len < limit && r[static_cast<std::size_t>(cand) + len] == r[i + len])
                    ++len;
                len = usable(len, d);
                // Chains run from the nearest position back, and only a strictly longer length
                // replaces the best, so ties keep the nearest match.
                if (len > bestLen) {
                    bestLen = len;
                    bestDist = d;
                }
            };
            if (i + 2 < n) {
                std::int32_t cand = head[hash3(i)];
                for (int tries = 0; cand >= 0 && i - static_cast<std::size_t>(cand) <= window &&
                                    tries < options.chain && bestLen < limit;
                     ++tries, cand = prev[static_cast<std::size_t>(cand)])
                    consider(cand);
            }
            // Tried only when no match of 2 or more was found, for example near the end where i +
            // 2 < n fails.
            if (bestLen < 2 && i + 1 < n) {
                const std::int32_t cand = lastPair[(byte(i) << 8) | byte(i + 1)];
                if (cand >= 0)
                    consider(cand);
            }
        }
        // Below minMatch, or below 2, the byte joins the pending literal run instead.
        if (bestLen >= std::max<std::uint32_t>(options.minMatch, 2)) {
            if (!literal.empty()) {
                tokens.push_back(Literal{literal});
                literal.clear();
            }
            const auto offset = static_cast<std::uint32_t>(bestDist - 1);
            const auto len = static_cast<std::uint32_t>(bestLen);
            if (len >= 5)
                tokens.push_back(Match{3, offset, len, !(options.narrow && offset < 128)});
            else
                tokens.push_back(Match{len - 2, offset});
            // Every covered position is indexed, so later matches can start inside this one.
            for (std::size_t e = i + bestLen; i < e; ++i)
                insert(i);
        } else {
            literal += r[i];
            insert(i);
            ++i;
        }
    }
    if (!literal.empty())
        tokens.push_back(Literal{literal});
    // Nothing to unpack: the first bit must say "no literal run".
    if (tokens.empty())
        tokens.push_back(Bits{1, 1});
    return tokens;
}

std::string pack(std::string_view data, const Options& options)
{
    BitWriter w;
    encode(w, tokenize(data, options), options.table);
    // The length is cut to 32 bits here; ppFile() refuses anything above 24 bits.
    return w.file(options.table, static_cast<std::uint32_t>(data.size()), options.skip);
}

Shapes shapesOf(const std::vector<Token>& tokens)
{
    Shapes s;
    for (const auto& t : tokens) {
        if (t.type == Token::literal) {
            ++s.literalRuns;
            // Runs of 4 or more bytes have a length − 1 of at least 3, which fills a 2-bit group
            // and so needs a second one.
            s.longLiteralRuns += t.lit.bytes.size() >= 4;
        } else if (t.type == Token::match) {
            ++s.kinds[t.copy.kind & 3];
            if (t.copy.kind == 3) {
                ++(t.copy.wide ? s.wideKind3 : s.narrowKind3);
                // Lengths of 12 or more have a length − 5 of at least 7, a full 3-bit group
                // followed by another.
                s.longKind3 += t.copy.length >= 12;
            }
        }
    }
    return s;
}

} // namespace testsupport::pp
