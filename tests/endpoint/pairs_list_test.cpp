// The pairs list (lookup by correlator, name suffix and role, the lock kept
// across a found pair's use) and the run table that decides who may act on a
// run.
#include "endpoint/pairs_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "endpoint/command_context.h"
#include "endpoint/test_status.h"
#include "engine/script.h"

using namespace std::chrono_literals;

namespace {

// A descriptor with an empty script of its own that carries only the name
// suffix the pairs list keys on.
endpoint_ptr make_pair_desc(u32 correlator, const char* suffix) {
    // The smart pointer owns the descriptor from the start, so the early return below releases it
    // when the script cannot be created. Callers check for null before they use the result.
    endpoint_ptr desc(command_context_create());
    if (!desc) return desc;
    desc->correlator = correlator;
    desc->code = script_create();
    if (desc->code == nullptr) return nullptr;
    std::strncpy(desc->code->name_suffix, suffix, SCRIPT_NAME_SUFFIX_MAX);
    return desc;
}

// Each test gets its own list and status. Descriptors held in a test's local variables are
// released when its body ends, before TearDown, so they leave the tables while these still exist.
class PairsList : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pairs_list_init(), TVN_RC_OKAY); }
    void TearDown() override { pairs_list_term(); }
    status_ptr status_ = make_status();
};

}  // namespace

TEST_F(PairsList, AddingThePairTwiceKeepsOneItem) {
    endpoint_ptr desc = make_pair_desc(7, "_p7");
    ASSERT_TRUE(desc);
    EXPECT_EQ(pairs_list_add(desc.get(), PAIRS_LIST_ROLE_E2, status_.get()), TVN_RC_OKAY);
    // The repeated add reports success, not an error. The two removals below tell one item from
    // two: the first empties the list and the second must find nothing.
    EXPECT_EQ(pairs_list_add(desc.get(), PAIRS_LIST_ROLE_E2, status_.get()), TVN_RC_OKAY);
    EXPECT_TRUE(pairs_list_remove(7, "_p7", PAIRS_LIST_ROLE_E2));
    EXPECT_FALSE(pairs_list_remove(7, "_p7", PAIRS_LIST_ROLE_E2)) << "a second item was kept";
    EXPECT_EQ(pairs_list_find_endpoint(7, "_p7", PAIRS_LIST_ROLE_ANY, false), nullptr);
}

// Correlator and name must be equal, the name in full and with the same case. Roles are compatible
// when they are equal or when either side is 0: listed 0 against lookup 1 matches, listed 2
// against lookup 1 does not.
TEST_F(PairsList, LookupMatchesCorrelatorNameExactlyAndCompatibleRoles) {
    struct lookup_case {
        const char* what;
        u32 listed_role;
        u32 correlator;
        const char* name;
        u32 role;
        bool found;
    };
    const lookup_case cases[] = {
        {"same keys", 2, 7, "_p7", 2, true},
        {"lookup with role 0 finds an E2", 2, 7, "_p7", 0, true},
        {"lookup with role 0 finds an E1", 1, 7, "_p7", 0, true},
        {"item with role 0 matches role 1", 0, 7, "_p7", 1, true},
        {"item with role 0 matches role 2", 0, 7, "_p7", 2, true},
        {"other role", 2, 7, "_p7", 1, false},
        {"other correlator", 2, 8, "_p7", 2, false},
        {"name prefix", 2, 7, "_p", 2, false},
        {"longer name", 2, 7, "_p77", 2, false},
        {"case differs", 2, 7, "_P7", 2, false},
        {"empty name", 2, 7, "", 2, false},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.what);
        endpoint_ptr desc = make_pair_desc(7, "_p7");
        ASSERT_TRUE(desc);
        ASSERT_EQ(pairs_list_add(desc.get(), c.listed_role, status_.get()), TVN_RC_OKAY);
        // A hit returns with the list lock held, a miss returns with it free, so the unlock below
        // depends on the result. It must come before the removal, which takes the same lock.
        endpoint_desc* found = pairs_list_lookup_locked(c.correlator, c.name, c.role);
        EXPECT_EQ(found, c.found ? desc.get() : nullptr);
        if (found != nullptr) pairs_list_unlock();
        // Removal follows the same matching rules as lookup, so one expected value serves both.
        EXPECT_EQ(pairs_list_remove(c.correlator, c.name, c.role), c.found);
        // In the cases that match nothing the pair is still listed; clearing gives the next case
        // an empty list.
        pairs_list_clear();
    }
}

