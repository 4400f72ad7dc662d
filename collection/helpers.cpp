#include "collection/helpers.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include "collection/Durable.h"
#include "collection/PathSplitter.h"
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

std::optional<std::vector<std::string>> foldedNames(const fs::path& dir, const std::string& name)
{
    DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
    if (!listing)
        return std::nullopt;
    const std::string wanted = to_lower(name);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        if (foldedEqual(entry->d_name, std::strlen(entry->d_name), wanted))
            names.emplace_back(entry->d_name);
    }
    const bool complete = errno == 0;
    closedir(listing);
    if (!complete)
        return std::nullopt;
    return names;
}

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

bool makeKLORdir(ErrorLogger log, int line, fs::path dir)
{
    // A line without the leading separator names the same place as with it;
    // the walk below needs the root in the first element's place.
    if (!dir.has_root_directory())
        dir = "/" / dir;
    fs::path resolved;
    if (getKLORpath(resolved, dir, 0)) {
        std::error_code ec;
        const auto type = fs::status(resolved, ec).type();
        if (type == fs::file_type::directory)
            return true;
        if (type == fs::file_type::none) {
            // Something is there but its status cannot be read.
            log(resolved.native(), "Could not create directory.", line);
            return false;
        }
        log(resolved.native(), "Trying to create directory on top of file.", line);
        return false;
    }

    PathSplitter splitter(dir);
    fs::path newDir;
    if (splitter.isLastFile()) {
        newDir = fs::path(PARENT_DIR) / splitter.getFile();
    } else {
        std::string parent = splitter.getFile();
        while (splitter.nextFile()) {
            parent += '/';
            parent += splitter.getFile();
        }
        fs::path resolvedParent;
        if (!getKLORpath(resolvedParent, parent, 0)) {
            log(parent, "Path does not exist.", line);
            return false;
        }
        splitter.lastFile();
        newDir = resolvedParent / splitter.getFile();
    }
    std::error_code ec;
    if (fs::create_directory(newDir, ec)) {
        noteChangeFlushed(newDir.parent_path());
        return true;
    }
    log(newDir.native(), "Could not create directory.", line);
    return false;
}

namespace {

// Copies the regular file source into a new file destination. The copy is
// written out of sight and flushed, and takes the destination's name only
// once complete, by a link that never replaces: an existing destination
// (also a symbolic link there) is never touched, and a copy that does not
// complete (disk full, file-size limit, I/O error, a signal) leaves nothing
// under any name. The name, too, is on disk before this returns, since the
// caller may then remove the source.
bool copyNew(const char* source, const fs::path& destination)
{
    if (!destination.has_filename())
        return false;
    PendingFile out;
    if (!out.create(destination.parent_path()) || !copyToPending(source, out) ||
        !out.linkAs(destination))
        return false;
    return out.syncName();
}

} // namespace

bool fileCopy(ErrorLogger log, int line, fs::path source, fs::path destination)
{
    if (source.empty()) {
        log(source.native(), "Malformed input filename", 0);
        return false;
    }
    if (destination.empty()) {
        log(destination.native(), "Malformed output filename", 0);
        return false;
    }
    if (copyNew(source.c_str(), destination))
        return true;
    log(destination.native(), "Copy failed", line);
    return false;
}
