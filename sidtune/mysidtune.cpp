#include "sidtune/mysidtune.h"
// PLACEHOLDER: replaced by the real implementation.
mySidTune::mySidTune(const char* f, std::uint32_t v) : sidTune(f, v) {}
mySidTune::~mySidTune() = default;
bool mySidTune::writeToSidTune(const TuneFieldValues&, Mode) { return false; }
std::uint32_t my_strtoul(const std::string&, int) { return 0; }
