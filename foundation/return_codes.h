// Return codes. Every fallible operation returns one; the values travel to the
// console inside statuses, so they are part of the protocol and never change.
#pragma once
#include "foundation/basic_types.h"

using tvn_rc = u8;

inline constexpr tvn_rc TVN_RC_OKAY = 0;
inline constexpr tvn_rc TVN_RC_ERROR = 1;
inline constexpr tvn_rc TVN_RC_REFUSED = 3;
inline constexpr tvn_rc TVN_RC_COMM_FAILURE = 4;
inline constexpr tvn_rc TVN_RC_FILE_ERROR = 7;
inline constexpr tvn_rc TVN_RC_NOT_SUPPORTED = 8;
inline constexpr tvn_rc TVN_RC_INVALID_VALUE = 9;
inline constexpr tvn_rc TVN_RC_NETWORK_UNAVAILABLE = 10;
inline constexpr tvn_rc TVN_RC_BUFFER_TOO_SMALL = 12;
inline constexpr tvn_rc TVN_RC_NO_MEMORY = 13;
inline constexpr tvn_rc TVN_RC_PROTOCOL_ERROR = 14;
inline constexpr tvn_rc TVN_RC_NOT_ALLOWED = 18;
inline constexpr tvn_rc TVN_RC_SUPERSEDED = 19;
inline constexpr tvn_rc TVN_RC_PENDING = 20;
inline constexpr tvn_rc TVN_RC_STOP_REQUESTED = 21;
inline constexpr tvn_rc TVN_RC_END_OF_DATA = 22;
inline constexpr tvn_rc TVN_RC_SHUTTING_DOWN = 23;
inline constexpr tvn_rc TVN_RC_TIMEOUT = 24;
