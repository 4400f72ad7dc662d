#pragma once
// Texts of the PSID/RSID header reader. The reader, the rule tests, the
// writer and savePSIDfile are members of sidTune (sidtune/sidtune.h).

// Kept out of the global namespace, where leading underscores are reserved.
namespace psid {

extern const char _sidtune_format_psid[];
extern const char _sidtune_format_rsid[];
extern const char _sidtune_unknown[];
extern const char _sidtune_unknown_psid[];
extern const char _sidtune_unknown_rsid[];
extern const char _sidtune_truncated[];
extern const char _sidtune_invalid[];
extern const char _sidtune_reloc[];

} // namespace psid