// The two pairs share correlator and name and differ in role, so a lookup for any role matches
// both and the order of adding decides. The removal takes off just the first match, which leaves
// the second to be found.
TEST_F(PairsList, TheFirstMatchingPairIsTakenInListOrder) {
    endpoint_ptr first = make_pair_desc(5, "_a");
    endpoint_ptr second = make_pair_desc(5, "_a");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(pairs_list_add(first.get(), PAIRS_LIST_ROLE_E1, status_.get()), TVN_RC_OKAY);
    ASSERT_EQ(pairs_list_add(second.get(), PAIRS_LIST_ROLE_E2, status_.get()), TVN_RC_OKAY);
    EXPECT_EQ(pairs_list_find_endpoint(5, "_a", PAIRS_LIST_ROLE_ANY, false), first.get());
    EXPECT_TRUE(pairs_list_remove(5, "_a", PAIRS_LIST_ROLE_ANY));
    EXPECT_EQ(pairs_list_find_endpoint(5, "_a", PAIRS_LIST_ROLE_ANY, false), second.get());
}

TEST_F(PairsList, RemovalWaitsWhileAFoundPairIsInUse) {
    endpoint_ptr desc = make_pair_desc(9, "_x");
    ASSERT_TRUE(desc);
    ASSERT_EQ(pairs_list_add(desc.get(), PAIRS_LIST_ROLE_E2, status_.get()), TVN_RC_OKAY);
    // From here this thread holds the list lock, until the unlock further down.
    ASSERT_EQ(pairs_list_lookup_locked(9, "_x", PAIRS_LIST_ROLE_E2), desc.get());
    // Atomic because the remover thread writes it while this thread reads it.
    std::atomic<bool> removed{false};
    std::thread remover([&] { removed = pairs_list_remove(9, "_x", PAIRS_LIST_ROLE_E2); });
    // Gives the remover time to reach the lock. If it starts late, the flag is still false, so the
    // check below fails only on a removal that really came too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(removed.load()) << "the pair was removed while its finder still used it";
    pairs_list_unlock();
    // The join comes after the unlock; the other way round, both threads would wait for each
    // other.
    remover.join();
    EXPECT_TRUE(removed.load());
}

TEST_F(PairsList, AMissedLookupLeavesTheListUnlocked) {
    EXPECT_EQ(pairs_list_lookup_locked(1, "_none", PAIRS_LIST_ROLE_ANY), nullptr);
    std::atomic<bool> done{false};
    // The clear needs the list lock, so it finishes only if the missed lookup left the lock free.
    // It runs in a second thread so that a held lock blocks that thread and not the test.
    std::thread other([&] {
        pairs_list_clear();
        done = true;
    });
    // The time limit turns a held lock into a failed check instead of a test that hangs.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done.load()) << "the lock stayed held after a lookup that found nothing";
    // After a failure the lock is released here, so that the blocked thread can finish and be
    // joined.
    if (!done.load()) pairs_list_unlock();
    other.join();
}

TEST_F(PairsList, ReleasingTheDescriptorTakesItOffBothTables) {
    endpoint_ptr desc = make_pair_desc(3, "_r");
    ASSERT_TRUE(desc);
    ASSERT_EQ(pairs_list_add(desc.get(), PAIRS_LIST_ROLE_E2, status_.get()), TVN_RC_OKAY);
    ASSERT_EQ(pairs_list_hold_run(desc.get(), "RUN.1", "10.0.0.1", "10.0.0.2", status_.get()), TVN_RC_OKAY);
    // No explicit remove or forget: destroying the descriptor must clear both its list item and
    // its run entry. Otherwise the list would keep a pointer to freed memory, and the old console
    // could still act on the run.
    desc.reset();
    EXPECT_EQ(pairs_list_find_endpoint(3, "_r", PAIRS_LIST_ROLE_ANY, false), nullptr);
    EXPECT_FALSE(pairs_list_may_touch("RUN.1", "10.0.0.1"));
}

