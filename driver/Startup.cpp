#include "driver/Startup.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "collection/helpers.h"
#include "script/klorver.h"
#include "sidtune/fformat_.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view QUESTION = "Do you wish to continue? (y/n) : ";
constexpr const char* DOCUMENTATION_FILES[] = {"KLOR.txt", "kl_sids.txt"};
constexpr int HEADER_LINES = 10;
constexpr int LAST_UPDATE_NUMBER = 1000;

// Two digits up to 99, three from 100 on (1000 keeps its four).
std::string updateNumberText(int n)
{
    return numToStr(n, n <= 99 ? 2 : 3);
}

// Asks the one question of the tool on out. Returns true to go on; without
// prompting nothing is read and the answer is yes.
bool askToContinue(std::ostream& out, bool showWithoutPrompting, bool newlineAfterAnswer)
{
    const bool reading = prompt_user();
    if (reading || showWithoutPrompting)
        out << QUESTION << std::flush;
    if (!reading)
        return true;
    // Formatted input skips blanks and line ends; the rest of the line is
    // left for the next question. End of input leaves NUL, which is a no.
    char answer = '\0';
    std::cin >> answer;
    if (newlineAfterAnswer)
        std::cout << std::endl;
    return std::tolower(static_cast<unsigned char>(answer)) == 'y';
}

void printDirections(bool documentsFound, const fs::path& documentsDir)
{
    std::cout << "For this tool to work correctly, you must unzip/copy the desired update" << std::endl
              << "directly within the KLOR main directory (named ``Tunehoard'' if you haven't" << std::endl
              << "renamed it).  Once you have done this your directory structure should have" << std::endl
              << "a similar path as the following:    Tunehoard/update/" << std::endl
              << "The device can vary as well as the name of the main KLOR directory." << std::endl
              << "In addition, the main KLOR directory doesn't have to be at the root of" << std::endl
              << "the selected device." << std::endl
              << std::endl
              << "To see exactly what this tool will do to the KLOR, you can view the file" << std::endl
              << "``UpdateXY.klr'' (where XY stands for the update number).  That file is" << std::endl
              << "used for input, but it is written for you to view as well.  It contains" << std::endl
              << "explanations as to why certain tunes are being replaced, deleted, etc." << std::endl
              << "The file ``UpdateXY.klr'' will reside in the ``";
    if (documentsFound)
        std::cout << documentsDir;
    else
        std::cout << LONG_DOCUMENTS_DIR;
    std::cout << "'' directory after" << std::endl
              << "the tool terminates successfully.  All files in the update directory will" << std::endl
              << "be removed except the executables.  We recommend that after you unzip the" << std::endl
              << "collection that you first listen to the tunes before running this tool." << std::endl
              << "Otherwise, you might have to spend a little more time searching for them" << std::endl
              << "within the massive collection (you can always re-unzip it later though)." << std::endl
              << std::endl
              << "Finally, you must run the tool from within the update directory." << std::endl
              << "(Don't forget to backup your KLOR!)  ";
}

// Linux hands a program started without arguments an empty first element,
// so an empty name counts as none.
std::string toolName(int argc, char* argv[])
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0')
        return std::string(DEFAULT_TOOL_NAME);
    std::string name = argv[0];
    return fileNameWithoutPath(name.data());
}

// Reads "release" from the documentation files. The last file with a key
// line decides the flag; the release kept is the last value that parsed.
bool readReleaseOnDisk(unsigned int& release)
{
    bool releaseFound = false;
    for (const char* file : DOCUMENTATION_FILES) {
        fs::path onDisk;
        if (!getKLORpath(onDisk, fs::path(LONG_DOCUMENTS_DIR) / file, 0))
            continue;
        std::optional<HeaderReader> reader;
        try {
            reader.emplace(onDisk.string());
        } catch (const std::exception&) {
            continue;
        }
        while (reader->NextLine() && reader->GetLineNum() <= HEADER_LINES) {
            if (const auto value = reader->FindKey("release")) {
                releaseFound = atoklorver(*value, release);
                break;
            }
        }
    }
    return releaseFound;
}

[[noreturn]] void cannotOpenScript(const fs::path& scriptPath, const std::exception& error)
{
    std::cerr << std::endl
              << "Error: Could not open ``" << scriptPath << "''." << std::endl
              << "Exception " << error.what() << std::endl;
    std::exit(-1);
}

// Reads the two release keys from the script's first lines; false unless
// both parsed. A script that does not open ends the run.
bool readScriptHeader(const fs::path& scriptPath, unsigned int& required, unsigned int& resulting)
{
    std::optional<HeaderReader> reader;
    try {
        reader.emplace(scriptPath.string());
    } catch (const std::exception& error) {
        cannotOpenScript(scriptPath, error);
    }
    bool previousFound = false;
    bool resultingFound = false;
    while (reader->NextLine()) {
        if (reader->GetLineNum() > HEADER_LINES)
            break;
        if (previousFound && resultingFound)
            break;
        if (const auto value = reader->FindKey("#PreviousVersion:"))
            previousFound = atoklorver(*value, required);
        else if (const auto other = reader->FindKey("#ResultingVersion:"))
            resultingFound = atoklorver(*other, resulting);
    }
    return previousFound && resultingFound;
}

// One run at a time per collection: the update directory stays locked for
// the life of the process, and the system releases the lock however the
// process ends. False only when another process holds it; a file system
// that cannot lock lets the run go on.
bool lockUpdateDir(const fs::path& updateDir)
{
    const int fd = ::open(updateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true; // kept open, and so locked, until the process ends
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
}

} // namespace

