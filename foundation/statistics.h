// Statistics functions: the two-sided 95 % critical value of Student's t, which
// the clock estimate multiplies with standard errors, and the search of a value
// in a table of ranges ("buckets"), which the datagram statistics count delays with.
#pragma once
#include "foundation/basic_types.h"

// Bucket i holds the values v with low < v <= high; the last bucket takes every
// value above the bucket before it, whatever its own high.
struct dbucket_range {
    u32 low;
    u32 high;
};

// For 1 to 30 degrees of freedom the tabled value, above that a straight line
// between anchors down to 1.96; 0 is an assertion and gives 0.0.
double statistics_t_critical_value(u32 v);

// The index of the bucket that holds value. hint (normally the previous result)
// is tried first; a hint outside the table is ignored. Without a table or
// without buckets the result is 0 (and an assertion record).
u32 statistics_find_bucket(u32 number_of_buckets, const dbucket_range* bucket_ranges, u32 value,
                           u32 hint);
