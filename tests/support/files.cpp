/*
 * Supplies the temporary directories and whole-file I/O that the other test helpers build on.
 * testPlace picks, once per process, the first candidate directory where a directory can really be
 * created: TMPDIR, then /tmp and /var/tmp. It keeps the reasons the others failed. TempDir makes a
 * klor-test-XXXXXX directory there or under a given parent, and removes it on destruction,
 * unreadable parts included. writeFile, readFile and snapshotTree handle files and trees, and
 * ScopedCwd changes the working directory for a scope.
 */
#include "support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// A place as one name: "/tmp/", "/tmp/." and "/tmp" are the same place.
// ".." stays, since what it leads to depends on symbolic links on the way.
fs::path placeName(const fs::path& dir)
{
    fs::path name = dir.root_path();
    for (const auto& part : dir.relative_path()) {
        // Empty parts come from trailing separators: "/tmp/./a/" yields the parts tmp, ".", a and
        // an empty one, giving "/tmp/a".
        if (!part.empty() && part != ".")
            name /= part;
    }
    return name;
}

// TMPDIR as the program found it when it first asked; dir stays empty when
// it names no place, and label then says why.
struct Tmpdir {
    fs::path dir;
    std::string label;
};

const Tmpdir& tmpdir()
{
    // TMPDIR is read once; later changes to it have no effect.
    static const Tmpdir found = []() -> Tmpdir {
        const char* value = std::getenv("TMPDIR");
        if (!value)
            return {{}, "TMPDIR: not set"};
        if (!*value)
            return {{}, "TMPDIR: empty, so not used"};
        const std::string label = std::string("TMPDIR=") + value;
        std::error_code ec;
        const fs::path absolute = fs::absolute(value, ec);
        if (ec)
            return {{}, label + ": cannot be made absolute: " + ec.message()};
        const fs::path dir = placeName(absolute);
        // The label shows the normalized place when it differs from the value: TMPDIR=scratch with
        // working directory /work gives "TMPDIR=scratch (/work/scratch)".
        return {dir, dir == value ? label : label + " (" + dir.string() + ")"};
    }();
    return found;
}

// A fresh directory from the template ".../klor-test-XXXXXX"; an error text
// when it cannot be made.
std::string makeTempDir(std::string& templ)
{
    // mkdtemp fills in the XXXXXX in place, so on success templ holds the new directory's name.
    if (mkdtemp(templ.data()))
        return {};
    return std::strerror(errno);
}

// Why this user may not create files in dir; empty when it may. Tried for
// real, so that read-only mounts, access control lists and the like count.
std::string cannotCreateIn(const fs::path& dir)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(dir.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    std::string probe = (dir / "klor-test-XXXXXX").string();
    const std::string why = makeTempDir(probe);
    if (!why.empty())
        return "files cannot be created there: " + why;
    // The probe directory is removed again; the result of rmdir is ignored.
    rmdir(probe.c_str());
    return {};
}

} // namespace

Place findPlace(const std::vector<fs::path>& fallbacks,
                const std::function<std::string(const fs::path&)>& fits)
{
    std::vector<std::pair<std::string, fs::path>> places;
    std::string whyNone;
    // TMPDIR is tried first; when it names no place, its label starts the reasons.
    if (tmpdir().dir.empty())
        whyNone = tmpdir().label;
    else
        places.emplace_back(tmpdir().label, tmpdir().dir);
    for (const auto& fallback : fallbacks) {
        const fs::path dir = placeName(fallback);
        // Candidates are compared by normalized name, so TMPDIR=/tmp/ means /tmp is not tried
        // twice.
        if (std::none_of(places.begin(), places.end(), [&](const auto& p) { return p.second == dir; }))
            places.emplace_back(dir.string(), dir);
    }
    for (const auto& [label, dir] : places) {
        std::string why = cannotCreateIn(dir);
        // fits is asked only about places where creation works; without fits, any such place is
        // taken.
        if (why.empty() && fits)
            why = fits(dir);
        if (why.empty())
            return {dir, {}};
        // Reasons are joined with "; ", each after its label, as in "TMPDIR: not set; /tmp: ...".
        whyNone += (whyNone.empty() ? "" : "; ") + label + ": " + why;
    }
    return {{}, whyNone};
}

const Place& testPlace()
{
    // Chosen once; an empty result is cached with its reason, and each parent-less TempDir then
    // throws it.
    static const Place place = [] {
        Place found = findPlace({"/tmp", "/var/tmp"});
        if (found.dir.empty())
            found.whyNone = "no place for the tests' files: " + found.whyNone;
        return found;
    }();
    return place;
}

TempDir::TempDir(const fs::path& parent)
{
    // A given parent bypasses testPlace entirely; both uses of it are behind the empty check.
    if (parent.empty() && testPlace().dir.empty())
        throw std::runtime_error(testPlace().whyNone);
    const fs::path base = parent.empty() ? testPlace().dir : parent;
    std::string templ = (base / "klor-test-XXXXXX").string();
    const std::string why = makeTempDir(templ);
    if (!why.empty())
        throw std::runtime_error("cannot make a temporary directory in " + base.string() + ": " + why);
    dir = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests may leave directories behind that may not be read or searched,
    // the top one too; open each before it is entered.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each directory gets its permissions before increment descends into it. Links are skipped so
    // that nothing outside the tree changes. Any error ends the loop.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // Errors are swallowed so the destructor never throws.
    fs::remove_all(dir, ec);
}

void writeFile(const fs::path& file, const std::string& bytes)
{
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    const auto fail = [&file](int error) {
        throw fs::filesystem_error("cannot write", file, std::error_code(error, std::generic_category()));
    };
    // 0666 is reduced by the umask; O_TRUNC replaces any earlier content.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(errno);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nonzero length that returns 0 is reported as ENOSPC.
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            fail(error);
        }
        done += static_cast<std::size_t>(n);
    }
    // EINTR from close is not treated as a failure.
    if (::close(fd) != 0 && errno != EINTR)
        fail(errno);
}

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::map<std::string, std::string> snapshotTree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    // Keys are relative to root with '/' separators. Links are checked first and recorded by
    // target, not followed. A directory gets a trailing "/", so an empty file and an empty
    // directory of the same name differ. A directory a holding file b with "x" gives {"a/": "",
    // "a/b": "x"}.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink())
            tree[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[rel + "/"] = "";
        else
            tree[rel] = readFile(it->path());
    }
    return tree;
}

// saved is taken before the change; if current_path(dir) throws, nothing is restored because the
// object never exists.
ScopedCwd::ScopedCwd(const fs::path& dir) : saved(fs::current_path())
{
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd()
{
    std::error_code ec;
    // Errors are ignored so the destructor never throws.
    fs::current_path(saved, ec);
}

} // namespace testsupport
