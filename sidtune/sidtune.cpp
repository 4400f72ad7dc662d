#include "sidtune/sidtune.h"
// PLACEHOLDER: replaced by the real implementation.
const char text_na[] = "N/A";
const char text_noErrors[] = "No errors";
const char text_cantOpenFile[] = "ERROR: Could not open file for binary input";
const char text_cantLoadFile[] = "ERROR: Could not load input file";
const char text_emptyFile[] = "ERROR: File is empty";
const char text_unrecognizedFormat[] = "ERROR: Could not determine file format";
const char text_fileIoError[] = "ERROR: File I/O error";
const char text_cantCreateFile[] = "ERROR: Could not create output file";
const char text_dataTooLong[] = "ERROR: Music data size exceeds C64 memory";
const char text_fatalInternal[] = "FATAL: Internal error - contact the developers";
sidTune::sidTune(const char*, std::uint32_t v) { info.collectionVersion = v; }
sidTune::~sidTune() = default;
bool sidTune::PSID_fileSupport(const void*, std::uint32_t) { return false; }
bool sidTune::PSID_fileSupportSave(std::ofstream&, const std::uint8_t*) { return false; }
bool sidTune::checkRealC64Info(std::uint32_t) { return false; }
bool sidTune::checkCompatibility() { return false; }
bool sidTune::checkRelocInfo() { return false; }
bool sidTune::savePSIDfile(std::filesystem::path, bool) { return false; }
void sidTune::fixLoadAddress(bool, std::uint16_t, std::uint16_t) {}
void sidTune::convertOldStyleSpeedToTables(std::uint32_t, int) {}
bool sidTune::placeSidTuneInC64mem(std::uint8_t*) { return false; }
bool sidTune::getCachedRawData(void*, std::uint32_t) { return false; }
bool sidTune::saveToOpenFile(std::ofstream&, const std::uint8_t*, std::uint32_t) { return false; }
bool sidTune::saveC64dataFile(const char*, bool) { return false; }
