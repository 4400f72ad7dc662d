#pragma once
// Helpers for running the tool against real faults (file-size limits, a file
// system that runs full, permission denied) and for reading what a run left
// behind: the error log and the error summary.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The file names of update 5, which every installation here is made for.
inline constexpr const char* FAULT_SCRIPT = "Update05.klr";
inline constexpr const char* FAULT_LOG = "Errors05.klr";

// A working installation for update 5 at release 81.0 below top, which may
// lie anywhere (on a tmpfs of its own, too): update/, DOCUMENTS/KLOR.txt and
// kl_sids.txt, the reference directory and the previous script.
void installCollection(const std::filesystem::path& top);

// An update script for release 81.0: the two header lines, then each body
// line followed by LF. The body starts on line 3.
std::string faultScript(const std::vector<std::string>& body);

// The options of a run of the tool from updateDir without prompts and with
// empty input; the other options are taken as given.
ChildOptions toolOptions(const std::filesystem::path& updateDir, ChildOptions options = {});

// Runs the executable with toolOptions.
ChildResult runToolAt(const std::filesystem::path& exe, const std::filesystem::path& updateDir,
                      ChildOptions options = {});
#ifdef KLOR_UPDATE_EXE
inline ChildResult runTool(const std::filesystem::path& updateDir, ChildOptions options = {})
{
    return runToolAt(KLOR_UPDATE_EXE, updateDir, std::move(options));
}
// The tool started in the background with toolOptions.
class ToolInBackground : public BackgroundChild {
public:
    explicit ToolInBackground(const std::filesystem::path& updateDir, ChildOptions options = {})
        : BackgroundChild(toolOptions(updateDir, std::move(options)), KLOR_UPDATE_EXE, {"klor-update"})
    {
    }
};
#endif

// One error-log entry.
struct LogEntry {
    int line = 0;
    std::string label;
    std::string message;
    std::string subject;
};

// The log text that the entries make, two lines each.
std::string logText(const std::vector<LogEntry>& entries);

// Splits a log into entries; false (with the reason in why) when the text is
// not made of complete two-line entries.
bool parseErrorLog(const std::string& text, std::vector<LogEntry>& entries, std::string& why);

// The N of the line "N errors encountered." in the tool's standard error;
// -1 when there is no such line.
int reportedErrorCount(const std::string& err);

// Moves the test process, once, into a mount namespace of its own whose
// mounts reach no other namespace: what it mounts then is seen only by it
// and the programs it starts, and goes away with them whatever happens.
// Empty when that worked, else why not (it needs root).
std::string privateMountNamespace();

// A tmpfs of the given size mounted on dir (which must exist) for the life
// of the object. The test process first moves into a mount namespace of its
// own, so the mount is seen only by this process and the tool it starts, and
// goes away with them whatever happens.
class TmpfsMount {
public:
    // Empty when a tmpfs can be mounted here, else why not.
    static std::string unavailable();
    TmpfsMount(const std::filesystem::path& dir, std::size_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    std::filesystem::path where;
};

// Bytes that an unprivileged writer can still use on path's file system.
std::uintmax_t freeBytes(const std::filesystem::path& path);

// Writes file until its file system has at most leave bytes free.
void fillFileSystem(const std::filesystem::path& file, std::uintmax_t leave);

} // namespace testsupport
