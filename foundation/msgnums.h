// Every catalog message number that the code uses, by name. The texts are in
// catalog/etvn.txt; a test checks that each number here has its text.
#pragma once
#include "foundation/tvntypes.h"

inline constexpr u32 MSG_NO_MEMORY = 101;           // out of memory
inline constexpr u32 MSG_FILE_ERROR = 104;          // "%1 %2": a file operation failed
inline constexpr u32 MSG_FILESPEC_TOO_LONG = 119;   // file specification longer than its limits
inline constexpr u32 MSG_BAD_SIGNATURE = 122;       // protocol signature mismatch
inline constexpr u32 MSG_BAD_IDENTITY = 123;        // identity text mismatch
inline constexpr u32 MSG_MALFORMED_RECORD = 124;    // malformed or short record
inline constexpr u32 MSG_REQUIREMENTS_UNMET = 125;  // "%m %s": requirement failure
inline constexpr u32 MSG_FILE_NAME = 1000;          // advanced: the file's name
// added by core
// The side named in a requirement failure: MSG_LOCATION_BASE + the status location.
inline constexpr u32 MSG_LOCATION_BASE = 2782;
inline constexpr u32 MSG_LOCATION_CONSOLE = 2783;
inline constexpr u32 MSG_LOCATION_CLIENT = 2784;
inline constexpr u32 MSG_LOCATION_SERVER = 2785;
inline constexpr u32 MSG_LOCATION_MASTER = 2786;
