// Setup of E2: COMMAND_SETUP_E2 from the pair's E1. The command thread reads
// the record (deciphered by the dispatcher), checks the console that E1
// reports against the allow list and admits the test, opens the listening
// point of the test connection, answers REPLY_OK with its correlator, run name
// and test port, and then runs E2's script on this thread over the test
// connection, which replaces the control connection from E1.
#pragma once
#include "endpoint/command_context.h"
#include "foundation/return_codes.h"

// The dispatcher's handler for command 7; owns desc and destroys it.
void setup_e2_handle_command(endpoint_ptr desc);
