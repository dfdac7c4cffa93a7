// Datagram sliding window: the edge cases that matter one by one, then long
// random runs against a small reference model, started just below the 2^32
// wrap, with resizes that leave gaps and with header-only entries.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <random>
#include "comm/datagram_window.h"
#include "foundation/memory.h"

namespace {
// Pairs create with destroy, so a test that leaves early through an ASSERT still releases its
// window.
struct Window {
    commdgwn_desc w{};
    Window() { EXPECT_EQ(datagram_window_create(&w), TVN_RC_OKAY); }
    ~Window() { datagram_window_destroy(&w); }
};

// An entry whose payload is a private copy holding its own sequence, or none.
commdgwn_entry make_entry(u32 sequence, bool with_data = true) {
    commdgwn_entry e{};
    // Both sequence fields start equal; expect_same later compares window_sequence with the number
    // stored in the payload.
    e.sequence = e.window_sequence = sequence;
    e.header_length = 9;
    if (with_data) {
        // The payload must come from memory_alloc because COMMDGWN_OWN_COPY hands its release to
        // the window code.
        e.data = static_cast<u8*>(memory_alloc(4, "test", __LINE__));
        std::memcpy(e.data, &sequence, 4);
        e.data_length = 4;
        e.ownership = COMMDGWN_OWN_COPY;
        e.flags = 0x80;
    } else {
        e.flags = 0x02;
    }
    return e;
}

// Ownership of the payload depends on the result. A stored entry belongs to the window, and
// clearing it here would release memory the window still uses. A refused entry stays with the
// caller and would leak if it were not cleared.
bool insert(commdgwn_desc* w, u32 sequence, bool with_data = true) {
    commdgwn_entry e = make_entry(sequence, with_data);
    bool stored = datagram_window_insert(w, &e);
    if (!stored) datagram_window_clear_entry(&e);
    return stored;
}
}  // namespace

// The base is the number just before the window and the top is the last one inside it: base 100
// with size 4 takes 101 to 104. The numbers on either side, 100 and 105, are refused.
TEST(DatagramWindow, FreshWindowTakesOnlyItsFourSequences) {
    Window x;
    EXPECT_EQ(x.w.base, 100u);
    EXPECT_EQ(x.w.top, 104u);
    EXPECT_FALSE(insert(&x.w, 100));
    EXPECT_FALSE(insert(&x.w, 105));
    for (u32 s = 101; s <= 104; ++s) EXPECT_TRUE(insert(&x.w, s));
    EXPECT_EQ(x.w.free_slots, 0u);
    EXPECT_EQ(x.w.last, 104u);
}

// Whether a slot is taken does not depend on its data: the second 101 is refused although it
// brings a payload and the first had none. A caller must therefore tell a null entry, nothing to
// deliver, from an entry whose data is null.
TEST(DatagramWindow, DuplicateIsStoredOnceAndHeaderOnlyEntriesOccupyTheirSlot) {
    Window x;
    EXPECT_TRUE(insert(&x.w, 101, false));  // a flush: no data, still held
    EXPECT_FALSE(insert(&x.w, 101));
    EXPECT_EQ(x.w.free_slots, 3u);
    ASSERT_NE(datagram_window_next_to_deliver(&x.w), nullptr);
    EXPECT_EQ(datagram_window_next_to_deliver(&x.w)->data, nullptr);
}

// Storing 101 moves last by one step, to 101, even though 102 is already held. Only the slide
// looks along the held entries and finds 102. Acknowledge returns 1 when the window moved and 2
// when nothing changed.
TEST(DatagramWindow, LastFollowsOnlyInOrderInsertsUntilTheSlide) {
    Window x;
    EXPECT_TRUE(insert(&x.w, 102));
    EXPECT_EQ(x.w.last, 100u);
    EXPECT_TRUE(insert(&x.w, 101));
    EXPECT_EQ(x.w.last, 101u);
    EXPECT_EQ(datagram_window_acknowledge(&x.w, 101), 1u);
    EXPECT_EQ(x.w.last, 102u);  // recomputed from the entry that moved down
    EXPECT_EQ(x.w.first, 102u);
}

