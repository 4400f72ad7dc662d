/*
 * Converts release numbers between "major.minor" text and major * 10 plus the minor's last digit,
 * and orders them.
 */
#include "script/klorver.h"

#include <cstdint>
#include <sstream>

bool atoklorver(const std::string& text, unsigned int& release)
{
    std::istringstream in(text);
    unsigned int major = 0;
    char separator = 0;
    unsigned int minor = 0;
    // Deliberately not checked in between: a failed extraction leaves the
    // later variables at 0.
    in >> major >> separator >> minor;
    if (major == 0)
        return false;
    // Example: "81.0" gives 810, "3.15" gives 35, and "82" gives 820 because the missing minor
    // stays 0; the separator byte is never checked.
    release = static_cast<std::uint32_t>(major * 10u + minor % 10u);
    return true;
}

std::string klorvertoa(unsigned int release)
{
    std::ostringstream out;
    out << release / 10 << '.' << release % 10;
    return out.str();
}

int klorvercmp(unsigned int a, unsigned int b)
{
    if (a < b)
        return -1;
    if (b < a)
        return 1;
    return 0;
}
