// File specifications: the name of a file as one text of at most 601 characters,
// with flags saying whether it names only a folder or only a bare file name.
// The folder part of a text is everything up to and including its last '/'; the
// file-name part is everything after it (the whole text when there is none).
// A record belongs to one thread at a time.
#pragma once
#include <ctime>
#include "foundation/status.h"
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

// The longest specification; its buffer holds one more byte for the NUL.
inline constexpr u32 FILESPEC_FILESPEC_SIZE = 601;
// A folder given to filespec_set_path is shorter than this; the checked setter accepts
// a folder part and a file-name part of at most this many characters each.
inline constexpr u32 FILESPEC_PATH_SIZE = 300;
// Room for any text the getters and splitters write, with its NUL.
inline constexpr u32 FILESPEC_BUFFER_SIZE = FILESPEC_FILESPEC_SIZE + 1;
inline constexpr char FILESPEC_SEPARATOR = '/';

struct filespec_desc {
    char* filespec;         // owned, FILESPEC_BUFFER_SIZE bytes
    tvn_bool path_only;      // the text names a folder only
    tvn_bool filename_only;  // the text is a bare file name
    tvn_bool temporary;      // the text is a temporary name; every setter clears it
};

filespec_desc* filespec_create();
// Accepts nullptr.
void filespec_destroy(filespec_desc* spec);
const char* filespec_copy(filespec_desc* dest, const filespec_desc* source);
const char* filespec_get(const filespec_desc* spec);
// For texts the program builds itself; a longer text is an assertion and is cut.
void filespec_set(filespec_desc* spec, const char* text);
// For names from outside: a file-name part or folder part over 300 characters, or a
// text over 601, is TVN_RC_INVALID_VALUE with message 119 (the text as advanced
// message 1000) and leaves the record unchanged.
tvn_rc filespec_set_checked(filespec_desc* spec, const char* text, status_desc* status);
// Replaces the folder part, keeping the file name ("/" is inserted between them).
void filespec_set_path(filespec_desc* spec, const char* path);
// The getters write at most size - 1 characters and a NUL.
void filespec_get_path(const filespec_desc* spec, char* buffer, u32 size);
// Replaces the file-name part, keeping the folder.
void filespec_set_filename(filespec_desc* spec, const char* name);
// Sets filename_only as a side effect when the text has no separator at all.
void filespec_get_filename(filespec_desc* spec, char* buffer, u32 size);
// The position of the extension's '.' in the text, or the end of the text when the
// file name has none; nullptr for a folder-only record.
const char* filespec_find_extension(const filespec_desc* spec);
void filespec_set_extension(filespec_desc* spec, const char* extension);
void filespec_split_path(const char* text, char* buffer, u32 size);
void filespec_split_filename(const char* text, char* buffer, u32 size);
// The size in bytes of the named file; 0 when it cannot be examined, 0xFFFFFFFF when
// it is larger than a u32.
u32 filespec_get_size(const filespec_desc* spec);
// The last-write time in seconds since 1970; 0xFFFFFFFF when unknown.
u32 filespec_get_time(const filespec_desc* spec);
// Seconds since 1970 of a file time; 0xFFFFFFFF for times before 1970 or past 2106.
u32 filetime_to_seconds(const std::timespec& time);
// A process-unique bare name "%08X.%03u" of a counter that runs 0 to 999.
void filespec_make_temporary(filespec_desc* spec);