// With base 100 and last 102, only 101 and 102 would be accepted. Lower numbers turn into huge
// unsigned distances: 99 - 100 is 0xFFFFFFFF, far beyond last - base = 2.
TEST(DatagramWindow, AcknowledgementsOutsideBaseToLastChangeNothing) {
    Window x;
    insert(&x.w, 101);
    insert(&x.w, 102);
    insert(&x.w, 104);  // held beyond a gap: last stays 102
    for (u32 n : {100u, 103u, 104u, 0u, 100u + 0x80000000u, 99u}) {
        EXPECT_EQ(datagram_window_acknowledge(&x.w, n), 2u) << n;
        EXPECT_EQ(x.w.base, 100u);
    }
    // In an empty window last equals base, so there is no number to acknowledge.
    Window empty;
    for (u32 n : {100u, 101u, 0xFFFFFFFFu}) EXPECT_EQ(datagram_window_acknowledge(&empty.w, n), 2u);
}

// A sequence lives in slot sequence - base - 1, so 101 is in slot 0 and 103 in slot 2. Growing
// must keep these places and leave slot 1 empty for a late 102. Free slots become 64 - 2 = 62 and
// the top 100 + 64 = 164.
TEST(DatagramWindow, GrowingPastCapacityKeepsEntriesAndGaps) {
    Window x;
    insert(&x.w, 101);
    insert(&x.w, 103);
    datagram_window_resize(&x.w, 64);
    EXPECT_EQ(x.w.capacity, 64u);
    EXPECT_EQ(x.w.size, 64u);
    EXPECT_EQ(x.w.top, 164u);
    EXPECT_EQ(x.w.free_slots, 62u);
    EXPECT_TRUE(x.w.entries[0].occupied);
    EXPECT_FALSE(x.w.entries[1].occupied);
    ASSERT_TRUE(x.w.entries[2].occupied);
    EXPECT_EQ(x.w.entries[2].sequence, 103u);
}

// A request for 2 would cut off held entries. 101 to 105 fill slots 0 to 4, so the size stops at
// 5.
TEST(DatagramWindow, ShrinkingStopsAtTheHighestOccupiedSlot) {
    Window x;
    datagram_window_resize(&x.w, 8);
    for (u32 s = 101; s <= 105; ++s) insert(&x.w, s);
    datagram_window_resize(&x.w, 2);
    EXPECT_EQ(x.w.size, 5u);
    EXPECT_EQ(x.w.free_slots, 0u);
    EXPECT_EQ(x.w.top, x.w.last);
    // With a gap the entry beyond it still fits.
    Window g;
    datagram_window_resize(&g.w, 8);
    insert(&g.w, 101);
    insert(&g.w, 106);
    datagram_window_resize(&g.w, 2);
    // 106 sits in slot 5, so six slots must remain; two are occupied and four are free.
    EXPECT_EQ(g.w.size, 6u);
    EXPECT_EQ(g.w.free_slots, 4u);
    EXPECT_TRUE(g.w.entries[5].occupied);
}

// A size in bytes is divided by the datagram size and rounded up: 5200 / 1400 gives 4 and 5200 /
// 1000 gives 6. A datagram size of 0 counts as 1, which avoids a division by zero. The result
// stays between 1 and COMMDGWN_MAX_CAPACITY.
TEST(DatagramWindow, ResizeIsBoundedAndComputedWithoutOverflow) {
    Window x;
    datagram_window_resize(&x.w, 0);
    EXPECT_EQ(x.w.size, 1u);
    datagram_window_resize_for_size(&x.w, 0xFFFFFFFFu, 1);
    EXPECT_EQ(x.w.size, COMMDGWN_MAX_CAPACITY);
    datagram_window_resize_for_size(&x.w, 5200, 1400);
    EXPECT_EQ(x.w.size, 4u);
    datagram_window_resize_for_size(&x.w, 5200, 1000);
    EXPECT_EQ(x.w.size, 6u);
    datagram_window_resize_for_size(&x.w, 5200, 0);
    EXPECT_EQ(x.w.size, 5200u);
}

