#include "sidtune/fformat_.h"
// PLACEHOLDER: replaced by the real implementation.
char* fileNameWithoutPath(char* s) { return s; }
std::uint32_t readDec(std::istringstream&) { return 0; }
const char* returnNextLine(const char*) { return nullptr; }
void skipToEqu(std::istringstream&) {}
void copyStringValueToEOL(const char*, char* dest, int) { dest[0] = 0; }
