// Loading a script into its code_desc, and the passes over it before and after
// a run: validation, the pre-scan, the test-data scan that readies the test
// data of its sends and receives, and the creation and release of the named
// semaphores of its wait and signal instructions.
//
// A script comes from the network, so it is validated completely when it is
// loaded: nothing of a refused script is kept, and nothing runs. A loaded
// script satisfies the invariant written at code_desc.
#pragma once
#include "engine/script.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct comm_desc;

// Copies the script of a record (a u16 total length that counts itself, then
// the script bytes) into `code`, validates it and runs the pre-scan. `available`
// is the number of record bytes from `record` on; *consumed receives the bytes
// the script field took. script_option is the settings' script option: unless
// it is on, the script's default port-sharing mode becomes 1. Refusals:
//   TVN_RC_PROTOCOL_ERROR, message 124: fewer than 2 bytes available, a length
//     below 2 or beyond the bytes available, an operand cut off by the end of
//     the script, no OPCODE_END, loops nested deeper than SCRIPT_LOOP_LEVELS, an
//     OPCODE_END_LOOP with no open loop, an OPCODE_END_TIMER in a script
//     without OPCODE_START_TIMER;
//   TVN_RC_PROTOCOL_ERROR, message 134: a code that is no opcode, a socket
//     option key outside the option table, extended options with a count of 0
//     or above SCRIPT_EXTENDED_ITEMS or an item whose length does not fit its
//     form, a payload id or digest that is not 16 bytes, a semaphore name that
//     with the pair's suffix exceeds SCRIPT_SEMAPHORE_NAME_MAX characters;
//   TVN_RC_ERROR, message 117: a data type of 28 or above;
//   TVN_RC_NO_MEMORY, message 101.
// After a refusal the object holds no script.
[[nodiscard]] tvn_rc script_load(code_desc* code, const u8* record, u32 available, u32* consumed, u8 script_option,
                   status_desc* status);

// The test-data scan of a script before its run: loads every data type its
// sends and checking receives use, notes a checking receive in the test-data
// state, and reports the largest receive size (a size operand of 0 stands for
// max_buffer_size). A code that is no opcode: TVN_RC_PROTOCOL_ERROR, message
// 134. The read offset is 0 afterwards.
[[nodiscard]] tvn_rc script_load_scan_test_data(code_desc* code, u32 max_buffer_size, u32* largest_receive, status_desc* status);
// The scan for a run on `comm`: sets the connection's largest_buffer to the
// largest receive and makes the receive buffers (none: TVN_RC_NO_MEMORY,
// message 101).
[[nodiscard]] tvn_rc script_load_prepare_test_data(comm_desc* comm, code_desc* code, status_desc* status);

// Creates, new, every semaphore the script waits on (name operand followed by
// name_suffix) and keeps it in code->semaphores until script_free. A name that
// exists already: TVN_RC_ERROR, message 181; no memory: 13, message 101.
[[nodiscard]] tvn_rc script_load_create_semaphores(code_desc* code, status_desc* status);

// Releases with their full count the existing semaphores the script would have
// signalled, so that a partner script never waits for a signal of a run that
// stopped early. Reports nothing.
void script_load_release_semaphores(code_desc* code, comm_desc* comm);
