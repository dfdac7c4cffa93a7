// A TCP connection object over one end of a socket pair (or any connected
// socket), as the listener hands it on after the accept, so that handler
// tests drive the real stream operations; and the reading of the other end.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "comm/comm.h"
#include "foundation/status.h"

// Takes the socket; partner, when given, is the peer address the handlers see.
inline comm_desc* socket_comm(int socket, const char* partner = nullptr) {
    comm_desc* comm = comm_create();
    status_desc* status = status_create();
    status_set_location(status, STATUS_LOCATION_CLIENT);
    EXPECT_EQ(comm_set_protocol(comm, PROTOCOL_TCP, status), TVN_RC_OKAY);
    status_destroy(status);
    comm->data_socket = socket;
    comm->connected = 1;
    if (partner != nullptr) comm_set_partner(comm, partner);
    return comm;
}

// Everything that arrives on fd until the other side ends it (or 20 s of silence).
inline std::vector<u8> socket_read_to_end(int fd) {
    std::vector<u8> out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        u8 chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}
