#include "collection/MoveReplace.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "collection/Durable.h"
#include "collection/PathSplitter.h"
#include "collection/helpers.h"
#include "script/TextFile.h"

namespace fs = std::filesystem;

namespace {

const char* const SOURCE_ERROR = "(source error) No such path or permission denied.";

bool isDirectory(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(fs::status(path, ec));
}

// Whether dir lists name, and no other spelling of it.
bool listedAlone(const fs::path& dir, const std::string& name)
{
    const auto names = foldedNames(dir, name);
    return names && names->size() == 1 && names->front() == name;
}

// Two names that their directories list are one file when spelled alike, or
// when their inode numbers say so (a link); when that cannot be told, too.
bool sameFile(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return a.lexically_normal() == b.lexically_normal() || fs::equivalent(a, b, ec) || ec;
}

// True when target is source's own name in another spelling: the file
// system folds letter case and finds source under target's spelling, which
// their directory does not list.
bool otherSpellingOf(const fs::path& source, const fs::path& target)
{
    const std::string from = source.filename().native();
    const std::string to = target.filename().native();
    struct stat st;
    if (from == to || to_lower(from) != to_lower(to) || source.parent_path() != target.parent_path() ||
        ::lstat(target.c_str(), &st) != 0)
        return false;
    return listedAlone(target.parent_path(), from);
}

// A new file has just taken target's place, which existing, a name of
// another spelling in the same directory, held. Where letter case is told
// apart, the directory lists both, and the old file goes. Where it folds,
// the new file took the old one's entry, and keeps the target's spelling
// or, on some file systems, the old one's; the script asks for the
// target's. Inode numbers prove nothing here: through FUSE each spelling
// has its own. When in doubt, the file stays.
void settleOldSpelling(const fs::path& existing, const fs::path& target)
{
    std::error_code ec;
    if (existing.parent_path() != target.parent_path() || sameFile(existing, target))
        return;
    const std::string name = target.filename().native();
    const std::string old = existing.filename().native();
    const auto names = foldedNames(target.parent_path(), name);
    if (!names)
        return;
    const bool haveNew = std::find(names->begin(), names->end(), name) != names->end();
    const bool haveOld = std::find(names->begin(), names->end(), old) != names->end();
    struct stat st;
    if (haveNew && haveOld)
        (void)removeName(existing);
    else if (!haveNew && haveOld && names->size() == 1 && ::lstat(target.c_str(), &st) == 0)
        (void)renameSpelling(existing, target);
}

// REPLACE clears the target place only when that cannot lose a file: not
// when the entry there is the source itself (a case rename, a pair onto
// itself or onto the source's own directory), nor when the source is no
// regular file that may be read, since then no copy takes its place.
bool mayClear(const fs::path& existing, const fs::path& source)
{
    if (existing.empty() || sameFile(existing, source))
        return false;
    std::error_code ec;
    return fs::is_regular_file(fs::status(source, ec)) && access(source.c_str(), R_OK) == 0;
}

// A file that a rename can move: a regular file (a symbolic link is copied,
// as what it names) of this user's, or any as root. A copy makes the moved
// file the user's, and the tune rewrites that follow rely on that, so
// another user's file is copied too.
bool renameable(const fs::path& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_uid == ::geteuid() || ::geteuid() == 0);
}

// Removes the source once its copy is on disk; the copy counts as made.
bool removeCopiedSource(const ErrorLogger& log, int line, const fs::path& source)
{
    if (!removeName(source))
        log(source.native(), "Could not remove source file.", line);
    return true;
}

// Moves a file to a new name, never replacing one. A file on the same file
// system is renamed, or linked where there is no journal: nothing is
// copied, so nothing can be lost in flight, and the move needs no room.
// Anything else (another file system, a symbolic link, a file system
// without links and without a journal, such as FAT) is copied, and the
// source goes only once its copy is on disk. True when the file reached the
// target.
bool moveFile(const ErrorLogger& log, int line, const fs::path& source, const fs::path& target)
{
    if (target.has_filename() && renameable(source)) {
        // A copy would fail on a source that may not be read; a rename,
        // which needs no such right, must fail alike.
        if (::access(source.c_str(), R_OK) != 0) {
            log(target.native(), "Copy failed", line);
            return false;
        }
        if (otherSpellingOf(source, target)) {
            // Where letter case folds, the target's spelling finds the
            // source itself, and a rename changes the spelling; the listing
            // must show it.
            if (!renameSpelling(source, target) ||
                !listedAlone(target.parent_path(), target.filename().native())) {
                log(target.native(), "Copy failed", line);
                return false;
            }
            return true;
        }
        switch (renameNew(source.c_str(), target.c_str())) {
        case MoveResult::moved:
            return true;
        case MoveResult::exists:
        case MoveResult::notOnDisk: // as a copy that cannot be written
            log(target.native(), "Copy failed", line);
            return false;
        case MoveResult::sourceStays:
            log(source.native(), "Could not remove source file.", line);
            return true;
        case MoveResult::cannotHere:
            break;
        }
    }
    if (!fileCopy(log, line, source, target))
        return false;
    return removeCopiedSource(log, line, source);
}

