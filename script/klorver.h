#pragma once
// Release numbers: major * 10 + minor digit (81.0 is 810, 3.9 is 39).
// 0 stands for "no release found".

#include <string>

// Parses "81.0"; false (and release untouched) unless the major number is >= 1.
bool atoklorver(const std::string& text, unsigned int& release);
std::string klorvertoa(unsigned int release);
// -1, 0 or 1 as a is lower than, equal to or higher than b.
int klorvercmp(unsigned int a, unsigned int b);
