// The connection object: one end of one connection, or one datagram socket,
// of any protocol. Callers fill the contact, set the protocol (which binds the
// two operation tables once) and from then on call only through the table:
// comm->ops.op_send(comm, ...). No caller ever asks which protocol it drives.
//
// A comm_desc belongs to one thread at a time and is not locked; only
// cancel_requested may be raised from another thread (op_cancel).
#pragma once
#include <netinet/in.h>
#include <atomic>
#include <memory>
#include "comm/contact.h"
#include "foundation/basic_types.h"
#include "foundation/event.h"
#include "foundation/message_numbers.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct port_desc;
struct test_data_state;
struct timer_desc;
struct comm_nb;
struct name_request;
struct commdg_state;
struct comm_desc;

// Protocol numbers: the first byte of a contact.
inline constexpr u8 PROTOCOL_TCP = 2;
inline constexpr u8 PROTOCOL_IPX = 3;
inline constexpr u8 PROTOCOL_SPX = 4;
inline constexpr u8 PROTOCOL_UDP = 5;
inline constexpr u8 PROTOCOL_RTP = 6;
inline constexpr u8 PROTOCOL_TCP6 = 7;
inline constexpr u8 PROTOCOL_UDP6 = 8;
inline constexpr u8 PROTOCOL_RTP6 = 9;
inline constexpr u8 PROTOCOL_RESERVED_10 = 10;

inline bool comm_is_datagram_protocol(u8 p) {
    return p == 3 || p == 5 || p == 6 || p == 8 || p == 9 || p == 10;
}
inline bool comm_is_stream_protocol(u8 p) { return p == 2 || p == 4 || p == 7; }

using comm_socket = int;
inline constexpr comm_socket COMM_NO_SOCKET = -1;

inline constexpr u32 INFINITE_TIMEOUT = 0xFFFFFFFFu;
inline constexpr u32 COMM_OPERATION_MODE_BLOCKING = 0;
inline constexpr u32 COMM_OPERATION_MODE_NONBLOCKING = 1;

inline constexpr u8 STREAM_NONE = 0;
inline constexpr u8 STREAM_UNICAST = 1;
inline constexpr u8 STREAM_MULTICAST = 2;
inline constexpr u8 STREAM_SERVICE = 3;

inline constexpr u32 COMM_CONNECT_IDLE = 0;
inline constexpr u32 COMM_CONNECT_PENDING = 1;
inline constexpr u32 COMM_CONNECT_DONE = 2;
inline constexpr u32 COMM_CONNECT_CLOSED = 6;

inline constexpr u32 COMM_TRACEBACK_SIZE = 10;
inline constexpr u32 COMM_OPTION_COUNT = 8;
inline constexpr u32 COMM_RECORD_BUFFER_SIZE = 5000;
// The most one stream send or receive may carry.
inline constexpr u32 COMM_MAX_TRANSFER = 65535;

// Option record keys (script socket options).
inline constexpr u32 COMM_OPTION_NODELAY = 0;
inline constexpr u32 COMM_OPTION_KEEPALIVE = 1;
inline constexpr u32 COMM_OPTION_RCVBUF = 2;
inline constexpr u32 COMM_OPTION_SNDBUF = 3;
inline constexpr u32 COMM_OPTION_QOS = 4;

struct comm_traceback_entry {
    u32 line;
    u32 call;
    u32 result;
    u32 socket;  // socket handle or error number
};

struct comm_option_record {
    u8 set;
    u32 value;
};

struct comm_vector_part {
    const void* pointer;
    u32 length;
};

// What the socket layer's datagram receive tells beyond the payload length
// (its spare argument): whether a datagram arrived at all, its true size with
// the header, its source, and the kernel's receive time when the socket asks
// for one (service-mode sockets do).
struct comm_receive_info {
    u8 arrived;          // 0: the time-out passed
    u32 total;           // bytes of the datagram, header included
    sockaddr_in source;
    u64 kernel_time_ns;  // wall-clock nanoseconds since 1970 at the kernel's receipt; 0 none
};

