// The compiled test script and its encoding.
//
// The console compiles each side of a test into a flat byte code: an opcode
// byte followed by big-endian operands, ended by OPCODE_END. A code_desc holds
// one such script together with everything its run needs (read offset, loop
// stack, timers, generator, ports and flags found by the pre-scan, payload and
// digest state).
//
// Every reader of the encoding goes through script_decode: the walkers below, the
// pre-scan and validation of the loader, the test-data scan and the
// interpreter. It is bounded by the script length, so no reader can disagree
// with another on where an operand ends or read past the script. The loader
// (script_load) validates a script completely before anything runs;
// the walkers still stop at the first undecodable instruction, so even an
// unvalidated script cannot make them overrun.
#pragma once
#include <memory>

#include "comm/test_data.h"
#include "comm/transfer.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct timer_desc;
struct list_desc;
struct endreport_desc;
struct cpusamp_id_desc;
struct comm_fepl_element;
struct file_desc;
struct correlators_owner_ops;

inline constexpr u8 OPCODE_CONNECT = 1;
inline constexpr u8 OPCODE_ACCEPT = 2;
inline constexpr u8 OPCODE_SEND = 3;
inline constexpr u8 OPCODE_RECEIVE = 4;
inline constexpr u8 OPCODE_RECEIVE_CONFIRM = 5;
inline constexpr u8 OPCODE_SEND_CONFIRM = 6;
inline constexpr u8 OPCODE_DISCONNECT = 7;
inline constexpr u8 OPCODE_INVALID = 8;
inline constexpr u8 OPCODE_LOOP = 9;
inline constexpr u8 OPCODE_END_LOOP = 10;
inline constexpr u8 OPCODE_START_TIMER = 11;
inline constexpr u8 OPCODE_END_TIMER = 12;
inline constexpr u8 OPCODE_INCREMENT_TRANSACTION = 13;
inline constexpr u8 OPCODE_SLEEP = 14;
inline constexpr u8 OPCODE_SLEEP_DISTRIBUTED = 15;
inline constexpr u8 OPCODE_RANDOM_SEED = 16;
inline constexpr u8 OPCODE_TEST_DURATION = 17;
inline constexpr u8 OPCODE_STREAM_SETUP = 18;
inline constexpr u8 OPCODE_RECEIVE_FLAGGED = 19;
inline constexpr u8 OPCODE_CONNECT_PORT = 20;
inline constexpr u8 OPCODE_ACCEPT_PORT = 21;
inline constexpr u8 OPCODE_CONNECT_TIMEOUT = 22;
inline constexpr u8 OPCODE_SEND_EXTRA = 23;
inline constexpr u8 OPCODE_RTP_PAYLOAD_TYPE = 24;
inline constexpr u8 OPCODE_CPU_SAMPLING = 25;
inline constexpr u8 OPCODE_SEND_DISTRIBUTED = 26;
inline constexpr u8 OPCODE_DISCONNECT_MODE = 27;
inline constexpr u8 OPCODE_SOCKET_OPTION = 28;
inline constexpr u8 OPCODE_PACING = 29;
inline constexpr u8 OPCODE_STORE_VALUE = 30;
inline constexpr u8 OPCODE_SEND_DISTRIBUTED_V2 = 31;
inline constexpr u8 OPCODE_EXTENDED_OPTIONS = 32;
inline constexpr u8 OPCODE_NOP = 33;
inline constexpr u8 OPCODE_SEND_DISTRIBUTED_V3 = 34;
inline constexpr u8 OPCODE_RECEIVE_PAYLOAD = 35;
inline constexpr u8 OPCODE_WAIT_EVENT = 36;
inline constexpr u8 OPCODE_SIGNAL_EVENT = 37;
inline constexpr u8 OPCODE_CONNECT_OPTIONS = 38;
inline constexpr u8 OPCODE_ACCEPT_OPTIONS = 39;
inline constexpr u8 OPCODE_END = 255;
inline constexpr u8 OPCODE_HIGHEST = OPCODE_ACCEPT_OPTIONS;

