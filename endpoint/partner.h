// What the presetup and setup handlers share about the console and the partner
// endpoint: how long they wait for a partner, the loopback rule for partner
// addresses the console names, how a test protocol opens its connection, and
// the allow check at E1 on the console connection's own address.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct comm_desc;

// Seconds a handler waits for a partner endpoint to connect or answer, and for
// the console's next record after a setup. A silent peer then releases the
// console's connection instead of holding the command thread for good.
inline constexpr u32 PARTNER_DEFAULT_TIMEOUT_S = 900;
void partner_set_timeout(u32 seconds);  // tests shorten it
u32 partner_get_timeout();
// Bounds every connect and receive on comm by the partner time-out.
void partner_arm(comm_desc* comm);

// 1 when the text is the loopback address of the protocol family ("127.0.0.1";
// "::1" or "0:0:0:0:0:0:0:1" for protocols 7 to 9).
u8 partner_is_loopback(u8 protocol, const char* text);

// A test protocol as its connection opens it: RTP travels as plain datagrams
// of the family, with an RTP timer on the connection.
u8 partner_open_protocol(u8 test_protocol);
// The protocol that carries a pair's control records to E2 for a test
// protocol: the stream protocol of its family (IPX 3 -> SPX 4, UDP and RTP
// 5, 6 -> TCP 2, 8, 9 -> 7); the stream protocols themselves are kept.
u8 partner_control_protocol(u8 test_protocol);
// Sets the test protocol on comm, with the RTP timer when it needs one.
[[nodiscard]] tvn_rc partner_set_test_protocol(comm_desc* comm, u8 test_protocol, status_desc* status);

// The allow check of a console at E1, always on the address its connection
// came from. A refusal is audited as a refused setup is: an allow record
// (result 2676) and an end record with the refusal's return code. Returns 0 or
// TVN_RC_NOT_ALLOWED (message 241, or 255 when nothing is admitted).
[[nodiscard]] tvn_rc partner_check_console_e1(comm_desc* console_comm, u8 test_protocol, const char* e2_address,
                                status_desc* status);
