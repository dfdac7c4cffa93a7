// The lists of pairs held at this endpoint, process-wide and behind one lock.
//
// The pairs list names each pair whose script runs here by three keys: the
// correlator of its endpoint_desc, its script's name suffix and its role, so
// that a pair-control message from outside can find the pair's endpoint_desc.
// An E2 lists its pair before its script runs; the interpreter takes it off
// when the run ends, through the removal that pairs_list_init registers with
// it (pairs_list_term takes it back).
//
// The run table says who may act on a pair by its run name: the setup
// handlers hold each run under its run name with the console's address (at E1
// the peer address of the console's own connection; at E2 the address that E1
// reported) and the partner endpoint's address. Commands that name a run
// (stop, special stop, query, report forwarding, pair control) act only when
// the sender's own peer address is that console's or that partner's; any
// other sender is answered as for a run that is not held here, so it cannot
// even learn which names are in use.
//
// Both tables refer to endpoint_descs that they do not own. A found
// endpoint_desc is used only while the lock is held, and removal takes the
// lock, so a pair cannot be released under a caller that uses it. The lock is
// recursive: a holder may call any function here again.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct endpoint_desc;

// Roles of a listed pair (the roles of script_roles_match): 0 matches either.
inline constexpr u32 PAIRS_LIST_ROLE_ANY = 0;
inline constexpr u32 PAIRS_LIST_ROLE_E1 = 1;
inline constexpr u32 PAIRS_LIST_ROLE_E2 = 2;

// Creates both tables and the lock; TVN_RC_NO_MEMORY when they cannot be made.
// A second call finds them made and succeeds.
[[nodiscard]] tvn_rc pairs_list_init();
// Clears both tables, then frees them and the lock. No thread may use the
// tables afterwards; the endpoint never calls it (its threads outlive
// shutdown), tests do.
void pairs_list_term();

// Lists the pair under desc's correlator, its script's name suffix (empty
// without a script) and role; the keys are taken now and kept with the item.
// A pair already listed under the same keys stays listed once. No memory:
// TVN_RC_NO_MEMORY with message 101 in status.
[[nodiscard]] tvn_rc pairs_list_add(endpoint_desc* desc, u32 role, status_desc* status);
// Takes off the first pair matching the keys; false when none matches.
bool pairs_list_remove(u32 correlator, const char* name, u32 role);
// The first listed pair matching the keys: same correlator, same name suffix
// (exact text), roles equal or either 0. With keep_lock, a found pair comes
// back with the lock held; the caller uses it and then calls pairs_list_unlock.
// Without a match the lock is never left held.
endpoint_desc* pairs_list_find_endpoint(u32 correlator, const char* name, u32 role, bool keep_lock);
// pairs_list_find_endpoint with keep_lock.
endpoint_desc* pairs_list_lookup_locked(u32 correlator, const char* name, u32 role);
void pairs_list_unlock();
// Takes every pair off the pairs list (at shutdown). The run table stays: its
// holds end with their endpoint_descs.
void pairs_list_clear();

// Holds a run under run_name for owner: console_address is the address of the
// console that set the pair up, partner_address that of the partner endpoint
// (either may be empty, which no sender matches). One owner may hold several
// names (E1 holds its own run name and the one E2 gave the pair) or one name
// with several partner addresses. Texts longer than the run-name or address
// fields are refused with TVN_RC_INVALID_VALUE, message 134; no memory:
// TVN_RC_NO_MEMORY with message 101.
[[nodiscard]] tvn_rc pairs_list_hold_run(const endpoint_desc* owner, const char* run_name, const char* console_address,
                           const char* partner_address, status_desc* status);
// True when a run named run_name is held here and sender_address is its
// console's or its partner's address (exact text). An unknown name and a
// foreign sender both give false.
bool pairs_list_may_touch(const char* run_name, const char* sender_address);
// The same for a pair found by its keys: true when one of owner's runs has
// sender_address as its console's or its partner's address.
bool pairs_list_may_touch_owner(const endpoint_desc* owner, const char* sender_address);
// Takes owner off both tables: every run it holds and any pair still listed
// for it. command_context_destroy calls it, so neither table can outlive the
// descriptor it names.
void pairs_list_forget(const endpoint_desc* owner);
