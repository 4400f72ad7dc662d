#pragma once
// A tune that applies one script keyword's values.

#include <array>
#include <cstdint>
#include <string>

#include "script/Mode.h"
#include "sidtune/sidtune.h"

using TuneFieldValues = std::array<std::string, 4>;

class mySidTune : public sidTune {
public:
    mySidTune(const char* fileName, std::uint32_t collectionVersion);
    ~mySidTune() override;

    bool writeToSidTune(const TuneFieldValues& values, Mode mode);
};

// Unsigned number from the start of text in base 10 or 16; 0 when it does
// not start with a digit or does not fit 32 bits.
std::uint32_t my_strtoul(const std::string& text, int base);
