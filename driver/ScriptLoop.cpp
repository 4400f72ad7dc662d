#include "driver/ScriptLoop.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <string>
#include <system_error>

#include "collection/Durable.h"
#include "collection/MoveReplace.h"
#include "collection/PathSplitter.h"
#include "collection/helpers.h"
#include "driver/ErrorLog.h"
#include "script/Mode.h"
#include "sidtune/mysidtune.h"

#ifndef KLOR_CONTACT
#define KLOR_CONTACT "the KLOR maintainers"
#endif

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SID_TEXT_LENGTH = 32;
constexpr const char* ERASE_DISPLAY = "\b\b\b\b";

// The value lines that a tune keyword reads, and the slots they fill.
struct ValueLines {
    int count = 0;
    std::array<int, 4> slots{};
    bool lengthLimited = false;
};

ValueLines valueLinesOf(Mode mode)
{
    switch (mode) {
    case TITLE:
    case AUTHOR:
    case RELEASED:
        return {1, {static_cast<int>(mode)}, true};
    case CREDITS:
        return {3, {0, 1, 2}, true};
    case FLAGS:
        return {4, {0, 1, 2, 3}, false};
    case FIXLOAD:
        return {0, {}, false};
    default:
        return {1, {0}, false};
    }
}

bool isTuneKeyword(Mode mode)
{
    return (mode >= TITLE && mode <= CREDITS) || (mode >= FIXLOAD && mode <= FLAGS);
}

class ScriptRun {
public:
    explicit ScriptRun(RunState& state)
        : state(state), reader(*state.reader), log(state.errorLog) {}

    [[noreturn]] void run();

private:
    void tuneEntry(const std::string& line, int entryLine);
    void deleteEntry(const std::string& line, int entryLine);
    [[noreturn]] void endOfRun(fastPercent& progress);
    [[noreturn]] void stopRun();

    void report(const std::string& subject, const char* message, int line)
    {
        logError(log, subject, message, line, mode, errors);
    }

    RunState& state;
    UpdateReader& reader;
    ErrorLogFile& log;
    Mode mode = NO_MODE;
    int errors = 0;
};

void ScriptRun::run()
{
    fastPercent progress = startPercent(reader.Size());
    std::cout << "Working : ";
    progress.cout();

    // A stop that a signal asked for comes between two entries.
    while (!stopRequested() && reader.NextLine()) {
        advancePercent(progress, reader.Pos());
        const std::string line = reader.GetLine();
        if (const auto keyword = keywordMode(line)) {
            mode = *keyword;
            continue;
        }
        const int entryLine = reader.GetLineNum();
        if (isTuneKeyword(mode)) {
            tuneEntry(line, entryLine);
        } else if (mode == DELETE) {
            deleteEntry(line, entryLine);
        } else if (mode == MOVE || mode == REPLACE) {
            // The reader stands on the source line; the pair reads its
            // destination line itself.
            move_replace(mode == MOVE, reader, mkErrorLogger(log, mode, errors));
        } else if (mode == MKDIR) {
            makeKLORdir(mkErrorLogger(log, MKDIR, errors), entryLine, fs::path(line));
        } else {
            report(line, "Keyword/parameter mismatch?", entryLine);
        }
    }
    if (stopRequested())
        stopRun();
    endOfRun(progress);
}

void ScriptRun::tuneEntry(const std::string& line, int entryLine)
{
    fs::path tunePath;
    const bool resolved = getKLORpath(tunePath, fs::path(line), 0);
    if (!resolved)
        report(line, "File not found or permission denied.", entryLine);

    // The value lines are read even for a tune that is not there, so that
    // none of them is taken for a tune line.
    const ValueLines wanted = valueLinesOf(mode);
    TuneFieldValues values;
    for (int i = 0; i < wanted.count; ++i) {
        if (!reader.NextLine()) {
            report(tunePath.string(), "Premature end of update script?", reader.GetLineNum());
            return;
        }
        std::string value = reader.GetLine();
        // The header field keeps the first 32 bytes; the entry goes on.
        if (resolved && wanted.lengthLimited && value.size() > SID_TEXT_LENGTH)
            report(tunePath.string(), "SID credit string too long.", reader.GetLineNum());
        values[static_cast<std::size_t>(wanted.slots[static_cast<std::size_t>(i)])] = std::move(value);
    }
    if (!resolved)
        return;

    // Loading a tune allocates its image; running out of memory on the way
    // fails the entry at the step it reached, not the run.
    const char* failure = "Could not load sidtune file.";
    try {
        mySidTune tune(tunePath.c_str(), state.releaseOnDisk);
        if (!tune.status) {
            report(tunePath.string(), failure, entryLine);
            return;
        }
        failure = "Problem writing new sidtune info.";
        if (!tune.writeToSidTune(values, mode)) {
            report(tunePath.string(), failure, entryLine);
            return;
        }
        failure = "Could not save sidtune file.";
        if (!tune.savePSIDfile(tunePath, true))
            report(tunePath.string(), failure, entryLine);
    } catch (const std::exception&) {
        report(tunePath.string(), failure, entryLine);
    }
}

