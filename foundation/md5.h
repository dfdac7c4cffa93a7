// MD5 message digest (RFC 1321), by which the test-data layer verifies payloads.
// The digest is 16 bytes: the state words least significant byte first.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 MD5_DIGEST_SIZE = 16;

// Phases of md5_digest_step.
inline constexpr u8 MD5_PHASE_FIRST = 0;
inline constexpr u8 MD5_PHASE_MORE = 1;
inline constexpr u8 MD5_PHASE_LAST = 2;

struct md5_context {
    u32 state[4];
    u32 count[2];  // message length in bits, low word first
    u8 buffer[64];
};

void md5_init(md5_context* context);
void md5_update(md5_context* context, const u8* data, u32 length);
// Writes the 16-byte digest and clears the whole context.
void md5_final(u8* digest, md5_context* context);

// The digest of one buffer. digest_size below 16: TVN_RC_BUFFER_TOO_SMALL and
// nothing written.
[[nodiscard]] tvn_rc md5_digest_buffer(const void* data, u32 buffer_length, u8* digest, u32 digest_size,
                         status_desc* status);
// The digest over several buffers in a context the caller keeps between steps:
// phase 0 starts it with the data, 1 adds data, 2 adds data and writes the
// digest. Same size check as md5_digest_buffer.
[[nodiscard]] tvn_rc md5_digest_step(md5_context* context, const void* data, u32 buffer_length, u8 phase,
                       u8* digest, u32 digest_size, status_desc* status);
