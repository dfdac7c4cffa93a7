// The connection object: life cycle, protocol binding, copying and accessors.
// The operation tables are filled once, here, when the protocol is set; every
// protocol's own file fills its slots, so adding a protocol touches no caller.
#include "comm/comm.h"
#include <cstring>
#include <new>
#include "comm/datagram.h"
#include "comm/name_resolver.h"
#include "comm/nonblocking.h"
#include "comm/shared_ports.h"
#include "comm/tcp_stream.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

// Creates, configures, copies and destroys connection objects and gives access to their settings.
// comm_create builds one without a protocol; comm_set_protocol, called directly or through
// comm_set_contact or comm_copy, then binds the operation table and runs op_init, after which
// calls such as comm_send_u32 can go through comm->ops. comm_set_protocol keeps the contact's
// protocol byte and the table in step: a failure leaves the byte 0 and the table empty, and
// comm_destroy relies on that to skip op_term. Addresses, ports and service quality live in the
// contact the connection owns.
static const char SRC_ID[] = "comm.cpp r1";

static const u32 MAX_BUFFER_SMALL_OS = 4096;
static const u32 MAX_BUFFER_STREAM = 32767;

// Returns nullptr when the memory, the contact or the port cannot be had; nothing is left
// allocated then. The object starts with protocol 0 and empty operation tables, so a protocol must
// be set before an operation is called.
comm_desc* comm_create() {
    void* memory = memory_alloc(sizeof(comm_desc), SRC_ID, __LINE__);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(comm_desc));
    // The object is constructed in place because it holds std::atomic members. It therefore has to
    // be ended by an explicit destructor call followed by memory_free, as in comm_destroy, and not
    // by delete.
    comm_desc* comm = new (memory) comm_desc{};
    comm->contact = contact_create();
    comm->port = shared_ports_create(0, 0);
    if (comm->contact == nullptr || comm->port == nullptr) {
        contact_free(comm->contact);
        u32 remaining;
        shared_ports_release(comm->port, &remaining);
        comm->~comm_desc();
        memory_free(memory);
        return nullptr;
    }
    comm->stream_last_sequence = 100;
    comm->send_percentage = 100;
    comm->record_buffer_size = COMM_RECORD_BUFFER_SIZE;
    comm->accept_timeout = INFINITE_TIMEOUT;
    comm->receive_timeout = INFINITE_TIMEOUT;
    comm->connect_timeout = INFINITE_TIMEOUT;
    comm->key_index = 0xFFFFFFFFu;
    comm->extra_wait = 0xFFFFFFFFu;
    comm->operation_mode = COMM_OPERATION_MODE_BLOCKING;
    comm->skip_start_handshake = 1;
    // No socket yet; op_init sets them again for its protocol.
    comm->data_socket = COMM_NO_SOCKET;
    // Zero is a valid descriptor, so the zeroed memory alone would not mean "no socket"; -1 has to
    // be written.
    comm->listen_socket = COMM_NO_SOCKET;
    comm->wake_fd = -1;
    nonblocking_attach(comm);
    return comm;
}

// Accepts nullptr. The contact is freed near the end because the protocol byte, which decides how
// the sockets are closed, is read from it.
void comm_destroy(comm_desc* comm) {
    if (comm == nullptr) return;
    if (comm->stream_timer != nullptr) timer_destroy(comm->stream_timer);
    u32 remaining = 0;
    shared_ports_release(comm->port, &remaining);
    comm->port = nullptr;
    u8 protocol = comm_get_protocol(comm);
    // For example, a TCP connection released while 2 others remain on the port takes this branch
    // and skips op_term. A UDP connection with the same count goes to op_term, as does a TCP
    // connection that was the last user.
    if (remaining != 0 && !comm_is_datagram_protocol(protocol)) {
        // The listening socket is shared with connections that still use the
        // port: leave it open. This connection's own data socket is closed.
        if (comm->data_socket != COMM_NO_SOCKET) tcp_stream_close(comm);
        // op_term does not run on this path, so the buffer has to be freed here.
        if (comm->datagram_buffer != nullptr) memory_free(comm->datagram_buffer);
    } else if (comm->ops.op_term != nullptr) {
        // The slot is empty when no protocol was set or the last attempt to set one failed; there
        // is nothing to terminate then.
        comm->ops.op_term(comm);
    }
    // These calls are handed the connection itself, so they must come before its contact and
    // memory are freed.
    nonblocking_detach(comm);
    name_resolver_forget(comm);
    contact_free(comm->contact);
    comm->~comm_desc();
    memory_free(comm);
}