void ScriptRun::deleteEntry(const std::string& line, int entryLine)
{
    fs::path target;
    if (!getKLORpath(target, fs::path(line), 0)) {
        report(line, "File or directory not found.", entryLine);
        return;
    }
    // A status that cannot be read is no directory: the one removal is
    // tried as for a file.
    std::error_code ec;
    const bool isDirectory = fs::is_directory(fs::status(target, ec));
    if (removeName(target))
        return;
    report(target.string(), isDirectory ? "Could not delete directory." : "Could not delete file.", entryLine);
}

void ScriptRun::endOfRun(fastPercent& progress)
{
    progress.percent = 100;
    progress.shown = 100;
    std::cout << ERASE_DISPLAY;
    progress.cout();
    std::cout << std::endl << std::endl;

    if (errors == 0) {
        // The filed copy takes the name as built, however it is spelled on disk.
        PathSplitter splitter(state.builtScriptPath);
        splitter.lastFile();
        const fs::path destination = state.documentsDir / splitter.getFile();
        fileCopy(mkErrorLogger(log, NO_MODE, errors), 0, state.scriptPath, destination);
    }
    // What the run changed is on disk before the run says how it went, and
    // before the script goes: a power cut after this costs nothing. Changes
    // that may not have reached the disk are no success.
    fs::path failed;
    if (!flushChanges(failed)) {
        logError(log, failed.native(), "Could not write the changes to disk.", 0, NO_MODE, errors);
        flushChanges(failed);
    }
    log.close();

    if (errors == 0) {
        // The last point at which a stop leaves the script for a new try.
        if (stopRequested())
            stopRun();
        std::error_code ec;
        fs::remove(state.scriptPath, ec);
        fs::remove(state.errorLogName, ec);
        syncRemovals(state.scriptPath.parent_path());
        std::cout << "Update was successful! Update directory is no longer needed." << std::endl
                  << std::endl
                  << "P.S. - Check the update file in the ``" << state.documentsDir << "'' directory for" << std::endl
                  << "answers as to why certain tunes were added (if concerned)." << std::endl;
        std::exit(0);
    }
    std::cerr << errors << " errors encountered." << std::endl
              << "Please read ``" << state.errorLogName << "'', and ``Readme.1st'' in the update archive." << std::endl
              << "Email " << maintainersContact() << " if you encounter any unsolvable problems." << std::endl;
    std::exit(-1);
}

void ScriptRun::stopRun()
{
    // Every entry so far is in the log and on disk; the script stays for a
    // new run. The process then ends by the signal, as the shell expects.
    log.close();
    fs::path failed;
    flushChanges(failed);
    // A reader of standard output that went with the same Ctrl-C must not
    // turn the end into SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << std::endl;
    const int sig = stopSignal;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

extern "C" void onStopSignal(int sig)
{
    stopSignal = sig;
}

// SIGINT, SIGTERM and SIGHUP ask the run to stop between two entries. A
// signal that the tool was started to ignore (nohup) stays ignored.
void catchStopSignals()
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

} // namespace

std::string_view maintainersContact()
{
    return KLOR_CONTACT;
}

void fastPercent::cout()
{
    std::cout << std::dec << std::setfill(' ') << std::setw(3) << percent << "%" << std::flush;
}

fastPercent startPercent(int size)
{
    fastPercent progress;
    // Widened so that the largest size cannot overflow on the way.
    progress.step = static_cast<float>(static_cast<std::int64_t>(size) + 1) / 100.0f;
    progress.next = progress.step;
    return progress;
}

void advancePercent(fastPercent& progress, int pos)
{
    // Nothing changes once 100 is reached, so stop there: a size that gives
    // no positive step (a script of 2 GiB or more) cannot hang the loop.
    while (static_cast<float>(pos) >= progress.next && progress.percent < 100) {
        ++progress.percent;
        progress.next += progress.step;
    }
    if (progress.percent != progress.shown) {
        progress.shown = progress.percent;
        std::cout << ERASE_DISPLAY;
        progress.cout();
    }
}

void runScript(RunState& state)
{
    catchStopSignals();
    ScriptRun(state).run();
}
