// The connection object: protocol binding, the fake-table seam, copying and
// the contact record.
#include <vector>
#include "comm/contact.h"
#include "comm/datagram.h"
#include "comm/nonblocking.h"
#include "comm/shared_ports.h"
#include "comm_fixture.h"

// Compares the raw bytes with a zeroed record, so a single slot left bound is enough to make it
// false.
static bool all_slots_empty(const comm_desc* c) {
    const comm_protocol_ops empty{};
    return std::memcmp(&c->ops, &empty, sizeof empty) == 0;
}

// Setting the protocol only fills the tables. No socket is opened by it, and slots that the stream
// set does not serve stay null, so callers have to test them before use.
TEST(CommProtocol, BindsTheStreamSetForTcp) {
    comm_ptr c = make_tcp();
    EXPECT_EQ(comm_get_protocol(c.get()), PROTOCOL_TCP);
    EXPECT_EQ(c->ops.op_connect, &tcp_stream_connect);
    EXPECT_EQ(c->ops.op_receive_record, &tcp_stream_receive_record);
    EXPECT_EQ(c->ops.op_bind_local, &tcp_stream_bind_local);
    EXPECT_EQ(c->ops.op_reserved1, nullptr);
    EXPECT_EQ(c->ops.op_start_stream, nullptr);  // datagram-only slot
    EXPECT_NE(c->sock_ops.sock_send_parts, nullptr);
    EXPECT_EQ(c->sock_ops.sock_open, nullptr);
    EXPECT_EQ(c->data_socket, COMM_NO_SOCKET);
    EXPECT_FALSE(nonblocking_is_active(c.get()));
}

// A refusal must undo whatever the attempt had set. Besides the return code and message, each row
// therefore checks that the protocol is back to 0 and the slots are empty, and then binds TCP on
// the same object.
TEST(CommProtocol, RefusedProtocolsLeaveAnEmptyRecord) {
    struct row {
        u8 protocol;
        tvn_rc rc;
        u32 message;
    } rows[] = {{PROTOCOL_SPX, TVN_RC_NOT_SUPPORTED, 178},
                {PROTOCOL_TCP6, TVN_RC_PROTOCOL_ERROR, 134},
                {PROTOCOL_RESERVED_10, TVN_RC_PROTOCOL_ERROR, 134},
                {200, TVN_RC_PROTOCOL_ERROR, 134},
                // IPX reaches the datagram set, whose set-up refuses it.
                {PROTOCOL_IPX, TVN_RC_NOT_SUPPORTED, 178}};
    // Every row gets its own connection and status, so neither a leftover slot nor an old message
    // can satisfy the next check.
    for (const row& r : rows) {
        comm_ptr c(comm_create());
        status_ptr s = make_status();
        EXPECT_EQ(comm_set_protocol(c.get(), r.protocol, s.get()), r.rc) << int(r.protocol);
        EXPECT_EQ(s->primary.index, r.message) << int(r.protocol);
        EXPECT_EQ(comm_get_protocol(c.get()), 0) << int(r.protocol);
        EXPECT_TRUE(all_slots_empty(c.get())) << int(r.protocol);
        // The record can be given another protocol afterwards.
        EXPECT_EQ(comm_set_protocol(c.get(), PROTOCOL_TCP, s.get()), TVN_RC_OKAY);
    }
}

