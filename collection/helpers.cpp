#include "collection/helpers.h"
// PLACEHOLDER: replaced by the real implementation.
bool getKLORpath(std::filesystem::path& result, const std::filesystem::path&, int) { result.clear(); return false; }
bool makeKLORdir(ErrorLogger, int, std::filesystem::path) { return false; }
bool fileCopy(ErrorLogger, int, std::filesystem::path, std::filesystem::path) { return false; }
