/*
 * Checks a Student t lookup and a histogram bucket search against tables of cases. The t values
 * cover the tabulated points, the straight lines between them and the floor of 1.96. The bucket
 * search must give the same answer whatever hint it gets. Tests that provoke assertion records
 * hold a TempHome, so those records land in a folder that goes away afterwards.
 */
#include <gtest/gtest.h>

#include "foundation/statistics.h"
#include "temp_home.h"

namespace {

TEST(StudentT, CriticalValuesFollowTheTableAndItsLines) {
    // Between table points the value falls in a line: 31 lies a tenth of the way from 30 (2.042)
    // to 40 (2.021), giving 2.0399.
    struct {
        u32 df;
        double expected;
    } const cases[] = {
        {0, 0.0},       {1, 12.706},    {2, 4.303},    {14, 2.145},   {29, 2.045},
        {30, 2.042},    {31, 2.0399},   {35, 2.0315},  {40, 2.021},   {41, 2.01995},
        {60, 2.0},      {61, 1.99966667}, {90, 1.99},  {120, 1.98},   {180, 1.975},
        {240, 1.97},    {360, 1.965},   {480, 1.96},   {481, 1.96},   {1000, 1.96},
        {0xFFFFFFFFu, 1.96},
    };
    TempHome home;  // degree 0 is an assertion record
    for (const auto& c : cases) {
        EXPECT_NEAR(statistics_t_critical_value(c.df), c.expected, 1e-8) << "df " << c.df;
    }
}

TEST(BucketTable, FindsTheBucketHoldingEachValue) {
    // Upper bounds 10, 20, open (stored as 0).
    const dbucket_range table[] = {{0, 10}, {10, 20}, {20, 0}};
    // A bucket excludes its lower bound and includes its upper one, so 10 belongs to bucket 0 and
    // 11 to bucket 1.
    struct {
        u32 value;
        u32 hint;
        u32 expected;
    } const cases[] = {
        {0, 0, 0},       // no bucket holds 0 by its bounds; the first takes it
        {1, 2, 0},       {10, 0, 0},      {10, 1, 0},   {11, 0, 1},
        {20, 2, 1},      {21, 0, 2},      {5000, 1, 2}, {0xFFFFFFFFu, 2, 2},
        {15, 1, 1},      {15, 3, 1},      // a hint past the table is ignored
        {15, 0xFFFFFFFFu, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statistics_find_bucket(3, table, c.value, c.hint), c.expected)
            << "value " << c.value << " hint " << c.hint;
    }
}

TEST(BucketTable, WithoutTableOrBucketsGivesBucketZero) {
    TempHome home;  // both refusals are assertion records
    const dbucket_range one[] = {{0, 0}};
    EXPECT_EQ(statistics_find_bucket(3, nullptr, 7, 0), 0u);
    EXPECT_EQ(statistics_find_bucket(0, one, 7, 0), 0u);
    EXPECT_EQ(statistics_find_bucket(1, one, 7, 0), 0u);
}

}  // namespace
