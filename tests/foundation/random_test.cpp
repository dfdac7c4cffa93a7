/*
 * Checks the random generator against published or independently computed values, then its integer
 * distributions, and finally the gamma functions against closed forms and the standard library.
 * Most generator tests use fixed seeds, so a failure repeats exactly. Several read the generator's
 * record directly, because equal state means equal draws from then on. The distribution tests
 * share one table of draw functions and pick from it by index, so its order matters.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include "foundation/poisson.h"
#include "foundation/random.h"

namespace {

using random_ptr = std::unique_ptr<random_desc, decltype(&random_destroy)>;
// Ties the generator to its destroy function, so it is released even when an assertion leaves the
// test early.
random_ptr make_random() { return random_ptr(random_create(), &random_destroy); }

// Compares field by field, so padding bytes in the record cannot cause a false difference.
void expect_same_state(const random_desc& a, const random_desc& b) {
    EXPECT_EQ(a.seeded, b.seeded);
    EXPECT_EQ(a.last, b.last);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(0, std::memcmp(a.table, b.table, sizeof(a.table)));
}

TEST(Random, MinimalStandardRecurrenceCheckValue) {
    // Park and Miller's published check: from 1, the 10,000th state is 1043618065.
    // Seeding takes 40 steps, so 9,960 draws reach it.
    random_ptr r = make_random();
    random_seed(r.get(), 1);
    for (int i = 0; i < 9960; ++i) random_next(r.get());
    EXPECT_EQ(r->state, 1043618065);
}

TEST(Random, SeedingFillsTheShuffleTableFromTheWarmUp) {
    random_ptr r = make_random();
    random_seed(r.get(), 1);
    // 16807^k mod (2^31 - 1): the table holds steps 9..40, the last step in slot 0.
    i64 x = 1;
    // The products need 64 bits: a state near 2^31 times 16807 is about 3.6e13.
    i64 steps[41] = {};
    for (int k = 1; k <= 40; ++k) steps[k] = x = x * 16807 % 2147483647;
    // The table is filled downwards: slot 31 holds step 9 and slot 0 step 40. The first eight
    // steps are discarded.
    for (int j = 0; j < 32; ++j) EXPECT_EQ(r->table[j], steps[40 - j]) << j;
    EXPECT_EQ(r->state, steps[40]);
    EXPECT_EQ(r->last, r->table[0]);
    EXPECT_EQ(r->seeded, 1);
}

TEST(Random, SeedsThatMeanTheSameStartTheSameSequence) {
    const struct {
        i32 seed;
        i32 same_as;
    } cases[] = {
        {0, RANDOM_DEFAULT_SEED},
        {-5, 5},
        {INT_MIN, 1},                    // 2^31 reduces to 1; negating it would overflow
        {INT_MAX, RANDOM_DEFAULT_SEED},  // the modulus itself would leave the state at 0
        {-INT_MAX, RANDOM_DEFAULT_SEED},
    };
    // Both the full state after seeding and the next 100 draws must agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        random_ptr a = make_random(), b = make_random();
        random_seed(a.get(), c.seed);
        random_seed(b.get(), c.same_as);
        expect_same_state(*a, *b);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(random_next(a.get()), random_next(b.get()));
    }
}

TEST(Random, UnseededGeneratorSeedsItselfBeforeTheFirstDraw) {
    random_ptr seeded = make_random();
    random_seed(seeded.get(), RANDOM_DEFAULT_SEED);
    random_desc zeroed{};  // a record that nobody seeded
    // Lies outside the permitted -3 to 3, so the check below proves that the draw stored a
    // deviate. The seeded generator passes null, as the output is optional.
    double deviate = 99.0;
    // The normal draw would never end on a zero state.
    EXPECT_EQ(random_normal_int(&zeroed, &deviate, 0, 600),
              random_normal_int(seeded.get(), nullptr, 0, 600));
    EXPECT_LE(std::fabs(deviate), 3.0);
    EXPECT_EQ(zeroed.seeded, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(random_next(&zeroed), random_next(seeded.get()));
}

using draw_fn = i32 (*)(random_desc*, i32, i32);
// Drops the deviate argument, so the normal draw has the same signature as the others.
i32 draw_normal(random_desc* r, i32 low, i32 high) { return random_normal_int(r, nullptr, low, high); }

struct distribution {
    const char* name;
    draw_fn draw;
};
// Other tests refer to these entries by position; a new order would need matching changes there.
const distribution distributions[] = {
    {"uniform", &random_uniform_int},
    {"normal", &draw_normal},
    {"poisson", &random_poisson_int},
    {"exponential", &random_exponential_int},
};

TEST(Random, ReversedRangeIsRefusedWithoutDrawing) {
    EXPECT_FALSE(random_range_valid(10, 9));
    EXPECT_TRUE(random_range_valid(10, 10));
    // Entry 1, the normal draw, is left out. The other three must return the lower bound and leave
    // the generator's state untouched.
    for (const distribution& d : {distributions[0], distributions[2], distributions[3]}) {
        SCOPED_TRACE(d.name);
        random_ptr r = make_random();
        random_seed(r.get(), 77);
        random_desc before = *r;
        for (auto range : {std::pair{10, 9}, std::pair{10, -10}, std::pair{INT_MAX, INT_MIN}})
            EXPECT_EQ(d.draw(r.get(), range.first, range.second), range.first);
        expect_same_state(*r, before);
    }
}

TEST(Random, DrawsStayInTheirRange) {
    const std::pair<i32, i32> ranges[] = {
        {7, 7}, {0, 1}, {10, 1000}, {-500, 500}, {0, 5000}, {INT_MAX - 10, INT_MAX}, {INT_MIN, INT_MAX},
    };
    for (const distribution& d : distributions) {
        for (auto [low, high] : ranges) {
            SCOPED_TRACE(std::string(d.name) + " " + std::to_string(low) + ".." + std::to_string(high));
            random_ptr r = make_random();
            random_seed(r.get(), 4242);
            // Widened to 64 bits because the span from INT_MIN to INT_MAX overflows 32. For
            // 10..1000 the deviation is 165 and the mean 505, so normal draws may lie between 9
            // and 1001.
            i64 sd = (static_cast<i64>(high) - low) / 6;
            i64 mean = (static_cast<i64>(high) + low) / 2;
            for (int i = 0; i < 2000; ++i) {
                i64 v = d.draw(r.get(), low, high);
                if (d.draw == &draw_normal) {
                    // three (integer) standard deviations, rounding apart
                    ASSERT_LE(std::llabs(v - mean), 3 * sd + 1) << v;
                } else if (d.draw == &random_poisson_int) {
                    // Only the lower bound is checked for Poisson draws; no upper limit is
                    // expected of them.
                    ASSERT_GE(v, low);
                } else {
                    ASSERT_GE(v, low);
                    ASSERT_LE(v, high);
                }
            }
        }
    }
}

TEST(Random, DistributionMeans) {
    // Over 0..2000: uniform, normal and Poisson centre on the middle; the
    // exponential draw with mean 1000 cut at 2000 averages 1000 (1 - 3/e^2) / (1 - 1/e^2).
    const double exponential_mean = 1000.0 * (1 - 3 * std::exp(-2.0)) / (1 - std::exp(-2.0));
    // Listed in the order of the distributions table. The exponential value is about 687, below
    // 1000 because the long tail is cut off.
    const double expected[] = {1000.0, 1000.0, 1000.0, exponential_mean};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(distributions[k].name);
        random_ptr r = make_random();
        random_seed(r.get(), 31337);
        double sum = 0;
        const int n = 20000;
        for (int i = 0; i < n; ++i) sum += distributions[k].draw(r.get(), 0, 2000);
        // The uniform draw has a deviation near 577, so its mean over 20000 draws varies by about
        // 4; a tolerance of 20 is roughly five times that.
        EXPECT_NEAR(sum / n, expected[k], 20.0);
    }
}

TEST(Random, UniformReachesEveryValue) {
    random_ptr r = make_random();
    random_seed(r.get(), 9);
    int seen[10] = {};
    // Adding 3 maps -3..6 to indexes 0..9. Each value is expected about 500 times, so 350 is far
    // below ordinary variation.
    for (int i = 0; i < 5000; ++i) ++seen[random_uniform_int(r.get(), -3, 6) + 3];
    for (int i = 0; i < 10; ++i) EXPECT_GT(seen[i], 350) << i - 3;
}

TEST(IncompleteGamma, MatchesClosedFormsOnBothBranches) {
    // Q(1, x) = e^-x, Q(2, x) = e^-x (1 + x), Q(3, x) = e^-x (1 + x + x^2 / 2);
    // x below a + 1 takes the series, above it the continued fraction.
    for (double x : {0.05, 0.5, 1.0, 1.9, 2.5, 4.0, 10.0, 30.0}) {
        // The branch changes at 2, 3 and 4 for the three functions; 1.9 and 2.5 lie on either side
        // of the first change.
        SCOPED_TRACE(x);
        double e = std::exp(-x);
        EXPECT_NEAR(poisson_gamma_q(1.0, x), e, 3e-7);
        EXPECT_NEAR(poisson_gamma_q(2.0, x), e * (1 + x), 1e-6);
        EXPECT_NEAR(poisson_gamma_q(3.0, x), e * (1 + x + x * x / 2), 1e-6);
    }
    EXPECT_EQ(poisson_gamma_q(2.0, 0.0), 1.0);
    // The tolerance is relative for large results but never below 1e-9, as log gamma is 0 at 1 and
    // a purely relative limit would vanish there.
    for (double x : {0.5, 1.0, 3.0, 10.5, 100.0})
        EXPECT_NEAR(poisson_log_gamma(x), std::lgamma(x), 1e-9 * std::max(1.0, std::lgamma(x))) << x;
}

}  // namespace
