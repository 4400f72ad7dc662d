#pragma once
// Temporary directories and whole-file helpers for the tests.

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// A fresh directory in parent (empty: the system's temporary directory),
// removed with everything in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& parent = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return dir / p; }

private:
    std::filesystem::path dir;
};

// Writes bytes to a file, creating parent directories.
void writeFile(const std::filesystem::path& file, const std::string& bytes);
// The whole file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// Every entry below root, relative path ("dir/" for directories) to content
// ("" for directories, the link target for symbolic links).
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root);

// Runs the callable with the working directory changed, then restores it.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path saved;
};

} // namespace testsupport
