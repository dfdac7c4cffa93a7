// The item queue and the node fifo: order, peeking, removal, the fifo's time
// budget and node reuse, and many producers with many consumers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>
#include "foundation/fifo.h"
#include "foundation/work_queue.h"

namespace {

// Items in these tests are small integers carried in the pointer itself. They are never
// dereferenced, so there is nothing to free.
void* as_item(std::uintptr_t v) { return reinterpret_cast<void*>(v); }
std::uintptr_t as_value(void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(WorkQueue, KeepsArrivalOrderAndPeeksWithoutTaking) {
    pqueue_desc* q = work_queue_create();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(work_queue_try_get(q), nullptr);
    for (std::uintptr_t v : {1, 2, 3}) ASSERT_EQ(work_queue_put(q, as_item(v)), TVN_RC_OKAY);
    // Looking at the head returns 1 but leaves it queued, so the count below is still 3.
    EXPECT_EQ(as_value(work_queue_try_get(q)), 1u);
    EXPECT_EQ(work_queue_count(q), 3u);
    for (std::uintptr_t v : {1, 2, 3}) EXPECT_EQ(as_value(work_queue_get(q)), v);
    EXPECT_EQ(work_queue_count(q), 0u);
    work_queue_destroy(q);
}

TEST(WorkQueue, SearchRemovesEveryMatchAndKeepsTheRest) {
    pqueue_desc* q = work_queue_create();
    for (std::uintptr_t v = 1; v <= 6; ++v) (void)work_queue_put(q, as_item(v));
    // A nonzero result from the callback removes the item. Of 1 to 6 the even values go, and 1, 3
    // and 5 must keep their order.
    work_queue_search(q, nullptr, [](void*, void* item) { return int(as_value(item) % 2 == 0); });
    EXPECT_EQ(work_queue_count(q), 3u);
    for (std::uintptr_t v : {1, 3, 5}) EXPECT_EQ(as_value(work_queue_get(q)), v);
    // Emptied by a search, the queue makes a later taker wait for a new item.
    EXPECT_EQ(work_queue_put(q, as_item(7)), TVN_RC_OKAY);
    work_queue_search(q, nullptr, [](void*, void*) { return 1; });
    // The delay lets the main thread reach its get first, so that it really waits. A get that
    // returned early because of the removed item 7 would not yield 8.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(work_queue_put(q, as_item(8)), TVN_RC_OKAY);
    });
    EXPECT_EQ(as_value(work_queue_get(q)), 8u);
    late.join();
    work_queue_destroy(q);
}

// A timed get returns an item that comes within its time, and NULL when
// none does; the wait ends near its limit, not at once and not much later.
TEST(WorkQueue, TimedGetWaitsNoLongerThanItsLimit) {
    using clock = std::chrono::steady_clock;
    pqueue_desc* q = work_queue_create();
    ASSERT_NE(q, nullptr);
    auto started = clock::now();
    EXPECT_EQ(work_queue_get_timed(q, 150), nullptr);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
    // The lower bound allows 10 ms of timer slack under the 150 ms limit; the upper one is wide so
    // that a busy machine does not fail the test.
    EXPECT_GE(waited, 140);
    EXPECT_LT(waited, 2000);
    EXPECT_EQ(work_queue_get_timed(q, 0), nullptr);

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(work_queue_put(q, as_item(9)), TVN_RC_OKAY);
    });
    // The limit is far above the producer's 50 ms delay, so only a lost wake-up would let it run
    // out.
    EXPECT_EQ(as_value(work_queue_get_timed(q, 10000)), 9u);
    late.join();
    ASSERT_EQ(work_queue_put(q, as_item(10)), TVN_RC_OKAY);
    // A zero limit still takes an item that is already queued.
    EXPECT_EQ(as_value(work_queue_get_timed(q, 0)), 10u);
    work_queue_destroy(q);
}

// How many items the fifo's callbacks have created and released.
struct counting_items {
    std::atomic<int> made{0};
    std::atomic<int> freed{0};
};
counting_items* counts_of = nullptr;  // the callbacks' view of the current test

// The callbacks are plain functions that receive only the fifo, so they reach the test's counters
// through the global pointer.
void* make_item(fifo_desc*) {
    ++counts_of->made;
    return new int(counts_of->made.load());
}
void free_item(void* item, fifo_desc*) {
    ++counts_of->freed;
    delete static_cast<int*>(item);
}