// The distributions of OPCODE_SLEEP_DISTRIBUTED and of the buffer size of
// sends, and the data types of sends, are those of the test-data transfer
// (comm/transfer.h, comm/test_data.h).
inline constexpr u32 SCRIPT_PAYLOAD_ID_SIZE = 16;

inline constexpr u32 SCRIPT_LOOP_LEVELS = 9;
// The connection's option table has eight records (keys 0 to 7).
inline constexpr u32 SCRIPT_SOCKET_OPTION_KEYS = 8;
// OPCODE_EXTENDED_OPTIONS items are positional; items 0 to 5 have a meaning.
inline constexpr u32 SCRIPT_EXTENDED_ITEMS = 6;
inline constexpr u32 SCRIPT_EXTENDED_NO_FIXED_SIZE = 0xFFFFFFFF;
inline constexpr u32 SCRIPT_MULTICAST_ADDRESS_SIZE = 48;
inline constexpr u32 SCRIPT_NAME_SUFFIX_SIZE = 40;
inline constexpr u32 SCRIPT_NAME_SUFFIX_MAX = 36;
inline constexpr u32 SCRIPT_SEMAPHORE_NAME_MAX = 255;
inline constexpr u32 SCRIPT_PAYLOAD_READ_BUFFER_SIZE = 65535;
inline constexpr u32 SCRIPT_ACCEPT_BUDGET_DEFAULT = 5400;

inline constexpr u8 EXECUTE_TYPE_E1 = 1;
inline constexpr u8 EXECUTE_TYPE_E2 = 2;

// One decoded instruction. Pointers point into the script; a string operand is
// NUL-terminated there (the decoder checks it), so `text` is a C string.
struct code_instr {
    u8 opcode;
    u8 in_table;        // 0 for the codes that are no opcodes (0, 40 to 254)
    u32 offset;         // of the opcode byte
    u32 next_offset;    // of the following instruction
    // The fixed integer operands in script order (a u16 is widened), with the
    // offset of each: loop count, milliseconds, seed, port, key and value, ...
    u32 arg[6];
    u32 arg_offset[6];
    u32 arg_count;
    // Sends (3, 23, 26, 31, 34). For 3 and 23 a size of 0 reads as distribution
    // 6 and any other size as distribution 1 with that value.
    u32 byte_count;
    u32 data_type;
    u32 rate;           // 0 for OPCODE_SEND, which has none
    // Distribution of OPCODE_SLEEP_DISTRIBUTED and of the sends: code and values.
    u32 distribution;
    u32 dist_low;       // the value of distribution 1, the low end of 2 to 5
    u32 dist_high;
    // Counted bytes: the payload (data type 26), the payload-file id (27), the
    // expected digest of OPCODE_RECEIVE_PAYLOAD.
    const u8* blob;
    u32 blob_length;
    // String operand: the multicast address of OPCODE_STREAM_SETUP, the
    // semaphore name of OPCODE_WAIT_EVENT and OPCODE_SIGNAL_EVENT.
    const char* text;
    u32 text_length;
    u8 include_flag;    // OPCODE_WAIT_EVENT
    // OPCODE_EXTENDED_OPTIONS: the items as they follow the count.
    u16 item_count;
    const u8* items;
    u32 items_length;
};

// One item of OPCODE_EXTENDED_OPTIONS.
struct code_item {
    u32 index;
    u32 length;
    const u8* value;
};

// Decodes the instruction at `offset` of `length` script bytes. bFALSE when the
// offset is at or past the end or an operand runs past the end (a truncated
// script); `out` is then only partly filled and must not be used.
tvn_bool script_decode(const u8* script, u32 length, u32 offset, code_instr* out);
// Steps through the items of a decoded OPCODE_EXTENDED_OPTIONS; the cursor
// starts zeroed. bFALSE when no item is left.
struct code_item_cursor {
    u32 position;
    u32 index;
};
tvn_bool script_next_item(const code_instr* instr, code_item_cursor* cursor, code_item* item);

