// On-demand traceroute: this endpoint does not trace routes, and answers every
// such request with an error reply that says so.
#pragma once

struct endpoint_desc;

// For COMMAND_TRACEROUTE and COMMAND_TRACEROUTE_ON_DEMAND: the status reply
// (return code 1, message 125 with "Endpoint 1" and "Traceroute"), then the
// connection is closed. desc stays with the caller.
void traceroute_handle(endpoint_desc* desc);
