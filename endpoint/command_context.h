// The command context: one endpoint_desc per control command, owning the
// connection the command arrived on, the record being handled (replies are
// built in it), the command's statuses and the objects a setup needs. Also the
// writers of the replies every handler sends: the record held, the status reply
// (COMMAND_ERROR_REPLY or COMMAND_REQUIRE_FAILED_REPLY), and the exchange of one
// record with the partner endpoint.
//
// A descriptor is used by one thread at a time. Only the shared parts of a
// multiplexed run (console connection, response queue, start event, finished
// counter) belong to the owner and are synchronised by the queue and events.
#pragma once
#include <atomic>
#include <memory>

#include "endpoint/command_codes.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct comm_desc;
struct code_desc;
struct endreport_desc;
struct counter_desc;
struct event_desc;
struct require_desc;
struct pqueue_desc;
struct list_desc;
struct payload_registration;

inline constexpr u32 MASTER_MODE_E1 = 1;
inline constexpr u32 MASTER_MODE_E2 = 2;

// Record layout: u16 total length (counting itself), the command byte, the payload.
inline constexpr u32 RECORD_HEADER_SIZE = 3;
inline constexpr u32 RECORD_MIN_LENGTH = 3;
inline constexpr u32 ENDPOINT_RUN_NAME_SIZE = 128;   // with the NUL
inline constexpr u32 ENDPOINT_TEXT_FIELD_SIZE = 65;  // 64 characters and the NUL
inline constexpr u32 ENDPOINT_PARSE_OFFSET_NONE = 0xFFFFFFFF;
// The correlator blob that a multiplexed member keeps and sends back before
// its reply; the flow between endpoints uses 4 of these bytes.
inline constexpr u32 ENDPOINT_BLOB_MAX = 8;

// The payload-transfer state every descriptor carries.
struct endpoint_flowinfo {
    u8 fepl_announced;
    event_desc* transfer_done_event;  // not owned
    u8 no_fepl_for_me;
    // The files this setup registered in the payload cache, owned until the
    // script takes it (given back with the holder otherwise).
    payload_registration* registration;
    u8 e1_needs_data;
    u8 e2_needs_data;
    u8 transfer_signalled;  // transfer_done_event was set for this holder
};

struct endpoint_range {
    u32 type;
    u32 bin_count;
    list_desc* bins;  // of endpoint_bin
};

struct endpoint_bin {
    u32 lower;
    u32 upper;
};

// How a member of a multiplexed run hands its answer to the parent: the record
// buffer (a communication buffer, owned by whoever holds the reply) and the
// blob that goes before it on a shared flow.
struct endpoint_mplex_reply {
    u8* record;
    u32 record_size;
    u32 blob_length;
    u8 blob[ENDPOINT_BLOB_MAX];
};

// What the parent of a multiplexed run and its members share: the connection
// the run came on, the queue of the members' answers, the start signal and the
// count of members that ended. The parent and each member hold one reference,
// so nothing of it goes while one of them may still use it; the last release
// frees it, destroys the connection and frees every answer still queued.
struct endpoint_mplex_run {
    std::atomic<u32> users;
    u64 run_id;                     // names the run's flows; unique in the process
    comm_desc* console_comm;        // owned here from the run's start
    pqueue_desc* response_queue;    // of endpoint_mplex_reply
    event_desc* start_event;        // set when the members may stop waiting
    std::atomic<u8> go;             // 1: START was answered, members run; 0: they let go
    std::atomic<u32> finished;      // members that ended (setups at E1)
    event_desc* transfer_done_event;  // a member's payload transfer is over
};

// Pointers are owned by the descriptor unless marked otherwise. The script,
// the report destination and the multiplex reply record stay empty until the
// modules that make them are part of the endpoint.
struct endpoint_desc {
    code_desc* code;
    u8 owns_code;
    status_desc* status;
    status_desc* status2;
    comm_desc* console_comm;  // released with the descriptor only when owner is 1
    comm_desc* partner_comm;
    comm_desc* test_comm;
    u8* record;  // a communication buffer
    u32 record_size;
    // The code the dispatcher chose for the record, which handlers act on: a
    // record coded as a presetup may carry its real code in byte 13, so byte 2
    // need not hold it.
    u8 command;
    u8 protocol;
    comm_desc* flow_comm;  // not owned
    endpoint_flowinfo* flowinfo;
    endreport_desc* endreport;
    counter_desc* counter;
    char run_name[ENDPOINT_RUN_NAME_SIZE];
    u32 run_name_length;
    char port_text_1[ENDPOINT_TEXT_FIELD_SIZE];
    char port_text_2[ENDPOINT_TEXT_FIELD_SIZE];
    event_desc* stop_event;
    event_desc* query_event;
    u8 require_protocol;
    u8 require_flag;
    u32 state;
    u32 master_mode;
    u8 console_version, console_kind, e1_version, e1_kind, e2_version, e2_kind;
    require_desc* require;
    u8 multiplexed;
    u8 multicast;
    u8 qos;
    u8 console_protocol;
    char console_address[ENDPOINT_TEXT_FIELD_SIZE];
    u32 e1_port;
    u32 correlator;  // 0: none; otherwise every status reply carries it
    u8 owner;
    pqueue_desc* response_queue;  // owner only
    event_desc* start_event;      // owner only
    u32 setup_kind;
    u32 mplex_mode;
    u32 e2_count;
    u32 e2_part_end;
    u32 correlator_blob_length;
    u8 correlator_blob[ENDPOINT_BLOB_MAX];
    endpoint_mplex_reply* mplex_record;  // a member's, until it answers
    endpoint_mplex_run* run;             // a reference, released with the descriptor
    u8 mplex_member;                     // answers go to the run's queue, never on the connection
    // Decided once when the member is made: it posts to a shared flow (or
    // releases its place there), and the parent counts it by this same flag.
    u8 flow_user;
    u8 flow_settled;  // it posted, or gave its place back
    u32 threads_started;
    u32* finished_counter;  // owner only
    u32 record_length;
    u32 parse_offset;
    u8 admitted;
    u32 range_count;
    list_desc* ranges;  // of endpoint_range
    u32 clksync_generation;
    u8 clksync_select_mask;
    u8 clksync_type, clksync_reply;
    u32 clksync_values[4];
    u64 clksync_time;
    u32 partner_table_id;
    void* clksync_entry;  // not owned
    u8 partner_redirected;
    char partner_address[ENDPOINT_TEXT_FIELD_SIZE];
    char alt_address[ENDPOINT_TEXT_FIELD_SIZE];
    u8 encrypt_e2;
    u8 skip_validation;
};

