// The setup handlers' entry into the interpreter: runs the script of a
// command context against its test connection, with the context's stop and
// "QUERY" events, counter, status and report destination, the endpoint's
// settings and its audit trace.
#pragma once
#include "foundation/return_codes.h"

struct comm_desc;
struct endpoint_desc;

// Runs desc's script over comm (desc->endreport is the destination when the
// script names none). desc->code is NULL during the run and holds the script
// the run ended with afterwards; the caller keeps owning desc and comm.
[[nodiscard]] tvn_rc pair_run_execute(endpoint_desc* desc, comm_desc* comm);
