// The file object: one buffered stream named by a file specification, opened in
// one of four modes, optionally carrying the CRC envelope (a CRC-32 of the content
// in the first four bytes, least significant byte first) that is checked when the
// file is opened for reading and rewritten when a written file is closed.
// Platform failures are TVN_RC_FILE_ERROR with message 104 and the file name as
// advanced message 1000; reads past the end are TVN_RC_ERROR with message 114.
// A file_desc belongs to one thread at a time.
#pragma once
#include <cstdio>
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct CRC_desc;
struct filespec_desc;

inline constexpr u32 FILE_OPEN_READ = 1;       // "r"
inline constexpr u32 FILE_OPEN_WRITE = 2;      // "w"
inline constexpr u32 FILE_OPEN_READWRITE = 3;  // "w+" (truncates)
inline constexpr u32 FILE_OPEN_APPEND = 4;     // "a"
inline constexpr u8 FILE_TYPE_BINARY = 1;
inline constexpr u8 FILE_TYPE_TEXT = 2;
inline constexpr u8 FILE_CRC_OFF = 0;
inline constexpr u8 FILE_CRC_ON = 1;

struct file_desc {
    std::FILE* file;          // nullptr while closed
    CRC_desc* crc;            // owned; the running CRC of written content
    u8 CRC_mode;              // set only while closed
    u8 access;                // the caller's access byte; cleared at close
    u8 written;               // 1 after a successful write since the open
    u32 byte_count;           // bytes read or written since the open
    u32 open_mode;
    filespec_desc* filespec;  // owned copy of the name given at open
};

file_desc* file_create();
// Frees the object (nullptr is accepted); it does not close an open stream (owners close first).
void file_destroy(file_desc* file);
void file_set_crc_mode(file_desc* file, u8 mode);
[[nodiscard]] tvn_rc file_open(file_desc* file, const filespec_desc* spec, u32 open_mode, u8 type, u8 access,
                 status_desc* status);
// The same open without a CRC envelope and with access 0.
[[nodiscard]] tvn_rc file_open_memory(file_desc* file, const filespec_desc* spec, u32 open_mode, u8 type,
                        status_desc* status);
// Reads up to length bytes; reaching the end sets *end_of_file and is not a failure.
[[nodiscard]] tvn_rc file_read_some(file_desc* file, u32 length, void* buffer, u32* returned_length,
                      tvn_bool* end_of_file, status_desc* status);
// Reads exactly length bytes; fewer at the end of the file is TVN_RC_ERROR, message 114.
[[nodiscard]] tvn_rc file_read(file_desc* file, u32 length, void* buffer, status_desc* status);
[[nodiscard]] tvn_rc file_write(file_desc* file, const void* buffer, u32 length, status_desc* status);
// Writes the CRC envelope of a written CRC file and closes the stream. The object is
// closed afterwards whatever the result.
[[nodiscard]] tvn_rc file_close(file_desc* file, status_desc* status);
// Deletes the named file of a closed object; when the platform refuses, empties it.
[[nodiscard]] tvn_rc file_delete(file_desc* file, status_desc* status);
int file_rewind(file_desc* file);
// 1 when the seek failed, else 0.
int file_seek(file_desc* file, long offset, int origin);
long file_tell(file_desc* file);
// Binds the closed object to standard output (closing it only flushes).
int file_use_stdout(file_desc* file);
