// Communication buffers: the record buffers of control connections, the shared
// stream buffer and receive buffers. They come from the plain allocator, without
// the caller's identification, so the hot paths pay nothing for bookkeeping.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/md5.h"
#include "foundation/return_codes.h"

// size bytes, not cleared; NULL when memory is exhausted. A size of 0 is a caller error.
void* test_data_alloc_buffer(u32 size);
// Releases a buffer from test_data_alloc_buffer; NULL is a caller error and does nothing.
void test_data_free_buffer(void* buffer);

// Test data: 28 numbered patterns that both sides of a pair hold, so that a
// receiver can check what arrived. Type 1 is 1000 zero bytes, type 2 204800
// bytes drawn from a generator seeded with 0, types 0 and 3 to 25 come from the
// "cmpfiles" folder of the program directory, type 26 is a payload embedded in
// the script and type 27 a payload file of the payload cache.
//
// A loaded pattern of length L lives in a buffer of L + TEST_DATA_PATTERN_SLACK
// bytes holding the pattern repeated, so a send of up to TEST_DATA_PATTERN_SLACK
// bytes from any position below L is one pointer into the buffer: no copy.
// Patterns are shared by every script that loaded them (use counts under the
// table lock) and never change while a script uses them, so scripts read them
// without the lock.
struct random_desc;
struct status_desc;
struct timer_desc;
struct payload_reader;

inline constexpr u32 TEST_DATA_TYPES = 28;
inline constexpr u32 DATA_TYPE_EMBEDDED_PAYLOAD = 26;
inline constexpr u32 DATA_TYPE_PAYLOAD_FILE = 27;
inline constexpr u32 TEST_DATA_NO_POSITION = 0xFFFFFFFF;

// What a script's test-data sends and receives keep between them: everything
// the comm layer reads and writes of a script. The script object holds one
// and owns what it points to (its generator and pacing timers live as long as
// the script); the comm layer sees nothing else of the script.
struct test_data_state {
    // Receive buffers of the run: the shared stream buffer, or buffers of its
    // own when buffers_owned is 1.
    u8** buffers;
    u32 buffer_count;
    u8 buffers_owned;
    // The script checks received data: a stream connection then gets receive
    // buffers of its own instead of the shared one.
    u8 has_flagged_receive;
    // Read positions per data type; TEST_DATA_NO_POSITION: not loaded.
    u32 send_offsets[TEST_DATA_TYPES];
    u32 receive_offsets[TEST_DATA_TYPES];
    // The payload of the last send with data type 26 (into the script).
    const u8* embedded_payload;
    u32 embedded_payload_length;
    // The payload file of the data-type-27 send that runs: its hold on the
    // cached payload, open only for that send.
    payload_reader* payload;
    // The payload digest of a checking receive.
    u8 expected_digest[MD5_DIGEST_SIZE];
    u8 computed_digest[MD5_DIGEST_SIZE];
    md5_context digest_context;
    u32 digest_stage;  // 0 first piece, 1 further pieces, 2 last of several, 3 single piece
    // The pair's correlator on a shared listening port (0 = none): the first
    // send's one-shot prefix.
    u32 correlator;
    random_desc* random;           // the script's generator: buffer sizes and bursts
    timer_desc* send_call_timer;   // pacing: the time inside each send call
    timer_desc* whole_send_timer;  // pacing: the whole send
};

inline constexpr u32 TEST_DATA_PATTERN_SLACK = 65534;
inline constexpr u32 TEST_DATA_ZERO_LENGTH = 1000;
inline constexpr u32 TEST_DATA_RANDOM_LENGTH = 204800;
inline constexpr u32 TEST_DATA_MAX_DATA_FILE_TEXT = 1024;

// The process-wide table; TVN_RC_NO_MEMORY (message 101) when it cannot be made.
// A second call keeps the table.
[[nodiscard]] tvn_rc test_data_init(status_desc* status);
// Frees the table and every pattern still loaded (at shutdown, and for tests).
void test_data_term();

// Sets every read position to "not loaded" (a new script's state).
void test_data_clear_positions(test_data_state* state);
// Loads a data type for the script. 28 and above: TVN_RC_ERROR, message 117.
[[nodiscard]] tvn_rc test_data_load_datatype(test_data_state* state, u8 data_type, status_desc* status);
// Gives back every pattern the script loaded.
void test_data_release_datatypes(test_data_state* state);

// Pointer to `length` bytes of the data type at the script's send offset; NULL
// with the status filled when they are not there: a length above what a
// pattern can give in one piece (TEST_DATA_PATTERN_SLACK), bytes past the end
// of an embedded payload or of a payload file (neither repeats like a
// pattern), a type not loaded, or a payload file without an open send
// (TVN_RC_ERROR, message 452). A disk payload's bytes are read here (a short
// read is TVN_RC_FILE_ERROR, message 114) and stay valid until the next call.
const u8* test_data_get_send_pointer(test_data_state* state, u8 data_type, u32 length, status_desc* status);
// For a data-type-27 send straight from a disk payload's file: *fd becomes
// the payload's open file, held with the payload, or -1 when the payload is in
// memory (test_data_get_send_pointer gives its own bytes). `length` bytes from
// `position` are checked as test_data_get_send_pointer checks them.
[[nodiscard]] tvn_rc test_data_get_send_file(test_data_state* state, u32 position, u32 length, int* fd,
                                             status_desc* status);
// `length` bytes of the open payload file from `position`, as
// test_data_get_send_pointer gives them at the send offset.
const u8* test_data_get_payload_bytes(test_data_state* state, u32 position, u32 length, status_desc* status);
// A send from the payload's file that could not read it (`error`, an errno)
// or found its end early (`error` 0): the file error of a failed read
// (TVN_RC_FILE_ERROR, message 114 for a short file), and the payload is asked
// for again.
[[nodiscard]] tvn_rc test_data_send_file_failed(test_data_state* state, int error, status_desc* status);
// The payload file `id` for one data-type-27 send: holds the complete cached
// payload until test_data_close_payload, so that it cannot go while its bytes
// are sent, and sets *size to its size. Not complete in the cache: TVN_RC_ERROR,
// message 452; a disk payload whose file does not open: the file error.
[[nodiscard]] tvn_rc test_data_open_payload(test_data_state* state, const u8* id, u32 id_length, u32* size,
                                            status_desc* status);
// Ends the send's hold; without one it does nothing.
void test_data_close_payload(test_data_state* state);
void test_data_set_offset(test_data_state* state, u8 data_type, u32 value);
void test_data_advance_offset(test_data_state* state, u8 data_type, u32 count);
void test_data_advance_receive_offset(test_data_state* state, u8 data_type, u32 count, u8 reset);
// Compares received bytes with the pattern from the receive offset (any length;
// the pattern repeats). Mismatch: TVN_RC_ERROR, message 242. Types 26 and 27
// have no pattern to compare with (27 is checked by its digest).
[[nodiscard]] tvn_rc test_data_verify_data(test_data_state* state, u8 data_type, const u8* bytes, u32 length,
                             status_desc* status);
// Feeds the received bytes into the payload digest by digest_stage (3: the
// whole payload in one piece; 0 to 2: first, further, last piece) and, at
// stages 2 and 3, compares it with expected_digest: TVN_RC_ERROR, message 242.
[[nodiscard]] tvn_rc test_data_verify_digest(test_data_state* state, const u8* bytes, u32 length, status_desc* status);

// Releases the script's receive buffers: its own ones (from test_data_alloc_buffer) and
// the array; the shared stream buffer stays.
void test_data_free_conn_buffers(test_data_state* state);
