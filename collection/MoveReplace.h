#pragma once
// One MOVE or REPLACE pair: the reader stands on the source line and the
// destination line is read here.

#include "collection/ErrorLogger.h"
#include "script/TextFile.h"

bool move_replace(bool isMove, UpdateReader& reader, ErrorLogger log);
