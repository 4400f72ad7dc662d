/*
 * Small text helpers: the file name after a backslash path, comma-separated decimals from a
 * stream, stepping between lines and copying the value after '='.
 */
#include "sidtune/fformat_.h"

#include <cstring>

char* fileNameWithoutPath(char* s)
{
    char* last = std::strrchr(s, '\\');
    return last != nullptr ? last + 1 : s;
}

std::uint32_t readDec(std::istringstream& ss)
{
    std::uint32_t number = 0;
    char c;
    // Whitespace is skipped by operator>>; "12,3" yields 12 and leaves the stream just after the
    // comma.
    while (ss >> c) {
        if (c == ',' || c == ':')
            break;
        if (c == '\0') {
            ss.putback(c);
            break;
        }
        number = number * 10 + (static_cast<unsigned char>(c) & 0x0F);
    }
    return number;
}

const char* returnNextLine(const char* s)
{
    while (*s != '\0' && *s != '\n' && *s != '\r')
        ++s;
    if (*s == '\0')
        return nullptr;
    // A CRLF pair counts as one line end; the result is null when no text follows it.
    if (*s == '\r' && s[1] == '\n')
        ++s;
    ++s;
    return *s != '\0' ? s : nullptr;
}

void skipToEqu(std::istringstream& ss)
{
    char c;
    while (ss >> c && c != '=') {
    }
}

void copyStringValueToEOL(const char* source, char* dest, int max)
{
    int n = 0;
    if (const char* equ = std::strchr(source, '='); equ != nullptr) {
        for (const char* p = equ + 1; n < max && *p != '\0' && *p != '\n' && *p != '\r'; ++p)
            dest[n++] = *p;
    }
    // dest needs max + 1 bytes; with no '=' in source it becomes an empty string.
    dest[n] = '\0';
}
