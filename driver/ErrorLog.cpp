#include "driver/ErrorLog.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "collection/Durable.h"

bool ErrorLogFile::open(const std::filesystem::path& name)
{
    close();
    // A log of an earlier run goes first: FAT through FUSE truncates a file
    // badly (its old bytes stay behind the new ones, and the file system is
    // left unsound). Where the name may not be removed, the log is
    // truncated in place as before.
    (void)::unlink(name.c_str());
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    size = 0;
    if (fd < 0)
        return false;
    flushOnClose = noteChange(name.parent_path());
    return true;
}

void ErrorLogFile::write(std::string entry)
{
    if (fd < 0)
        return;
    heldBack.push_back(std::move(entry));
    writeHeldBack();
}

void ErrorLogFile::writeHeldBack()
{
    while (!heldBack.empty()) {
        const std::string& entry = heldBack.front();
        std::size_t done = 0;
        while (done < entry.size()) {
            const ssize_t n = ::pwrite(fd, entry.data() + done, entry.size() - done,
                                       static_cast<off_t>(size + static_cast<long long>(done)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (done < entry.size()) {
            // No room: the part that went in comes out again, so the file
            // holds whole entries only.
            if (done > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                // Shrinking needs no room; should it fail all the same, the
                // next entry overwrites the part.
            }
            return;
        }
        size += static_cast<long long>(entry.size());
        heldBack.pop_front();
    }
}

void ErrorLogFile::close()
{
    if (fd < 0)
        return;
    writeHeldBack();
    heldBack.clear();
    if (flushOnClose)
        (void)::fsync(fd);
    ::close(fd);
    fd = -1;
}

void logError(ErrorLogFile& log, std::string subject, std::string message,
              int line, Mode mode, int& count)
{
    // The count comes first so that a lost entry is still counted.
    ++count;
    try {
        // Both lines go in one write, so that the file never holds a head
        // line without its subject.
        log.write("Line " + std::to_string(line) + ", " + std::string(modeLabel(mode)) + ": " + message +
                  "\n    " + subject + "\n");
    } catch (...) {
        // A log that cannot be written (no memory for the entry) must not
        // end the run.
    }
}

ErrorLogger mkErrorLogger(ErrorLogFile& log, Mode mode, int& count)
{
    return [&log, mode, &count](std::string subject, std::string message, int line) {
        logError(log, std::move(subject), std::move(message), line, mode, count);
    };
}
