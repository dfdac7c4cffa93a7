// Setup of E1: the console's COMMAND_SETUP_E1 for one pair. The command thread
// reads and checks the record, admits the console (the allow list, on the
// address its connection came from, and the audit counters), prepares the
// pair's named objects, carries COMMAND_SETUP_E2 to E2 (enciphered, and
// preceded by COMMAND_BIG_BUFFER and COMMAND_KEY_INDEX, when needed), passes
// E2's answer to the console, then waits on the same connection for
// COMMAND_START and runs E1's script on this thread.
//
// Every wait on the console or on E2 is bounded by the partner time-out
// (partner.h). A console that answers the setup with anything but START gets
// a reply and the pair is released, E2 included.
#pragma once
#include "endpoint/command_context.h"
#include "foundation/return_codes.h"

// The dispatcher's handler for command 6; owns desc and destroys it.
void setup_e1_handle_command(endpoint_ptr desc);
