/*
 * Sets up tool runs under real error conditions and reads back what they left. Installations and
 * scripts are fixed to update 5 and release 81.0, matching FAULT_SCRIPT and FAULT_LOG. toolOptions
 * starts the tool from its update directory with no input and prompts disabled. logText builds an
 * expected log that parseErrorLog can split again, and reportedErrorCount finds the summary count.
 * privateMountNamespace is entered once per process before TmpfsMount mounts a size-limited tmpfs,
 * on which freeBytes and fillFileSystem use up the free space.
 */
#include "support/faults.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/collection.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace testsupport {

void installCollection(const fs::path& top)
{
    // Update 5 gives the reference directory under MUSICIANS/Q and a previous script named
    // Update04.klr.
    installCollection(top, 5, "81.0");
}

std::string faultScript(const std::vector<std::string>& body)
{
    std::string text;
    for (const auto& line : body)
        text += line + "\n";
    // The script goes from 81.0, the release installCollection writes, to 82.0.
    return updateScript("81.0", "82.0", text);
}

ChildOptions toolOptions(const fs::path& updateDir, ChildOptions options)
{
    options.cwd = updateDir;
    // Any input the caller gave is dropped; the tool reads empty input.
    options.input.clear();
    // Set to "1" whatever the caller gave; the caller's other environment entries stay.
    options.env["KLOR_NO_PROMPT"] = "1";
    return options;
}

ChildResult runToolAt(const fs::path& exe, const fs::path& updateDir, ChildOptions options)
{
    return runProgram(toolOptions(updateDir, std::move(options)), exe, {"klor-update"});
}

std::string logText(const std::vector<LogEntry>& entries)
{
    std::string text;
    for (const auto& e : entries)
        text += "Line " + std::to_string(e.line) + ", " + e.label + ": " + e.message + "\n    " + e.subject + "\n";
    return text;
}

bool parseErrorLog(const std::string& text, std::vector<LogEntry>& entries, std::string& why)
{
    // The line number may be negative; the label is upper-case letters and underscores.
    static const std::regex head("Line (-?[0-9]+), ([A-Z_]+): (.*)");
    entries.clear();
    // With a final LF guaranteed, find below never returns npos. Empty text yields no entries and
    // true.
    if (!text.empty() && text.back() != '\n') {
        why = "the last line is not ended";
        return false;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Entries are pairs of lines, so an odd count cannot be complete.
    if (lines.size() % 2 != 0) {
        why = "an odd number of lines (" + std::to_string(lines.size()) + ")";
        return false;
    }
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, head)) {
            why = "line " + std::to_string(i + 1) + " is no entry head: " + lines[i];
            return false;
        }
        // rfind at position 0 is a starts-with test for the four-space indent.
        if (lines[i + 1].rfind("    ", 0) != 0) {
            why = "line " + std::to_string(i + 2) + " is no subject line: " + lines[i + 1];
            return false;
        }
        entries.push_back({std::stoi(m[1]), m[2], m[3], lines[i + 1].substr(4)});
    }
    return true;
}

int reportedErrorCount(const std::string& err)
{
    // Not always at the start of a line: the question about a missing
    // reference directory stands on standard error, and its line ends on
    // standard output.
    static const std::regex summary("([0-9]+) errors encountered\\.\n");
    std::smatch m;
    // regex_search finds the first summary anywhere in err; none gives -1.
    if (!std::regex_search(err, m, summary))
        return -1;
    return std::stoi(m[1]);
}

std::string privateMountNamespace()
{
    // Entered once: later mounts of this process share the namespace.
    static const std::string reason = []() -> std::string {
        if (geteuid() != 0)
            return "mounting needs root, and this runs as uid " + std::to_string(geteuid());
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS) refused: ") + std::strerror(errno);
        // Nothing mounted from here on may reach the namespace we came from.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making the mounts private refused: ") + std::strerror(errno);
        return {};
    }();
    return reason;
}

std::string TmpfsMount::unavailable()
{
    // The namespace comes first, so even the probe mount never reaches the outer namespace.
    if (const std::string reason = privateMountNamespace(); !reason.empty())
        return reason;
    // Ask the kernel once whether a tmpfs may be mounted at all.
    static const std::string probe = []() -> std::string {
        // The probe mounts a 64k tmpfs on a fresh TempDir and detaches it again before TempDir is
        // destroyed and removed.
        TempDir dir;
        const std::string options = "size=64k,mode=0755";
        if (mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return std::string("mounting a tmpfs refused: ") + std::strerror(errno);
        umount2(dir.path().c_str(), MNT_DETACH);
        return {};
    }();
    return probe;
}

TmpfsMount::TmpfsMount(const fs::path& dir, std::size_t bytes) : where(dir)
{
    const std::string why = unavailable();
    if (!why.empty())
        throw std::runtime_error(why);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
}

TmpfsMount::~TmpfsMount()
{
    // MNT_DETACH lets the unmount succeed while files on it are still open; the result is ignored.
    umount2(where.c_str(), MNT_DETACH);
}

std::uintmax_t freeBytes(const fs::path& path)
{
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0)
        throw std::runtime_error("statvfs " + path.string());
    // f_bavail counts the blocks left to unprivileged writers, and f_frsize is their size.
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

void fillFileSystem(const fs::path& file, std::uintmax_t leave)
{
    // Appending keeps what the file already holds.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string block(4096, 'F');
    // Stops when free space is at most leave or the stream fails. Each write is capped at the
    // current room: with 1000 bytes of room, 1000 of the block's 4096 are written. flush hands the
    // bytes to the file system before freeBytes is asked again.
    while (out && freeBytes(file.parent_path()) > leave) {
        const std::uintmax_t room = freeBytes(file.parent_path()) - leave;
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(room, block.size())));
        out.flush();
    }
}

} // namespace testsupport
