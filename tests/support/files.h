#pragma once
// Temporary directories and whole-file helpers for the tests.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A directory for the files of a test program, or why none serves.
struct Place {
    std::filesystem::path dir; // empty when none serves
    std::string whyNone;       // then each place tried, and why it did not serve
};

// The first place that serves: where this user may create files and that
// passes fits, which gives the reason a place does not fit (empty: it fits).
// The places, each tried once: TMPDIR as it was when the program first
// asked, made absolute then, unless it is unset or empty; then fallbacks.
Place findPlace(const std::vector<std::filesystem::path>& fallbacks,
                const std::function<std::string(const std::filesystem::path&)>& fits = {});

// Where the tests' own files go: findPlace over /tmp and /var/tmp, decided
// once. The test programs' main asks before any test runs, so that a
// relative TMPDIR names the same directory whatever a test changes to.
const Place& testPlace();

// A fresh directory in parent (empty: testPlace()), removed with everything
// in it when the object goes away. Throws std::runtime_error, saying why,
// when it cannot be made.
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

// Writes bytes to a file, creating parent directories; throws
// std::filesystem::filesystem_error naming the file and the reason when it cannot.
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