// Gives each test its own fifo and counters. The global pointer is set before the fifo is created,
// because the callbacks follow it whenever they run.
struct Fifo : testing::Test {
    void SetUp() override {
        counts_of = &counts;
        fifo = fifo_create(make_item, free_item);
        ASSERT_NE(fifo, nullptr);
    }
    // Runs while the counters still exist, since destroying the fifo calls free_item. A test that
    // destroys the fifo itself must null the pointer to prevent a second destroy.
    void TearDown() override {
        if (fifo) fifo_destroy(fifo);
    }
    counting_items counts;
    fifo_desc* fifo = nullptr;
};

// A freed node is kept as a spare with its item attached. The next request gets the same node and
// the same item, so the create callback has run only once.
TEST_F(Fifo, ReturnedNodeKeepsItsItem) {
    fifo_node* node = fifo_get_node(fifo);
    ASSERT_NE(node, nullptr);
    void* item = node->item;
    fifo_free_node(fifo, node);
    fifo_node* again = fifo_get_node(fifo);
    EXPECT_EQ(again, node);
    EXPECT_EQ(again->item, item);
    EXPECT_EQ(counts.made.load(), 1);
    fifo_free_node(fifo, again);
}

// Two nodes are still queued and three are spare when the fifo goes; all five items must be
// released.
TEST_F(Fifo, DestroyFreesQueuedAndSpareItems) {
    fifo_node* nodes[5];
    for (auto& n : nodes) n = fifo_get_node(fifo);
    fifo_put(fifo, nodes[0]);
    fifo_put(fifo, nodes[1]);
    for (int i = 2; i < 5; ++i) fifo_free_node(fifo, nodes[i]);
    fifo_destroy(fifo);
    fifo = nullptr;
    EXPECT_EQ(counts.freed.load(), 5);
}

TEST_F(Fifo, KeepsOrder) {
    std::vector<fifo_node*> put;
    for (int i = 0; i < 3; ++i) {
        put.push_back(fifo_get_node(fifo));
        fifo_put(fifo, put.back());
    }
    for (fifo_node* expected : put) {
        // With a zero budget the get takes what is queued and does not wait.
        u32 budget = 0;
        fifo_node* got = fifo_get(fifo, &budget);
        EXPECT_EQ(got, expected);
        fifo_free_node(fifo, got);
    }
}

// The budget is both input and output: a get that finds nothing uses it up, so 150 comes back as
// 0.
TEST_F(Fifo, EmptyFifoSpendsTheWholeBudget) {
    u32 budget = 0;
    EXPECT_EQ(fifo_get(fifo, &budget), nullptr);
    EXPECT_EQ(budget, 0u);
    budget = 150;
    EXPECT_EQ(fifo_get(fifo, &budget), nullptr);
    EXPECT_EQ(budget, 0u);
}

TEST_F(Fifo, WaitingTakesTheTimeSpentOffTheBudget) {
    fifo_node* node = fifo_get_node(fifo);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fifo_put(fifo, node);
    });
    u32 budget = 20000;
    fifo_node* got = fifo_get(fifo, &budget);
    producer.join();
    EXPECT_EQ(got, node);
    // A wait of about 300 ms leaves roughly 19700 of 20000; the bound of 19800 tolerates some
    // inaccuracy in the timing.
    EXPECT_LT(budget, 20000u - 200u);  // at least most of the 300 ms was counted
    EXPECT_GT(budget, 0u);
    fifo_free_node(fifo, got);
}

// Many producers and consumers on one queue: every item arrives exactly once.
struct queue_face {
    const char* label;
    void* (*create)();
    void (*destroy)(void* q);
    void (*put)(void* q, std::uintptr_t value);
    std::uintptr_t (*take)(void* q);
    void (*drain)(void* q);  // drops what is left without waiting
};

// A fifo whose nodes each own one heap integer, which is where the value travels; the release
// callback deletes it.
void* fifo_create_plain() {
    return fifo_create([](fifo_desc*) -> void* { return new std::uintptr_t(0); },
                       [](void* item, fifo_desc*) { delete static_cast<std::uintptr_t*>(item); });
}