// Partner addresses a datagram connection accepts datagrams from.
inline constexpr u32 COMM_TRUSTED_SOURCES = 6;

// Clock selection of a datagram connection (which clock stamps its datagrams).
inline constexpr u8 COMM_CLOCK_NONE = 0;
inline constexpr u8 COMM_CLOCK_OWN = 0x01;
inline constexpr u8 COMM_CLOCK_PARTNER = 0x02;
inline constexpr u8 COMM_CLOCK_ZERO = 0x04;
inline constexpr u8 COMM_CLOCK_EXTERNAL = 0x10;

// Operation slots, in their fixed order. An empty slot is nullptr; callers call
// only the slots that their protocol fills.
struct comm_protocol_ops {
    tvn_rc (*op_connect)(comm_desc*, status_desc*);                                   // 1
    tvn_rc (*op_accept)(comm_desc*, status_desc*);                                    // 2
    tvn_rc (*op_disconnect)(comm_desc*, status_desc*);                                // 3
    void (*op_close)(comm_desc*);                                                     // 4
    comm_desc* (*op_cancel)(comm_desc*);                                              // 5
    void* op_reserved1;                                                               // 6
    tvn_rc (*op_send)(comm_desc*, u32 length, const void* buffer, u32 reserved, status_desc*);  // 7
    tvn_rc (*op_send_vector)(comm_desc*, const comm_vector_part* parts, u32 count,
                             status_desc*);                                           // 8
    tvn_rc (*op_receive)(comm_desc*, u32 bytes_to_receive, void* buffer, u8 receive_all,
                         u32* received_length, u8 ignored, status_desc*);             // 9
    tvn_rc (*op_receive_record)(comm_desc*, void* buffer, u32 buffer_size,
                                u32* returned_length, status_desc*);                  // 10
    tvn_rc (*op_reserved2)(comm_desc*, status_desc*);                                 // 11
    tvn_rc (*op_receive_confirm)(comm_desc*, status_desc*);                           // 12
    tvn_rc (*op_send_confirm)(comm_desc*, status_desc*);                              // 13
    tvn_rc (*op_init)(comm_desc*, status_desc*);                                      // 14
    void (*op_term)(comm_desc*);                                                      // 15
    tvn_rc (*op_listen)(comm_desc*, comm_desc* control, status_desc*);                // 16
    tvn_rc (*op_reset_statistics)(comm_desc*);                                        // 17
    void (*op_get_statistics)(comm_desc*, void* out);                                 // 18
    void (*op_get_extended_statistics)(comm_desc*, void* out);                        // 19
    tvn_rc (*op_set_timers)(comm_desc*, u32, u32, u32, u32, u32);                     // 20
    tvn_rc (*op_set_ranges)(comm_desc*, const void* ranges);                          // 21
    tvn_rc (*op_flush)(void*, void*, comm_desc*, u32* flag, status_desc*);            // 22
    tvn_rc (*op_set_receive_window)(comm_desc*, u32 datagram_size);                   // 23
    tvn_rc (*op_set_send_window)(comm_desc*, u32 datagram_size);                      // 24
    tvn_rc (*op_sleep)(comm_desc*, u32 milliseconds, status_desc*);                   // 25
    tvn_rc (*op_free_e2_info)(comm_desc*, status_desc*);                              // 26
    tvn_rc (*op_bind_local)(comm_desc*, status_desc*);                                // 27
    tvn_rc (*op_apply_options)(comm_desc*, status_desc*);                             // 28
    tvn_rc (*op_start_stream)(comm_desc*, status_desc*);                              // 29
    // `length` bytes of the open file `file` from `position`, sent as one
    // buffer without a copy through the process. TVN_RC_OKAY with *sent below
    // `length` when the file ended early (*file_error 0), could not be read
    // (*file_error EIO) or cannot be sent from (any other *file_error: the
    // caller sends a copy of the rest); a failure of the connection fills the
    // status as a send does. Stream protocols only; empty elsewhere.
    tvn_rc (*op_send_file)(comm_desc*, int file, u64 position, u32 length, u32* sent, int* file_error,
                           status_desc*);                                             // 30
};

