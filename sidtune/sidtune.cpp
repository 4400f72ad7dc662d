#include "sidtune/sidtune.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "collection/Durable.h"
#include "sidtune/pp_.h"

namespace fs = std::filesystem;

const char text_na[] = "N/A";
const char text_noErrors[] = "No errors";
const char text_cantOpenFile[] = "ERROR: Could not open file for binary input";
const char text_cantLoadFile[] = "ERROR: Could not load input file";
const char text_emptyFile[] = "ERROR: File is empty";
const char text_unrecognizedFormat[] = "ERROR: Could not determine file format";
const char text_fileIoError[] = "ERROR: File I/O error";
const char text_cantCreateFile[] = "ERROR: Could not create output file";
const char text_dataTooLong[] = "ERROR: Music data size exceeds C64 memory";
const char text_fatalInternal[] = "FATAL: Internal error - contact the developers";

namespace {

// The largest count that one stream read or write takes.
constexpr std::uint32_t maxStreamPiece = 0x7FFFFFFF;

constexpr std::uint32_t c64MemorySize = 0x10000;

} // namespace

sidTune::sidTune(const char* fileName, std::uint32_t collectionVersion)
{
    info.collectionVersion = collectionVersion;
    cacheValid = false;
    safeConstructor();
    if (fileName == nullptr)
        return;
    filesConstructor(fileName);
    deleteFileBuffers();
}

sidTune::~sidTune()
{
    safeDestructor();
}

void sidTune::safeConstructor()
{
    status = false;
    info.formatText = text_na;
    info.statusText = text_na;
    info.loadAddress = 0;
    info.initAddress = 0;
    info.playAddress = 0;
    info.startSong = 0;
    info.songCount = 0;
    info.clock = 0;
    info.sidModels = 0;
    info.freePageStart = 0;
    info.freePageCount = 0;
    info.fileLength = 0;
    info.dataLength = 0;
    info.tuneKind = KIND_NORMAL;
    info.usesMusPlayer = false;
    info.loadFixPending = false;
    info.songSpeed.fill(0);
    cacheBuffer.reset();
    fileBuffer.reset();
    cacheLength = 0;
    dataOffset = 0;
}

void sidTune::filesConstructor(const char* fileName)
{
    fileBuffer.reset();
    const std::uint32_t length = loadFile(fileName, fileBuffer);
    info.fileLength = length;
    if (length == 0 || !status) {
        // statusText keeps the reason the load gave.
        info.formatText = text_na;
        status = false;
        return;
    }
    if (PSID_fileSupport(fileBuffer.get(), length)) {
        acceptSidTune(fileBuffer.get(), info.fileLength);
        return;
    }
    info.formatText = text_na;
    info.statusText = text_unrecognizedFormat;
    status = false;
}

std::uint32_t sidTune::loadFile(const char* fileName, std::unique_ptr<std::uint8_t[]>& bufferRef)
{
    status = false;

    // Only a regular file whose length fits the 32-bit counts is read; a
    // directory, a pipe or a device is refused before anything is opened.
    std::error_code ec;
    const fs::file_status st = fs::status(fileName, ec);
    if (fs::exists(st)) {
        if (!fs::is_regular_file(st) || fs::file_size(fileName, ec) > 0xFFFFFFFFu || ec) {
            info.statusText = text_cantLoadFile;
            return 0;
        }
    }

    std::ifstream in(fileName, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        info.statusText = text_cantOpenFile;
        return 0;
    }

    std::uint32_t length = 0;
    if (depp(in, bufferRef)) {
        length = ppUncompressedLen();
        info.statusText = ppErrorString != nullptr ? ppErrorString : text_noErrors;
        status = true;
    } else if (ppIsCompressed()) {
        info.statusText = ppErrorString != nullptr ? ppErrorString : text_cantLoadFile;
        return 0;
    } else {
        // Measure and read afresh, whatever the probe did to the stream.
        in.clear();
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        if (!in || end < 0 || end > std::streamoff{0xFFFFFFFF}) {
            info.statusText = text_cantLoadFile;
            return 0;
        }
        length = static_cast<std::uint32_t>(end);
        bufferRef.reset();
        bufferRef = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{length} + 1);
        bufferRef[length] = 0;
        in.seekg(0, std::ios::beg);
        std::uint32_t done = 0;
        while (in && done < length) {
            const std::uint32_t piece = std::min(length - done, maxStreamPiece);
            in.read(reinterpret_cast<char*>(bufferRef.get() + done), piece);
            done += static_cast<std::uint32_t>(in.gcount());
        }
        // A short read (the file shrank while it was read) counts as a read
        // error: the missing bytes must never be saved back as garbage.
        if (in.bad() || done != length) {
            info.statusText = text_cantLoadFile;
            return length;
        }
        info.statusText = text_noErrors;
        status = true;
    }

    if (status && length == 0) {
        status = false;
        info.statusText = text_emptyFile;
    }
    return length;
}

