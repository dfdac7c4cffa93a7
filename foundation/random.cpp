// Park-Miller generator with Bays-Durham shuffle and the integer distributions
// (see random.h). Sums and widths of a range are taken in 64 bits: script ranges
// may span the whole of i32, where a 32-bit sum or width would overflow.
#include "foundation/random.h"
#include <cmath>
#include <cstring>
#include <limits>
#include "foundation/memory.h"
#include "foundation/mutex.h"
#include "foundation/poisson.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

static const char SRC_ID[] = "random.cpp r1";

namespace {
random_desc* g_random = nullptr;
mutex_desc* g_random_lock = nullptr;

i32 lcg_step(i32 state) {
    i32 k = state / RANDOM_SCHRAGE_Q;
    state = RANDOM_MULTIPLIER * (state - k * RANDOM_SCHRAGE_Q) - RANDOM_SCHRAGE_R * k;
    if (state < 0) state += RANDOM_MODULUS;
    return state;
}

// x truncated toward zero, plus 1 when the fraction exceeds one half, held to i32.
i32 round_draw(double x, i32 fallback) {
    if (std::isnan(x)) return fallback;
    if (x >= 2147483647.0) return std::numeric_limits<i32>::max();
    if (x <= -2147483648.0) return std::numeric_limits<i32>::min();
    i32 whole = static_cast<i32>(x);
    if (x - whole > 0.5 && whole < std::numeric_limits<i32>::max()) ++whole;
    return whole;
}

// The mean offset m = (low + high) / 2 - low of the Poisson and exponential draws.
double half_width(i32 low, i32 high) {
    return (static_cast<i64>(high) + low) / 2.0 - low;
}
}  // namespace

random_desc* random_create() {
    auto* r = static_cast<random_desc*>(memory_alloc(sizeof(random_desc), SRC_ID, __LINE__));
    if (r) std::memset(r, 0, sizeof(*r));
    return r;
}

void random_destroy(random_desc* r) { memory_free(r); }

void random_seed(random_desc* r, i32 seed) {
    r->last = 0;
    // Reduced modulo the modulus: a state equal to it (seed 2147483647) would step
    // to 0 and stay there, and negating INT32_MIN would overflow.
    i64 s = seed < 0 ? -static_cast<i64>(seed) : seed;
    s %= RANDOM_MODULUS;
    r->state = s == 0 ? RANDOM_DEFAULT_SEED : static_cast<i32>(s);
    for (i32 j = RANDOM_WARMUP_STEPS - 1; j >= 0; --j) {
        r->state = lcg_step(r->state);
        if (j < static_cast<i32>(RANDOM_TABLE_SIZE)) r->table[j] = r->state;
    }
    r->last = r->table[0];
    r->seeded = 1;
}

i32 random_next(random_desc* r) {
    if (!r->seeded) random_seed(r, RANDOM_DEFAULT_SEED);
    r->state = lcg_step(r->state);
    i32 j = r->last / RANDOM_SHUFFLE_DIVISOR;
    r->last = r->table[j];
    r->table[j] = r->state;
    return r->last;
}

tvn_bool random_range_valid(i32 low, i32 high) { return high >= low; }

i32 random_uniform_int(random_desc* r, i32 low, i32 high) {
    if (!random_range_valid(low, high)) return low;
    i64 width = static_cast<i64>(high) - low + 1;
    return static_cast<i32>(low + random_next(r) % width);
}

i32 random_normal_int(random_desc* r, double* deviate, i32 low, i32 high) {
    i64 sd = (static_cast<i64>(high) - low) / 6;
    i64 mean = (static_cast<i64>(high) + low) / 2;
    double z = 0.0;
    for (;;) {
        double u1 = 2.0 * random_next(r) / 2147483647.0 - 1.0;
        double u2 = 2.0 * random_next(r) / 2147483647.0 - 1.0;
        double s = u1 * u1 + u2 * u2;
        if (s < 1.0) {
            z = u1 * std::sqrt(-2.0 * std::log(s) / s);
            if (std::fabs(z) <= 3.0) break;
        }
    }
    if (deviate) *deviate = z;
    return round_draw(static_cast<double>(mean) + z * static_cast<double>(sd), low);
}

i32 random_poisson_int(random_desc* r, i32 low, i32 high) {
    // A single-value range would give Q an argument of 0, outside its domain.
    if (!random_range_valid(low, high) || high == low) return low;
    double lambda = half_width(low, high);
    double sigma = (static_cast<double>(high) - low) / 3.0;
    double v = sigma * sigma;
    double z = 0.0;
    random_normal_int(r, &z, low, high);
    double a = v + z * sigma / 2.0;
    if (a < 0.0) a = -a;
    double u = (z + 3.0) / 6.0;
    double c = (a - v) + lambda + low;
    if (a > 0.0 && u < poisson_gamma_q(a, lambda))
        c -= 1.0;
    else if (u >= poisson_gamma_q(a + 1.0, lambda))
        c += 1.0;
    i32 result = round_draw(c, low);
    return result < low ? low : result;
}

i32 random_exponential_int(random_desc* r, i32 low, i32 high) {
    // A reversed range admits no draw at all and would never end the loop.
    if (!random_range_valid(low, high)) return low;
    double m = half_width(low, high);
    double x = 0.0;
    do {
        x = -m * std::log(1.0 - random_next(r) / 2147483647.0) + low;
    } while (!(x >= low && x <= high));
    return round_draw(x, low);
}

tvn_rc random_global_init() {
    if (g_random) return TVN_RC_OKAY;
    random_desc* r = random_create();
    mutex_desc* lock = mutex_create();
    if (!r || !lock) {
        if (r) random_destroy(r);
        if (lock) mutex_destroy(lock);
        return TVN_RC_NO_MEMORY;
    }
    random_seed(r, static_cast<i32>(timer_wall_seconds()));
    g_random_lock = lock;
    g_random = r;
    return TVN_RC_OKAY;
}

void random_global_term() {
    if (g_random) random_destroy(g_random);
    if (g_random_lock) mutex_destroy(g_random_lock);
    g_random = nullptr;
    g_random_lock = nullptr;
}