struct code_loop_entry {
    u32 remaining;
    u32 body_offset;
};

// Invariant after a successful load: script ends with an OPCODE_END reachable by
// decoding from offset 0, every instruction before it decodes, and the static
// loop nesting stays within SCRIPT_LOOP_LEVELS.
struct code_desc {
    u8* script;
    u32 script_length;
    u32 offset;
    code_loop_entry* loop_stack;  // SCRIPT_LOOP_LEVELS + 1 entries; entry 0 unused
    u32 loop_depth;
    timer_desc* transaction_timer;
    timer_desc* test_timer;
    // What the run's test-data sends and receives keep (receive buffers, read
    // positions, payload and digest, the correlator, the generator and the
    // pacing timers); the script owns what it points to.
    test_data_state test_data;
    u8 port_share_default;
    u16 connect_port;
    u16 listen_port;
    u8 has_timing;
    u8 multicast_given;
    char multicast_address[SCRIPT_MULTICAST_ADDRESS_SIZE];
    u32 stream_ttl;
    u8 disconnect_mode;
    u32 accept_budget;
    u8 execute_type;
    u8 cpu_sampling_seen;
    u8 port_share_mode;
    endreport_desc* endreport;     // not owned
    cpusamp_id_desc* cpu_sampling;  // not destroyed here
    list_desc* semaphores;         // owned: semaphore_desc* the script waits on
    char name_suffix[SCRIPT_NAME_SUFFIX_SIZE];
    u8 stream_form;
    comm_fepl_element* payload_element;
    u8* payload_read_buffer;
    u8 fepl_untouched;
    u8 fepl_expire;
    file_desc* payload_file;  // not owned
};

inline constexpr u8 SCRIPT_STREAM_NONE = 0;
inline constexpr u8 SCRIPT_STREAM_UNICAST = 1;
inline constexpr u8 SCRIPT_STREAM_MULTICAST = 2;

// NULL when memory runs short (everything made so far is released).
code_desc* script_create();
// Releases the object and what it owns; closes the semaphores it waits on.
void script_free(code_desc* code);
// The one owner of a script object until it is handed on.
struct code_deleter {
    void operator()(code_desc* code) const { script_free(code); }
};
using code_ptr = std::unique_ptr<code_desc, code_deleter>;
// Closes the script's named semaphores and forgets them.
void script_close_semaphores(code_desc* code);

u32 script_get_correlator(const code_desc* code);
void script_set_correlator(code_desc* code, u32 correlator);
// The correlator registry's view of scripts as owners: a correlator's script
// learns its number when registered and is freed with the correlator.
const correlators_owner_ops& script_correlator_owner_ops();
u32 script_get_offset(const code_desc* code);
void script_set_offset(code_desc* code, u32 offset);
u16 script_get_user_defined_port(const code_desc* code);
// 1, 3, 5 -> 1 (E1 side); 2, 4, 6 -> 2 (E2 side); others 0.
u8 script_role_of_execute_type(u8 execute_type);
tvn_bool script_roles_match(u8 role_a, u8 role_b);

// Walkers: each reads from offset 0 to OPCODE_END with its own offset.
// The value of the first instruction that gives socket option `key`
// (OPCODE_SOCKET_OPTION, or the option operands of 38/39 for keys 3 and 2).
u32 script_find_option(const code_desc* code, u32 key);
u16 script_get_first_port(const code_desc* code);
// Rewrites every port operand of 20, 21, 38, 39 equal to old_port as new_port.
void script_replace_port(code_desc* code, u16 old_port, u16 new_port);
u32 script_count_payload_sends(const code_desc* code);
// Data-type-27 sends: mode 1 returns 1 at the first one; otherwise appends a
// copy (memory_alloc, SCRIPT_PAYLOAD_ID_SIZE bytes, owned by the list's owner) of
// each id not yet in `ids` and returns 1 when there was at least one. A copy
// that cannot be made is left out.
int script_collect_payload_digests(const code_desc* code, list_desc* ids, int mode);
