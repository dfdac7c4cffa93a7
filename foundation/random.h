// Random numbers: the minimal-standard generator of Park and Miller (multiplier
// 16807, modulus 2^31 - 1, by Schrage's method) behind a 32-entry Bays-Durham
// shuffle, as ran1 of Numerical Recipes, and integer draws in a range [low, high]
// from the uniform, normal, Poisson and exponential distributions.
//
// Each user owns its random_desc; the process generator is drawn only under its
// mutex. Ranges come from test scripts, so a range whose high is below its low is
// refused: the draw returns low and consumes nothing (random_range_valid lets a
// caller report it). A generator drawn from before it was seeded seeds itself
// with the default seed, since a zero state would stay zero for ever.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

inline constexpr i32 RANDOM_MULTIPLIER = 16807;
inline constexpr i32 RANDOM_MODULUS = 2147483647;
inline constexpr i32 RANDOM_SCHRAGE_Q = 127773;
inline constexpr i32 RANDOM_SCHRAGE_R = 2836;
inline constexpr i32 RANDOM_SHUFFLE_DIVISOR = 67108864;
inline constexpr i32 RANDOM_DEFAULT_SEED = 12349876;
inline constexpr u32 RANDOM_TABLE_SIZE = 32;
inline constexpr u32 RANDOM_WARMUP_STEPS = 40;

struct random_desc {
    u8 seeded;
    i32 last;   // the previous output; selects the shuffle slot
    i32 state;  // the congruential state, 1 .. RANDOM_MODULUS - 1 once seeded
    i32 table[RANDOM_TABLE_SIZE];
};

// A new generator, not seeded; nullptr without memory.
random_desc* random_create();
void random_destroy(random_desc* random);
// 0 becomes RANDOM_DEFAULT_SEED, a negative seed is negated; a seed that is a
// multiple of the modulus (it would make the state 0) also becomes the default.
void random_seed(random_desc* random, i32 seed);
// 1 .. 2147483646.
i32 random_next(random_desc* random);

tvn_bool random_range_valid(i32 low, i32 high);
i32 random_uniform_int(random_desc* random, i32 low, i32 high);
// Normal around the middle of the range with a sixth of its width as standard
// deviation, deviates beyond three standard deviations redrawn. The standard
// deviate is stored through `deviate` when one is given.
i32 random_normal_int(random_desc* random, double* deviate, i32 low, i32 high);
i32 random_poisson_int(random_desc* random, i32 low, i32 high);
i32 random_exponential_int(random_desc* random, i32 low, i32 high);

// The process generator, seeded with the wall clock; TVN_RC_NO_MEMORY when it or
// its mutex cannot be made. A generator that already exists is kept.
[[nodiscard]] tvn_rc random_global_init();
void random_global_term();
