#include "collection/helpers.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        while (splitter.nextFile())
            parent += "/" + splitter.getFile();
        fs::path resolvedParent;
        if (!getKLORpath(resolvedParent, parent, 0)) {
            log(parent, "Path does not exist.", line);
            return false;
        }
        splitter.lastFile();
        newDir = resolvedParent / splitter.getFile();
    }
    std::error_code ec;
    if (fs::create_directory(newDir, ec))
        return true;
    log(newDir.native(), "Could not create directory.", line);
    return false;
}

namespace {

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the regular file source into a new file destination. An existing
// destination is never opened (O_EXCL, which also refuses a symbolic link
// there); a copy that does not complete (disk full, file-size limit, I/O
// error) removes the file it created, so no truncated file is left under
// the target name.
bool copyNew(const char* source, const char* destination)
{
    // O_NONBLOCK: a FIFO in the source's place must not block the run.
    const int in = open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    const int out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!writeAll(out, buffer, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    // The copy gets the source's permission bits whatever the umask, as the
    // standard copy gives them; a file system that cannot take them still
    // holds a complete copy, so that is no failure.
    if (ok)
        (void)fchmod(out, st.st_mode & 07777);
    // A failing close can be the first report of a failed write.
    if (close(out) != 0)
        ok = false;
    if (!ok)
        unlink(destination);
    return ok;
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
    if (copyNew(source.c_str(), destination.c_str()))
        return true;
    log(destination.native(), "Copy failed", line);
    return false;
}