TEST(CommProtocol, DatagramSetRefusesUntilOfferedThenBindsItsSlots) {
    // The switch is not tied to a connection, so it is set here explicitly and the result does not
    // depend on which tests ran before.
    datagram_set_offered(false);
    for (u8 protocol : {PROTOCOL_UDP, PROTOCOL_RTP}) {
        comm_ptr c(comm_create());
        status_ptr s = make_status();
        EXPECT_EQ(comm_set_protocol(c.get(), protocol, s.get()), TVN_RC_NOT_SUPPORTED) << int(protocol);
        EXPECT_EQ(s->primary.index, 178u);
        EXPECT_EQ(comm_get_protocol(c.get()), 0);
        EXPECT_TRUE(all_slots_empty(c.get()));
    }
    datagram_set_offered(true);
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    // The same call that was refused above now succeeds, and it also creates the wake descriptor.
    // The stream-only and reserved slots remain null.
    ASSERT_EQ(comm_set_protocol(c.get(), PROTOCOL_UDP, s.get()), TVN_RC_OKAY);
    EXPECT_NE(c->ops.op_flush, nullptr);
    EXPECT_NE(c->ops.op_start_stream, nullptr);
    EXPECT_EQ(c->ops.op_bind_local, nullptr);  // stream-only slot
    EXPECT_EQ(c->ops.op_reserved1, nullptr);
    EXPECT_NE(c->sock_ops.sock_receive, nullptr);
    EXPECT_EQ(c->sock_ops.sock_reserved5, nullptr);
    EXPECT_NE(c->wake_fd, -1);
}

// A fake table records what the callers ask of it.
namespace {
// The table slots are plain function pointers and cannot carry state, so the fakes record into
// globals. Tests have to clear g_calls before they start.
std::vector<std::string> g_calls;
std::vector<u8> g_sent;
tvn_rc fake_send(comm_desc*, u32 length, const void* buffer, u32, status_desc*) {
    g_calls.push_back("send");
    // The bytes are copied at once, since the buffer belongs to the caller and may be gone after
    // the return.
    g_sent.assign(static_cast<const u8*>(buffer), static_cast<const u8*>(buffer) + length);
    return TVN_RC_OKAY;
}
void fake_term(comm_desc*) { g_calls.push_back("term"); }
tvn_rc fake_options(comm_desc*, status_desc*) {
    g_calls.push_back("options");
    // An error code is returned on purpose of the check: comm_apply_options must hand it through
    // unchanged.
    return TVN_RC_INVALID_VALUE;
}
}  // namespace

TEST(CommProtocol, FakeTableSeamDrivesCallers) {
    g_calls.clear();
    comm_protocol_ops fake{};
    fake.op_send = fake_send;
    fake.op_term = fake_term;
    fake.op_apply_options = fake_options;
    // A raw pointer is used because the connection must be destroyed before the final check, which
    // expects the destruction to call op_term.
    comm_desc* c = comm_create();
    comm_install_ops(c, PROTOCOL_TCP, &fake);
    status_ptr s = make_status();
    EXPECT_EQ(comm_send_u32(c, 0, s.get()), TVN_RC_OKAY);  // 0 sends nothing
    EXPECT_TRUE(g_calls.empty());
    // The value goes out with its highest byte first, as 1, 2, 3, 4. On a little-endian host an
    // unconverted copy would give 4, 3, 2, 1.
    EXPECT_EQ(comm_send_u32(c, 0x01020304, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(g_sent, (std::vector<u8>{1, 2, 3, 4}));
    EXPECT_EQ(comm_apply_options(c, s.get()), TVN_RC_INVALID_VALUE);
    comm_destroy(c);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"send", "options", "term"}));

    comm_ptr bare(comm_create());
    EXPECT_EQ(comm_apply_options(bare.get(), s.get()), TVN_RC_OKAY);  // no slot: nothing to do
}

TEST(CommProtocol, SettingANewProtocolTerminatesTheOld) {
    g_calls.clear();
    comm_protocol_ops fake{};
    fake.op_term = fake_term;
    comm_ptr c(comm_create());
    comm_install_ops(c.get(), PROTOCOL_TCP, &fake);
    status_ptr s = make_status();
    // The old table was installed under the same protocol number, and it is still terminated.
    // Setting a protocol again is thus a full rebind and not a shortcut. The fake is also
    // replaced, so destroying the connection later does not call it.
    EXPECT_EQ(comm_set_protocol(c.get(), PROTOCOL_TCP, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"term"}));
    EXPECT_EQ(c->ops.op_term, &tcp_stream_term);
}

