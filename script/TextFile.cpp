/*
 * Two line readers over an ifstream. In each, NextLine advances and stores the line that the
 * getters and FindKey then read, so a line is only valid after NextLine returned true.
 * UpdateReader trims trailing whitespace and passes over blank and comment lines, while
 * HeaderReader removes every whitespace byte but keeps all lines, blank ones included.
 */
#include "script/TextFile.h"

#include <filesystem>
#include <stdexcept>

namespace {

// The six bytes of the POSIX locale's isspace; bytes from 0x80 never count.
bool isSpaceByte(char c)
{
    switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        return true;
    default:
        return false;
    }
}

} // namespace

UpdateReader::UpdateReader(const std::string& name)
    : stream(name, std::ios::in)
{
    if (!stream)
        throw std::runtime_error("Failed to open file: " + name);
    // The display only needs the low 32 bits.
    size = static_cast<int>(static_cast<std::uint32_t>(std::filesystem::file_size(name)));
}

bool UpdateReader::NextLine()
{
    std::string scratch;
    for (;;) {
        std::getline(stream, scratch);
        // A last line without a newline is still returned; only a read that extracts nothing
        // fails, and the stream is then closed so further calls also return false.
        if (stream.fail() || stream.bad()) {
            stream.close();
            return false;
        }
        ++lineNum;
        // Trimming comes before the blank test, so a line of spaces and tabs is skipped and a CRLF
        // line loses its '\r'; leading whitespace stays, so " # x" is content.
        while (!scratch.empty() && isSpaceByte(scratch.back()))
            scratch.pop_back();
        if (scratch.empty())
            continue;
        if (scratch.front() == '#' || scratch.front() == ';')
            continue;
        currentLine = std::move(scratch);
        return true;
    }
}

int UpdateReader::Pos()
{
    // After a final line without a newline eofbit is set, so this gives -1 even though NextLine
    // has just returned that line.
    if (!stream.good())
        return -1;
    const auto pos = static_cast<std::streamoff>(stream.tellg());
    return static_cast<int>(static_cast<std::uint32_t>(pos));
}

HeaderReader::HeaderReader(const std::string& name)
    : stream(name, std::ios::in)
{
    if (!stream)
        throw std::runtime_error("Failed to open file: " + name);
}

bool HeaderReader::NextLine()
{
    std::string scratch;
    std::getline(stream, scratch);
    if (stream.fail() || stream.bad())
        return false;
    std::string stripped;
    stripped.reserve(scratch.size());
    for (char c : scratch) {
        if (!isSpaceByte(c))
            stripped.push_back(c);
    }
    currentLine = std::move(stripped);
    ++lineNum;
    return true;
}

std::optional<std::string> HeaderReader::FindKey(const std::string& key) const
{
    const std::string line = to_lower(currentLine);
    if (line.size() < key.size())
        return std::nullopt;
    // Example: key "Released:" on the line "released:1999" matches and returns "1999"; a key
    // holding whitespace never matches, as the line has none.
    if (line.compare(0, key.size(), to_lower(key)) != 0)
        return std::nullopt;
    return currentLine.substr(key.size());
}

std::string to_lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}