const queue_face QUEUES[] = {
    {"pqueue", [] { return static_cast<void*>(work_queue_create()); },
     [](void* q) { work_queue_destroy(static_cast<pqueue_desc*>(q)); },
     [](void* q, std::uintptr_t v) { (void)work_queue_put(static_cast<pqueue_desc*>(q), as_item(v)); },
     [](void* q) { return as_value(work_queue_get(static_cast<pqueue_desc*>(q))); },
     [](void* q) {
         // Loops on the count, not on the returned item, because a queued stop value is 0 and
         // looks the same as a null result.
         auto* p = static_cast<pqueue_desc*>(q);
         while (work_queue_count(p) > 0) work_queue_get(p);
     }},
    {"fifo", fifo_create_plain, [](void* q) { fifo_destroy(static_cast<fifo_desc*>(q)); },
     [](void* q, std::uintptr_t v) {
         auto* f = static_cast<fifo_desc*>(q);
         // The node belongs to this producer until it is put, so the value must be stored in it
         // first.
         fifo_node* n = fifo_get_node(f);
         *static_cast<std::uintptr_t*>(n->item) = v;
         fifo_put(f, n);
     },
     [](void* q) {
         auto* f = static_cast<fifo_desc*>(q);
         u32 budget = FIFO_WAIT_INDEFINITE;
         fifo_node* n = fifo_get(f, &budget);
         // The value is copied out before the node is freed, since a producer may reuse the node
         // and overwrite its item right away.
         std::uintptr_t v = *static_cast<std::uintptr_t*>(n->item);
         fifo_free_node(f, n);
         return v;
     },
     [](void* q) {
         auto* f = static_cast<fifo_desc*>(q);
         // With no budget the get returns null as soon as the fifo is empty, which ends the loop.
         u32 none = 0;
         while (fifo_node* n = fifo_get(f, &none)) fifo_free_node(f, n);
     }},
};

void PrintTo(const queue_face& k, std::ostream* os) { *os << k.label; }

struct ManyToMany : testing::TestWithParam<queue_face> {};

// Each value is unique: producer 0 sends 1 to 20000 and producer 3 sends 60001 to 80000. Consumers
// count arrivals by value, so a zero shows a loss and a count above one a duplicate.
TEST_P(ManyToMany, LosesAndDuplicatesNothing) {
    const queue_face& face = GetParam();
    constexpr int PRODUCERS = 4, CONSUMERS = 4, PER_PRODUCER = 20000;
    constexpr std::uintptr_t STOP = 0;  // values are 1 .. PRODUCERS * PER_PRODUCER
    void* q = face.create();
    ASSERT_NE(q, nullptr);
    // One slot more than there are values, so a value is its own index; slot 0 belongs to the stop
    // value and stays unused. The counters are atomic because consumers share them.
    std::vector<std::atomic<int>> seen(PRODUCERS * PER_PRODUCER + 1);
    std::atomic<int> consumers_done{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < CONSUMERS; ++c)
        threads.emplace_back([&] {
            for (std::uintptr_t v; (v = face.take(q)) != STOP;) ++seen[v];
            ++consumers_done;
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&, p] {
            for (int i = 1; i <= PER_PRODUCER; ++i) face.put(q, std::uintptr_t(p * PER_PRODUCER + i));
        });
    // The stop values may go in only after all producers are done. Each consumer takes one and
    // leaves, so an earlier stop could end the consumers with values still queued.
    for (auto& t : producers) t.join();
    for (int c = 0; c < CONSUMERS; ++c) face.put(q, STOP);
    // Bounded: a consumer left asleep with items queued is a failure, not a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (consumers_done.load() < CONSUMERS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(consumers_done.load(), CONSUMERS) << "consumers stalled";
    // The failure is already recorded here; this only wakes the remaining consumers so that the
    // joins below can return.
    while (consumers_done.load() < CONSUMERS) {
        face.put(q, STOP);  // release the stalled ones so the test can end
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The tallies are read only after every consumer has finished.
    for (auto& t : threads) t.join();
    int lost = 0, duplicated = 0;
    for (std::size_t v = 1; v < seen.size(); ++v) {
        if (seen[v] == 0) ++lost;
        if (seen[v] > 1) ++duplicated;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicated, 0);
    face.drain(q);  // extra stop values
    face.destroy(q);
}

INSTANTIATE_TEST_SUITE_P(Queues, ManyToMany, testing::ValuesIn(QUEUES),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