// Socket-level operations that the datagram protocols call.
struct comm_socket_ops {
    tvn_rc (*sock_close)(comm_desc*, status_desc*);                                   // 1
    tvn_rc (*sock_init)(comm_desc*, status_desc*);                                    // 2
    tvn_rc (*sock_open)(comm_desc*, status_desc*);                                    // 3
    void (*sock_close_datagram)(comm_desc*);                                          // 4
    void* sock_reserved5;                                                             // 5
    tvn_rc (*sock_send_parts)(comm_desc*, const void* header, u32 header_length,
                              const void* data, u32 data_length, status_desc*);       // 6
    tvn_rc (*sock_send_vector)(comm_desc*, const comm_vector_part* parts, u32 count,
                               status_desc*);                                         // 7
    void* sock_reserved8;                                                             // 8
    tvn_rc (*sock_receive)(comm_desc*, void* header, u32 header_length, void* data,
                           u32 data_length, u32 timeout_ms, i32* received, void* spare,
                           status_desc*);                                             // 9
    void* sock_reserved10;                                                            // 10
    int (*sock_wait)(comm_desc*, u32 timeout_ms, status_desc*, comm_socket socket,
                     u32* mode);                                                      // 11
    tvn_rc (*sock_bind_port)(comm_desc*, comm_desc* control, status_desc*);           // 12
    tvn_rc (*sock_join_group)(comm_desc*, u32 kind, status_desc*);                    // 13
    tvn_rc (*sock_leave_group)(comm_desc*, status_desc*);                             // 14
    tvn_rc (*sock_set_ttl)(comm_desc*, int ttl, status_desc*);                        // 15
    tvn_rc (*sock_set_multicast_option)(comm_desc*, u32 value, status_desc*);         // 16
    tvn_rc (*sock_bind_multicast)(comm_desc*, status_desc*);                          // 17
    tvn_rc (*sock_set_multicast_interface)(comm_desc*, status_desc*);                 // 18
    tvn_rc (*sock_set_tos)(comm_desc*, u32 kind, status_desc*);                       // 19
    tvn_rc (*sock_apply_options)(comm_desc*, status_desc*);                           // 20
};

struct comm_apiinfo {
    u8 connected_to_partner;
};

