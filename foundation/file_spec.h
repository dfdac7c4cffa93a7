// File specifications: the name of a file as one text of at most 601 characters,
// with flags saying whether it names only a folder or only a bare file name.
// The folder part of a text is everything up to and including its last '/'; the
// file-name part is everything after it (the whole text when there is none).
// A record belongs to one thread at a time.
#pragma once
#include <ctime>
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

// The longest specification; its buffer holds one more byte for the NUL.
inline constexpr u32 FILESPEC_FILESPEC_SIZE = 601;
// A folder given to file_spec_set_path is shorter than this; the checked setter accepts
// a folder part and a file-name part of at most this many characters each.
inline constexpr u32 FILESPEC_PATH_SIZE = 300;
// Room for any text the getters and splitters write, with its NUL.
inline constexpr u32 FILE_SPEC_BUFFER_SIZE = FILESPEC_FILESPEC_SIZE + 1;
inline constexpr char FILE_SPEC_SEPARATOR = '/';

struct filespec_desc {
    char* filespec;         // owned, FILE_SPEC_BUFFER_SIZE bytes
    tvn_bool path_only;      // the text names a folder only
    tvn_bool filename_only;  // the text is a bare file name
    tvn_bool temporary;      // the text is a temporary name; every setter clears it
};

filespec_desc* file_spec_create();
// Accepts nullptr.
void file_spec_destroy(filespec_desc* spec);
const char* file_spec_copy(filespec_desc* dest, const filespec_desc* source);
const char* file_spec_get(const filespec_desc* spec);
// For texts the program builds itself; a longer text is an assertion and is cut.
void file_spec_set(filespec_desc* spec, const char* text);
// For names from outside: a file-name part or folder part over 300 characters, or a
// text over 601, is TVN_RC_INVALID_VALUE with message 119 (the text as advanced
// message 1000) and leaves the record unchanged.
[[nodiscard]] tvn_rc file_spec_set_checked(filespec_desc* spec, const char* text, status_desc* status);
// Replaces the folder part, keeping the file name ("/" is inserted between them).
void file_spec_set_path(filespec_desc* spec, const char* path);
// The getters write at most size - 1 characters and a NUL.
void file_spec_get_path(const filespec_desc* spec, char* buffer, u32 size);
// Replaces the file-name part, keeping the folder.
void file_spec_set_filename(filespec_desc* spec, const char* name);
// Sets filename_only as a side effect when the text has no separator at all.
void file_spec_get_filename(filespec_desc* spec, char* buffer, u32 size);
// The position of the extension's '.' in the text, or the end of the text when the
// file name has none; nullptr for a folder-only record.
const char* file_spec_find_extension(const filespec_desc* spec);
void file_spec_set_extension(filespec_desc* spec, const char* extension);
void file_spec_split_path(const char* text, char* buffer, u32 size);
void file_spec_split_filename(const char* text, char* buffer, u32 size);
// The size in bytes of the named file; 0 when it cannot be examined, 0xFFFFFFFF when
// it is larger than a u32.
u32 file_spec_get_size(const filespec_desc* spec);
// The last-write time in seconds since 1970; 0xFFFFFFFF when unknown.
u32 file_spec_get_time(const filespec_desc* spec);
// Seconds since 1970 of a file time; 0xFFFFFFFF for times before 1970 or past 2106.
u32 file_spec_filetime_to_seconds(const std::timespec& time);
// A process-unique bare name "%08X.%03u" of a counter that runs 0 to 999.
void file_spec_make_temporary(filespec_desc* spec);
