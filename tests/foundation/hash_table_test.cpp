/*
 * Checks the chained hash table through its public calls, and in places through its buckets and
 * count fields as well. The fixture gives a test a default-sized table and destroys it afterwards,
 * while the last test creates its own tables to cover refused sizes, null tables and the largest
 * key. Values are addresses of locals, so lookups are compared by pointer identity and not by
 * content. Callbacks for the walk and the conditional removal report through file globals, which a
 * test resets before the call it measures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/hash_table.h"

namespace {

struct HashTableTest : ::testing::Test {
    hash_desc* table = nullptr;
    // A failed assertion here skips the test body, but TearDown still runs. It would then pass a
    // null table to hash_table_destroy, which has to accept that.
    void SetUp() override {
        table = hash_table_create_default();
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override { hash_table_destroy(table); }
};

// The keys are 111 apart and the test relies on the default table putting both in bucket 5. The
// newer key 116 becomes the chain head, so key 5 is the second node. Key 116 is still stored when
// the test ends, pointing at a local that is gone by TearDown, so destroying the table must not
// touch the values.
TEST_F(HashTableTest, KeysSharingABucketStayApart) {
    int first = 1, second = 2;
    ASSERT_EQ(hash_table_add(table, 5, &first), TVN_RC_OKAY);
    ASSERT_EQ(hash_table_add(table, 116, &second), TVN_RC_OKAY);
    EXPECT_EQ(table->buckets[5]->next->key, 5u);  // both chained in bucket 5
    EXPECT_EQ(hash_table_find(table, 116), &second);
    EXPECT_EQ(hash_table_find(table, 5), &first);
    EXPECT_EQ(hash_table_remove(table, 5), &first);
    EXPECT_EQ(hash_table_find(table, 5), nullptr);
    EXPECT_EQ(hash_table_find(table, 116), &second);
    EXPECT_EQ(table->count, 1u);
}

// Adding an existing key does not replace it: both entries count, and the older one reappears once
// the newer is removed.
TEST_F(HashTableTest, NewestOfEqualKeysIsFoundAndRemovedFirst) {
    int p = 1, q = 2;
    EXPECT_EQ(hash_table_add(table, 7, &p), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 7, &q), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_find(table, 7), &q);
    EXPECT_EQ(hash_table_remove(table, 7), &q);
    EXPECT_EQ(hash_table_find(table, 7), &p);
    EXPECT_EQ(hash_table_remove(table, 7), &p);
    EXPECT_EQ(hash_table_remove(table, 7), nullptr);
    EXPECT_EQ(table->count, 0u);
}

// Offset 8 skips head, so the 4 compared bytes are tag. A null pattern matches on the key alone
// and gives the newest entry, c. After b is removed under key 42, the same pointer must survive
// under the neighbouring key, which leaves 3 of the 4 entries.
TEST_F(HashTableTest, CompareLookupsPickTheEntryHoldingTheBytes) {
    struct record {
        u8 head[8];
        u8 tag[4];
    };
    record a{{}, {'a', 'a', 'a', 'a'}}, b{{}, {'b', 'b', 'b', 'b'}}, c{{}, {'c', 'c', 'c', 'c'}};
    EXPECT_EQ(hash_table_add(table, 42, &a), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 42, &b), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 42, &c), TVN_RC_OKAY);
    (void)hash_table_add(table, 42 + HASH_TABLE_DEFAULT_SIZE, &b);  // same bucket, other key

    EXPECT_EQ(hash_table_find_compare(table, 42, "bbbb", 8, 4), &b);
    EXPECT_EQ(hash_table_find_compare(table, 42, "aaaa", 8, 4), &a);
    EXPECT_EQ(hash_table_find_compare(table, 42, "zzzz", 8, 4), nullptr);
    EXPECT_EQ(hash_table_find_compare(table, 42, nullptr, 8, 4), &c);

    EXPECT_EQ(hash_table_remove_compare(table, 42, "bbbb", 8, 4), &b);
    EXPECT_EQ(hash_table_find_compare(table, 42, "bbbb", 8, 4), nullptr);
    EXPECT_EQ(hash_table_find(table, 42 + HASH_TABLE_DEFAULT_SIZE), &b);
    EXPECT_EQ(table->count, 3u);
}

// Bucket 3 holds two entries with the later one at its head, so the order is three_newer, three,
// then nine from bucket 9, whatever the order of insertion across buckets.
TEST_F(HashTableTest, PopAnyTakesTheHeadOfTheLowestBucket) {
    int nine = 9, three = 3, three_newer = 33;
    EXPECT_EQ(hash_table_add(table, 9, &nine), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 3, &three), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 3 + HASH_TABLE_DEFAULT_SIZE, &three_newer), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_pop_any(table), &three_newer);
    EXPECT_EQ(hash_table_pop_any(table), &three);
    EXPECT_EQ(hash_table_pop_any(table), &nine);
    EXPECT_EQ(hash_table_pop_any(table), nullptr);
    EXPECT_EQ(table->count, 0u);
}

std::vector<long> g_walk;
void record_value(void* value) { g_walk.push_back(*static_cast<int*>(value)); }
// Keys are stored negated so that they stand apart from values in one sequence. The cast comes
// first because negating a u32 would wrap to a large positive number.
void record_key(u32 key) { g_walk.push_back(-static_cast<long>(key)); }

TEST_F(HashTableTest, WalkVisitsBucketsInOrderWithTheirHeadKey) {
    int v1 = 1, v2 = 2, v3 = 3;
    EXPECT_EQ(hash_table_add(table, 20, &v1), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 4, &v2), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 4 + HASH_TABLE_DEFAULT_SIZE, &v3), TVN_RC_OKAY);
    g_walk.clear();
    hash_table_for_each(table, record_value, record_key);
    // Bucket 4 comes first: its head key is reported once, then values 3 and 2, newest first.
    // Bucket 20 follows with its key and value 1.
    EXPECT_EQ(g_walk, (std::vector<long>{-(4 + static_cast<long>(HASH_TABLE_DEFAULT_SIZE)), 3, 2, -20, 1}));
    g_walk.clear();
    hash_table_for_each(table, record_value, nullptr);
    EXPECT_EQ(g_walk, (std::vector<long>{3, 2, 1}));
}

int g_evaluated;
// Selects odd values; the result's higher bytes must not count.
int odd_in_low_byte(u32, void* value) {
    ++g_evaluated;
    int v = *static_cast<int*>(value);
    return (v % 2 != 0) ? 0x101 : 0x100;
}

// The chain for key 8 runs 3, 1, 2 from its head, so two neighbours go in a row, starting with the
// head itself. Value 5 goes as well, leaving 2, 4 and 6.
TEST_F(HashTableTest, RemoveIfEvaluatesEveryEntryOnceAndUsesTheLowByte) {
    int values[6] = {1, 2, 3, 4, 5, 6};
    // Three entries in one bucket and a run of odd entries at a chain head.
    EXPECT_EQ(hash_table_add(table, 8, &values[1]), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 8, &values[0]), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 8 + HASH_TABLE_DEFAULT_SIZE, &values[2]), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 50, &values[3]), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 60, &values[4]), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_add(table, 70, &values[5]), TVN_RC_OKAY);
    g_evaluated = 0;
    hash_table_remove_if(table, odd_in_low_byte);
    EXPECT_EQ(g_evaluated, 6);
    EXPECT_EQ(table->count, 3u);
    EXPECT_EQ(hash_table_find(table, 8), &values[1]);
    EXPECT_EQ(hash_table_find(table, 8 + HASH_TABLE_DEFAULT_SIZE), nullptr);
    EXPECT_EQ(hash_table_find(table, 60), nullptr);
    EXPECT_EQ(hash_table_find(table, 50), &values[3]);
}

TEST(HashTable, RefusesNoBucketsAndIgnoresMissingTables) {
    EXPECT_EQ(hash_table_create(0), nullptr);
    EXPECT_EQ(hash_table_add(nullptr, 1, nullptr), TVN_RC_NO_MEMORY);
    EXPECT_EQ(hash_table_find(nullptr, 1), nullptr);
    EXPECT_EQ(hash_table_remove(nullptr, 1), nullptr);
    EXPECT_EQ(hash_table_pop_any(nullptr), nullptr);
    hash_table_destroy(nullptr);
    hash_table_destroy_table(nullptr);

    // With a single bucket even the largest u32 key must map to index 0.
    hash_desc* one = hash_table_create(1);
    ASSERT_NE(one, nullptr);
    int v = 0;
    EXPECT_EQ(hash_table_add(one, 0xFFFFFFFFu, &v), TVN_RC_OKAY);
    EXPECT_EQ(hash_table_find(one, 0xFFFFFFFFu), &v);
    EXPECT_EQ(hash_table_remove(one, 0xFFFFFFFFu), &v);
    hash_table_destroy_table(one);
}

}  // namespace