struct comm_desc {
    u64 stream_datagram_count;
    u16 stream_last_sequence;
    u16 stream_new_sequence;
    u32 fixed_size;
    u8 fixed_size_set;
    u32 send_unit_size;
    contact_desc* contact;  // owned
    // The test-data state of the script that runs on this connection (on a
    // shared port, that of the pair found by its correlator); NULL otherwise.
    // Not owned.
    test_data_state* running_code;
    // Stream protocol state.
    u8 listen_socket_borrowed;  // the listening handle belongs to a process-wide listener
    u8 last_op_was_receive;
    // Datagram protocol state; owned by the datagram protocols.
    commdg_state* dg_state;
    u16 port_number;  // host order: partner's port on connect, bound port on listen
    comm_socket data_socket;
    comm_socket listen_socket;
    sockaddr_in source_address;
    u8 source_address_valid;
    u32 max_datagram;
    u32 datagram_size;
    comm_apiinfo apiinfo;
    u8 no_connect;
    u8* datagram_buffer;
    u32 datagram_buffer_size;
    u32 applied_receive_timeout;  // seconds on TCP, ms on datagram sockets; 0 none
    u8 qos_mode;
    comm_traceback_entry traceback[COMM_TRACEBACK_SIZE];
    u32 traceback_next;
    comm_socket_ops sock_ops;
    std::atomic<u8> cancel_requested;
    u32 accept_timeout;
    u32 receive_timeout;
    u32 connect_timeout;
    u32 listen_backlog;
    u8 timeouts_active;
    u8 take_socket_error;
    u8 close_mode;
    u32 operation_mode;
    u8 start_whole_test_timer;
    u8 start_transaction_timer;
    timer_desc* whole_test_timer;   // the script's, not owned
    timer_desc* transaction_timer;  // the script's, not owned
    timer_desc* stream_timer;       // owned (RTP only)
    u8 local_bind_flag;
    port_desc* port;  // owned reference to the shared listening port
    u8 correlator_prefix;
    u8 strip_prefix;
    u8 streaming_mode;
    u32 stream_offset;
    u32 stream_received;
    u32 connected;
    u32 connect_state;
    u8 skip_start_handshake;
    u8 send_start_marker;
    u8 big_buffer;
    u32 record_buffer_size;
    comm_option_record options[COMM_OPTION_COUNT];
    u32 statistics_flags;
    u16 send_percentage;
    u8 rtp_marker;
    u32 buffer_count;
    u8 sleep_immediately;
    u8 stream_bind_mode;
    u32 extra_wait;
    u32 key_index;
    // Non-blocking layer (never active on this platform).
    u32 nb_resume_send;
    u32 nb_resume_receive;
    u32 unsent_remainder;
    u32 unsent_offset;
    comm_nb* nb;
    u32 nb_states[10];
    // Non-blocking name resolution.
    char resolve_query[65];
    char resolve_answer[65];
    status_desc* resolve_status;
    u32 resolve_state;
    name_request* resolve_request;  // shared with the resolver
    u8 confirm_byte;
    u32 accept_state;
    u8 scratch_u32[4];
    u32 largest_buffer;
    // Datagram connection settings, filled by the setups and the interpreter.
    u8 dg_timestamps;         // 17-byte headers carrying send times (UDP)
    u16 rtp_payload_type;     // RTP payload type; 13 after the datagram set-up
    u32 rtp_ssrc;
    u32 jitter_threshold;     // ms; 0 none
    u8 send_buffers_stable;   // op_send's buffers live for the run: resends need no copy
    // The pair's end-of-stream byte and the wake-up of the owning thread's
    // datagram waits (an eventfd, -1 none): raised by another thread through
    // datagram_request_stop, read only by the owner.
    std::atomic<u8> stop_byte;
    int wake_fd;
    // The run's stop event (not owned; NULL when none): a paced send sees it
    // in its pauses and ends early.
    event_desc* stop_event;
    // Clock of the datagram timestamps: unset until clock synchronisation selects one.
    u8 clock_selection;       // COMM_CLOCK_*
    u32 clock_generation;     // generation recorded when the selection was made
    u64 clock_base_time;      // µs: base of the RTP timestamps
    void* clock_partner;      // the partner's clock-synchronisation entry, not owned
    // Service mode: the kernel's receive stamp of the latest datagram taken
    // (wall-clock ns, as comm_receive_info), 0 when the kernel gave none.
    u64 receive_stamp_ns;
    // Addresses (IPv4, network order) whose datagrams are accepted; with none the
    // first sender is adopted. Datagrams from others are dropped and counted.
    u32 trusted_sources[COMM_TRUSTED_SOURCES];
    u8 trusted_source_count;
    u32 dropped_foreign;      // datagrams from a source that is not the partner
    u32 dropped_malformed;    // datagrams too short for what they claim
    u32 dropped_oversize;     // stream datagrams larger than the receive buffer
    comm_protocol_ops ops;
};

comm_desc* comm_create();
void comm_destroy(comm_desc* comm);

// The one owner of a connection object: destroyed on every way out of the
// owner's scope; where ownership moves on, release() says so at the call.
struct comm_deleter {
    void operator()(comm_desc* comm) const { comm_destroy(comm); }
};
using comm_ptr = std::unique_ptr<comm_desc, comm_deleter>;