// The window itself holds the iterator's position, so datagram_window_first has to begin each
// walk, and two walks over one window cannot be mixed.
TEST(DatagramWindow, IteratorOverAnEmptyWindowYieldsNothing) {
    Window x;
    EXPECT_EQ(datagram_window_first(&x.w), nullptr);
    EXPECT_EQ(datagram_window_next(&x.w), nullptr);
    insert(&x.w, 101);
    insert(&x.w, 102);
    int seen = 0;
    for (commdgwn_entry* e = datagram_window_first(&x.w); e != nullptr; e = datagram_window_next(&x.w)) ++seen;
    EXPECT_EQ(seen, 2);
}

TEST(DatagramWindow, SequencesWrapAtTwoToThe32) {
    Window x;
    datagram_window_acknowledge(&x.w, 100);  // no-op; move the window by hand
    // These four fields depend on one another and must be moved together: first is base + 1, top
    // is base + size, and last equals base while nothing is held.
    x.w.base = 0xFFFFFFFDu;
    x.w.first = 0xFFFFFFFEu;
    x.w.last = x.w.base;
    x.w.top = x.w.base + 4;
    for (u32 s : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) EXPECT_TRUE(insert(&x.w, s)) << s;
    EXPECT_FALSE(insert(&x.w, 2));
    EXPECT_FALSE(insert(&x.w, 0xFFFFFFFDu));
    EXPECT_EQ(x.w.last, 1u);
    // The distance is 0 - 0xFFFFFFFD = 3 in unsigned arithmetic, so three entries leave and only
    // sequence 1 is still held.
    EXPECT_EQ(datagram_window_acknowledge(&x.w, 0), 1u);
    EXPECT_EQ(x.w.first, 1u);
    EXPECT_EQ(datagram_window_held(&x.w), 1u);
}

// ---------------------------------------------------------------------------
// Reference model: a map from sequence to payload, with base, size, last and taken.

namespace {
// Keys are slot indexes counted from the base, not sequences, so the map has no wrap to deal with.
// Whether a key is present is what the comparisons use.
struct Model {
    u32 base, size = 4, last, taken = 0;
    std::map<u32, bool> held;  // index -> has data
    explicit Model(u32 b) : base(b), last(b) {}
    // One unsigned comparison checks both ends. The base itself gives 0xFFFFFFFF and fails; with
    // base 0xFFFFFFFD, sequence 0 gives 2 and passes for size 4.
    bool contains(u32 s) const { return s - (base + 1) < size; }
    bool insert(u32 s) {
        if (!contains(s) || held.count(s - base - 1)) return false;
        held[s - base - 1] = true;
        if (s == last + 1) last = s;
        return true;
    }
    // Refuses the base itself and anything beyond last, so an entry behind a gap cannot be
    // acknowledged. Otherwise entries below the distance vanish and the rest move down: with a
    // distance of 2, slot 3 becomes slot 1.
    u32 acknowledge(u32 n) {
        u32 off = n - base;
        if (off == 0 || off > last - base || off > size) return 2;
        std::map<u32, bool> moved;
        for (auto& [i, d] : held)
            if (i >= off) moved[i - off] = d;
        held = moved;
        base = n;
        last = n;
        // Taken counts slots from the base, so after a slide it starts again at slot 0.
        taken = 0;
        // Follows the held entries from slot 0 up to the first gap; with nothing in slot 0, last
        // stays at the new base.
        for (u32 i = 0; held.count(i); ++i) last = base + 1 + i;
        return 1;
    }
    // Taking also sets last to the entry just taken, even if that moves it back. With 101 to 103
    // held and last at 103, the first take puts last at 101, and an acknowledgement of 102 is then
    // refused until 102 is taken too.
    bool take() {
        if (taken >= size || !held.count(taken)) return false;
        last = base + 1 + taken;
        ++taken;
        return true;
    }
    void resize(u64 n) {
        // The map is ordered, so its last key is the highest held slot: entries in slots 0 and 5
        // give a floor of 6.
        u64 floor = held.empty() ? 1 : held.rbegin()->first + 1;
        if (n < floor) n = floor;
        if (n > COMMDGWN_MAX_CAPACITY) n = COMMDGWN_MAX_CAPACITY;
        size = static_cast<u32>(n);
        if (taken > size) taken = size;
    }
};

// Compares the full state after a step. A failed ASSERT leaves only this helper, not the calling
// test, so the step number in the message shows where the two first differed.
void expect_same(const commdgwn_desc& w, const Model& m, int step) {
    ASSERT_EQ(w.base, m.base) << step;
    ASSERT_EQ(w.first, m.base + 1) << step;
    ASSERT_EQ(w.top, m.base + m.size) << step;
    ASSERT_EQ(w.size, m.size) << step;
    ASSERT_EQ(w.last, m.last) << step;
    ASSERT_EQ(w.free_slots, m.size - m.held.size()) << step;
    ASSERT_EQ(w.taken, m.taken) << step;
    for (u32 i = 0; i < w.size; ++i) {
        ASSERT_EQ(w.entries[i].occupied != 0, m.held.count(i) != 0) << step << " slot " << i;
        // Header-only entries have no payload to compare.
        if (w.entries[i].occupied && w.entries[i].data != nullptr) {
            u32 s;
            std::memcpy(&s, w.entries[i].data, 4);
            ASSERT_EQ(s, m.base + 1 + i) << step;  // each payload stays with its sequence
            ASSERT_EQ(w.entries[i].window_sequence, s);
        }
    }
}
}  // namespace