// nullptr when one of its objects cannot be made (nothing is left allocated);
// callers report TVN_RC_NO_MEMORY with message 101.
endpoint_desc* command_context_create();
void command_context_destroy(endpoint_desc* desc);

// The owner of a descriptor until a handler takes it (release() at the call
// says so), so that every early return destroys it.
struct command_context_deleter {
    void operator()(endpoint_desc* desc) const { command_context_destroy(desc); }
};
using endpoint_ptr = std::unique_ptr<endpoint_desc, command_context_deleter>;

endpoint_range* command_context_range_create();
void command_context_range_destroy(endpoint_range* range);
endpoint_flowinfo* command_context_flowinfo_create();
void command_context_flowinfo_destroy(endpoint_flowinfo* holder);

// A member of a multiplexed run that announced payload files has ended its
// transfer on this path: the run's parent, which reads the next record only
// then, is told once, however many paths get here. The transfer, when it runs
// (at E1 on the flow worker, at E2 on the member), calls this where it ends;
// a member's thread calls it again at its end, which is then a no-op.
void command_context_transfer_done(endpoint_flowinfo* holder);

// Releases a console connection already held, then keeps the new one.
void command_context_set_console_comm(endpoint_desc* desc, comm_desc* comm);
// Takes the buffer (the caller's pointer is cleared). A record already held is
// freed first, which is a caller error and recorded as an assertion.
void command_context_set_record(endpoint_desc* desc, u8** buffer, u32 buffer_size);
// Frees the record held, then takes the new one.
void command_context_replace_record(endpoint_desc* desc, u8** buffer, u32 buffer_size);

// Sends the record held (its length is its own u16 at offset 0) on the
// console connection. A failed send closes the connection; after a good one,
// disconnect 1 disconnects gracefully and that result is returned. A failure
// is logged with `status`.
[[nodiscard]] tvn_rc command_context_send_record(endpoint_desc* desc, u8 disconnect, status_desc* status);
// Builds the status reply from desc->status into the record buffer: with a
// requirement list COMMAND_REQUIRE_FAILED_REPLY (bytes 3 to 8 kept from the
// received record, the requirement form from offset 9), otherwise
// COMMAND_ERROR_REPLY (the wire form from offset 3); a non-zero correlator is
// appended. A status whose form does not fit the buffer is sent without its
// replacement texts (same location, return code and message numbers), so the
// peer still learns the failure. Returns the reply's length.
u32 command_context_build_status_reply(endpoint_desc* desc);
// Builds the status reply and sends it with disconnect under status2; when the
// send fails, the failure the reply reported is logged.
void command_context_send_status_reply(endpoint_desc* desc);

// One record exchange with the partner, the steps chosen by the flags: connect
// unless already connected; send send_length bytes; receive one record (bounded
// by buffer_size); then close after a failure, or disconnect after a receive.
[[nodiscard]] tvn_rc command_context_exchange_partner(comm_desc* comm, u8* buffer, u32 buffer_size, u32 send_length,
                                        u32* received_length, u8 already_connected, status_desc* status,
                                        u8 send, u8 receive);

// A new run that takes console_comm (NULL when memory is short: the caller
// keeps it then); the creator holds the first reference.
endpoint_mplex_run* command_context_run_create(comm_desc* console_comm);
endpoint_mplex_run* command_context_run_acquire(endpoint_mplex_run* run);
void command_context_run_release(endpoint_mplex_run* run);

// How every reply of a handler leaves: a member of a multiplexed run queues
// the record held for its parent (the queue takes the buffer; a member
// answers once), any other descriptor sends it, disconnecting when final.
[[nodiscard]] tvn_rc command_context_answer(endpoint_desc* desc, u8 final);
// The status reply from desc->status, answered as above (always final).
void command_context_answer_status(endpoint_desc* desc);
// Frees a reply taken from a run's queue, with its record.
void command_context_reply_free(endpoint_mplex_reply* reply);

// Writes a COMMAND_ERROR_REPLY of `status` into buffer; returns its length, or
// 0 when the buffer cannot hold even a minimal reply.
u32 command_context_write_error_reply(const status_desc* status, u8* buffer, u32 buffer_size);
