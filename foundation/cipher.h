// Control-record cipher: Blowfish in ECB mode under one of ten installation keys.
// Setup records travel enciphered after their three-byte head when encryption is
// on; the sender names the key beforehand with its key-index record, and the
// connection keeps that index.
//
// The keys are a setting, never compiled in: the file endpoint.key in the
// program directory holds them as hex text (see cipher_keys_load). No key byte
// is ever written to a log, trace or status.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 CIPHER_KEY_COUNT = 10;
// The key index of a connection that never received one (-1 as u32).
inline constexpr u32 CIPHER_NO_KEY_INDEX = 0xFFFFFFFFu;
inline constexpr const char CIPHER_KEY_FILE_NAME[] = "endpoint.key";

// The length in bytes of key key_index (128, 56, 84, 67, 55, 99, 120, 45, 93,
// 84); 0 for an index outside 0 to 9.
u32 cipher_key_length(u32 key_index);

// Encipher (decipher) floor(length / 8) big-endian 8-byte blocks of buffer in
// place with key key_index; a tail of fewer than 8 bytes stays clear.
// A key index outside 0 to 9 (including CIPHER_NO_KEY_INDEX): TVN_RC_PROTOCOL_ERROR,
// message 124. No usable key file: TVN_RC_FILE_ERROR, message 104 with the
// file's name. On failure the buffer is unchanged.
[[nodiscard]] tvn_rc cipher_encrypt_buffer(u8* buffer, u32 length, u32 key_index, status_desc* status);
[[nodiscard]] tvn_rc cipher_decrypt_buffer(u8* buffer, u32 length, u32 key_index, status_desc* status);

// Reads the key file file_name into the process's key table, replacing the keys
// held so far. Without a call, the first cipher_encrypt_buffer or cipher_decrypt_buffer reads
// endpoint.key in the program directory (and tries again on its next call
// while that fails). The file is used only when it is a regular file owned by
// the effective user and readable by no one else. Its text: one key per line,
// the first key line holding key 0, as exactly twice its length in hex digits;
// '#' starts a comment; blank lines are skipped; exactly ten key lines.
// Failure: TVN_RC_FILE_ERROR, message 104, the file's name as advanced
// message 1000; the keys held before stay.
[[nodiscard]] tvn_rc cipher_keys_load(const char* file_name, status_desc* status);
// Wipes the process's key table (the next use reads the key file again).
void cipher_keys_forget();

// The published Blowfish primitives, for the callers above and for tests.
struct encrypt_context {
    u32 p[18];
    u32 s[4][256];
};
void cipher_key_schedule(encrypt_context* context, const u8* key, u32 key_length);
void cipher_block_encipher(const encrypt_context* context, u32* left, u32* right);
void cipher_block_decipher(const encrypt_context* context, u32* left, u32* right);
u32 cipher_f(const encrypt_context* context, u32 x);
