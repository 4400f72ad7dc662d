/*
 * Builds a throwaway collection tree for end-to-end runs of the update tool, and supplies the
 * exact texts the tool is expected to print around a run. CollectionTree owns a TempDir with a top
 * directory named Tunehoard inside it. Its members resolve relative paths against that top
 * directory and hand them to writeFile, readFile and snapshotTree. installCollection lays out a
 * minimal installation for one update number. treeDiff compares two snapshots so that a failed
 * comparison names only the entries that differ.
 */
#include "support/collection.h"

namespace fs = std::filesystem;

namespace testsupport {

// tmp is declared before topDir, so it is initialized first and its fresh directory exists before
// topDir is formed from it.
CollectionTree::CollectionTree(const fs::path& parent) : tmp(parent), topDir(tmp / "Tunehoard")
{
    // Only one level is needed, because the parent is the freshly made temporary directory;
    // create_directory throws if it cannot be made.
    fs::create_directory(topDir);
}

void CollectionTree::file(const fs::path& rel, const std::string& bytes) const
{
    // writeFile creates missing parent directories, so rel may name a nested path such as
    // "DOCUMENTS/a.txt".
    writeFile(topDir / rel, bytes);
}

void CollectionTree::dir(const fs::path& rel) const
{
    fs::create_directories(topDir / rel);
}

bool CollectionTree::exists(const fs::path& rel) const
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as existing; a failed
    // lookup gives a status that exists reports as false instead of throwing.
    return fs::exists(fs::symlink_status(topDir / rel, ec));
}

std::string CollectionTree::read(const fs::path& rel) const
{
    return readFile(topDir / rel);
}

void installCollection(const fs::path& top, int updateNumber, const std::string& release)
{
    fs::create_directories(top / "update");
    writeFile(top / "DOCUMENTS/KLOR.txt", "The KLOR collection\n\nRelease " + release + "\n");
    writeFile(top / "DOCUMENTS/kl_sids.txt", "Tunes of the KLOR\nRelease  " + release + "\n");
    // The reference directory sits at the top for updates 7 through 46 and under MUSICIANS/Q
    // otherwise; 5 gives MUSICIANS/Q/Quenzel_Tav, 20 gives Quenzel_Tav.
    fs::create_directories(top / (updateNumber >= 7 && updateNumber <= 46 ? "Quenzel_Tav" : "MUSICIANS/Q/Quenzel_Tav"));
    // Update 1 has no predecessor. From update 2 on, the previous script is named from n-1 (5
    // gives DOCUMENTS/Update04.klr), and its ResultingVersion is release, matching the
    // documentation files.
    if (updateNumber > 1) {
        writeFile(top / ("DOCUMENTS/Update" + updateNumberText(updateNumber - 1) + ".klr"),
                  "#PreviousVersion: 80.0\n#ResultingVersion: " + release + "\n");
    }
}

void CollectionTree::install(int updateNumber, const std::string& release) const
{
    installCollection(topDir, updateNumber, release);
}

std::map<std::string, std::string> CollectionTree::snapshot() const
{
    // Keys are relative to the top directory, so the random name of the temporary directory never
    // appears in them.
    return snapshotTree(topDir);
}

void CollectionTree::openToAll() const
{
    const auto open = [](const fs::path& p) {
        // std::filesystem::permissions follows symbolic links, so changing a link would change its
        // target, possibly outside the tree.
        if (fs::is_symlink(fs::symlink_status(p)))
            return;
        // Directories get every bit, 0777, so they can be searched; files get 0666, read and write
        // for all with no execute bit.
        fs::permissions(p, fs::is_directory(p) ? fs::perms::all
                                              : fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::group_write |
                                                    fs::perms::others_read | fs::perms::others_write);
    };
    // The temporary directory is opened as well, since without search permission on it no other
    // user could reach topDir at all.
    open(tmp.path());
    open(topDir);
    // Each entry is opened before the iterator is incremented past it, so a directory is already
    // searchable when the iteration descends into it.
    for (const auto& entry : fs::recursive_directory_iterator(topDir))
        open(entry.path());
}

