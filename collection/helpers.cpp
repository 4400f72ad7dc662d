#include "collection/helpers.h"

#include <cstring>
#include <iostream>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include "script/TextFile.h"

namespace fs = std::filesystem;

namespace {

// True when name equals wanted (already lowered) with A-Z folded in name.
// Compares in place: the listing is the hot path, so no copy per entry.
bool foldedEqual(const char* name, std::size_t length, const std::string& wanted)
{
    if (length != wanted.size())
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i])
            return false;
    }
    return true;
}

// Looks up one element in dir. Several entries may match on a case-sensitive
// file system; the one spelled exactly like the element wins, else the
// byte-wise smallest, so that the choice does not depend on listing order.
bool findEntry(const fs::path& dir, const std::string& element, const std::string& wanted,
               int trace, std::string& found)
{
    DIR* listing = opendir(dir.c_str());
    if (!listing)
        return false; // unreadable or not a directory: holds no entries
    bool matched = false;
    // A read error ends the listing where it stands, like its end.
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        const std::size_t length = std::strlen(name);
        if (trace >= 2)
            std::cout << "Checking " << fs::path(name) << ", " << wanted << std::endl;
        if (!foldedEqual(name, length, wanted))
            continue;
        if (element.compare(0, std::string::npos, name, length) == 0) {
            found.assign(name, length);
            matched = true;
            break;
        }
        if (!matched || found.compare(0, std::string::npos, name, length) > 0)
            found.assign(name, length);
        matched = true;
    }
    closedir(listing);
    return matched;
}

} // namespace

bool getKLORpath(fs::path& result, const fs::path& kpath, int trace)
{
    result.clear();
    result = PARENT_DIR;
    if (trace >= 1)
        std::cout << "Starting to find " << kpath << std::endl;
    std::string found;
    for (const fs::path& element : kpath) {
        if (trace >= 1)
            std::cout << "Processing element " << element << std::endl;
        if (!element.has_filename())
            continue; // the root, or the empty element after a trailing separator
        const std::string& text = element.native();
        const std::string wanted = to_lower(text);
        struct stat st;
        if (stat(result.c_str(), &st) != 0) {
            if (trace >= 1)
                std::cout << "Not found, pre-iteration " << element << std::endl;
            result.clear();
            return false;
        }
        if (!findEntry(result, text, wanted, trace, found)) {
            if (trace >= 1)
                std::cout << "Not found post-iteration " << (result / element) << std::endl;
            result.clear();
            return false;
        }
        result /= found;
        if (trace >= 1)
            std::cout << "Found, appending " << fs::path(found) << std::endl;
    }
    if (trace >= 1)
        std::cout << "Succeeded, final path " << result << std::endl;
    return true;
}

// PLACEHOLDER: replaced by the real implementation.
bool makeKLORdir(ErrorLogger, int, std::filesystem::path) { return false; }
bool fileCopy(ErrorLogger, int, std::filesystem::path, std::filesystem::path) { return false; }