// Raises timeouts_active for one scope, so that the calls in it honour the
// connection's receive and connect time-outs, and lowers it on every way out.
// With raise false it does nothing.
class comm_timeouts_guard {
public:
    explicit comm_timeouts_guard(comm_desc* comm, bool raise = true) : comm_(raise ? comm : nullptr) {
        if (comm_ != nullptr) comm_->timeouts_active = 1;
    }
    ~comm_timeouts_guard() {
        if (comm_ != nullptr) comm_->timeouts_active = 0;
    }
    comm_timeouts_guard(const comm_timeouts_guard&) = delete;
    comm_timeouts_guard& operator=(const comm_timeouts_guard&) = delete;

private:
    comm_desc* comm_;
};
[[nodiscard]] tvn_rc comm_copy(comm_desc* dst, const comm_desc* src, u8 set_protocol, status_desc* status);
[[nodiscard]] tvn_rc comm_set_protocol(comm_desc* comm, u8 protocol, status_desc* status);
[[nodiscard]] tvn_rc comm_bind_protocol_ops(comm_desc* comm, u8 protocol, status_desc* status);
[[nodiscard]] tvn_rc comm_set_contact(comm_desc* comm, const contact_desc* contact, status_desc* status);
[[nodiscard]] tvn_rc comm_create_timer(comm_desc* comm, u8 protocol, status_desc* status);
u32 comm_get_max_buffer_size(const comm_desc* comm);
void comm_set_service_quality(comm_desc* comm, const void* value, u8 type);
comm_socket comm_get_listen_socket(const comm_desc* comm);
void comm_set_listen_socket(comm_desc* comm, comm_socket socket);
[[nodiscard]] tvn_rc comm_send_u32(comm_desc* comm, u32 value, status_desc* status);
[[nodiscard]] tvn_rc comm_apply_options(comm_desc* comm, status_desc* status);
void comm_set_buffer_count(comm_desc* comm, u32 count);
[[nodiscard]] tvn_rc comm_return_zero(comm_desc* comm, status_desc* status);

// Test seam: installs a caller's operation table (for fakes) and the protocol
// byte without binding or running op_init. The table is copied.
void comm_install_ops(comm_desc* comm, u8 protocol, const comm_protocol_ops* ops);

// The name of a protocol as a catalog message number, for "%m" replacements.
inline u32 comm_protocol_name_message(u8 protocol) { return MSG_PROTOCOL_NAME_BASE + protocol; }

u8 comm_get_protocol(const comm_desc* comm);
void comm_set_partner(comm_desc* comm, const char* text);
const char* comm_get_partner(const comm_desc* comm);
void comm_set_local_address(comm_desc* comm, const char* text);
const char* comm_get_local_address(const comm_desc* comm);
void comm_set_server_program(comm_desc* comm, const char* text);
const char* comm_get_server_program(const comm_desc* comm);
void comm_set_local_port(comm_desc* comm, const char* text);
const char* comm_get_local_port(const comm_desc* comm);
const void* comm_get_service_quality(const comm_desc* comm);
void comm_set_local_bind_flag(comm_desc* comm, u8 flag);
u8 comm_get_local_bind_flag(const comm_desc* comm);
void comm_set_correlator_prefix(comm_desc* comm, u8 flag);
u8 comm_get_correlator_prefix(const comm_desc* comm);
void comm_set_strip_prefix(comm_desc* comm, u8 flag);
u8 comm_get_strip_prefix(const comm_desc* comm);
void comm_set_stream_bind_mode(comm_desc* comm, u8 mode);
u8 comm_get_stream_bind_mode(const comm_desc* comm);
u32 comm_get_receive_timeout(const comm_desc* comm);
u32 comm_get_connect_timeout(const comm_desc* comm);
u32 comm_get_operation_mode(const comm_desc* comm);
u8 comm_get_streaming_mode(const comm_desc* comm);
u32 comm_is_connected(const comm_desc* comm);
// Bounds each blocking send on a stream connection's socket by `seconds` (0:
// no bound again), so that a partner that stops taking data releases the
// sender: the send then fails as a time-out (TVN_RC_COMM_FAILURE, message
// 200). The bound belongs to the socket open now. Datagram connections and a
// connection without a socket are left as they are.
void comm_set_send_timeout(comm_desc* comm, u32 seconds);

// Non-blocking state words, kinds 1 to 10.
void comm_reset_nb_states(comm_desc* comm);
void comm_set_nb_state(u32 kind, comm_desc* comm, u32 value);
u32 comm_get_nb_state(u32 kind, const comm_desc* comm);
tvn_bool comm_nb_state_in_progress(u32 kind, const comm_desc* comm);