// REPLACE of one file. On one file system the source is renamed over the
// old file; elsewhere a copy is made out of sight beside the target and put
// in the old file's place only once it is complete and on disk. Either way
// a move that fails leaves the old file where it was.
bool replaceFile(const ErrorLogger& log, int line, const fs::path& source, const fs::path& target,
                 const fs::path& existing)
{
    std::error_code ec;
    // A target without a file name takes no copy, so nothing may be cleared
    // for it.
    if (!target.has_filename() || !mayClear(existing, source))
        return moveFile(log, line, source, target);
    if (fs::is_directory(fs::symlink_status(existing, ec))) {
        // Only an empty directory goes; one that holds files makes the move
        // fail, which is reported.
        (void)removeName(existing);
        return moveFile(log, line, source, target);
    }
    const bool oldSpellingGoes = existing != target;
    const MoveResult renamed =
        renameable(source) ? renameOver(source.c_str(), target.c_str(), oldSpellingGoes) : MoveResult::cannotHere;
    if (renamed == MoveResult::notOnDisk) { // as a copy that cannot be written
        log(target.native(), "Copy failed", line);
        return false;
    }
    if (renamed == MoveResult::sourceStays)
        log(source.native(), "Could not remove source file.", line);
    const bool moved = renamed == MoveResult::moved || renamed == MoveResult::sourceStays;
    if (!moved) {
        PendingFile copy;
        if (!copy.create(target.parent_path()) || !copyToPending(source.c_str(), copy) ||
            !copy.replace(target) || !copy.syncName()) {
            log(target.native(), "Copy failed", line);
            return false;
        }
    }
    if (oldSpellingGoes)
        settleOldSpelling(existing, target);
    return moved || removeCopiedSource(log, line, source);
}

} // namespace

bool move_replace(bool isMove, UpdateReader& reader, ErrorLogger log)
{
    // 1. The source.
    const std::string sourceLine = reader.GetLine();
    fs::path sourcePath = sourceLine;
    // A line without the leading separator names the same place; the walker
    // needs the root in the first element's place to give a single name.
    if (!sourcePath.has_root_directory())
        sourcePath = "/" / sourcePath;
    PathSplitter sourceWalk(sourcePath);
    fs::path source;
    const bool sourceFound = getKLORpath(source, sourcePath, 0);
    if (!sourceFound)
        log(sourceLine, SOURCE_ERROR, reader.GetLineNum());

    // 2. The destination line is consumed whatever happened, so that the
    // script stays in step.
    if (!reader.NextLine()) {
        log(reader.GetLine(), "Premature end of update Script?", reader.GetLineNum());
        return false;
    }
    const int line = reader.GetLineNum();
    if (!sourceFound)
        return false;

    // 4. The destination: a line ending in a separator is a directory,
    // created (one level) when it is missing.
    const std::string destLine = reader.GetLine();
    const fs::path destPath = destLine;
    fs::path dest;
    if (!getKLORpath(dest, destPath, 0) && !destPath.has_filename()) {
        makeKLORdir(log, line, destPath);
        if (!getKLORpath(dest, destPath, 0)) {
            log(destLine, "Creation of directory failed.", line);
            return false;
        }
    }

    // 5. A directory source moves the files directly inside it.
    std::error_code ec;
    const auto sourceType = fs::status(source, ec).type();
    if (sourceType == fs::file_type::none || sourceType == fs::file_type::not_found) {
        // Named in its directory, but its status cannot be read: it is
        // neither moved as a file nor as a directory.
        log(source.native(), SOURCE_ERROR, line);
        return false;
    }
    if (sourceType == fs::file_type::directory) {
        if (!isDirectory(dest)) {
            log(dest.native(), "Destination is not a directory.", line);
            return false;
        }
        fs::directory_iterator listing(source, ec);
        if (ec) {
            log(source.native(), SOURCE_ERROR, line);
            return false;
        }
        // The names are taken first, so that the moves below do not change
        // the listing under way.
        std::vector<fs::path> names;
        for (; listing != fs::directory_iterator(); listing.increment(ec)) {
            names.push_back(listing->path().filename());
        }
        if (ec)
            log(source.native(), SOURCE_ERROR, line); // the rest of the listing is lost
        // Files that this pair has brought in already. Two names of the
        // source that differ only in letter case find the same file when
        // the second looks for the one it replaces: that is the first one's
        // copy, whose source is gone, and it must stay.
        std::vector<fs::path> brought;
        for (const fs::path& name : names) {
            // A stop asked for by a signal comes between two files, each
            // of which is then either moved or not.
            if (stopRequested())
                break;
            const fs::path sourceFile = source / name;
            const auto type = fs::status(sourceFile, ec).type();
            if (type == fs::file_type::directory)
                continue; // subdirectories stay where they are
            if (type == fs::file_type::none || type == fs::file_type::not_found) {
                log(sourceFile.native(), SOURCE_ERROR, line);
                continue;
            }
            bool moved;
            if (isMove) {
                moved = moveFile(log, line, sourceFile, dest / name);
            } else {
                fs::path existing;
                getKLORpath(existing, destPath / name, 0);
                if (std::find(brought.begin(), brought.end(), existing) != brought.end())
                    existing.clear();
                moved = replaceFile(log, line, sourceFile, dest / name, existing);
            }
            if (moved)
                brought.push_back(dest / name);
        }
        return true;
    }

    // 7. A file source.
    sourceWalk.lastFile();
    const std::string sourceName = sourceWalk.getFile();
    fs::path existing;
    fs::path target;
    if (isDirectory(dest)) {
        // Into a directory, under the name that the source line spells.
        getKLORpath(existing, destPath / sourceName, 0);
        target = dest / sourceName;
    } else {
        // The line is the file's new path; its parent must exist. A line
        // that ends in a separator but names a file has that file as its
        // parent and an empty last element: the copy onto it fails.
        const fs::path parent = destPath.parent_path();
        fs::path resolvedParent;
        if (!getKLORpath(resolvedParent, parent, 0)) {
            log(parent.native(), "(destination error) No such path or permission denied.", line);
            return false;
        }
        existing = dest;
        target = resolvedParent / destPath.filename();
    }
    if (isMove)
        moveFile(log, line, source, target);
    else
        replaceFile(log, line, source, target, existing);
    return true;
}