// Unfilled slots must read as nullptr, since comm_destroy, comm_set_protocol and
// comm_apply_options test for that before calling.
static void clear_tables(comm_desc* comm) {
    std::memset(&comm->ops, 0, sizeof comm->ops);
    std::memset(&comm->sock_ops, 0, sizeof comm->sock_ops);
}

// Clears both tables first, so an unsupported protocol leaves them empty instead of keeping the
// previous protocol's slots. Only ops is filled here; sock_ops stays zeroed. The protocol byte is
// not touched: comm_set_protocol writes it.
tvn_rc comm_bind_protocol_ops(comm_desc* comm, u8 protocol, status_desc* status) {
    clear_tables(comm);
    switch (protocol) {
    case PROTOCOL_TCP: tcp_stream_fill_ops(&comm->ops); return TVN_RC_OKAY;
    case PROTOCOL_IPX:
    case PROTOCOL_UDP:
    case PROTOCOL_RTP: datagram_fill_ops(&comm->ops); return TVN_RC_OKAY;
    case PROTOCOL_SPX:
        return status_set(status, TVN_RC_NOT_SUPPORTED, MSG_PROTOCOL_NOT_SUPPORTED, SRC_ID, __LINE__, nullptr);
    default:
        SOFT_ASSERT(!"ASSERT_FALSE");
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
}

// Switches the connection to a protocol, ending the old one first. Setting the same protocol again
// also runs op_term and op_init, so the connection starts afresh.
tvn_rc comm_set_protocol(comm_desc* comm, u8 protocol, status_desc* status) {
    // This must come before the binding, which overwrites the table that holds the old protocol's
    // op_term.
    if (comm_get_protocol(comm) != 0 && comm->ops.op_term != nullptr) comm->ops.op_term(comm);
    comm->contact->protocol = protocol;
    tvn_rc rc = comm_bind_protocol_ops(comm, protocol, status);
    if (rc == TVN_RC_OKAY) rc = comm->ops.op_init(comm, status);
    if (rc != TVN_RC_OKAY) {
        // Back to the state without a protocol, so that neither comm_destroy nor a later
        // comm_set_protocol calls op_term after a failed op_init. Whatever op_init had acquired by
        // then is op_init's own to release.
        comm->contact->protocol = 0;
        clear_tables(comm);
    }
    return rc;
}

void comm_install_ops(comm_desc* comm, u8 protocol, const comm_protocol_ops* ops) {
    comm->contact->protocol = protocol;
    comm->ops = *ops;
}

// op_init runs before the new contact is copied in, so it still sees the old addresses. On failure
// the old texts stay, but the protocol byte is 0 and the tables are empty.
tvn_rc comm_set_contact(comm_desc* comm, const contact_desc* contact, status_desc* status) {
    tvn_rc rc = comm_set_protocol(comm, contact->protocol, status);
    if (rc != TVN_RC_OKAY) return rc;
    *comm->contact = *contact;
    // A partner address resolved for the old contact would send the next
    // connect to the old port (one comm serves several consoles in turn).
    comm->source_address_valid = 0;
    return TVN_RC_OKAY;
}

// Copies settings, not resources: dst keeps its own sockets, port reference, stream timer and
// accept, receive and connect time-out values. Only set_protocol equal to 1 rebinds dst to src's
// protocol; with any other value dst keeps its protocol and table.
tvn_rc comm_copy(comm_desc* dst, const comm_desc* src, u8 set_protocol, status_desc* status) {
    if (set_protocol == 1) {
        tvn_rc rc = comm_set_protocol(dst, comm_get_protocol(src), status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    dst->fixed_size_set = src->fixed_size_set;
    dst->stream_datagram_count = src->stream_datagram_count;
    dst->stream_last_sequence = src->stream_last_sequence;
    dst->stream_new_sequence = src->stream_new_sequence;
    dst->fixed_size = src->fixed_size;
    dst->send_unit_size = src->send_unit_size;
    comm_set_local_port(dst, src->contact->local_port);
    comm_set_partner(dst, src->contact->partner);
    comm_set_server_program(dst, src->contact->server_program);
    dst->skip_start_handshake = src->skip_start_handshake;
    dst->send_start_marker = src->send_start_marker;
    dst->correlator_prefix = src->correlator_prefix;
    u8 type = src->contact->service_quality_type;
    if (type != QOS_TYPE_NONE) {
        dst->contact->service_quality_type = type;
        dst->qos_mode = src->qos_mode;
    }
    // The contact holds these two values already decoded, so they are assigned directly;
    // comm_set_service_quality would unmarshal them a second time. The last branch copies text and
    // also serves QOS_TYPE_NONE, where the call sets dst's type to none while qos_mode keeps its
    // old value.
    if (type == QOS_TYPE_TOS) {
        dst->contact->tos = src->contact->tos;
    } else if (type == QOS_TYPE_FLOWSPEC) {
        dst->contact->service_quality.flowspec = src->contact->service_quality.flowspec;
    } else {
        comm_set_service_quality(dst, src->contact->service_quality.text, type);
    }
    // The setter also empties dst's local_address_aux, so src's auxiliary text is not carried
    // over.
    comm_set_local_address(dst, src->contact->local_address);
    dst->big_buffer = src->big_buffer;
    dst->key_index = src->key_index;
    dst->record_buffer_size = src->record_buffer_size;
    dst->listen_backlog = src->listen_backlog;
    dst->send_percentage = src->send_percentage;
    dst->timeouts_active = src->timeouts_active;
    dst->operation_mode = src->operation_mode;
    dst->largest_buffer = src->largest_buffer;
    dst->nb_resume_send = src->nb_resume_send;
    dst->nb = src->nb;
    comm_set_buffer_count(dst, src->buffer_count);
    return TVN_RC_OKAY;
}

tvn_rc comm_create_timer(comm_desc* comm, u8 protocol, status_desc* status) {
    if (protocol != PROTOCOL_RTP && protocol != PROTOCOL_RTP6) {
        SOFT_ASSERT(!"ASSERT_FALSE");
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    // A second call keeps the existing timer. comm_destroy frees it.
    if (comm->stream_timer != nullptr) return TVN_RC_OKAY;
    comm->stream_timer = timer_create();
    if (comm->stream_timer == nullptr)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    return TVN_RC_OKAY;
}

// On TCP the limit depends on the operating system type: types 1, 2 and 7 give 4096, others 32767.
// The listed datagram protocols give the connection's current datagram_size, so the answer follows
// that field. Protocols not listed assert and give 0.
u32 comm_get_max_buffer_size(const comm_desc* comm) {
    switch (comm_get_protocol(comm)) {
    case PROTOCOL_TCP:
    case PROTOCOL_TCP6: {
        u32 os = process_info_get_os_type();
        return (os == 1 || os == 2 || os == 7) ? MAX_BUFFER_SMALL_OS : MAX_BUFFER_STREAM;
    }
    case PROTOCOL_UDP:
    case PROTOCOL_RTP:
    case PROTOCOL_UDP6:
    case PROTOCOL_RTP6: return comm->datagram_size;
    default: SOFT_ASSERT(!"ASSERT_FALSE"); return 0;
    }
}

// The type decides how value is read: a flowspec is eight marshalled u32 words, TOS is one, and
// any other type is text. The caller must supply 32 bytes, 4 bytes or a string to match.
void comm_set_service_quality(comm_desc* comm, const void* value, u8 type) {
    contact_desc* c = comm->contact;
    const u8* bytes = static_cast<const u8*>(value);
    if (type == QOS_TYPE_FLOWSPEC) {
        u32 words[8];
        // Unmarshals word by word, since the input is in marshalled form: word 0 comes from bytes
        // 0 to 3, word 7 from bytes 28 to 31.
        for (u32 i = 0; i < 8; ++i) words[i] = marshal_get_u32(bytes + 4 * i);
        std::memcpy(&c->service_quality.flowspec, words, sizeof words);
    } else if (type == QOS_TYPE_TOS) {
        c->tos = marshal_get_u32(bytes);
    } else {
        contact_copy_text(c->service_quality.text, COMM_SERVICE_QUALITY_SIZE + 1, static_cast<const char*>(value));
    }
    c->service_quality_type = type;
}

// The range takes in stream and datagram protocols alike, but not 0, the value before a protocol
// is set.
static bool has_listen_socket(u8 protocol) { return protocol >= 2 && protocol <= 9; }

comm_socket comm_get_listen_socket(const comm_desc* comm) {
    return has_listen_socket(comm_get_protocol(comm)) ? comm->listen_socket : COMM_NO_SOCKET;
}

// Without a suitable protocol the handle is not stored, so it stays with the caller; set the
// protocol first.
void comm_set_listen_socket(comm_desc* comm, comm_socket socket) {
    if (has_listen_socket(comm_get_protocol(comm))) comm->listen_socket = socket;
}

// A value of 0 sends nothing and still succeeds, so the partner gets four bytes only for other
// values. The protocol must have been set, as op_send is called without a test.
tvn_rc comm_send_u32(comm_desc* comm, u32 value, status_desc* status) {
    if (value == 0) return TVN_RC_OKAY;
    // The scratch bytes belong to the connection and not to the stack, so they outlive this call;
    // the next comm_send_u32 overwrites them.
    marshal_put_u32(value, comm->scratch_u32);
    return comm->ops.op_send(comm, 4, comm->scratch_u32, 0, status);
}

tvn_rc comm_apply_options(comm_desc* comm, status_desc* status) {
    // An empty slot means the protocol has no options to apply, which counts as success.
    if (comm->ops.op_apply_options == nullptr) return TVN_RC_OKAY;
    return comm->ops.op_apply_options(comm, status);
}

void comm_set_buffer_count(comm_desc* comm, u32 count) { (void)comm, (void)count; }

// Has the signature of the slots that take only a connection and a status, so it can stand in one
// where a protocol has nothing to do.
tvn_rc comm_return_zero(comm_desc* comm, status_desc* status) {
    (void)comm, (void)status;
    return TVN_RC_OKAY;
}

u8 comm_get_protocol(const comm_desc* comm) { return comm->contact->protocol; }

void comm_set_partner(comm_desc* comm, const char* text) {
    contact_copy_text(comm->contact->partner, sizeof comm->contact->partner, text);
}
// Like the other text getters, this points into the connection's contact: the text changes with
// the next set and is gone after comm_destroy.
const char* comm_get_partner(const comm_desc* comm) { return comm->contact->partner; }

void comm_set_local_address(comm_desc* comm, const char* text) {
    contact_copy_text(comm->contact->local_address, sizeof comm->contact->local_address, text);
    // The auxiliary text went with the previous address, so it must not stay beside the new one.
    comm->contact->local_address_aux[0] = '\0';
}
const char* comm_get_local_address(const comm_desc* comm) { return comm->contact->local_address; }

void comm_set_server_program(comm_desc* comm, const char* text) {
    contact_copy_text(comm->contact->server_program, sizeof comm->contact->server_program, text);
}
const char* comm_get_server_program(const comm_desc* comm) { return comm->contact->server_program; }

void comm_set_local_port(comm_desc* comm, const char* text) {
    contact_copy_text(comm->contact->local_port, sizeof comm->contact->local_port, text);
}
const char* comm_get_local_port(const comm_desc* comm) { return comm->contact->local_port; }

// Points into the contact, not to a copy. service_quality_type tells whether to read it as
// flowspec or text; a TOS value is kept in contact->tos instead.
const void* comm_get_service_quality(const comm_desc* comm) { return &comm->contact->service_quality; }

void comm_set_local_bind_flag(comm_desc* comm, u8 flag) { comm->local_bind_flag = flag; }
u8 comm_get_local_bind_flag(const comm_desc* comm) { return comm->local_bind_flag; }
void comm_set_correlator_prefix(comm_desc* comm, u8 flag) { comm->correlator_prefix = flag; }
u8 comm_get_correlator_prefix(const comm_desc* comm) { return comm->correlator_prefix; }
void comm_set_strip_prefix(comm_desc* comm, u8 flag) { comm->strip_prefix = flag; }
u8 comm_get_strip_prefix(const comm_desc* comm) { return comm->strip_prefix; }
void comm_set_stream_bind_mode(comm_desc* comm, u8 mode) { comm->stream_bind_mode = mode; }
u8 comm_get_stream_bind_mode(const comm_desc* comm) { return comm->stream_bind_mode; }
u32 comm_get_receive_timeout(const comm_desc* comm) { return comm->receive_timeout; }
u32 comm_get_connect_timeout(const comm_desc* comm) { return comm->connect_timeout; }
u32 comm_get_operation_mode(const comm_desc* comm) { return comm->operation_mode; }
u8 comm_get_streaming_mode(const comm_desc* comm) { return comm->streaming_mode; }
u32 comm_is_connected(const comm_desc* comm) { return comm->connected; }

void comm_reset_nb_states(comm_desc* comm) { std::memset(comm->nb_states, 0, sizeof comm->nb_states); }

void comm_set_nb_state(u32 kind, comm_desc* comm, u32 value) {
    SOFT_ASSERT(kind >= 1 && kind <= 10);
    // Kinds count from 1, so kind 10 is element 9. The range is tested again after the assertion,
    // so a bad kind writes nothing even if the assertion lets execution go on.
    if (kind >= 1 && kind <= 10) comm->nb_states[kind - 1] = value;
}

// A kind out of range gives 0, which is also what a reset state word holds.
u32 comm_get_nb_state(u32 kind, const comm_desc* comm) {
    SOFT_ASSERT(kind >= 1 && kind <= 10);
    return (kind >= 1 && kind <= 10) ? comm->nb_states[kind - 1] : 0;
}

// Tells whether the state word of this kind holds one of the values listed for it. With kind 4,
// values 9 and 11 give bTRUE and 10 gives bFALSE. No list contains 0, so a reset word is not in
// progress.
tvn_bool comm_nb_state_in_progress(u32 kind, const comm_desc* comm) {
    static const u32 k1[] = {1, 3, 5, 7, 9, 11}, k2[] = {7, 9, 11, 13, 15, 17, 19},
                     k3[] = {3, 5, 7, 9, 11, 13}, k4[] = {9, 11}, k5[] = {3, 5, 7, 9, 11, 21}, k6[] = {25},
                     k7[] = {7}, k8[] = {27}, k9[] = {3, 5, 7, 9, 11, 29}, k10[] = {13};
    struct row {
        const u32* values;
        u32 count;
    };
    // Row order follows kind, with kind 1 first. Each count is written by hand and must match its
    // array: a larger one reads past the end, a smaller one ignores the last values.
    static const row rows[10] = {{k1, 6}, {k2, 7}, {k3, 6}, {k4, 2}, {k5, 6},
                                 {k6, 1}, {k7, 1}, {k8, 1}, {k9, 6}, {k10, 1}};
    if (kind < 1 || kind > 10) {
        SOFT_ASSERT(kind >= 1 && kind <= 10);
        return bFALSE;
    }
    u32 value = comm->nb_states[kind - 1];
    for (u32 i = 0; i < rows[kind - 1].count; ++i)
        if (rows[kind - 1].values[i] == value) return bTRUE;
    return bFALSE;
}
