// Presetup: the first exchange of a test. The console tells E1 what the pair
// needs and where E2 is; E1 checks its own requirements, passes E2's part on
// to E2 over a new control connection, names the pair (its run name) and
// answers the console around E2's answer, each endpoint adding its
// configuration block.
//
// The record is read once, with every field checked against the bytes that
// arrived; a short or malformed record is refused with 14/124. E1 admits a
// console only when the allow list admits the address its connection came
// from, and checks that before it connects anywhere on the console's behalf.
#pragma once
#include "endpoint/command_context.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 PRESETUP_MIN_LENGTH = 15;
inline constexpr u32 PRESETUP_E2_BLOCK_MAX = 255;

// Dispatcher entry for COMMAND_PRESETUP_E1 and COMMAND_PRESETUP_E2 (the master
// mode says which): reads the record unless desc->parse_offset says it was
// read, checks it, and answers. Every failure is answered with the status
// reply (or COMMAND_REQUIRE_FAILED_REPLY for unmet requirements).
tvn_rc presetup_handle(endpoint_ptr desc);
// The steps after the checks, where a multiplexed run enters with a record
// already read. At E1: passes E2's part on to E2 and answers the console
// around E2's reply (E2's refusal goes on unchanged, TVN_RC_ERROR). At E2:
// prepares the listening point and answers. desc stays with the caller.
[[nodiscard]] tvn_rc presetup_forward_to_e2(endpoint_desc* desc);
[[nodiscard]] tvn_rc presetup_prepare_e2(endpoint_desc* desc);
// Reads the record from *offset (2); *parse_end is where E2's part ends. At E1
// the record is rearranged in place so that E2's requirements block, when the
// console gave one, stands where E1's was.
[[nodiscard]] tvn_rc presetup_parse(endpoint_desc* desc, u8* record, u32 record_length, u32* offset,
                      u32* parse_end, status_desc* status);
// Reads one requirements block at *offset: the summary values go to desc, the
// unmet codes to desc->require. A block that runs past the record or is no
// requirement list: 14/124.
[[nodiscard]] tvn_rc presetup_parse_requirements(endpoint_desc* desc, const u8* buffer, u32 length, u32* offset,
                                   status_desc* status);
// E1's reply to the console around E2's reply (held in record, reply_length
// bytes); written in place. TVN_RC_BUFFER_TOO_SMALL when it does not fit.
[[nodiscard]] tvn_rc presetup_build_e1_reply(endpoint_desc* desc, u8* record, u32 reply_length, u32 buffer_size,
                               u32* length, status_desc* status);
// E2's reply, written over the received record.
[[nodiscard]] tvn_rc presetup_build_e2_reply(endpoint_desc* desc, const char* port_text, const char* partner_address,
                               u8* record, u32 buffer_size, u32* length, status_desc* status);
