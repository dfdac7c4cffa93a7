// CRC-32 (polynomial 0x04C11DB7, most significant bit first, initial value 0, no
// final XOR), the 4 envelope bytes of a CRC file, and the program file header that
// opens the content of the system's own binary files.
//
// Program file header: a string field with the identity text, protocol signature 0
// (4 bytes), one file-type byte (3 data-type file, 4 message catalog).
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct file_desc;

inline constexpr u8 FILE_HEADER_TYPE_DATATYPE = 3;
inline constexpr u8 FILE_HEADER_TYPE_CATALOG = 4;

struct CRC_desc {
    u32 table[256];
    u32 crc;  // the running value
};

CRC_desc* crc_create();
void crc_destroy(CRC_desc* crc);
void crc_reset(CRC_desc* crc);
u32 crc_get(const CRC_desc* crc);
void crc_update(CRC_desc* crc, const void* buffer, u32 buffer_size);

// The envelope stores the CRC least significant byte first: the one little-endian
// field of the system's files.
void crc_put_file_bytes(u32 crc, u8* buffer);
u32 crc_get_file_bytes(const u8* buffer);

[[nodiscard]] tvn_rc crc_write_program_header(file_desc* file, u8 type, status_desc* status);
// Reads and checks the header. expected_type 0 accepts any type; 5 also accepts 1 and
// 6 also accepts 2. found_type (may be null) receives the type byte read, also after a
// type mismatch. Foreign identity 111, wrong signature 112, wrong type 110, each
// TVN_RC_ERROR.
[[nodiscard]] tvn_rc crc_read_program_header(file_desc* file, u8 expected_type, u8* found_type, status_desc* status);