TEST(CommCopy, CopiesSettingsButNotTimeouts) {
    comm_ptr src = make_tcp();
    // The three timeouts get values unlike the default, so the INFINITE_TIMEOUT found in the copy
    // shows that they were left out. The timeouts_active flag, in contrast, is copied.
    src->accept_timeout = 5;
    src->receive_timeout = 6;
    src->connect_timeout = 7;
    src->timeouts_active = 1;
    src->key_index = 3;
    src->record_buffer_size = 9000;
    comm_set_partner(src.get(), "192.0.2.1");
    comm_set_server_program(src.get(), "4000");
    comm_set_local_address(src.get(), "192.0.2.2");
    // The service type is taken from the last of the four bytes, giving 0x28.
    u8 tos[4] = {0, 0, 0, 0x28};
    comm_set_service_quality(src.get(), tos, QOS_TYPE_TOS);
    src->qos_mode = 3;
    comm_ptr dst(comm_create());
    status_ptr s = make_status();
    ASSERT_EQ(comm_copy(dst.get(), src.get(), 1, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(comm_get_protocol(dst.get()), PROTOCOL_TCP);
    EXPECT_STREQ(comm_get_partner(dst.get()), "192.0.2.1");
    EXPECT_STREQ(comm_get_server_program(dst.get()), "4000");
    EXPECT_STREQ(comm_get_local_address(dst.get()), "192.0.2.2");
    EXPECT_EQ(dst->contact->tos, 0x28u);
    EXPECT_EQ(dst->qos_mode, 3);
    EXPECT_EQ(dst->key_index, 3u);
    EXPECT_EQ(dst->record_buffer_size, 9000u);
    EXPECT_EQ(dst->timeouts_active, 1);
    EXPECT_EQ(dst->accept_timeout, INFINITE_TIMEOUT);
    EXPECT_EQ(comm_get_receive_timeout(dst.get()), INFINITE_TIMEOUT);
    EXPECT_EQ(comm_get_connect_timeout(dst.get()), INFINITE_TIMEOUT);
}

TEST(CommCopy, FlowSpecificationIsStoredInHostOrder) {
    comm_ptr c(comm_create());
    u8 wire[32] = {};
    // Each of the eight words is 0x10, 0, 0, i + 1 in network order. The first becomes 0x10000001
    // and the eighth 0x10000008. Read without conversion on a little-endian host, the first would
    // be 0x01000010.
    for (u32 i = 0; i < 8; ++i) wire[4 * i + 3] = static_cast<u8>(i + 1), wire[4 * i] = 0x10;
    comm_set_service_quality(c.get(), wire, QOS_TYPE_FLOWSPEC);
    EXPECT_EQ(c->contact->service_quality.flowspec.token_rate, 0x10000001u);
    EXPECT_EQ(c->contact->service_quality.flowspec.min_policed_size, 0x10000008u);
    EXPECT_EQ(c->contact->service_quality_type, QOS_TYPE_FLOWSPEC);
}

TEST(CommDesc, CreationValuesAndBufferSize) {
    comm_ptr c(comm_create());
    EXPECT_EQ(c->stream_last_sequence, 100);
    EXPECT_EQ(c->send_percentage, 100);
    EXPECT_EQ(c->record_buffer_size, 5000u);
    EXPECT_EQ(c->key_index, 0xFFFFFFFFu);
    EXPECT_EQ(c->extra_wait, 0xFFFFFFFFu);
    EXPECT_EQ(c->skip_start_handshake, 1);
    EXPECT_EQ(shared_ports_get_number(c->port), 0);
    comm_ptr t = make_tcp();
    EXPECT_EQ(comm_get_max_buffer_size(t.get()), 32767u);
    // Long texts are cut to their field, never past it.
    std::string long_text(200, 'a');
    comm_set_partner(t.get(), long_text.c_str());
    // The length equals the full field size, so the array needs one byte beyond COMM_PARTNER_SIZE
    // for the terminator.
    EXPECT_EQ(std::strlen(comm_get_partner(t.get())), COMM_PARTNER_SIZE);
}

TEST(CommDesc, TimerOnlyForRtp) {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    // The connection has no protocol yet, so the decision rests on the protocol passed in and not
    // on a bound one.
    EXPECT_EQ(comm_create_timer(c.get(), PROTOCOL_TCP, s.get()), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(comm_create_timer(c.get(), PROTOCOL_RTP, s.get()), TVN_RC_OKAY);
    EXPECT_NE(c->stream_timer, nullptr);
}

TEST(CommDesc, NonBlockingStateWords) {
    comm_ptr c(comm_create());
    // Words 2 and 10 are set separately. The value 13 reads as in progress and 14 does not. An
    // index without a word reads as 0 and is never in progress, so asking for it does no harm.
    comm_set_nb_state(2, c.get(), 13);
    EXPECT_TRUE(comm_nb_state_in_progress(2, c.get()));
    comm_set_nb_state(2, c.get(), 14);
    EXPECT_FALSE(comm_nb_state_in_progress(2, c.get()));
    comm_set_nb_state(10, c.get(), 13);
    EXPECT_TRUE(comm_nb_state_in_progress(10, c.get()));
    EXPECT_EQ(comm_get_nb_state(11, c.get()), 0u);  // no such word
    EXPECT_FALSE(comm_nb_state_in_progress(0, c.get()));
    // Word 10 still holds 13 at this point, so the 0 read afterwards can only come from the reset.
    comm_reset_nb_states(c.get());
    EXPECT_EQ(comm_get_nb_state(10, c.get()), 0u);
}

TEST(Contact, ComparisonOrderAndResults) {
    contact_desc* a = contact_create();
    contact_desc* b = contact_create();
    EXPECT_EQ(a->partner[0], '\0');
    EXPECT_EQ(a->service_quality_type, 0);
    EXPECT_EQ(contact_compare(a, b), 0);
    contact_copy_text(a->local_address, sizeof a->local_address, "10.0.0.1");
    EXPECT_EQ(contact_compare(a, b), 0);  // second local addresses equal: the first does not count
    contact_copy_text(a->local_address_aux, sizeof a->local_address_aux, "x");
    EXPECT_NE(contact_compare(a, b), 0);
    // Each difference is taken back before the next one is set, so the result can be traced to a
    // single field. The first local address still differs from here on and still does not count.
    a->local_address_aux[0] = '\0';
    a->multicast_port = 5;
    EXPECT_EQ(contact_compare(a, b), 1);
    a->multicast_port = 0;
    a->protocol = 2;
    EXPECT_EQ(contact_compare(a, b), 1);
    contact_free(a);
    contact_free(b);
}

// One comm that serves several partners in turn on one host (the report
// sender's connection to consoles): each connect goes to the contact's own port.
TEST(CommContact, NewContactConnectsToItsOwnPort) {
    // Both listeners stay open through the whole test, so the kernel has to give them different
    // ports, and a connect to the wrong one would succeed without an error.
    u16 port_a = 0, port_b = 0;
    fd_guard a = raw_listener(&port_a);
    fd_guard b = raw_listener(&port_b);
    comm_ptr c = make_tcp();
    status_ptr s = make_status();
    for (u16 port : {port_a, port_b}) {
        // Starts from the contact in use, so on the second pass it carries along what the first
        // connect left there. Only the partner and the port text are replaced, and the new port
        // has to win over the old state.
        contact_desc target = *c->contact;
        contact_copy_text(target.partner, sizeof target.partner, "127.0.0.1");
        contact_copy_text(target.server_program, sizeof target.server_program, std::to_string(port).c_str());
        ASSERT_EQ(comm_set_contact(c.get(), &target, s.get()), TVN_RC_OKAY);
        ASSERT_EQ(c->ops.op_connect(c.get(), s.get()), TVN_RC_OKAY);
        // Waits on the expected listener only. If the connection reached the other one, the wait
        // ends after 5 s with a descriptor of -1.
        fd_guard far = raw_accept(port == port_a ? a.fd : b.fd);
        EXPECT_GE(far.fd, 0) << "the connect for port " << port << " went elsewhere";
        // The connection is closed before the next pass, since the same object connects again.
        c->ops.op_close(c.get());
    }
}