bool prompt_user()
{
    return std::getenv("KLOR_NO_PROMPT") == nullptr;
}

std::string numToStr(int value, int width)
{
    std::string text = std::to_string(value);
    if (width > 0 && text.size() < static_cast<std::size_t>(width))
        text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

void startUp(RunState& state, int argc, char* argv[])
{
    bool warning = false;

    // The directions name the documents directory as found, so look first.
    fs::path updateDir;
    const bool updateFound = getKLORpath(updateDir, fs::path(UPDATE_DIR), 0);
    if (updateFound && !lockUpdateDir(updateDir)) {
        std::cerr << "Error: another run of " << toolName(argc, argv) << " holds the update directory "
                  << updateDir << "; nothing was changed." << std::endl;
        std::exit(-1);
    }

    std::cout << std::endl
              << "KLOR Update Tool   Version " << TOOL_VERSION << std::endl
              << std::endl;
    const bool documentsFound = getKLORpath(state.documentsDir, fs::path(LONG_DOCUMENTS_DIR), 0);

    printDirections(documentsFound, state.documentsDir);
    if (!askToContinue(std::cout, false, true))
        std::exit(0);
    std::cout << std::endl;

    if (!documentsFound)
        std::cerr << "Could not locate KLOR documents directory." << std::endl;
    if (!updateFound)
        std::cerr << "Could not locate KLOR update directory." << std::endl;
    if (!documentsFound || !updateFound) {
        std::cerr << std::endl
                  << "Error: " << toolName(argc, argv) << " must be run from within the KLOR "
                  << UPDATE_DIR << " directory." << std::endl;
        std::exit(-1);
    }

    if (!readReleaseOnDisk(state.releaseOnDisk)) {
        std::cerr << "Warning: KLOR documentation file ``" << DOCUMENTATION_FILES[0] << "'' or ''"
                  << DOCUMENTATION_FILES[1] << "'' not found." << std::endl
                  << std::endl;
        warning = true;
    }

    // The lowest update number that has a script wins.
    bool scriptFound = false;
    for (int n = 1; n <= LAST_UPDATE_NUMBER && !scriptFound; ++n) {
        const std::string number = updateNumberText(n);
        state.updateNumber = n;
        state.builtScriptPath = fs::path(UPDATE_DIR) / ("Update" + number + ".klr");
        state.errorLogName = "Errors" + number + ".klr";
        scriptFound = getKLORpath(state.scriptPath, state.builtScriptPath, 0);
    }
    if (!scriptFound) {
        std::cerr << "Error: No KLOR update script file ``UpdateXY.klr'' found." << std::endl;
        std::exit(-1);
    }
    const int n = state.updateNumber;

    const std::string referenceDir = (n >= 7 && n <= 46) ? "Quenzel_Tav" : "MUSICIANS/Q/Quenzel_Tav";
    fs::path referenceOnDisk;
    if (!getKLORpath(referenceOnDisk, fs::path(referenceDir), 0)) {
        std::cerr << "Tav Quenzel directory not detected!" << std::endl
                  << "Perhaps you did not follow the directions stated at the start of this "
                  << "program?" << std::endl
                  << "The update directory must reside directly in the KLOR directory." << std::endl
                  << "Errors will likely occur if you continue (unless you deleted the ``"
                  << referenceDir << "'' directory and this update does not depend on it)." << std::endl;
        if (!askToContinue(std::cerr, true, false))
            std::exit(0);
        std::cout << std::endl;
    }

    unsigned int required = 0;
    unsigned int resulting = 0;
    if (!readScriptHeader(state.scriptPath, required, resulting)) {
        std::cerr << "Failed to find previous version or resulting version in KLOR update script file ``"
                  << state.scriptPath << "''." << std::endl;
        std::exit(-1);
    }

    // The header reader has closed the file; the body is read anew.
    try {
        state.reader.emplace(state.scriptPath.string());
    } catch (const std::exception& error) {
        cannotOpenScript(state.scriptPath, error);
    }

    bool previousFound = true;
    if (n > 1) {
        const fs::path previous = fs::path(LONG_DOCUMENTS_DIR) / ("Update" + updateNumberText(n - 1) + ".klr");
        fs::path previousOnDisk;
        previousFound = getKLORpath(previousOnDisk, previous, 0);
        std::cout << previous << std::endl;
    }

    if (required > 0 && resulting > 0) {
        std::cout << "This update requires KLOR version: " << klorvertoa(required) << std::endl
                  << "The update tool has found version: "
                  << (state.releaseOnDisk > 0 ? klorvertoa(state.releaseOnDisk) : std::string("CHECK FAILED"))
                  << std::endl
                  << std::endl;
        if (klorvercmp(state.releaseOnDisk, required) != 0)
            warning = true;
    }

    if (!previousFound) {
        std::cerr << "Could not find the script from Update #" << numToStr(n - 1, 2)
                  << " (previous update) in the " << std::endl
                  << LONG_DOCUMENTS_DIR << " directory. You are about to "
                  << "update an incomplete KLOR." << std::endl
                  << std::endl;
        warning = true;
    }

    if (warning) {
        std::cout << "***************" << std::endl
                  << "*** WARNING ***" << std::endl
                  << "***************" << std::endl
                  << std::endl
                  << "Errors will likely occur if you continue." << std::endl;
        if (!askToContinue(std::cout, true, true))
            std::exit(0);
        std::cout << std::endl;
    }

    // Only now, after the last question, is anything written.
    state.errorLog.open(state.errorLogName);
}
