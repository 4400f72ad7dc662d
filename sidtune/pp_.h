#pragma once
// PowerPacker ("PP20") unpacker. Keeps its working state in this module;
// not reentrant.

#include <cstdint>
#include <fstream>
#include <memory>

// Text of the last call's result; null before the first call.
extern const char* ppErrorString;

// True when the stream held PP20 data with a known table and it unpacked
// completely into destBuf. When the data was recognised, any buffer in
// destBuf is released and a new one of ppUncompressedLen() bytes takes its
// place, also when the data then turns out corrupt.
bool depp(std::ifstream& source, std::unique_ptr<std::uint8_t[]>& destBuf);
bool ppIsCompressed();
std::uint32_t ppUncompressedLen();