TEST_F(PairsList, OnlyTheRunsConsoleOrPartnerMayTouchIt) {
    // Neither descriptor is added to the pairs list, so the answers below come from the run table
    // alone.
    endpoint_ptr own = make_pair_desc(1, "");
    endpoint_ptr foreign = make_pair_desc(2, "");
    ASSERT_TRUE(own && foreign);
    ASSERT_EQ(pairs_list_hold_run(own.get(), "VORTELIA.MAGIC_ID.1.0000002A", "10.1.0.5", "10.2.0.9", status_.get()),
              TVN_RC_OKAY);
    ASSERT_EQ(pairs_list_hold_run(foreign.get(), "VORTELIA.MAGIC_ID.2.0000002A", "10.3.0.7", "10.4.0.8",
                                  status_.get()),
              TVN_RC_OKAY);
    struct trust_case {
        const char* what;
        const char* run_name;
        const char* sender;
        bool allowed;
    };
    const trust_case cases[] = {
        {"the pair's console", "VORTELIA.MAGIC_ID.1.0000002A", "10.1.0.5", true},
        {"the pair's partner", "VORTELIA.MAGIC_ID.1.0000002A", "10.2.0.9", true},
        {"another pair's console", "VORTELIA.MAGIC_ID.1.0000002A", "10.3.0.7", false},
        {"another pair's partner", "VORTELIA.MAGIC_ID.1.0000002A", "10.4.0.8", false},
        {"an address no pair knows", "VORTELIA.MAGIC_ID.1.0000002A", "10.9.9.9", false},
        {"an unknown run name", "VORTELIA.MAGIC_ID.3.0000002A", "10.1.0.5", false},
        {"a prefix of the run name", "VORTELIA.MAGIC_ID.1", "10.1.0.5", false},
        {"an address prefix", "VORTELIA.MAGIC_ID.1.0000002A", "10.1.0.", false},
        {"an empty sender", "VORTELIA.MAGIC_ID.1.0000002A", "", false},
    };
    for (const trust_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pairs_list_may_touch(c.run_name, c.sender), c.allowed);
    }
}

TEST_F(PairsList, EmptyAddressesAdmitNoSender) {
    endpoint_ptr desc = make_pair_desc(1, "");
    ASSERT_TRUE(desc);
    ASSERT_EQ(pairs_list_hold_run(desc.get(), "RUN", "", "", status_.get()), TVN_RC_OKAY);
    EXPECT_FALSE(pairs_list_may_touch("RUN", ""));
    EXPECT_FALSE(pairs_list_may_touch("RUN", "0.0.0.0"));
}

TEST_F(PairsList, OneOwnerMayHoldSeveralNamesUntilItIsForgotten) {
    endpoint_ptr e1 = make_pair_desc(1, "");
    ASSERT_TRUE(e1);
    ASSERT_EQ(pairs_list_hold_run(e1.get(), "E1.NAME", "10.1.0.5", "10.2.0.9", status_.get()), TVN_RC_OKAY);
    // The second name is added beside the first and does not replace it.
    ASSERT_EQ(pairs_list_hold_run(e1.get(), "E2.NAME", "10.1.0.5", "10.2.0.9", status_.get()), TVN_RC_OKAY);
    EXPECT_TRUE(pairs_list_may_touch("E1.NAME", "10.1.0.5"));
    EXPECT_TRUE(pairs_list_may_touch("E2.NAME", "10.1.0.5"));
    // Forgetting goes by owner, not by run name, so one call drops both entries.
    pairs_list_forget(e1.get());
    EXPECT_FALSE(pairs_list_may_touch("E1.NAME", "10.1.0.5"));
    EXPECT_FALSE(pairs_list_may_touch("E2.NAME", "10.1.0.5"));
}

TEST_F(PairsList, TextsLongerThanTheirFieldsAreRefused) {
    endpoint_ptr desc = make_pair_desc(1, "");
    ASSERT_TRUE(desc);
    // Exactly as long as the field, which leaves no room for the terminator: the shortest text
    // that does not fit.
    const std::string long_name(ENDPOINT_RUN_NAME_SIZE, 'N');
    const std::string long_address(ENDPOINT_TEXT_FIELD_SIZE, '1');
    EXPECT_EQ(pairs_list_hold_run(desc.get(), long_name.c_str(), "10.1.0.5", "", status_.get()),
              TVN_RC_INVALID_VALUE);
    EXPECT_EQ(pairs_list_hold_run(desc.get(), "RUN", long_address.c_str(), "", status_.get()), TVN_RC_INVALID_VALUE);
    // A copy cut to fit would hold the first size - 1 characters. Asking for just that text shows
    // that the refused call stored no shortened entry; the next check does the same for the
    // address.
    EXPECT_FALSE(pairs_list_may_touch(long_name.substr(0, ENDPOINT_RUN_NAME_SIZE - 1).c_str(), "10.1.0.5"));
    EXPECT_FALSE(pairs_list_may_touch("RUN", long_address.substr(0, ENDPOINT_TEXT_FIELD_SIZE - 1).c_str()));
}
