// Every catalog message number that the code uses, by name. The texts are in
// catalog/etvn.txt; a test checks that each number here has its text.
#pragma once
#include "foundation/tvntypes.h"

inline constexpr u32 MSG_NO_MEMORY = 101;           // out of memory
inline constexpr u32 MSG_FILE_ERROR = 104;          // "%1 %2": a file operation failed
inline constexpr u32 MSG_FILESPEC_TOO_LONG = 119;   // file specification longer than its limits
inline constexpr u32 MSG_BAD_SIGNATURE = 122;       // protocol signature mismatch
inline constexpr u32 MSG_BAD_IDENTITY = 123;        // identity text mismatch
inline constexpr u32 MSG_MALFORMED_RECORD = 124;    // malformed or short record
inline constexpr u32 MSG_REQUIREMENTS_UNMET = 125;  // "%m %s": requirement failure
inline constexpr u32 MSG_FILE_NAME = 1000;          // advanced: the file's name
// added by comm
inline constexpr u32 MSG_INTERNAL_ERROR = 134;            // internal failure (assertion path)
inline constexpr u32 MSG_HOST_NOT_FOUND = 142;            // name resolution: host not found
inline constexpr u32 MSG_RESOLVE_FAILED = 144;            // name resolution: temporary or no data
inline constexpr u32 MSG_RESOLVE_UNEXPECTED = 153;        // name resolution: unexpected error
inline constexpr u32 MSG_SOCKET_CALL = 154;               // advanced "%d %s": error, call name
inline constexpr u32 MSG_LOG_RESOLVE_FAILED = 160;        // log "%s %s %s %ld %s"
inline constexpr u32 MSG_LOG_RESOLVE_LOCAL = 161;         // log "%s %s %s %s"
inline constexpr u32 MSG_PROTOCOL_NOT_SUPPORTED = 178;    // protocol not supported
inline constexpr u32 MSG_SOCKET_STARTUP = 184;            // "%d": socket library start-up failed
inline constexpr u32 MSG_COMM_TIMEOUT = 200;              // "%m": timed out
inline constexpr u32 MSG_NETWORK_UNREACHABLE = 201;       // "%m"
inline constexpr u32 MSG_CONNECTION_ABORTED = 202;        // "%m"
inline constexpr u32 MSG_NETWORK_DOWN = 203;              // "%m"
inline constexpr u32 MSG_CONNECTION_REFUSED = 204;        // "%m"
inline constexpr u32 MSG_TRANSFER_TOO_LONG = 205;         // "%lu %m %lu"
inline constexpr u32 MSG_ADDRESS_IN_USE = 206;            // "%m"
inline constexpr u32 MSG_UNEXPECTED_SOCKET_ERROR = 208;   // "%m"
inline constexpr u32 MSG_ADDRESS_NOT_AVAILABLE = 209;     // "%m"
inline constexpr u32 MSG_NO_BUFFERS = 210;                // "%m"
inline constexpr u32 MSG_LOG_SOCKET_ERROR = 211;          // log "%s %s %s %ld %s"
inline constexpr u32 MSG_BIND_FAILED = 219;               // "%m %s"
inline constexpr u32 MSG_DATAGRAM_TOO_LONG = 220;         // "%lu %m"
inline constexpr u32 MSG_HOST_UNREACHABLE = 225;          // "%m"
inline constexpr u32 MSG_INTERRUPTED = 226;               // "%m"
inline constexpr u32 MSG_PEER_CLOSED = 245;               // "%m"
inline constexpr u32 MSG_PORT_REFUSED = 264;              // "%d" / "%m": access or port in use
inline constexpr u32 MSG_ACCEPT_TIMEOUT = 269;            // "%m"
inline constexpr u32 MSG_OPERATION_NOT_SUPPORTED = 283;   // "%m"
inline constexpr u32 MSG_QOS_FAILURE = 284;               // "%m"
inline constexpr u32 MSG_MULTICAST_JOIN = 285;            // "%s %s": group, local address
inline constexpr u32 MSG_LOG_SOCKET_TRACEBACK = 310;      // log "%s %s %s %ld %s %s"
inline constexpr u32 MSG_SOCKET_TYPE_NOT_SUPPORTED = 356; // "%m"
inline constexpr u32 MSG_STOP_REQUESTED = 2354;           // a wait was cancelled
inline constexpr u32 MSG_PROBE_MULTICAST_YES = 2968;
inline constexpr u32 MSG_PROBE_MULTICAST_NO = 2969;
inline constexpr u32 MSG_PROBE_NODELAY_YES = 2972;
inline constexpr u32 MSG_PROBE_NODELAY_NO = 2973;
inline constexpr u32 MSG_PROBE_QOS_YES = 2974;
inline constexpr u32 MSG_PROBE_QOS_NO = 2975;
inline constexpr u32 MSG_PROBE_DONE = 2977;
inline constexpr u32 MSG_STACK_NAME_BASE = 5352;          // + stack code: the library's name
inline constexpr u32 MSG_PROTOCOL_NAME_BASE = 5469;       // + protocol number: its name
