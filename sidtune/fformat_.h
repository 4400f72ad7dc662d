#pragma once
// Small text utilities of the tune subsystem.

#include <cstdint>
#include <sstream>

// The part of the name after its last backslash (the name itself if none).
char* fileNameWithoutPath(char* s);
std::uint32_t readDec(std::istringstream& ss);
const char* returnNextLine(const char* s);
void skipToEqu(std::istringstream& ss);
void copyStringValueToEOL(const char* source, char* dest, int max);
