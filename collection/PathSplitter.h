#pragma once
// Walks the elements of a path from its second element to its last.

#include <filesystem>
#include <string>

class PathSplitter {
public:
    explicit PathSplitter(std::filesystem::path path);
    PathSplitter(const PathSplitter&) = delete;
    PathSplitter& operator=(const PathSplitter&) = delete;

    void firstFile();
    bool nextFile();
    bool isLastFile();
    void lastFile();
    std::string getFile();
    bool isGood();

private:
    std::filesystem::path fullPath;
    std::filesystem::path::iterator currentPos;
    std::filesystem::path::iterator lastPos;
};
