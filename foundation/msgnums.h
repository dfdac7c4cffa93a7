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
// added by platform
inline constexpr u32 MSG_SYSTEM_ERROR = 192;          // advanced "%d": the platform's last error
inline constexpr u32 MSG_SYSTEM_CALL_FAILED = 329;    // "%s %i": system call, its error
inline constexpr u32 MSG_PRIORITY_NOT_RAISED = 353;   // thread priority not raised
