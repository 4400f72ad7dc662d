#pragma once
// Readers for update scripts and documentation files.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

// Walks the body of an update script: blank and comment lines are passed
// over, trailing whitespace is dropped, physical line numbers are kept.
class UpdateReader {
public:
    // Throws std::runtime_error("Failed to open file: " + name) when the file
    // does not open; the size query's filesystem_error passes through.
    explicit UpdateReader(const std::string& name);
    UpdateReader(const UpdateReader&) = delete;
    UpdateReader& operator=(const UpdateReader&) = delete;

    // Moves to the next content line; false once the script is exhausted.
    bool NextLine();
    std::string GetLine() const { return currentLine; }
    int GetLineNum() const { return lineNum; }
    // Read position in bytes, -1 whenever the stream is not good.
    int Pos();
    int Size() const { return size; }

private:
    std::string currentLine;
    int size = 0;
    int lineNum = 0;
    std::ifstream stream;
};

// Reads a text file line by line with all whitespace removed, and tells
// whether the current line starts with a key, letter case ignored.
class HeaderReader {
public:
    // Throws std::runtime_error("Failed to open file: " + name).
    explicit HeaderReader(const std::string& name);
    HeaderReader(HeaderReader&&) = default;
    HeaderReader& operator=(HeaderReader&&) = default;
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    bool NextLine();
    int GetLineNum() const { return lineNum; }
    // The rest of the current line after the key, in its own letter case.
    std::optional<std::string> FindKey(const std::string& key) const;

private:
    std::ifstream stream;
    std::string currentLine;
    int lineNum = 0;
};

// Lowers the ASCII letters A to Z; every other byte stays as it is.
std::string to_lower(std::string text);
