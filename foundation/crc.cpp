// CRC-32 of the system's CRC files and the program file header.
#include "foundation/crc.h"

#include <cstring>

#include "foundation/file.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "crc.cpp r1";

static constexpr u32 CRC_POLYNOMIAL = 0x04C11DB7;
// Identity texts longer than this are cut; only the first 32 bytes are compared.
static constexpr u32 HEADER_IDENTITY_SIZE = 65;

CRC_desc* crc_create() {
    auto* crc = static_cast<CRC_desc*>(memory_alloc(sizeof(CRC_desc), SRC_ID, __LINE__));
    if (crc == nullptr) return nullptr;
    for (u32 b = 0; b < 256; ++b) {
        // An entry is one top byte pushed through eight shifts. For b = 1 the register starts at
        // 0x01000000, is 0x80000000 after seven shifts, and the eighth drops that bit and leaves
        // 0x04C11DB7.
        u32 reg = b << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ CRC_POLYNOMIAL : reg << 1;
        crc->table[b] = reg;
    }
    crc->crc = 0;
    return crc;
}

void crc_destroy(CRC_desc* crc) {
    SOFT_ASSERT(crc != nullptr);
    if (crc != nullptr) memory_free(crc);
}

void crc_reset(CRC_desc* crc) { crc->crc = 0; }

u32 crc_get(const CRC_desc* crc) { return crc->crc; }

void crc_update(CRC_desc* crc, const void* buffer, u32 buffer_size) {
    SOFT_ASSERT(crc != nullptr);
    SOFT_ASSERT(buffer != nullptr);
    SOFT_ASSERT(buffer_size > 0);
    if (crc == nullptr || buffer == nullptr) return;
    const auto* bytes = static_cast<const u8*>(buffer);
    u32 value = crc->crc;
    for (u32 i = 0; i < buffer_size; ++i) {
        // The input byte is folded into the top byte of the register, which then picks the table
        // entry. From value 0, the byte 0x01 gives v = 0x01000000, index 1 and the new value
        // 0x04C11DB7.
        u32 v = value ^ (static_cast<u32>(bytes[i]) << 24);
        value = (v << 8) ^ crc->table[v >> 24];
    }
    crc->crc = value;
}

void crc_put_file_bytes(u32 crc, u8* buffer) {
    SOFT_ASSERT(buffer != nullptr);
    if (buffer == nullptr) return;
    buffer[0] = static_cast<u8>(crc);
    buffer[1] = static_cast<u8>(crc >> 8);
    buffer[2] = static_cast<u8>(crc >> 16);
    buffer[3] = static_cast<u8>(crc >> 24);
}

u32 crc_get_file_bytes(const u8* buffer) {
    SOFT_ASSERT(buffer != nullptr);
    if (buffer == nullptr) return 0;
    return static_cast<u32>(buffer[0]) | (static_cast<u32>(buffer[1]) << 8) |
           (static_cast<u32>(buffer[2]) << 16) | (static_cast<u32>(buffer[3]) << 24);
}

tvn_rc crc_write_program_header(file_desc* file, u8 type, status_desc* status) {
    tvn_rc rc = marshal_write_string(process_info_get_identity_text(), file, status);
    if (rc == TVN_RC_OKAY) rc = file_write(file, process_info_get_signature(0), 4, status);
    if (rc == TVN_RC_OKAY) rc = marshal_write_byte(type, file, status);
    return rc;
}

// The two extra pairs work one way only: expected 5 accepts a found 1, but expected 1 refuses a
// found 5.
static bool header_type_matches(u8 expected, u8 found) {
    if (expected == 0 || expected == found) return true;
    return (expected == 5 && found == 1) || (expected == 6 && found == 2);
}

tvn_rc crc_read_program_header(file_desc* file, u8 expected_type, u8* found_type, status_desc* status) {
    // Zero-filled, so a short identity text compares against NULs, never stale bytes.
    char identity[HEADER_IDENTITY_SIZE] = {};
    tvn_rc rc = marshal_read_string(identity, sizeof identity, file, status);
    if (rc != TVN_RC_OKAY) return rc;
    if (process_info_compare_identity(identity) != 0)
        return status_set(status, TVN_RC_ERROR, MSG_FILE_FOREIGN_IDENTITY, SRC_ID, __LINE__, "");

    u8 signature[4];
    rc = file_read(file, sizeof signature, signature, status);
    if (rc != TVN_RC_OKAY) return rc;
    if (std::memcmp(signature, process_info_get_signature(0), sizeof signature) != 0)
        return status_set(status, TVN_RC_ERROR, MSG_FILE_BAD_SIGNATURE, SRC_ID, __LINE__, "");

    // The outcome comes back through rc, so it is tested before the byte is handed out or
    // compared.
    u8 type = marshal_read_byte(&rc, file, status);
    if (rc != TVN_RC_OKAY) return rc;
    if (found_type != nullptr) *found_type = type;
    if (!header_type_matches(expected_type, type))
        return status_set(status, TVN_RC_ERROR, MSG_FILE_WRONG_TYPE, SRC_ID, __LINE__, "");
    return TVN_RC_OKAY;
}
