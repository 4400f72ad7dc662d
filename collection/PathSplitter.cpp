#include "collection/PathSplitter.h"
// PLACEHOLDER: replaced by the real implementation.
PathSplitter::PathSplitter(std::filesystem::path path) : fullPath(std::move(path)) { currentPos = lastPos = fullPath.end(); }
void PathSplitter::firstFile() {}
bool PathSplitter::nextFile() { return false; }
bool PathSplitter::isLastFile() { return false; }
void PathSplitter::lastFile() {}
std::string PathSplitter::getFile() { return {}; }
bool PathSplitter::isGood() { return !fullPath.empty(); }
