#include "collection/PathSplitter.h"

#include <iterator>
#include <utility>

PathSplitter::PathSplitter(std::filesystem::path path) : fullPath(std::move(path))
{
    // A trailing separator leaves an empty final element; walk the path
    // without it, so that "/A/B/" walks like "/A/B".
    if (!fullPath.empty() && std::prev(fullPath.end())->empty())
        fullPath = fullPath.parent_path();
    const auto end = fullPath.end();
    currentPos = fullPath.begin();
    if (currentPos != end)
        ++currentPos;
    // With fewer than two elements there is no last element: lastPos stays
    // at the end, and lastFile leaves an empty walk at its end.
    lastPos = end;
    for (; currentPos != end; ++currentPos)
        lastPos = currentPos;
    firstFile();
}

void PathSplitter::firstFile()
{
    currentPos = fullPath.begin();
    if (currentPos != fullPath.end())
        ++currentPos;
}

bool PathSplitter::nextFile()
{
    if (currentPos == fullPath.end())
        return false;
    ++currentPos;
    return currentPos != fullPath.end() && currentPos != lastPos;
}

bool PathSplitter::isLastFile()
{
    return currentPos != fullPath.end() && currentPos == lastPos;
}

void PathSplitter::lastFile()
{
    currentPos = lastPos;
}

std::string PathSplitter::getFile()
{
    if (currentPos == fullPath.end())
        return {};
    return currentPos->filename().string();
}

bool PathSplitter::isGood()
{
    return !fullPath.empty();
}