// The parameter seeds the generator, so a failing run can be repeated exactly.
class DatagramWindowModel : public ::testing::TestWithParam<u32> {};

TEST_P(DatagramWindowModel, AgreesWithTheModelAcrossTheWrap) {
    std::mt19937 random(GetParam());
    // 41 numbers below the wrap, so a few slides carry the window across it.
    u32 start = 0xFFFFFFFFu - 40;
    Window x;
    x.w.base = start;
    x.w.first = start + 1;
    x.w.last = start;
    x.w.top = start + 4;
    Model m(start);
    for (int step = 0; step < 4000; ++step) {
        u32 op = random() % 10;
        if (op < 5) {
            // Ranges from base - 2 to base + size + 3, three numbers beyond either end of the
            // window, so refused inserts are tried along with accepted ones.
            u32 s = m.base + 1 + static_cast<u32>(random() % (m.size + 6)) - 3;
            bool with_data = random() % 4 != 0;
            ASSERT_EQ(insert(&x.w, s, with_data), m.insert(s)) << step;
        } else if (op < 7) {
            // Ranges from base - 1 to base + size + 2, which covers the base itself and numbers
            // past the top.
            u32 n = m.base + static_cast<u32>(random() % (m.size + 4)) - 1;
            if (random() % 16 == 0) n = m.base + 0x80000000u;  // hostile number
            ASSERT_EQ(datagram_window_acknowledge(&x.w, n), m.acknowledge(n)) << step;
        } else if (op < 9) {
            const commdgwn_entry* e = datagram_window_take_next(&x.w);
            ASSERT_EQ(e != nullptr, m.take()) << step;
        } else {
            // The request may be 0 or smaller than what is held, which exercises the lower bound
            // as well as growth.
            u64 n = random() % 40;
            datagram_window_resize(&x.w, n);
            m.resize(n);
        }
        expect_same(x.w, m, step);
    }
    // The base only moves forward, so a value below the start can only come from passing zero.
    EXPECT_LT(m.base, start);  // the run went across the wrap
}

// Fixed seeds keep the runs the same each time.
INSTANTIATE_TEST_SUITE_P(Seeds, DatagramWindowModel, ::testing::Values(1u, 2u, 3u, 7u, 42u));
