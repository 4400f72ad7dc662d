#pragma once
// Collection paths on disk: case-insensitive resolution, directory creation
// and copying without overwriting.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/ErrorLogger.h"

// The collection's top directory as seen from the update directory.
inline constexpr std::string_view PARENT_DIR = "..";

// Resolves a collection path below PARENT_DIR, ignoring the case of A-Z.
// True with the on-disk path in result; false with result empty. trace >= 1
// prints the resolution steps, trace >= 2 also every entry examined.
bool getKLORpath(std::filesystem::path& result, const std::filesystem::path& kpath, int trace);

// The names that dir lists which equal name with A-Z folded, the exact one
// included; nothing when dir cannot be listed to its end. Where letter case
// folds, a directory holds at most one such name, and every spelling of it
// looks up that entry.
std::optional<std::vector<std::string>> foldedNames(const std::filesystem::path& dir,
                                                    const std::string& name);

// Creates the one directory level that dir names; true when it exists now.
bool makeKLORdir(ErrorLogger log, int line, std::filesystem::path dir);

// Copies source to destination, which must not exist yet.
bool fileCopy(ErrorLogger log, int line, std::filesystem::path source,
              std::filesystem::path destination);
