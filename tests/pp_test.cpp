/*
 * Tests depp, the PowerPacker unpacker, on files built by hand or by the test-side packer in
 * testsupport::pp (pack, tokenize, encode with a BitWriter). Unpack writes each file to one
 * temporary path and hands depp an ifstream on it, so every case goes through a real file. After
 * each call the tests check the unpacker's global state (ppIsCompressed, ppErrorString,
 * ppUncompressedLen) and the caller's buffer. Several tests run a successful unpack first, so the
 * checks also prove that the next call overwrites that state. An unrecognised file leaves the
 * caller's buffer as it was; a corrupt stream still hands over a buffer of the trailer's length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "sidtune/pp_.h"
#include "support/files.h"
#include "support/ppPacker.h"

namespace pp = testsupport::pp;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// These strings are compared exactly with ppErrorString, so any change to the unpacker's messages
// must be mirrored here.
const std::string textUncompressed = "Not compressed with PowerPacker (PP20)";
const std::string textUnrecognized = "PowerPacker: Unrecognized compression method";
const std::string textCorrupt = "PowerPacker: Packed data is corrupt";
const std::string textFast = "PowerPacker: fast compression";
const std::string textBest = "PowerPacker: best compression";

// Each int is narrowed to char, so values from 128 to 255 keep their bit pattern in the string.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (const int b : list)
        s += static_cast<char>(b);
    return s;
}

// The same seed always gives the same bytes; each byte is the low 8 bits of one 32-bit draw.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// A file made of tokens.
std::string tokenFile(const std::vector<pp::Token>& tokens, std::uint32_t len,
                      int skip = -1, const pp::Efficiency& table = pp::bestTable)
{
    // Encodes the tokens with the given table, then wraps the bits into a whole file with unpacked
    // length len and skip count skip; -1 leaves the skip to the writer.
    pp::BitWriter w;
    pp::encode(w, tokens, table);
    return w.file(table, len, skip);
}

// A file whose last stream words are its own magic and table: the n packed
// bytes (7 or 8) are the header's last n bytes with their bits reversed.
// With 8 the stream takes the magic word's last bit.
std::string headerAsStreamFile(std::size_t n, std::string& data)
{
    // The header is the magic plus four bytes of 9, the table that selects the fast message; data
    // receives its last n bytes, each reversed bit by bit, for example 0x50 (01010000) becomes
    // 0x0A (00001010).
    const std::string header = "PP20" + bytes({9, 9, 9, 9});
    data.clear();
    for (std::size_t i = 8 - n; i < 8; ++i) {
        unsigned v = static_cast<unsigned char>(header[i]), r = 0;
        for (int b = 0; b < 8; ++b)
            r |= ((v >> b) & 1U) << (7 - b);
        data += static_cast<char>(r);
    }
    // With fastTable, no matches and a fixed skip, the packed stream is a single literal run whose
    // bytes depend only on data.
    pp::Options literalsOnly;
    literalsOnly.table = pp::fastTable;
    literalsOnly.matches = false;
    literalsOnly.skip = 25;  // the first word read holds the flag and count only
    const std::string packed = pp::pack(data, literalsOnly);
    // Checks that the stream bytes just before the trailer already equal the header's last n
    // bytes, which the return below relies on.
    EXPECT_EQ(packed.substr(16 - n, n), header.substr(8 - n));
    // Dropping the packer's first 16 bytes and putting the 8-byte header in their place makes that
    // header serve as the last stream words the unpacker reads.
    return header + packed.substr(16);
}

// Unpacks through a real file; the caller's buffer starts as `buf`.
class Unpack {
public:
    // buf is passed by reference so depp can replace it; whatever it holds on entry is what the
    // tests check on failure.
    bool operator()(const std::string& file, std::unique_ptr<std::uint8_t[]>& buf)
    {
        writeFile(path, file);
        std::ifstream in(path, std::ios::binary);
        return depp(in, buf);
    }
    // Output of the last call as a string.
    static std::string output(const std::unique_ptr<std::uint8_t[]>& buf)
    {
        // Reads ppUncompressedLen bytes, so it is only meaningful right after the call that filled
        // buf and only when that call succeeded.
        return std::string(reinterpret_cast<const char*>(buf.get()), ppUncompressedLen());
    }

private:
    // tmp is declared before path, so it is constructed first and path can be built from it.
    TempDir tmp;
    std::filesystem::path path = tmp / "tune.sid";
};

// Unpacks file and expects success with data.
void expectUnpacks(Unpack& unpack, const std::string& file, const std::string& data,
                   const std::string& text)
{
    std::unique_ptr<std::uint8_t[]> buf;
    // Stopping here on failure keeps the checks below from reading a buffer that was never filled.
    ASSERT_TRUE(unpack(file, buf)) << ppErrorString;
    EXPECT_TRUE(ppIsCompressed());
    EXPECT_EQ(ppErrorString, text);
    // The length is asserted before output, which reads ppUncompressedLen bytes from buf.
    ASSERT_EQ(ppUncompressedLen(), data.size());
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(Unpack::output(buf) == data);
}

// A stream buffer over bytes that reports another length than it holds, or
// none: a file that shrinks between measuring and reading, or that cannot be
// measured at all.
class MisreportingBuf : public std::stringbuf {
public:
    // reported is the length given for a seek to the end; a negative value makes that seek fail.
    MisreportingBuf(const std::string& bytes, std::streamoff reported)
        : std::stringbuf(bytes, std::ios::in), reported(reported)
    {
    }

protected:
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override
    {
        // A seek to the end is answered with reported and never moves the real position.
        if (dir == std::ios::end) {
            atEnd = true;
            return reported < 0 ? pos_type(off_type(-1)) : pos_type(reported + off);
        }
        // A position query right after that seek returns reported as well, so the reader measures
        // the false length.
        if (dir == std::ios::cur && off == 0 && atEnd)
            return pos_type(reported);
        // Every other seek clears the flag and goes to the real buffer, so the reader then sees
        // only the bytes actually held; with reported larger than them, the file seems to have
        // shrunk.
        atEnd = false;
        return std::stringbuf::seekoff(off, dir, which);
    }

private:
    std::streamoff reported;
    bool atEnd = false;
};

} // namespace

// Besides unpacking, each hand-written file must equal what the packer builds from the tokens and
// skip, so the packer used by the other tests is checked against bytes fixed in this code.
TEST(Depp, SmallestFilesUnpack)
{
    struct Case {
        const char* what;
        std::string file;
        std::string data;
        // The same file from the packer's tokens and skip count.
        std::vector<pp::Token> tokens;
        int skip;
    };
    const Case cases[] = {
        {"one literal byte at the bottom of the word",
         bytes({0x50, 0x50, 0x32, 0x30, 9, 9, 9, 9, 0x00, 0x00, 0x04, 0x10, 0, 0, 1, 0}), "A",
         {pp::Literal{"A"}}, 0},
        {"one literal byte at the top of the word, skip count 21",
         bytes({0x50, 0x50, 0x32, 0x30, 9, 9, 9, 9, 0x82, 0x00, 0x00, 0x00, 0, 0, 1, 0x15}), "A",
         {pp::Literal{"A"}}, -1},
        {"a literal byte, then a kind 1 match with offset 0",
         bytes({0x50, 0x50, 0x32, 0x30, 9, 9, 9, 9, 0x00, 0x00, 0x14, 0x10, 0, 0, 4, 0}), "AAAA",
         {pp::Literal{"A"}, pp::Match{1, 0}}, 0},
    };
    Unpack unpack;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectUnpacks(unpack, c.file, c.data, textFast);
        // fastTable matches the four 9 bytes in each hand-written table.
        EXPECT_EQ(tokenFile(c.tokens, static_cast<std::uint32_t>(c.data.size()), c.skip,
                            pp::fastTable),
                  c.file);
    }
}

TEST(Depp, UnrecognisedFilesLeaveBufferAndResetState)
{
    const std::string good = pp::pack("some data, some data");
    const struct {
        const char* what;
        std::string file;
        const std::string& text;
    } cases[] = {
        {"empty file", "", textUncompressed},
        {"three bytes", "PP2", textUncompressed},
        {"PP21", "PP21" + bytes({9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0}), textUncompressed},
        {"magic in lower case", "pp20" + bytes({9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0}),
         textUncompressed},
        {"magic only", "PP20", textUnrecognized},
        {"only three table bytes", "PP20" + bytes({9, 9, 9}), textUnrecognized},
        {"unknown table 09 0A 0B 0C", "PP20" + bytes({9, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0}),
         textUnrecognized},
        {"known widths in the wrong order", "PP20" + bytes({10, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0}),
         textUnrecognized},
    };
    Unpack unpack;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A successful call first, so that the reset shows.
        std::unique_ptr<std::uint8_t[]> buf;
        // A successful unpack first, so that the checks below show the failed call reset
        // ppIsCompressed and the length.
        ASSERT_TRUE(unpack(good, buf));
        ASSERT_TRUE(ppIsCompressed());

        // A known three-byte buffer: after the failure the same pointer and the same bytes must
        // remain, so depp neither replaced nor wrote into it.
        buf.reset(new std::uint8_t[3]{1, 2, 3});
        const std::uint8_t* held = buf.get();
        EXPECT_FALSE(unpack(c.file, buf));
        EXPECT_EQ(ppErrorString, c.text);
        EXPECT_FALSE(ppIsCompressed());
        EXPECT_EQ(ppUncompressedLen(), 0u);
        EXPECT_EQ(buf.get(), held);
        EXPECT_EQ(std::memcmp(buf.get(), "\1\2\3", 3), 0);
    }
}

TEST(Depp, CorruptStreamsHandOverTrailerLengthBuffer)
{
    const std::string tenBytes = "0123456789";
    // Per the group rule in EveryLiteralCountAndMatchLength, a 2-bit group of 3 continues a
    // literal count and a 3-bit group of 7 continues a kind 3 length; 20000 such groups push
    // either count far past the 1000 bytes allowed.
    std::vector<pp::Token> endlessLiteralGroups{pp::Bits{0, 1}};
    std::vector<pp::Token> endlessMatchGroups{pp::Literal{"A"}, pp::Bits{3, 2}, pp::Bits{0, 1},
                                              pp::Bits{0, 7}};
    for (int i = 0; i < 20000; ++i) {
        endlessLiteralGroups.push_back(pp::Bits{3, 2});
        endlessMatchGroups.push_back(pp::Bits{7, 3});
    }
    // A literal run of 100 bytes whose stream keeps only the word read first.
    pp::BitWriter run100Bits;
    pp::encode(run100Bits, {pp::Literal{std::string(100, 'x')}}, pp::bestTable);
    // Skip 0; the case below keeps only the last 4 bytes of this stream, so the unpacker runs out
    // of words long before 100 bytes.
    const std::string run100 = run100Bits.stream(0);
    std::string mirrored;
    const std::string wholeHeaderAsStream = headerAsStreamFile(8, mirrored);
    // Skip count 32 as if it dropped a whole word: the words below it would
    // unpack.
    pp::Options skip0;
    skip0.skip = 0;
    std::string badSkip32 = pp::pack(tenBytes, skip0);
    // Four 0xFF bytes go in just before the trailer, and the trailer's last byte, the skip count,
    // becomes 32.
    badSkip32.insert(badSkip32.size() - 4, "\xFF\xFF\xFF\xFF");
    badSkip32.back() = 32;
    std::string badSkip255 = pp::pack(tenBytes);
    // The same trailer byte set to 255 on an ordinary packed file.
    badSkip255.back() = static_cast<char>(255);

    const struct {
        const char* what;
        std::string file;
        std::uint32_t len;
    } cases[] = {
        {"a match before any literal byte", tokenFile({pp::Match{0, 0}}, 2), 2},
        {"kind 0 offset equal to the bytes produced",
         tokenFile({pp::Literal{"AB"}, pp::Match{0, 2}}, 4), 4},
        {"kind 3 narrow offset beyond the bytes produced",
         tokenFile({pp::Literal{"ABCDE"}, pp::Match{3, 5, 5, false}}, 10), 10},
        {"kind 3 wide offset far beyond the bytes produced",
         tokenFile({pp::Literal{"ABCDE"}, pp::Match{3, 8191, 5, true}}, 10), 10},
        {"kind 0 match with one byte of room", tokenFile({pp::Literal{"A"}, pp::Match{0, 0}}, 2), 2},
        {"extended kind 3 match longer than the room",
         tokenFile({pp::Literal{"A"}, pp::Match{3, 0, 12}}, 12), 12},
        {"literal run longer than the unpacked length", tokenFile({pp::Literal{"ABCDE"}}, 4), 4},
        {"literal run with unpacked length 0", tokenFile({pp::Literal{"A"}}, 0), 0},
        {"stream needs more words than the file holds",
         pp::ppFile(pp::bestTable, run100.substr(run100.size() - 4), 100, 0), 100},
        {"stream taking the magic word's last bit, so the next word lies before the file",
         wholeHeaderAsStream, 8},
        {"endless literal count groups", tokenFile(endlessLiteralGroups, 1000), 1000},
        {"endless match length groups", tokenFile(endlessMatchGroups, 1000), 1000},
        {"all one bits with the largest length",
         pp::ppFile(pp::bestTable, std::string(4096, '\xFF'), 0xFFFFFF, 0), 0xFFFFFF},
        {"all one bits after one literal byte",
         tokenFile({pp::Literal{"A"}, pp::Bits{0xFFFFFFFF, 32}, pp::Bits{0xFFFFFFFF, 32},
                    pp::Bits{0xFFFFFFFF, 32}},
                   0xFFFFFF),
         0xFFFFFF},
        {"skip count 32", badSkip32, 10},
        {"skip count 255", badSkip255, 10},
        // Below 12 bytes the trailer overlaps the table, and the one word
        // that the stream holds starts at N - 8 (for 8 bytes, the magic
        // itself): no such file can fill the length its trailer gives.
        {"8 bytes: length from the table, skip 9", "PP20" + bytes({9, 9, 9, 9}), 0x090909},
        {"9 bytes: skip 5", "PP20" + bytes({9, 10, 10, 10, 5}), 0x0A0A0A},
        {"10 bytes: skip 0", "PP20" + bytes({9, 10, 11, 11, 7, 0}), 0x0B0B07},
        {"11 bytes: skip 31", "PP20" + bytes({9, 10, 12, 13, 0, 1, 31}), 0x0D0001},
    };
    Unpack unpack;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<std::uint8_t[]> buf;
        // A successful unpack first, so the length and flag checked below must come from the
        // corrupt file.
        ASSERT_TRUE(unpack(pp::pack("abc"), buf));

        // depp must replace this seven-byte buffer with one of the trailer's length, which the
        // writes to both ends below rely on.
        buf.reset(new std::uint8_t[7]);
        EXPECT_FALSE(unpack(c.file, buf));
        EXPECT_TRUE(ppIsCompressed());
        EXPECT_EQ(ppErrorString, textCorrupt);
        // The reported length is the trailer's even though unpacking failed, for example 0xFFFFFF
        // for the all-ones cases.
        EXPECT_EQ(ppUncompressedLen(), c.len);
        ASSERT_NE(buf, nullptr);
        // The whole buffer is the caller's: touching both ends must be in
        // bounds.
        if (c.len > 0) {
            buf[0] = 0;
            buf[c.len - 1] = 0;
        }
    }
}

TEST(Depp, StreamsAtTheLimitsUnpack)
{
    std::string mirrored;
    const std::string headerAsStream = headerAsStreamFile(7, mirrored);

    std::string withUnusedWords = pp::pack("hello hello hello");
    // Twelve bytes of 0xA5 go in right after the 8-byte header, ahead of the stream's words, and
    // must not change the output.
    withUnusedWords.insert(8, std::string(12, '\xA5'));

    const struct {
        const char* what;
        std::string file;
        std::string data;
    } cases[] = {
        {"unpacked length 0 with the first bit 1", tokenFile({pp::Bits{1, 1}}, 0), ""},
        {"12-byte file: the table is the only stream word",
         pp::ppFile(pp::fastTable, "", 0, 0), ""},
        {"stream ending inside the magic", headerAsStream, mirrored},
        {"words before the stream are ignored", withUnusedWords, "hello hello hello"},
        {"kind 1 offset at the furthest byte produced",
         tokenFile({pp::Literal{"ABC"}, pp::Match{1, 2}}, 6), "CBACBA"},
        {"kind 3 narrow offset 127",
         tokenFile({pp::Literal{"bcdef" + std::string(123, 'a')}, pp::Match{3, 127, 5, false}},
                   133),
         "fedcb" + std::string(123, 'a') + "fedcb"},
        {"kind 3 wide offset 8191 (13 bits)",
         tokenFile({pp::Literal{"bcdef" + std::string(8187, 'a')}, pp::Match{3, 8191, 6, true}},
                   8198),
         "afedcb" + std::string(8187, 'a') + "fedcb"},
    };
    Unpack unpack;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectUnpacks(unpack, c.file, c.data,
                      c.file.compare(4, 4, bytes({9, 9, 9, 9})) == 0 ? textFast : textBest);
    }
}

TEST(Depp, EveryLiteralCountAndMatchLength)
{
    // Group boundaries: a literal count of 4 needs groups 3, 0; a kind 3
    // length of 12 needs groups 7, 0.
    Unpack unpack;
    for (std::uint32_t count = 1; count <= 20; ++count) {
        std::string lits;
        for (std::uint32_t i = 0; i < count; ++i)
            lits += static_cast<char>('A' + i);
        for (std::uint32_t length = 2; length <= 40; ++length) {
            SCOPED_TRACE(testing::Message() << count << " literals, match of " << length);
            // Lengths 2 to 4 use kinds 0 to 2 and longer ones kind 3, so length 3 uses kind 1;
            // offset count - 1 reaches back to the first literal.
            const unsigned kind = length >= 5 ? 3 : length - 2;
            const auto file =
                tokenFile({pp::Literal{lits}, pp::Match{kind, count - 1, length, false}},
                          count + length);
            // Unpacking order: the literals, then the copy repeating them.
            std::string produced;
            // The copy repeats the literals cyclically, so 3 literals and a match of 2 give ABCAB.
            for (std::uint32_t i = 0; i < count + length; ++i)
                produced += lits[i % count];
            // The expected data is that sequence reversed (ABCAB becomes BACBA), matching how the
            // unpacker places the tokens' bytes, as CBACBA in StreamsAtTheLimitsUnpack also shows.
            expectUnpacks(unpack, file, std::string(produced.rbegin(), produced.rend()), textBest);
        }
    }
}

TEST(Depp, RoundTripsOverShapesAndTables)
{
    std::string text;
    {
        const char* words[] = {"the ", "tune ", "plays ", "music ", "for ", "a ", "C64 ", "SID\n"};
        std::mt19937 gen(7);
        // Words picked with a fixed seed until the text reaches at least 20000 bytes, giving many
        // repeats at varied offsets.
        while (text.size() < 20000)
            text += words[gen() % 8];
    }
    std::string mixed;
    {
        std::mt19937 gen(11);
        while (mixed.size() < 30000) {
            // Each step adds random literals, a run of one byte, or a copy of earlier output; the
            // copy reads byte by byte as it grows, so a distance shorter than its length repeats
            // the bytes just added.
            switch (gen() % 3) {
            case 0: mixed += randomBytes(1 + gen() % 9, gen()); break;
            case 1: mixed += std::string(2 + gen() % 300, static_cast<char>(gen())); break;
            default:
                if (!mixed.empty()) {
                    // Distances go up to 9000, past the 8191 that the wide kind 3 offset reaches
                    // in StreamsAtTheLimitsUnpack, so the packer must also handle repeats it
                    // cannot reach.
                    const std::size_t d = 1 + gen() % std::min<std::size_t>(mixed.size(), 9000);
                    const std::size_t len = 2 + gen() % 60;
                    for (std::size_t i = 0; i < len; ++i)
                        mixed += mixed[mixed.size() - d];
                }
            }
        }
    }
    // A block repeated at the edges of each offset width.
    std::string distances;
    // Each block is repeated 40 bytes at a distance of d, on both sides of the powers of two from
    // 128 to 8192.
    for (const std::size_t d : {128, 129, 512, 513, 1024, 1025, 2048, 2049, 4096, 4097, 8192, 8193}) {
        const std::string block = randomBytes(d, static_cast<unsigned>(d));
        distances += block + block.substr(0, 40);
    }
    std::string sawtooth;
    // A period of 251 produces repeats only at multiples of 251 bytes.
    for (int i = 0; i < 10000; ++i)
        sawtooth += static_cast<char>(i % 251);

    const struct {
        const char* what;
        std::string data;
    } shapes[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"two equal bytes", "xx"},
        {"run of 1000", std::string(1000, '\0')},
        {"random 3000", randomBytes(3000, 1)},
        {"words", text},
        {"mixed runs, copies and literals", mixed},
        {"repeats at offset-width edges", distances},
        {"sawtooth", sawtooth},
    };
    // Default options apart from one setting each; the table is filled in per loop below.
    pp::Options plain, wideOnly, shortOnly, longOnly, literals;
    wideOnly.narrow = false;
    shortOnly.maxMatch = 4;
    longOnly.minMatch = 5;
    literals.matches = false;
    const struct {
        const char* what;
        pp::Options options;
        std::vector<int> skips;
    } variants[] = {
        {"greedy", plain, {-1, 0, 17, 31}},
        {"kind 3 always wide", wideOnly, {-1}},
        {"matches of 4 at most", shortOnly, {-1}},
        {"matches of 5 and more", longOnly, {-1}},
        {"literals only", literals, {-1, 5}},
    };

    Unpack unpack;
    // Shape counts are summed over every variant and shape for each table, then each token form
    // must have turned up at least once, so the data exercised every form with every table.
    for (const auto& t : pp::allTables) {
        pp::Shapes seen;
        for (const auto& v : variants) {
            for (const auto& s : shapes) {
                pp::Options options = v.options;
                options.table = t.table;
                const auto tokens = pp::tokenize(s.data, options);
                const auto shapesHere = pp::shapesOf(tokens);
                seen.literalRuns += shapesHere.literalRuns;
                seen.longLiteralRuns += shapesHere.longLiteralRuns;
                for (int k = 0; k < 4; ++k)
                    seen.kinds[k] += shapesHere.kinds[k];
                seen.narrowKind3 += shapesHere.narrowKind3;
                seen.wideKind3 += shapesHere.wideKind3;
                seen.longKind3 += shapesHere.longKind3;
                // Each skip in the variant's list produces its own file from the same tokens.
                for (const int skip : v.skips) {
                    SCOPED_TRACE(testing::Message() << t.text << ", " << v.what << ", " << s.what
                                                    << ", skip " << skip);
                    pp::BitWriter w;
                    pp::encode(w, tokens, t.table);
                    expectUnpacks(unpack,
                                  w.file(t.table, static_cast<std::uint32_t>(s.data.size()), skip),
                                  s.data, t.text);
                }
            }
        }
        SCOPED_TRACE(t.text);
        EXPECT_GT(seen.literalRuns, 0u);
        EXPECT_GT(seen.longLiteralRuns, 0u);
        for (int k = 0; k < 4; ++k)
            EXPECT_GT(seen.kinds[k], 0u) << "kind " << k;
        EXPECT_GT(seen.narrowKind3, 0u);
        EXPECT_GT(seen.wideKind3, 0u);
        EXPECT_GT(seen.longKind3, 0u);
    }
}

TEST(Depp, LargestOutput)
{
    // 0xFFFFFF bytes, the same length as the largest length in the corrupt cases, with 70000
    // random bytes in the middle so the packed stream holds literal runs as well as matches.
    std::string data(0xFFFFFF, 'r');
    const std::string noise = randomBytes(70000, 3);
    data.replace(data.size() / 2, noise.size(), noise);
    Unpack unpack;
    expectUnpacks(unpack, pp::pack(data), data, textBest);
}

TEST(Depp, StreamThatCannotBeMeasuredOrReadIsCorrupt)
{
    const std::string file = pp::pack("measured and read");
    const struct {
        const char* what;
        std::streamoff reported;
    } cases[] = {
        {"length cannot be measured", -1},
        {"file shrank after measuring", static_cast<std::streamoff>(file.size()) + 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh buffer per case, so the atEnd flag starts cleared.
        MisreportingBuf source(file, c.reported);
        std::ifstream in;
        // Setting the buffer through the std::ios base puts source behind the ifstream and leaves
        // its own file buffer unopened.
        static_cast<std::ios&>(in).rdbuf(&source);
        // Unlike a corrupt stream, these failures report length 0, and the buffer must still be
        // non-null afterwards.
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[5]);
        EXPECT_FALSE(depp(in, buf));
        EXPECT_TRUE(ppIsCompressed());
        EXPECT_EQ(ppErrorString, textCorrupt);
        EXPECT_EQ(ppUncompressedLen(), 0u);
        EXPECT_NE(buf, nullptr);
    }
}
