// SOCKS 4 CONNECT. The reply is 8 bytes; only its status byte is looked at,
// and only once all 8 have arrived.
#include "comm/socks.h"
#include <arpa/inet.h>
#include "comm/socket.h"
#include "foundation/byte_cursor.h"
#include "foundation/memory.h"
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "socks.cpp r1";

static const u32 REPLY_BUFFER_SIZE = 5000;

tvn_rc socks_connect(comm_desc* comm, u16 port, const char* address, status_desc* status) {
    u8* buffer = static_cast<u8*>(memory_alloc(REPLY_BUFFER_SIZE, SRC_ID, __LINE__));
    if (buffer == nullptr) return status_set(status, TVN_RC_ERROR, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    in_addr host{};
    tvn_bool valid = socket_inet_addr(address, &host);
    SOFT_ASSERT(valid);  // "host_addr != -1"
    if (!valid) {
        // Asking the proxy for 255.255.255.255 would be a wrong request; refuse it here.
        memory_free(buffer);
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    u8 request[9];
    byte_writer w(request, sizeof request, 0);
    w.put_u8(SOCKS_VERSION);
    w.put_u8(SOCKS_CONNECT);
    w.put_u16(port);
    w.put_bytes(&host.s_addr, 4);  // network byte order already
    w.put_u8(0);                   // empty user id
    tvn_rc rc = comm->ops.op_send(comm, sizeof request, request, 0, status);
    if (rc == TVN_RC_OKAY) {
        u32 received = 0;
        // All 8 reply bytes, however the proxy splits them: a shorter reply ends
        // in the connection's own failure, never in a look at bytes not received.
        rc = comm->ops.op_receive(comm, SOCKS_REPLY_SIZE, buffer, 1, &received, 0, status);
        if (rc == TVN_RC_OKAY && buffer[1] != SOCKS_GRANTED) {
            rc = status_set(status, TVN_RC_ERROR, MSG_CONNECTION_ABORTED, SRC_ID, __LINE__, "%m",
                            comm_protocol_name_message(PROTOCOL_TCP));
            status_set_advanced(status, MSG_SOCKET_CALL, "%d %s", static_cast<int>(buffer[1]), "SOCKS");
        }
    }
    memory_free(buffer);
    return rc;
}
