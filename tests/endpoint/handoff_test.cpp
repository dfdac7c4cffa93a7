// The E2 hand-off for older E1s: a listening point of its own on a free port,
// whose one connection is served by the dispatcher, over TCP or UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "comm/comm.h"
#include "comm/shared_ports.h"
#include "comm/socket.h"
#include "endpoint/command_context.h"
#include "endpoint/listener.h"
#include "endpoint/run_names.h"
#include "foundation/process_info.h"

TEST(E2Handoff, ListensOnAFreePortAndDispatchesItsOneConnection) {
    ASSERT_EQ(process_info_init(), TVN_RC_OKAY);
    status_desc* status = status_create();
    status_set_location(status, STATUS_LOCATION_SERVER);
    comm_desc* comm = comm_create();
    ASSERT_EQ(comm_set_protocol(comm, PROTOCOL_TCP, status), TVN_RC_OKAY);
    char port_text[ENDPOINT_TEXT_FIELD_SIZE] = {};
    ASSERT_EQ(run_names_start_e2_thread(&comm, nullptr, port_text, status), TVN_RC_OKAY);
    EXPECT_EQ(comm, nullptr) << "the thread owns the connection";
    int port = std::atoi(port_text);
    ASSERT_GT(port, 0) << port_text;

    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const unsigned char refused[] = {0, 3, COMMAND_PRESETUP_REPLY};
    ASSERT_EQ(send(s, refused, sizeof refused, 0), 3);
    pollfd pfd{s, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    unsigned char reply[3] = {};
    ASSERT_EQ(recv(s, reply, sizeof reply, MSG_WAITALL), 3);
    EXPECT_EQ(reply[2], COMMAND_ERROR_REPLY);
    close(s);
    status_destroy(status);
}

// An older E1 that asked for a datagram protocol reaches its hand-off over
// UDP: the reliable datagram protocol carries its record and the answer; an
// RTP hand-off listens on an even port of the RTP range.
TEST(E2Handoff, OverUdpDispatchesTheRecordOfItsE1) {
    for (u8 bind_kind : {PORT_BIND_CONTACT, PORT_BIND_RTP}) {
        SCOPED_TRACE(static_cast<int>(bind_kind));
        ASSERT_EQ(process_info_init(), TVN_RC_OKAY);
        status_ptr status = status_make(STATUS_LOCATION_SERVER);
        comm_desc* comm = comm_create();
        ASSERT_EQ(comm_set_protocol(comm, PROTOCOL_UDP, status.get()), TVN_RC_OKAY);
        comm->port->bind_kind = bind_kind;
        char port_text[ENDPOINT_TEXT_FIELD_SIZE] = {};
        ASSERT_EQ(run_names_start_e2_thread(&comm, nullptr, port_text, status.get()), TVN_RC_OKAY);
        EXPECT_EQ(comm, nullptr) << "the thread owns the connection";
        int port = std::atoi(port_text);
        ASSERT_GT(port, 0) << port_text;
        if (bind_kind == PORT_BIND_RTP) {
            EXPECT_GE(port, RTP_PORT_FIRST);
            EXPECT_EQ(port % 2, 0);
        }

        comm_ptr e1(comm_create());
        ASSERT_EQ(comm_set_protocol(e1.get(), PROTOCOL_UDP, status.get()), TVN_RC_OKAY);
        comm_set_partner(e1.get(), "127.0.0.1");
        comm_set_server_program(e1.get(), port_text);
        ASSERT_EQ(e1->ops.op_connect(e1.get(), status.get()), TVN_RC_OKAY);
        const unsigned char refused[] = {0, 3, COMMAND_PRESETUP_REPLY};
        ASSERT_EQ(e1->ops.op_send(e1.get(), sizeof refused, refused, 0, status.get()), TVN_RC_OKAY);
        u8 reply[LISTENER_RECORD_BUFFER_SIZE] = {};
        u32 length = 0;
        ASSERT_EQ(e1->ops.op_receive_record(e1.get(), reply, sizeof reply, &length, status.get()), TVN_RC_OKAY)
            << status->primary.index;
        ASSERT_GE(length, 3u);
        EXPECT_EQ(reply[2], COMMAND_ERROR_REPLY);
    }
}
