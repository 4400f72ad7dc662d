#include "sidtune/pp_.h"
// PLACEHOLDER: replaced by the real implementation.
const char* ppErrorString = nullptr;
bool depp(std::ifstream&, std::unique_ptr<std::uint8_t[]>&) { return false; }
bool ppIsCompressed() { return false; }
std::uint32_t ppUncompressedLen() { return 0; }
