// Valid scripts for the readers of scripts, shared by the robustness tests
// (which damage them) and the fuzz harnesses (which start from them). Texts in
// the assembler's form; no test framework here.
#pragma once

namespace samples {

// One of most instruction kinds, with operands of every form (integers,
// strings, counted bytes, extended items).
inline constexpr char RICH_SCRIPT[] =
    "RANDOM_SEED 7\n"
    "CONNECT_OPTIONS 4100 0 0\n"
    "CONNECT_PORT 4200\n"
    "ACCEPT_PORT 5000\n"
    "STREAM_SETUP 0 200 5 0 4 5000 \"239.1.1.1\"\n"
    "SOCKET_OPTION 1 1\n"
    "WAIT_EVENT \"ready\" 1\n"
    "LOOP 3\n"
    "START_TIMER\n"
    "SEND 100 0 1\n"
    "SEND_EXTRA 100 0 1 0\n"
    "SEND_DISTRIBUTED 100 6 1 0\n"
    "RECEIVE_FLAGGED 10 10 1\n"
    "RECEIVE_PAYLOAD 1 0 x:00112233445566778899aabbccddeeff\n"
    "SLEEP 0\n"
    "END_TIMER\n"
    "END_LOOP\n"
    "SIGNAL_EVENT \"ready\"\n"
    "EXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 s:\"_p7\"\n"
    "END";

}  // namespace samples