std::string treeDiff(const std::map<std::string, std::string>& actual,
                     const std::map<std::string, std::string>& expected)
{
    std::string diff;
    // The first pass reports expected entries that are absent or have other content. The second
    // reports extra entries. For expected {a, b} and actual {b changed, c}, the result is
    // "missing: a\ndiffers: b\nunexpected: c\n".
    for (const auto& [path, content] : expected) {
        const auto it = actual.find(path);
        if (it == actual.end())
            diff += "missing: " + path + "\n";
        else if (it->second != content)
            diff += "differs: " + path + "\n";
    }
    for (const auto& [path, content] : actual) {
        if (!expected.count(path))
            diff += "unexpected: " + path + "\n";
    }
    return diff;
}

std::string updateNumberText(int n)
{
    std::string text = std::to_string(n);
    // Padding only lengthens the text: 5 gives "05", 46 gives "46", 100 gives "100".
    const std::size_t width = n <= 99 ? 2 : 3;
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

std::string updateScript(const std::string& previous, const std::string& resulting,
                         const std::string& body)
{
    // The body is appended as given, so it must bring its own line ends.
    return "#PreviousVersion: " + previous + "\n#ResultingVersion: " + resulting + "\n" + body;
}

std::string startupBanner(const std::string& documents)
{
    // The text ends in two spaces and no line end, so whatever the tool prints next continues on
    // the same line. documents is set between the ``'' quotes as given.
    return "\n"
           "KLOR Update Tool   Version 2.8.9\n"
           "\n"
           "For this tool to work correctly, you must unzip/copy the desired update\n"
           "directly within the KLOR main directory (named ``Tunehoard'' if you haven't\n"
           "renamed it).  Once you have done this your directory structure should have\n"
           "a similar path as the following:    Tunehoard/update/\n"
           "The device can vary as well as the name of the main KLOR directory.\n"
           "In addition, the main KLOR directory doesn't have to be at the root of\n"
           "the selected device.\n"
           "\n"
           "To see exactly what this tool will do to the KLOR, you can view the file\n"
           "``UpdateXY.klr'' (where XY stands for the update number).  That file is\n"
           "used for input, but it is written for you to view as well.  It contains\n"
           "explanations as to why certain tunes are being replaced, deleted, etc.\n"
           "The file ``UpdateXY.klr'' will reside in the ``" +
           documents +
           "'' directory after\n"
           "the tool terminates successfully.  All files in the update directory will\n"
           "be removed except the executables.  We recommend that after you unzip the\n"
           "collection that you first listen to the tunes before running this tool.\n"
           "Otherwise, you might have to spend a little more time searching for them\n"
           "within the massive collection (you can always re-unzip it later though).\n"
           "\n"
           "Finally, you must run the tool from within the update directory.\n"
           "(Don't forget to backup your KLOR!)  ";
}

std::string warningBlock()
{
    return "***************\n"
           "*** WARNING ***\n"
           "***************\n"
           "\n"
           "Errors will likely occur if you continue.\n";
}

std::string releaseReport(const std::string& required, const std::string& found)
{
    // Two report lines, then an empty line.
    return "This update requires KLOR version: " + required + "\n" +
           "The update tool has found version: " + found + "\n\n";
}

std::string successText(const std::string& documents)
{
    return "Update was successful! Update directory is no longer needed.\n"
           "\n"
           "P.S. - Check the update file in the ``" +
           documents +
           "'' directory for\n"
           "answers as to why certain tunes were added (if concerned).\n";
}

std::string errorSummary(int count, const std::string& logName, const std::string& contact)
{
    // The count is printed as is, so 1 gives "1 errors encountered."; reportedErrorCount reads
    // this line back. logName stands inside both ``'' and double quotes.
    return std::to_string(count) + " errors encountered.\n" +
           "Please read ``\"" + logName + "\"'', and ``Readme.1st'' in the update archive.\n" +
           "Email " + contact + " if you encounter any unsolvable problems.\n";
}

} // namespace testsupport
