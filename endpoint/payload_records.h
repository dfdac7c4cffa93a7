// Payload records: the layouts of a setup's payload-file transfer, the list of
// files the console sends (and E1 passes on to E2), the answer that says which
// files each endpoint needs, and the chunks that carry a file's bytes. The
// endpoints and the test console share them, so each layout lives here once.
//
// Readers check every length and count against what arrived and refuse a
// malformed record with TVN_RC_PROTOCOL_ERROR, message 124; what they return
// points into the record and lies inside it. Writers write nothing past the
// buffer (TVN_RC_BUFFER_TOO_SMALL, message 134).
#pragma once
#include "comm/payload_cache.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

// Every record of a transfer fits this buffer: one chunk carries at most this
// less the chunk header of data.
inline constexpr u32 PAYLOAD_RECORD_BUFFER_SIZE = 32000;
// A list names at most this many files, the most its answer has room for.
inline constexpr u32 PAYLOAD_LIST_MAX_ENTRIES = 1000;
inline constexpr u32 PAYLOAD_LIST_ENTRY_SIZE = 21;  // u8 target, u32 size, 16-byte id
inline constexpr u32 PAYLOAD_CHUNK_HEADER_SIZE = 24;
inline constexpr u32 PAYLOAD_CHUNK_DATA_MAX = PAYLOAD_RECORD_BUFFER_SIZE - PAYLOAD_CHUNK_HEADER_SIZE;

// Which endpoint a file is for. A file concerns E1 for 1 and 2, E2 for 0 and 2.
inline constexpr u8 FEPL_TARGET_E2 = 0;
inline constexpr u8 FEPL_TARGET_E1 = 1;
inline constexpr u8 FEPL_TARGET_BOTH = 2;

inline bool payload_records_concerns_e1(u8 target) { return target == FEPL_TARGET_E1 || target == FEPL_TARGET_BOTH; }
inline bool payload_records_concerns_e2(u8 target) { return target == FEPL_TARGET_E2 || target == FEPL_TARGET_BOTH; }

struct payload_list_entry {
    u8 target;
    payload_cache_entry file;  // id and size
};

// COMMAND_FEPL_LIST (console to E1) or COMMAND_FEPL_LIST_E2 (E1 to E2):
// u16 length, the command, then 21 bytes per file.
struct payload_list {
    u8 command;
    u32 count;
    payload_list_entry entries[PAYLOAD_LIST_MAX_ENTRIES];
};
// The record's length must be what arrived and 3 + 21 k with k at most
// PAYLOAD_LIST_MAX_ENTRIES, every target one of the three; `command` is the
// code the reader expects.
[[nodiscard]] tvn_rc payload_records_read_list(const u8* record, u32 received, u8 command, payload_list* out,
                                               status_desc* status);
[[nodiscard]] tvn_rc payload_records_write_list(const payload_list& list, u8* buffer, u32 buffer_size, u32* length,
                                                status_desc* status);

// COMMAND_FEPL_LIST_REPLY: [3] u16 count, then one byte per list entry (1: send
// this file to E2); at the console followed by a second u16 count and byte per
// entry for E1. The reader takes E2's part (one part) or the console's (two),
// each count equal to the list's entries and nothing after the last byte.
struct payload_list_answer {
    u32 count;
    const u8* e2_bytes;
    const u8* e1_bytes;  // nullptr in E2's answer
};
[[nodiscard]] tvn_rc payload_records_read_list_answer(const u8* record, u32 received, u32 entries, u32 parts,
                                                      payload_list_answer* out, status_desc* status);
// E2's answer: its bytes for `count` entries.
[[nodiscard]] tvn_rc payload_records_write_list_answer(const u8* bytes, u32 count, u8* buffer, u32 buffer_size,
                                                       u32* length, status_desc* status);
// Appends E1's part (its count and bytes) to E2's answer held in buffer.
[[nodiscard]] tvn_rc payload_records_append_e1_part(const u8* bytes, u32 count, u8* buffer, u32 buffer_size,
                                                    u32* length, status_desc* status);

// COMMAND_FEPL_CHUNK, _CHUNK_LAST, _CHUNK_END (console to E1) and their
// forwarded forms _CHUNK_E2, _CHUNK_LAST_E2 (E1 to E2): [3] u8 target, [4] the
// 16-byte id, [20] u32 data length, [24] the data.
struct payload_chunk {
    u8 command;
    u8 target;
    const u8* id;
    const u8* data;
    u32 data_length;
    u8 last;  // the file's last chunk
    u8 end;   // the last chunk of the last file (console to E1 only)
};
// The record's length must be what arrived and hold the header; the data
// length may not exceed the bytes after it; the target must be one of the
// three. from_console picks the codes that are chunks (70, 72, 74, else 71, 73).
[[nodiscard]] tvn_rc payload_records_read_chunk(const u8* record, u32 received, u8 from_console,
                                                payload_chunk* out, status_desc* status);
// A chunk of `command` with the header and data.
[[nodiscard]] tvn_rc payload_records_write_chunk(u8 command, u8 target, const u8 id[PAYLOAD_ID_SIZE], const u8* data,
                                                 u32 data_length, u8* buffer, u32 buffer_size, u32* length,
                                                 status_desc* status);
// The code of a chunk as E1 passes it on: a last chunk (of a file or of all)
// becomes _CHUNK_LAST_E2, a middle one _CHUNK_E2.
u8 payload_records_forwarded_code(const payload_chunk& chunk);

// A three-byte record of the code alone (COMMAND_FEPL_END_E2, _KEEPALIVE).
void payload_records_write_bare(u8 command, u8 buffer[3]);
