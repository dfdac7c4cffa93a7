// SOCKS version 4 CONNECT on a connection that is already connected to the
// proxy: asks the proxy to open the way to an IPv4 address and port.
#pragma once
#include "comm/comm.h"

inline constexpr u8 SOCKS_VERSION = 4;
inline constexpr u8 SOCKS_CONNECT = 1;
inline constexpr u8 SOCKS_GRANTED = 90;
inline constexpr u32 SOCKS_REPLY_SIZE = 8;

// address: dotted IPv4 text. Send and receive failures of the connection are
// returned unchanged; a refusal is TVN_RC_ERROR with message 202.
[[nodiscard]] tvn_rc socks_connect(comm_desc* comm, u16 port, const char* address, status_desc* status);
