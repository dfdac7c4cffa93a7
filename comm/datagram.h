// Datagram connection operations: the comm_protocol_ops of protocols 3, 5
// and 6 (reliable datagrams over UDP, UDP and RTP streams, multicast). Each
// operation looks at the streaming mode: STREAM_NONE drives the reliable
// protocol, the other modes the streams.
//
// Guarantees: IPX is refused at set-up without touching a socket; a datagram
// connection takes datagrams only from its partner's addresses (the partner
// text, the contact's alternate partner, the control connection's peer and
// whatever the setup adds with datagram_trust_address; with none known the
// first sender is adopted); a record is never written past its stated total
// nor the caller's buffer; a stop from another thread ends every wait.
#pragma once
#include "comm/comm.h"

// Until the endpoint runs datagram pairs from end to end (its setups, the
// interpreter's streaming and the pair control still speak to the stand-in),
// the set-up of UDP and RTP refuses with TVN_RC_NOT_SUPPORTED and message 178,
// as before; whoever drives datagram connections offers them first.
void datagram_set_offered(bool offered);
bool datagram_offered();

// Fills the datagram set into a table.
void datagram_fill_ops(comm_protocol_ops* ops);
[[nodiscard]] tvn_rc datagram_init(comm_desc* comm, status_desc* status);

// Accepts datagrams from this IPv4 address text too; false when it is no
// address or the list is full.
bool datagram_trust_address(comm_desc* comm, const char* text);
// Raises the pair's end-of-stream byte and wakes the owning thread's wait.
// Called from another thread while the caller holds the pair (the pairs-list
// lock), so that the connection is not destroyed meanwhile; only the owning
// thread closes the socket.
void datagram_request_stop(comm_desc* comm);
