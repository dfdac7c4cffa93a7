// Named events, semaphores and counters: create-new, open-existing and reuse
// of a name after its last close, for each kind.
#include <gtest/gtest.h>

#include <string>
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/semaphore.h"

namespace {

// One kind of named object behind a common face; nullptr means refused.
struct named_kind {
    const char* label;
    void* (*create)(const char* name);
    void* (*open)(const char* name);
    void (*close)(void* handle);
};

semaphore_desc* sem_or_null(tvn_rc rc, semaphore_desc* s) {
    EXPECT_EQ(rc == TVN_RC_OKAY, s != nullptr);
    return rc == TVN_RC_OKAY ? s : nullptr;
}

const named_kind KINDS[] = {
    {"event", [](const char* n) -> void* { return event_create_named(n); },
     [](const char* n) -> void* { return event_open_named(n); },
     [](void* h) { event_destroy(static_cast<event_desc*>(h)); }},
    {"semaphore",
     [](const char* n) -> void* {
         semaphore_desc* s = nullptr;
         tvn_rc rc = semaphore_create(n, &s);
         return sem_or_null(rc, s);
     },
     [](const char* n) -> void* {
         semaphore_desc* s = nullptr;
         tvn_rc rc = semaphore_open(n, &s);
         return sem_or_null(rc, s);
     },
     [](void* h) { semaphore_close(static_cast<semaphore_desc*>(h)); }},
    {"counter", [](const char* n) -> void* { return counter_create(n); },
     [](const char* n) -> void* { return counter_open(n); },
     [](void* h) { counter_close(static_cast<counter_desc*>(h)); }},
};

void PrintTo(const named_kind& k, std::ostream* os) { *os << k.label; }

struct NamedObject : testing::TestWithParam<named_kind> {};

TEST_P(NamedObject, CreateOpenAndReuseFollowTheName) {
    const named_kind& k = GetParam();
    const std::string name = std::string("VORTELIA.MAGIC_ID.0.") + k.label;

    EXPECT_EQ(k.open(name.c_str()), nullptr) << "open of a missing name";
    void* first = k.create(name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(k.create(name.c_str()), nullptr) << "create of an existing name";
    void* second = k.open(name.c_str());
    ASSERT_NE(second, nullptr) << "open of an existing name";

    k.close(first);
    // The name lives while any handle does.
    EXPECT_EQ(k.create(name.c_str()), nullptr);
    void* third = k.open(name.c_str());
    ASSERT_NE(third, nullptr);
    k.close(third);
    k.close(second);

    // After the last close the name is free again.
    EXPECT_EQ(k.open(name.c_str()), nullptr);
    void* again = k.create(name.c_str());
    EXPECT_NE(again, nullptr);
    k.close(again);
}

TEST_P(NamedObject, RefusesMissingAndOverlongNames) {
    const named_kind& k = GetParam();
    EXPECT_EQ(k.create(nullptr), nullptr);
    EXPECT_EQ(k.open(nullptr), nullptr);
    const std::string overlong(300, 'x');
    EXPECT_EQ(k.create(overlong.c_str()), nullptr);
    EXPECT_EQ(k.open(overlong.c_str()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamedObject, testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NamedObjectNames, LimitsPerKind) {
    // A new event takes 100 characters, an opened one up to 250; a counter's 250
    // include its "COUNTER" prefix; a semaphore takes 255.
    const std::string e100(100, 'e'), e101(101, 'e');
    event_desc* ok = event_create_named(e100.c_str());
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(event_create_named(e101.c_str()), nullptr);
    event_destroy(ok);

    counter_desc* c = counter_create(std::string(243, 'c').c_str());
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(counter_create(std::string(244, 'c').c_str()), nullptr);
    counter_close(c);

    semaphore_desc* s = nullptr;
    EXPECT_EQ(semaphore_create(std::string(255, 's').c_str(), &s), TVN_RC_OKAY);
    semaphore_close(s);
    EXPECT_EQ(semaphore_create(std::string(256, 's').c_str(), &s), TVN_RC_ERROR);
    EXPECT_EQ(s, nullptr);
}

// Events and semaphores share one name space; a counter is a semaphore named
// "COUNTER" + its name.
TEST(NamedObjectNames, KindsShareOneNameSpace) {
    event_desc* event = event_create_named("shared");
    ASSERT_NE(event, nullptr);
    semaphore_desc* s = nullptr;
    EXPECT_EQ(semaphore_create("shared", &s), TVN_RC_ERROR);
    EXPECT_EQ(semaphore_open("shared", &s), TVN_RC_ERROR);
    EXPECT_EQ(counter_open("shared"), nullptr);
    event_destroy(event);

    counter_desc* counter = counter_create("run");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(semaphore_open("COUNTERrun", &s), TVN_RC_OKAY);
    semaphore_close(s);
    EXPECT_EQ(event_create_named("COUNTERrun"), nullptr);
    counter_close(counter);
}

// Run names come from the network; none may reach the two process-wide events.
TEST(NamedObjectNames, ProcessWideEventNamesAreRefused) {
    for (const char* name : {"ENDPOINT.PID", "ORVO.ENDPOINT.DEBUG"}) {
        EXPECT_EQ(event_create_named(name), nullptr) << name;
        EXPECT_EQ(event_open_named(name), nullptr) << name;
    }
}

}  // namespace
