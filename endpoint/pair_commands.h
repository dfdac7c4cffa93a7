// Pair commands: short messages by which one endpoint acts on a running pair
// of another, over TCP to port 10115. The only action stops the pair's test
// connection at once.
//
// Sending: commands are queued process-wide; a thread wakes every second,
// groups the queued commands by destination host and sends each group on one
// connection, the last message of a group flagged last-in-batch. Nothing in
// the endpoint queues a command today.
//
// Receiving: the dispatcher hands each COMMAND_PAIR_CONTROL record of a
// connection to pair_commands_handle_message until one carries the last-in-batch
// flag. A message acts only on a listed pair that the sender may touch (the
// pair's console or partner, see pairs_list.h); any other is ignored, exactly
// as one that names no pair.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct endpoint_desc;

inline constexpr u32 PAIR_COMMANDS_MESSAGE_SIZE = 46;
inline constexpr u32 PAIR_COMMANDS_NAME_SIZE = 36;         // on the wire, NUL-padded
inline constexpr u32 PAIR_COMMANDS_DESTINATION_MAX = 64;   // characters of a destination host
inline constexpr u32 PAIR_COMMAND_STOP_CONNECTION = 0;
inline constexpr u32 PAIR_COMMAND_NOTHING = 1;
inline constexpr u32 PAIR_COMMANDS_INTERVAL_MS = 1000;
inline constexpr char PAIR_COMMANDS_PORT_TEXT[] = "10115";

// One message, decoded.
struct pair_command_message {
    u8 command;
    u8 last_in_batch;
    u8 role;
    u32 correlator;
    char name[PAIR_COMMANDS_NAME_SIZE + 1];  // always NUL-terminated
};

// Writes the 46-byte message into buffer (which holds at least 46 bytes); a
// name longer than 36 characters is cut.
void pair_commands_encode(const pair_command_message& message, u8* buffer);
// Reads a received record: it must be at least 46 bytes with code 84, else
// TVN_RC_PROTOCOL_ERROR with message 124.
[[nodiscard]] tvn_rc pair_commands_decode(const u8* record, u32 record_length, pair_command_message* message, status_desc* status);

// Creates the process-wide queue (a second call finds it made) and starts the
// sending thread. No memory: TVN_RC_NO_MEMORY with message 101.
[[nodiscard]] tvn_rc pair_commands_start(status_desc* status);
// The queue alone, without the thread (tests send with pair_commands_send_queued).
[[nodiscard]] tvn_rc pair_commands_queue_init(status_desc* status);
// Frees the queue and every command still in it; only when no thread uses it.
void pair_commands_queue_term();
// Queues a command for destination (cut to 64 characters; the name to 36).
// No memory, or no queue: TVN_RC_NO_MEMORY with message 101.
[[nodiscard]] tvn_rc pair_commands_queue_command(u32 command, const char* destination, u32 role, u32 correlator, const char* name,
                                   status_desc* status);
// One pass of the sending thread: takes every queued command, oldest first,
// and sends them grouped by destination. A group that fails is logged and the
// next is sent; the result is the first failure that stops the pass (no
// memory for a group).
[[nodiscard]] tvn_rc pair_commands_send_queued(status_desc* status);
// Thread body: pair_commands_send_queued every PAIR_COMMANDS_INTERVAL_MS until it fails.
void pair_commands_thread(void* unused);

// The receiving side for one record from sender_address (the connection's own
// peer address). Returns the last-in-batch flag; a record that is not a whole
// message sets TVN_RC_PROTOCOL_ERROR with message 124 in status and returns 1,
// which ends the batch.
u8 pair_commands_handle_message(const u8* record, u32 record_length, const char* sender_address, status_desc* status);
// Ends the pair's test connection (its console_comm during the run) from
// another thread: the socket is shut down both ways, which wakes the pair's
// blocked send or receive so that its run ends. The socket is left for the
// pair's own thread to close: closing it here could let the descriptor number
// be reused under that thread.
void pair_commands_stop_connection(endpoint_desc* desc);
