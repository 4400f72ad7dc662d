#pragma once
// One SID tune in memory: loaded (and unpacked) from a file, checked, and
// saved back from its private copy of the file image.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

inline constexpr int KIND_NORMAL = 0;
inline constexpr int KIND_PLAYSID = 1;
inline constexpr int KIND_REAL_C64 = 2;
inline constexpr int KIND_BASIC = 3;

struct sidTuneInfo {
    std::uint16_t headerVersion = 0;
    const char* formatText = nullptr;
    std::uint16_t loadAddress = 0;
    std::uint16_t initAddress = 0;
    std::uint16_t playAddress = 0;
    std::uint16_t startSong = 0;
    std::uint16_t songCount = 0;
    std::uint8_t clock = 0;
    bool usesMusPlayer = false;
    int tuneKind = KIND_NORMAL;
    std::uint8_t sidModels = 0;
    std::uint16_t extraSidAddresses = 0;
    bool loadFixPending = false;
    std::uint8_t freePageStart = 0;
    std::uint8_t freePageCount = 0;
    std::array<std::string, 3> infoStrings;
    std::uint32_t fileLength = 0;
    std::uint32_t dataLength = 0;
    const char* statusText = nullptr;
    std::uint32_t collectionVersion = 0;
    std::array<std::uint8_t, 256> songSpeed{};
};

// Status texts.
extern const char text_na[];
extern const char text_noErrors[];
extern const char text_cantOpenFile[];
extern const char text_cantLoadFile[];
extern const char text_emptyFile[];
extern const char text_unrecognizedFormat[];
extern const char text_fileIoError[];
extern const char text_cantCreateFile[];
extern const char text_dataTooLong[];
extern const char text_fatalInternal[];

class sidTune {
public:
    sidTune(const char* fileName, std::uint32_t collectionVersion);
    sidTune(const sidTune&) = delete;
    sidTune& operator=(const sidTune&) = delete;
    virtual ~sidTune();

    // PSID/RSID header reader and writer.
    virtual bool PSID_fileSupport(const void* buffer, std::uint32_t bufLen);
    virtual bool PSID_fileSupportSave(std::ofstream& toFile, const std::uint8_t* dataBuffer);

    bool checkRealC64Info(std::uint32_t speed);
    bool checkCompatibility();
    bool checkRelocInfo();
    bool savePSIDfile(std::filesystem::path fileName, bool overWriteFlag);

    void fixLoadAddress(bool force, std::uint16_t init, std::uint16_t play);
    void convertOldStyleSpeedToTables(std::uint32_t speed, int clock);

    bool placeSidTuneInC64mem(std::uint8_t* c64buf);
    bool getCachedRawData(void* buffer, std::uint32_t bufLen);
    bool saveToOpenFile(std::ofstream& toFile, const std::uint8_t* buffer, std::uint32_t bufLen);
    bool saveC64dataFile(const char* fileName, bool overWriteFlag);

    bool status = false;
    sidTuneInfo info;
    std::array<std::string, 3> rawTexts;
    bool cacheValid = false;
    std::unique_ptr<std::uint8_t[]> cacheBuffer;
    std::uint32_t cacheLength = 0;
    std::unique_ptr<std::uint8_t[]> fileBuffer;
    std::uint32_t dataOffset = 0;

protected:
    void safeConstructor();
    void filesConstructor(const char* fileName);
    std::uint32_t loadFile(const char* fileName, std::unique_ptr<std::uint8_t[]>& bufferRef);
    bool acceptSidTune(const std::uint8_t* buffer, std::uint32_t bufLen);
    bool cacheRawData(const void* buffer, std::uint32_t bufLen);
    void clearCache();
    void deleteFileBuffers();
    void safeDestructor();

    // Writes a whole file through a temporary file beside the target and
    // renames it over the target only once the writer and the close have
    // succeeded, so a failed save never leaves a cut or emptied tune. Sets
    // statusText; the writer gets the open temporary file.
    bool writeFileSafely(const std::filesystem::path& fileName, bool overWriteFlag,
                         const std::function<bool(std::ofstream&)>& writer);
};
