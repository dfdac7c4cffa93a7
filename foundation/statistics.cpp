// Statistics functions (see statistics.h). Both are called per sample on hot paths
// (clock estimation, datagram receive), so neither allocates nor locks.
#include "foundation/statistics.h"

#include <cstddef>

#include "foundation/soft_assert.h"

// Two stateless lookups, one from degrees of freedom to a t value and one from a value to a bucket
// index; a bad argument is recorded and still gets a defined result.
static const char SRC_ID[] = "statistics.cpp r1";

namespace {

// Two-sided 95 % values for 1 to 30 degrees of freedom.
const double t_table[30] = {
    12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
    2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086,
    2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042,
};

}  // namespace

double statistics_t_critical_value(u32 v) {
    SOFT_ASSERT(v != 0);
    if (v == 0) return 0.0;
    if (v <= 30) return t_table[v - 1];
    const double df = static_cast<double>(v);
    // Each line starts at the value where the one before it ends, so the result falls without
    // jumps. For v = 50 the next line gives 2.021 - 0.021 * 10 / 20 = 2.0105.
    if (v <= 40) return 2.042 - 0.021 * (df - 30) / 10;
    if (v <= 60) return 2.021 - 0.021 * (df - 40) / 20;
    if (v <= 120) return 2.0 - 0.02 * (df - 60) / 60;
    if (v <= 240) return 1.98 - 0.01 * (df - 120) / 120;
    if (v <= 480) return 1.97 - 0.01 * (df - 240) / 240;
    return 1.96;
}

u32 statistics_find_bucket(u32 number_of_buckets, const dbucket_range* bucket_ranges, u32 value,
                           u32 hint) {
    SOFT_ASSERT(bucket_ranges != NULL);
    SOFT_ASSERT(number_of_buckets != 0);
    if (bucket_ranges == NULL || number_of_buckets == 0) return 0;
    if (hint < number_of_buckets && bucket_ranges[hint].low < value &&
        value <= bucket_ranges[hint].high) {
        return hint;
    }
    // Only the upper bounds are compared, so the buckets must be in ascending order. With highs
    // 10, 20 and 30, a value of 20 gives 1 and 99 gives 2.
    for (u32 i = 0; i + 1 < number_of_buckets; ++i) {
        if (bucket_ranges[i].high >= value) return i;
    }
    return number_of_buckets - 1;
}