bool sidTune::acceptSidTune(const std::uint8_t* buffer, std::uint32_t bufLen)
{
    if (info.songCount > 256)
        info.songCount = 256;
    else if (info.songCount == 0)
        info.songCount = 1;
    if (info.startSong == 0 || info.startSong > info.songCount)
        info.startSong = 1;
    info.fileLength = bufLen;
    info.dataLength = bufLen - dataOffset;
    return cacheRawData(buffer, bufLen);
}

bool sidTune::cacheRawData(const void* buffer, std::uint32_t bufLen)
{
    clearCache();
    cacheBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(bufLen);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (dataOffset <= bufLen && bufLen - dataOffset >= 2) {
        const std::uint32_t embedded = bytes[dataOffset] | (bytes[dataOffset + 1] << 8);
        info.loadFixPending = embedded == std::uint32_t{info.loadAddress} + 2;
    }
    if (bufLen > 0)
        std::memcpy(cacheBuffer.get(), bytes, bufLen);
    cacheValid = true;
    cacheLength = bufLen;
    info.statusText = text_noErrors;
    status = true;
    return true;
}

void sidTune::fixLoadAddress(bool force, std::uint16_t init, std::uint16_t play)
{
    if (!info.loadFixPending && !force)
        return;
    info.loadAddress = static_cast<std::uint16_t>(info.loadAddress + 2);
    dataOffset += 2;
    info.loadFixPending = false;
    if (force) {
        info.initAddress = init;
        info.playAddress = play;
    }
}

void sidTune::convertOldStyleSpeedToTables(std::uint32_t speed, int /*clock*/)
{
    const unsigned songs = std::min<unsigned>(info.songCount, 256);
    for (unsigned i = 0; i < songs; ++i)
        info.songSpeed[i] = (speed >> (i % 32)) & 1u ? 60 : 0;
}

void sidTune::clearCache()
{
    cacheBuffer.reset();
    cacheValid = false;
    cacheLength = 0;
}

void sidTune::deleteFileBuffers()
{
    fileBuffer.reset();
}

void sidTune::safeDestructor()
{
    clearCache();
    deleteFileBuffers();
    status = false;
}

bool sidTune::placeSidTuneInC64mem(std::uint8_t* c64buf)
{
    bool result = false;
    if (!cacheValid || !status || c64buf == nullptr) {
        result = false;
    } else if (info.dataLength > c64MemorySize) {
        info.statusText = text_dataTooLong;
        result = false;
    } else {
        // Only what the cache holds from the data start on; after a load
        // address fix that is two bytes less than dataLength.
        const std::uint32_t held = dataOffset <= cacheLength ? cacheLength - dataOffset : 0;
        const std::uint32_t count = std::min(info.dataLength, held);
        const std::uint8_t* src = cacheBuffer.get() + std::min(dataOffset, cacheLength);
        const std::uint32_t first = std::min(count, c64MemorySize - info.loadAddress);
        if (first > 0)
            std::memcpy(c64buf + info.loadAddress, src, first);
        if (count > first)
            std::memcpy(c64buf, src + first, count - first); // wraps past 0xFFFF
        result = true;
    }
    status = result;
    return result;
}

bool sidTune::getCachedRawData(void* buffer, std::uint32_t bufLen)
{
    if (!cacheBuffer || bufLen < cacheLength || (buffer == nullptr && cacheLength > 0)) {
        info.statusText = text_fatalInternal;
        status = false;
        return false;
    }
    if (cacheLength > 0)
        std::memcpy(buffer, cacheBuffer.get(), cacheLength);
    info.fileLength = cacheLength;
    info.statusText = text_noErrors;
    status = true;
    return true;
}

