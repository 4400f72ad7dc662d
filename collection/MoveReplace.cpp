#include "collection/MoveReplace.h"
// PLACEHOLDER: replaced by the real implementation.
bool move_replace(bool, UpdateReader& reader, ErrorLogger) { reader.NextLine(); return false; }
