// Correlators: how the E2 side of a pair finds out which pair an accepted
// connection belongs to when several pairs share one listening port. Each E2
// pair registers a correlator (a number, optionally a name: the E1's address)
// with its script as owner; the E1 side presents the number as the first 4
// bytes of the connection, big-endian.
//
// Ownership: a registered correlator owns its script, which the registry sees
// only as an opaque owner; correlators_destroy gives it to the owner ops'
// release, exactly once (the layer that makes scripts passes those ops in).
// A correlator is "held" by the one thread that currently runs its script:
// correlators_create_full with locked = 1 makes the caller the holder,
// correlators_find_and_lock makes the caller the holder of a found one,
// correlators_unlock gives a hold up. correlators_destroy first takes the
// record out of the table, so no one can find it any more, then waits until
// no thread holds or is about to hold it, and only then releases the owner:
// no run can use a script that another thread freed.
//
// The registry is locked: pairs register, look up and remove correlators from
// their own threads at the same time.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct corr_desc;

inline constexpr u32 CORRELATOR_NAME_SIZE = 16;  // dotted IPv4 text and its NUL

// What the registry does with its owners.
struct correlators_owner_ops {
    void (*release)(void* owner);              // frees an owner whose correlator went
    void (*numbered)(void* owner, u32 number);  // tells a registered owner its number
};

// Starts the registry (the counter from a time-seeded draw) with the owners'
// ops. A second call keeps the registry and its ops. TVN_RC_NO_MEMORY when it
// cannot be made.
[[nodiscard]] tvn_rc correlators_init(const correlators_owner_ops& ops);
// Frees the registry and every correlator still in it with its owner (for
// shutdown and tests).
void correlators_term();

// 0 when the registry is missing, memory runs short, or a name does not fit
// CORRELATOR_NAME_SIZE - 1 characters (a cut name could match another pair's E1).
u32 correlators_create(void* owner, u8 locked);
u32 correlators_create_named(void* owner, u32 number, const char* name, u8 locked);
// number 0 takes the next number; name NULL is no name. On success the owner
// has been told its number (owner ops' numbered).
u32 correlators_create_full(u32 number, void* owner, const char* name, u8 locked);

// Look-ups for a caller that already holds the correlator (or only needs to
// know whether it exists); the pointer stays valid while the caller holds it.
corr_desc* correlators_find(u32 number);
// A named correlator whose name equals `name` exactly: a leading part of a
// registered name must not match another pair's E1 (10.0.0.1 vs 10.0.0.12).
corr_desc* correlators_find_named(u32 number, const char* name);

// Finds and holds in one step, so the record cannot be destroyed between the
// look-up and the hold. name NULL looks up by number only. Blocks while
// another thread holds it.
corr_desc* correlators_find_and_lock(u32 number, const char* name);
// Takes another hold on a correlator whose pointer the caller knows is valid
// (it holds it already, or registered it). NULL is ignored.
void correlators_lock(corr_desc* corr);
// Gives up one hold. NULL is ignored.
void correlators_unlock(corr_desc* corr);

// Removes the record, waits until no thread holds it, releases its owner and
// frees the record. Called once, by the E2 pair that registered it. A caller
// that holds the correlator itself must give up its hold first. NULL is ignored.
void correlators_destroy(corr_desc* corr);

u32 correlators_get_number(const corr_desc* corr);
void* correlators_get_owner(const corr_desc* corr);

// Tests: the counter's next value comes after `value`.
void correlators_set_counter(u32 value);
