// What the commands that name a running pair share: the run-name field of
// their records, the sender's own address (what the run table judges), and the
// driver of their repeated forms, which runs one member per record on a thread
// of its own and answers in the order in which the members finish.
#pragma once
#include "endpoint/command_context.h"
#include "endpoint/record_cursor.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/threads.h"

// Trace category "tvn" of the audit file.
inline constexpr u32 RUN_COMMANDS_TRACE_CATEGORY = 10;

// Reads the run-name field: u16 (n + 2), then n bytes, the name with its NUL.
// The name is the text before the first NUL of those bytes. A length below 2,
// a field running past the record, or a name that does not fit run_name with
// its NUL marks the reader failed.
void run_commands_read_name(byte_reader* reader, char (&run_name)[ENDPOINT_RUN_NAME_SIZE], u32* run_name_length);

// The texts of a connection to E2 (service quality, address, port, local
// address) hold at most 64 characters each.
inline constexpr u32 RUN_COMMANDS_TEXT_MAX = 64;
using run_commands_text = char[RUN_COMMANDS_TEXT_MAX + 2];
// Reads one such string field; a longer text is recorded as an assertion and
// marks the reader failed, like a field past the record.
bool run_commands_read_text(byte_reader* reader, run_commands_text& text);

// The peer address of the connection the command came on ("" without one).
// Texts inside the record never stand in for it.
const char* run_commands_sender_address(const endpoint_desc* desc);

// Passes the first part_length bytes of desc's record to the pair's E2, as a
// record of the given code, on a new control connection (desc->partner_comm,
// whose protocol and address the caller has set), and receives E2's answer in
// its place: desc->record_length becomes the answer's length. The connect and
// the receive are bounded by the command time-out, so a silent E2 releases the
// member.
[[nodiscard]] tvn_rc run_commands_forward_to_e2(endpoint_desc* desc, u8 code, u32 part_length);

// One member's work: reads desc's record, builds its answer in the record
// buffer (a status reply on failure) and queues desc on its response queue.
using run_commands_pair_function = void (*)(endpoint_desc* desc);

// Puts desc on its response queue; a queue short of memory is retried, since
// the parent waits for every member.
void run_commands_queue_answer(endpoint_desc* desc);

// The repeated-command driver. Creates the response queue when missing (no
// memory: 13 with message 101, and parent is released without an answer).
// A record whose code is not more_code is run on this thread by run_pair.
// Otherwise each record, up to and including the first that is not more_code,
// gets a member endpoint_desc (sharing the console connection and the queue,
// owner 0) started on thread_body; after each more_code record the next one
// is received (receive_trace, with the return code, is traced when that
// fails). A failure in that loop closes the console connection and is logged.
// Then every expected answer is taken from the queue in completion order and
// sent while no send has failed, the last with disconnect; members and parent
// are released.
void run_commands_handle_repeated(endpoint_ptr parent, u8 more_code, run_commands_pair_function run_pair,
                                  threads_function thread_body, const char* receive_trace);