bool sidTune::saveToOpenFile(std::ofstream& toFile, const std::uint8_t* buffer, std::uint32_t bufLen)
{
    std::uint32_t done = 0;
    while (bufLen - done > maxStreamPiece) {
        toFile.write(reinterpret_cast<const char*>(buffer + done), maxStreamPiece);
        done += maxStreamPiece;
    }
    if (bufLen - done > 0)
        toFile.write(reinterpret_cast<const char*>(buffer + done), bufLen - done);
    if (toFile.bad()) {
        info.statusText = text_fileIoError;
        return false;
    }
    info.statusText = text_noErrors;
    return true;
}

bool sidTune::saveC64dataFile(const char* fileName, bool overWriteFlag)
{
    if (!status)
        return false;
    if (dataOffset > info.fileLength || info.fileLength > cacheLength || !cacheBuffer) {
        info.statusText = text_fileIoError;
        return false;
    }
    if (fileName == nullptr) {
        info.statusText = text_cantCreateFile;
        return false;
    }
    return writeFileSafely(fileName, overWriteFlag, [this](std::ofstream& out) {
        const char address[2] = {static_cast<char>(info.loadAddress & 0xFF),
                                 static_cast<char>(info.loadAddress >> 8)};
        out.write(address, 2);
        return saveToOpenFile(out, cacheBuffer.get() + dataOffset, info.fileLength - dataOffset);
    });
}

namespace {

// Follows symbolic links from the path to the name that is no link, so that
// a save replaces the file a link points to and leaves the link in place.
bool resolveLinks(fs::path& p)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::symlink)
            return true;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec)
            return false;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return false;
}

// Gives the file its mode. A file system that keeps no permission bits
// (FAT through FUSE) refuses the call, which is no failure of the save.
bool modeSet(int fd, mode_t mode)
{
    return ::fchmod(fd, mode) == 0 || errno == ENOSYS || errno == EOPNOTSUPP;
}

} // namespace

bool sidTune::writeFileSafely(const fs::path& fileName, bool overWriteFlag,
                              const std::function<bool(std::ofstream&)>& writer)
{
    if (!overWriteFlag) {
        std::error_code ec;
        const fs::file_status st = fs::status(fileName, ec);
        if (fs::is_regular_file(st) || (ec && st.type() != fs::file_type::not_found)) {
            info.statusText = text_cantCreateFile;
            return false;
        }
    }

    fs::path target = fileName;
    if (!resolveLinks(target) || !target.has_filename()) {
        info.statusText = text_cantCreateFile;
        return false;
    }
    // An existing target must be a regular file that may be written, just
    // as an open for writing in place would demand.
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    if ((!exists && errno != ENOENT) ||
        (exists && (!S_ISREG(old.st_mode) || ::access(target.c_str(), W_OK) != 0))) {
        info.statusText = text_cantCreateFile;
        return false;
    }

    // Written out of sight beside the target and put in its place only
    // when complete, so neither a failed write nor a run that is cut off
    // leaves a cut tune.
    PendingFile pending;
    if (!pending.create(target.parent_path())) {
        info.statusText = text_cantCreateFile;
        return false;
    }
    std::ofstream out(pending.openName(), std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
        info.statusText = text_cantCreateFile;
        return false;
    }
    bool written = writer(out);
    out.close(); // a failure that shows only when the buffer is flushed counts too
    if (!written || out.fail()) {
        info.statusText = text_fileIoError;
        return false;
    }

    // The new file takes the old one's owner (where allowed) and mode; a
    // new file gets the mode that creating it in place would have given.
    mode_t mode;
    if (exists) {
        if (::fchown(pending.fd(), old.st_uid, old.st_gid) != 0) {
            // Not permitted for others' files: the file stays ours.
        }
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // No fsync per tune where the file system can do without: it costs a
    // journal commit for every tune entry of a long script, and the run
    // flushes what it wrote before it reports success. ext4 in its default
    // mode writes the new data out before it commits a rename that replaces
    // a file, and tmpfs keeps nothing anyway; elsewhere replace writes the
    // tune out first, or flushes it and its directory where there is no
    // journal.
    if (!modeSet(pending.fd(), mode) || !pending.replace(target)) {
        info.statusText = text_fileIoError;
        return false;
    }
    info.statusText = text_noErrors;
    return true;
}
