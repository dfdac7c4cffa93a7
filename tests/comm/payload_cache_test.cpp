// Payload-file cache: registration with its space check, chunk storing, sends
// that read, release and expiry, eviction, the payload folder's files, start-up
// and shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_fixture.h"
#include "comm/payload_cache.h"
#include "foundation/message_numbers.h"
#include "foundation/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Lets a unique_ptr own a registration. Destroying one also releases the users it added, so
// r.reset() in the tests stands for a setup that ends without calling payload_cache_release
// itself.
struct registration_deleter {
    void operator()(payload_registration* r) const { payload_cache_registration_destroy(r); }
};
using registration_ptr = std::unique_ptr<payload_registration, registration_deleter>;
// Closing a reader gives up the hold it has on its payload. In tests that declare the reader after
// the registration, the reader is closed first, because locals are destroyed in reverse order.
struct reader_deleter {
    void operator()(payload_reader* r) const { payload_cache_reader_close(r); }
};
using reader_ptr = std::unique_ptr<payload_reader, reader_deleter>;

// The limits most tests run with. A file of up to THRESHOLD bytes is held in memory and a larger
// one on disk, so 1000 bytes count against MEMORY_LIMIT and 1001 against DISK_LIMIT.
constexpr u32 DISK_LIMIT = 1000000;
constexpr u32 MEMORY_LIMIT = 5000;
constexpr u32 THRESHOLD = 1000;
// 2^40 bytes is more than a 32-bit limit can express, so the configured disk limit decides unless
// a test lowers g_free_space.
constexpr u64 PLENTY = u64(1) << 40;

// The query is a plain function pointer and can carry no state of its own, so its answer lives in
// a global. SetUp resets it, which keeps a value set by one test out of the next.
u64 g_free_space = PLENTY;
u64 fake_free_space(const char*) { return g_free_space; }

// The id depends on the seed alone: entry(1, 100) and entry(1, 101) name the same payload with
// different sizes. The bytes wrap at 256, and the first one equals the seed, so e.id[0] is enough
// to rebuild the expected contents with bytes_of.
payload_cache_entry entry(u8 seed, u32 size) {
    payload_cache_entry e{};
    for (u32 i = 0; i < PAYLOAD_ID_SIZE; ++i) e.id[i] = static_cast<u8>(seed + i);
    e.size = size;
    return e;
}

// Each byte is seed * 31 + i * 7 modulo 256: seed 1 gives 31, 38, 45 and so on. The pattern
// repeats only after 256 bytes, so a chunk of 300 stored at the wrong place or left out shows in a
// comparison, and two different seeds differ at every position.
std::vector<u8> bytes_of(u8 seed, u32 size) {
    std::vector<u8> b(size);
    for (u32 i = 0; i < size; ++i) b[i] = static_cast<u8>(seed * 31 + i * 7);
    return b;
}

std::string hex(const payload_cache_entry& e) {
    char text[PAYLOAD_ID_HEX_SIZE];
    payload_cache_id_to_hex(text, e.id);
    return text;
}

// For payloads that must be cached: a failed lookup fails the test but lets it go on, with the id
// in the message. Where absence is a valid answer, use cached(), which expects nothing.
payload_cache_info info_of(const payload_cache_entry& e) {
    payload_cache_info info{};
    EXPECT_TRUE(payload_cache_lookup(e.id, &info)) << hex(e);
    return info;
}

bool cached(const payload_cache_entry& e) {
    payload_cache_info info{};
    return payload_cache_lookup(e.id, &info);
}

class PayloadCache : public ::testing::Test {
protected:
    // The cache is shared by the whole process, so every test starts it on its own scratch folder
    // and sets the limits again. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        g_free_space = PLENTY;
        ASSERT_EQ(payload_cache_init(home_.path().c_str(), status_.get()), TVN_RC_OKAY);
        payload_cache_set_free_space_query(fake_free_space);
        payload_cache_set_limits(DISK_LIMIT, MEMORY_LIMIT, THRESHOLD);
    }
    // Runs after the locals of the test body are gone, so their registrations and readers are
    // already closed, and before home_ is destroyed, so the folder still exists while the cache
    // shuts down.
    void TearDown() override {
        payload_cache_term();
        payload_cache_set_free_space_query(nullptr);
    }

    std::string folder() const { return home_.file(PAYLOAD_CACHE_FOLDER); }
    std::string file_of(const payload_cache_entry& e) const { return folder() + "/" + hex(e); }

    // Creates an empty registration, which has no users and no room taken until a list is
    // registered with it.
    registration_ptr reg() { return registration_ptr(payload_cache_registration_create()); }

    // Registers the list and returns its needs-data bytes.
    std::vector<u8> add(payload_registration* r, const std::vector<payload_cache_entry>& list,
                        tvn_rc expected = TVN_RC_OKAY) {
        // 9 is neither of the two answers, 0 (cached) and 1 (send the bytes), so an element that
        // the call left unwritten shows up when a test compares the result.
        std::vector<u8> needs(list.size(), 9);
        status_clear(status_.get());
        EXPECT_EQ(payload_cache_register(r, list.data(), static_cast<u32>(list.size()), needs.data(), status_.get()),
                  expected);
        return needs;
    }

    // Stores the whole file in chunks of at most `chunk` bytes.
    tvn_rc store(payload_registration* r, const payload_cache_entry& e, const std::vector<u8>& bytes,
                 u32 chunk = 300) {
        // The status is cleared first, so what expect_status reads afterwards comes from this
        // transfer and not from an earlier failure.
        status_clear(status_.get());
        u32 at = 0;
        // With 1001 bytes and the default chunk this sends 300, 300, 300 and 101, the last one
        // flagged. The body runs before the test, so an empty vector would still send one flagged
        // chunk of length 0. The first refused chunk ends the transfer with its code.
        do {
            u32 n = std::min<u32>(chunk, static_cast<u32>(bytes.size()) - at);
            u8 last = at + n == bytes.size() ? 1 : 0;
            tvn_rc rc = payload_cache_store_chunk(r, e.id, bytes.data() + at, n, last, status_.get());
            if (rc != TVN_RC_OKAY) return rc;
            at += n;
        } while (at < bytes.size());
        return TVN_RC_OKAY;
    }

    // A registration that holds the file, complete.
    registration_ptr received(const payload_cache_entry& e) {
        // The file must still need its bytes: chunks for a payload that is already complete are
        // refused, so calling this for one that is cached and received fails the test. The
        // contents are bytes_of(e.id[0], e.size), which the later comparisons rely on.
        registration_ptr r = reg();
        add(r.get(), {e});
        EXPECT_EQ(store(r.get(), e, bytes_of(e.id[0], e.size)), TVN_RC_OKAY);
        return r;
    }

    // Gives back the whole payload, or an empty vector when the open or a read fails. A registered
    // file has at least one byte, so an empty result cannot be mistaken for a good one.
    std::vector<u8> read_all(const payload_cache_entry& e) {
        payload_reader* raw = nullptr;
        if (payload_cache_reader_open(e.id, &raw, status_.get()) != TVN_RC_OKAY) return {};
        reader_ptr reader(raw);
        std::vector<u8> out;
        for (u32 at = 0; at < e.size;) {
            // One read may not ask for more than the reader's buffer holds. Each piece is copied
            // into out before the next call, so nothing here depends on an earlier pointer staying
            // valid.
            u32 n = std::min<u32>(PAYLOAD_CACHE_READ_BUFFER_SIZE, e.size - at);
            const u8* bytes = nullptr;
            if (payload_cache_reader_get(reader.get(), at, n, &bytes, status_.get()) != TVN_RC_OKAY) return {};
            out.insert(out.end(), bytes, bytes + n);
            at += n;
        }
        return out;
    }

    // Checks the status left by the latest call on status_, so it has to come before any other
    // call that writes to it, the add and store helpers included.
    void expect_status(tvn_rc rc, u32 message) {
        EXPECT_EQ(status_->return_code, rc);
        EXPECT_EQ(status_->primary.index, message);
    }

    scratch_dir home_;
    status_ptr status_ = make_status();
};

TEST(PayloadCacheId, IsThirtyTwoLowercaseHexDigitsFirstByteFirst) {
    // The eleven bytes not listed are zero. 0x0a shows that a leading zero digit is kept, and 0xff
    // that letters come out in lower case.
    u8 id[PAYLOAD_ID_SIZE] = {0x0a, 0xff, 0x10, 0x00, 0x9c};
    char text[PAYLOAD_ID_HEX_SIZE];
    payload_cache_id_to_hex(text, id);
    EXPECT_STREQ(text, "0aff10009c0000000000000000000000");
}

TEST_F(PayloadCache, NewFilesNeedTheirBytesAndGoToMemoryUpToTheThreshold) {
    // The rows stand on both sides of the threshold: exactly 1000 bytes still go to memory, 1001
    // go to disk.
    struct row {
        u32 size;
        u8 on_disk;
    } rows[] = {{1, 0}, {THRESHOLD, 0}, {THRESHOLD + 1, 1}, {200000, 1}};
    registration_ptr r = reg();
    u32 memory = 0, disk = 0;
    u8 seed = 0;
    for (const row& w : rows) {
        // Seeds 20, 40, 60 and 80 give four separate payloads, all held by one registration, which
        // may register several lists one after another.
        payload_cache_entry e = entry(seed += 20, w.size);
        EXPECT_EQ(add(r.get(), {e}), std::vector<u8>{1}) << w.size;
        payload_cache_info info = info_of(e);
        EXPECT_EQ(info.on_disk, w.on_disk) << w.size;
        EXPECT_EQ(info.state, FEPL_NEEDED);
        EXPECT_EQ(info.number_of_users, 1u);
        (w.on_disk ? disk : memory) += w.size;
        // Room is charged at registration, before a byte has arrived. After the four rows memory
        // stands at 1 + 1000 = 1001 and disk at 1001 + 200000 = 201001.
        EXPECT_EQ(payload_cache_get_memory_usage(), memory);
        EXPECT_EQ(payload_cache_get_disk_usage(), disk);
    }
}

TEST_F(PayloadCache, StoredPayloadsReadBackByteForByte) {
    // The first two sizes cover memory and disk at the threshold. The third makes read_all take
    // three full buffers and then a short read of 17 bytes.
    for (u32 size : {THRESHOLD, THRESHOLD + 1, 3 * PAYLOAD_CACHE_READ_BUFFER_SIZE + 17}) {
        payload_cache_entry e = entry(static_cast<u8>(size), size);
        registration_ptr r = reg();
        add(r.get(), {e});
        ASSERT_EQ(store(r.get(), e, bytes_of(e.id[0], size), 32000 - 24), TVN_RC_OKAY) << size;
        EXPECT_EQ(info_of(e).state, FEPL_RECEIVED);
        EXPECT_EQ(read_all(e), bytes_of(e.id[0], size)) << size;
    }
}

TEST_F(PayloadCache, DiskFilesAreNamedByTheirIdAndPrivate) {
    payload_cache_entry e = entry(0x0a, THRESHOLD + 5);
    // Changes the second byte from 0x0b to 0xff. The first byte stays, so received() still stores
    // contents that match the id's seed.
    e.id[1] = 0xff;
    registration_ptr r = received(e);
    ASSERT_TRUE(fs::is_regular_file(file_of(e)));
    EXPECT_EQ(hex(e).substr(0, 4), "0aff");
    struct stat file_info, folder_info;
    ASSERT_EQ(stat(file_of(e).c_str(), &file_info), 0);
    ASSERT_EQ(stat(folder().c_str(), &folder_info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the comparison fails
    // if any permission beyond the owner's is present.
    EXPECT_EQ(file_info.st_mode & 07777, 0600u);
    EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
    EXPECT_EQ(file_info.st_size, THRESHOLD + 5);
}

TEST_F(PayloadCache, AFileStoresNextToOthersAndTheFolderIsNeverRemade) {
    fs::create_directory(folder());
    // Mode 0750 differs from the 0700 the cache gives a folder it creates, so a folder that was
    // replaced or had its mode changed would be noticed.
    fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(folder() + "/notes.txt") << "kept";
    payload_cache_entry e = entry(1, THRESHOLD + 1);
    registration_ptr r = received(e);
    EXPECT_TRUE(fs::exists(folder() + "/notes.txt"));
    struct stat folder_info;
    ASSERT_EQ(stat(folder().c_str(), &folder_info), 0);
    EXPECT_EQ(folder_info.st_mode & 07777, 0750u);  // an existing folder keeps its mode
    EXPECT_EQ(read_all(e), bytes_of(1, THRESHOLD + 1));
}

TEST_F(PayloadCache, RepeatingAListNeedsNothingAndAddsAUser) {
    payload_cache_entry small = entry(1, 10), big = entry(2, THRESHOLD * 3);
    registration_ptr first = received(small);
    add(first.get(), {big});
    ASSERT_EQ(store(first.get(), big, bytes_of(2, big.size)), TVN_RC_OKAY);
    // The second registration gets 0 for both files and becomes a second user of each. Usage stays
    // at 10 and 3000, since a payload's size is charged once however many registrations hold it.
    registration_ptr second = reg();
    EXPECT_EQ(add(second.get(), {small, big}), (std::vector<u8>{0, 0}));
    EXPECT_EQ(info_of(small).number_of_users, 2u);
    EXPECT_EQ(info_of(big).number_of_users, 2u);
    EXPECT_EQ(payload_cache_get_memory_usage(), 10u);
    EXPECT_EQ(payload_cache_get_disk_usage(), THRESHOLD * 3);
}

TEST_F(PayloadCache, ARepeatedIdCountsOnce) {
    payload_cache_entry e = entry(1, 100);
    registration_ptr r = reg();
    // The third element names the id of the first, whose bytes are already asked for, so it gets
    // 0. Only 100 + 50 bytes are charged, and the registration counts as one user of e even after
    // listing it again.
    EXPECT_EQ(add(r.get(), {e, entry(2, 50), e}), (std::vector<u8>{1, 1, 0}));
    EXPECT_EQ(add(r.get(), {e}), std::vector<u8>{0});  // the registration holds it already
    EXPECT_EQ(info_of(e).number_of_users, 1u);
    EXPECT_EQ(payload_cache_get_memory_usage(), 150u);
}

TEST_F(PayloadCache, MalformedListsAreRefusedAndChangeNothing) {
    registration_ptr holder = received(entry(1, 100));
    struct row {
        const char* what;
        // Each list starts with an acceptable file, so the refusal also has to leave no trace of
        // an entry that came before the faulty one.
        std::vector<payload_cache_entry> list;
    } rows[] = {
        {"size 0", {entry(5, 10), entry(6, 0)}},
        {"size other than the cached one", {entry(5, 10), entry(1, 101)}},
        {"a repeated id with another size", {entry(5, 10), entry(5, 11)}},
    };
    for (const row& w : rows) {
        registration_ptr r = reg();
        std::vector<u8> needs = add(r.get(), w.list, TVN_RC_PROTOCOL_ERROR);
        expect_status(TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD);
        // A refused list asks for nothing: every element is set to 0, including the one for the
        // valid first file.
        EXPECT_EQ(needs, std::vector<u8>(w.list.size(), 0)) << w.what;
        EXPECT_FALSE(cached(entry(5, 10))) << w.what;
        EXPECT_EQ(info_of(entry(1, 100)).number_of_users, 1u) << w.what;
        EXPECT_EQ(payload_cache_get_memory_usage(), 100u) << w.what;
    }
}

TEST_F(PayloadCache, AListThatDoesNotFitIsRefusedWithTheRoomLeft) {
    // Memory takes 2500 bytes here, so 1000 + 1000 fit and leave 500, too little for the 800 that
    // follow. The disk limit of 0 refuses even the smallest disk file, 1001 bytes.
    payload_cache_set_limits(0, 2500, THRESHOLD);
    struct row {
        const char* what;
        std::vector<payload_cache_entry> list;
        u32 message;
        std::string size, room;
    } rows[] = {
        {"memory", {entry(10, 1000), entry(11, 1000), entry(12, 800)}, MSG_PAYLOAD_NO_MEMORY, "800", "500"},
        {"disk limit 0", {entry(13, THRESHOLD + 1)}, MSG_PAYLOAD_NO_DISK, std::to_string(THRESHOLD + 1), "0"},
    };
    for (const row& w : rows) {
        registration_ptr r = reg();
        add(r.get(), w.list, TVN_RC_ERROR);
        expect_status(TVN_RC_ERROR, w.message);
        // The message carries the size of the file that did not fit and the room left at that
        // point. The earlier files of the same list are already subtracted, although they are
        // rolled back afterwards.
        EXPECT_EQ(replacement(status_->primary, 0), w.size) << w.what;
        EXPECT_EQ(replacement(status_->primary, 1), w.room) << w.what;
        for (const auto& e : w.list) EXPECT_FALSE(cached(e)) << w.what;
        EXPECT_EQ(payload_cache_get_memory_usage(), 0u) << w.what;
    }
}

TEST_F(PayloadCache, AFailedListRollsBackTheRoomItsEarlierFilesTook) {
    // 50000 goes to disk, 1000 to memory, and 600 exceeds the 500 bytes of memory left. The
    // failure therefore has to undo charges on both counters.
    payload_cache_set_limits(DISK_LIMIT, 1500, THRESHOLD);
    registration_ptr r = reg();
    add(r.get(), {entry(1, 50000), entry(2, 1000), entry(3, 600)}, TVN_RC_ERROR);
    expect_status(TVN_RC_ERROR, MSG_PAYLOAD_NO_MEMORY);
    EXPECT_EQ(payload_cache_get_disk_usage(), 0u);
    EXPECT_EQ(payload_cache_get_memory_usage(), 0u);
    EXPECT_FALSE(cached(entry(1, 50000)));
    EXPECT_FALSE(cached(entry(2, 1000)));
    // The same registration then takes a list that fits.
    EXPECT_EQ(add(r.get(), {entry(1, 50000)}), std::vector<u8>{1});
    EXPECT_EQ(payload_cache_get_disk_usage(), 50000u);
}

TEST_F(PayloadCache, UsageArithmeticDoesNotWrap) {
    // Two files of 0xFFFFFFF0 bytes add up to 0xFFFFFFE0 in 32 bits, which is below the limit and
    // would seem to fit. Computed without wrapping, the room after the first is 0xFFFFFFFF -
    // 0xFFFFFFF0 = 15. This threshold puts both files in memory.
    payload_cache_set_limits(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
    registration_ptr r = reg();
    add(r.get(), {entry(1, 0xFFFFFFF0u), entry(2, 0xFFFFFFF0u)}, TVN_RC_ERROR);
    expect_status(TVN_RC_ERROR, MSG_PAYLOAD_NO_MEMORY);
    EXPECT_EQ(replacement(status_->primary, 1), "15");
    // With a threshold of 0 the same sizes go to disk, so the other counter gets the same check.
    // The faked free space is larger than the limit, so the limit decides here too.
    payload_cache_set_limits(0xFFFFFFFFu, 0, 0);
    add(r.get(), {entry(3, 0xFFFFFFF0u), entry(4, 0xFFFFFFF0u)}, TVN_RC_ERROR);
    expect_status(TVN_RC_ERROR, MSG_PAYLOAD_NO_DISK);
    EXPECT_EQ(replacement(status_->primary, 1), "15");
    EXPECT_EQ(payload_cache_get_disk_usage(), 0u);
}

TEST_F(PayloadCache, UsageIsClampedAtZeroWhenFilesLeaveAfterTheCountersWereReset) {
    registration_ptr a = received(entry(1, 100));
    registration_ptr b = received(entry(2, THRESHOLD + 1));
    // Changes the limits while 100 memory bytes and 1001 disk bytes are held. Taking 100 from an
    // unsigned counter that stands at 0 would wrap to 4294967196, and later lists would then find
    // no room.
    payload_cache_set_limits(0, MEMORY_LIMIT, THRESHOLD);
    payload_cache_release(a.get(), 1);
    payload_cache_release(b.get(), 1);  // kept, then expired once
    registration_ptr idle = received(entry(3, 10));
    payload_cache_release(idle.get(), 1);  // deleted
    // The disk file must really have left the cache by now, otherwise a disk usage of 0 would say
    // nothing about subtracting its size.
    ASSERT_FALSE(cached(entry(2, THRESHOLD + 1)));
    EXPECT_EQ(payload_cache_get_memory_usage(), 0u);
    EXPECT_EQ(payload_cache_get_disk_usage(), 0u);
}

TEST_F(PayloadCache, DiskRoomIsTheSmallerOfTheLimitLeftAndTheFreeSpace) {
    struct row {
        u32 limit;
        u64 free_space;
        u32 available;
    } rows[] = {{100, (u64(1) << 32) + 5, 100}, {DISK_LIMIT, 50, 50}, {0, PLENTY, 0}};
    for (const row& w : rows) {
        payload_cache_set_limits(w.limit, MEMORY_LIMIT, THRESHOLD);
        g_free_space = w.free_space;
        EXPECT_EQ(payload_cache_get_disk_available(), w.available) << w.limit;
    }
    // Files of one list share the free space: it is not counted once per file.
    payload_cache_set_limits(DISK_LIMIT, MEMORY_LIMIT, THRESHOLD);
    // The fake answers 3000 however much has been registered, so the check has to subtract the
    // first file's 2000 bytes itself. That leaves 1000 for the second, although DISK_LIMIT would
    // admit both.
    g_free_space = 3000;
    registration_ptr r = reg();
    add(r.get(), {entry(1, 2000), entry(2, 2000)}, TVN_RC_ERROR);
    expect_status(TVN_RC_ERROR, MSG_PAYLOAD_NO_DISK);
    EXPECT_EQ(replacement(status_->primary, 1), "1000");
}

TEST_F(PayloadCache, ChunksOutsideTheFileInProgressAreRefusedAndMarkItIncomplete) {
    struct row {
        const char* what;
        u8 other;  // 1: the faulty chunk names the other file of the list
        int delta;  // the faulty chunk's length less the bytes the file still lacks
        u8 last;
    } rows[] = {
        {"past the size", 0, 1, 0},
        {"last chunk short of the size", 0, -1, 1},
        {"another id while a file is in progress", 1, 0, 0},
    };
    u8 seed = 0;
    // 500 bytes are held in memory and 1500 on disk, so each fault is tried against both kinds of
    // storage.
    for (u32 size : {500u, THRESHOLD + 500}) {
        for (const row& w : rows) {
            // The seed moves by 20 and the other file sits 10 above it, so no id of one round
            // comes back in a later one.
            const payload_cache_entry e = entry(seed += 20, size), other = entry(seed + 10, 10);
            registration_ptr r = reg();
            add(r.get(), {e, other});
            // The 200 spare bytes keep the oversized chunk inside the vector. Seed 7 differs from
            // every file's own seed, so the final comparison would also catch bytes left over from
            // this failed transfer.
            std::vector<u8> bytes = bytes_of(7, size + 200);
            const u32 first = 100;
            ASSERT_EQ(payload_cache_store_chunk(r.get(), e.id, bytes.data(), first, 0, status_.get()), TVN_RC_OKAY);
            // For 500 bytes with 100 stored, 400 are lacking: the rows send 401 unflagged, then
            // 399 flagged as last. The sum is done in int so that -1 works. The row with the other
            // id sends that file's full 10 bytes, so only the order is wrong.
            const u32 length = w.other ? 10 : static_cast<u32>(static_cast<int>(size - first) + w.delta);
            EXPECT_EQ(payload_cache_store_chunk(r.get(), w.other ? other.id : e.id, bytes.data() + first, length,
                                                w.last, status_.get()),
                      TVN_RC_PROTOCOL_ERROR)
                << w.what;
            expect_status(TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD);
            EXPECT_EQ(info_of(e).state, FEPL_INCOMPLETE) << w.what;
            // Further chunks of it are no longer taken.
            EXPECT_EQ(payload_cache_store_chunk(r.get(), e.id, bytes.data(), 1, 0, status_.get()),
                      TVN_RC_PROTOCOL_ERROR);
            // The next list asks for it again, and a whole transfer then works.
            r.reset();
            registration_ptr again = reg();
            EXPECT_EQ(add(again.get(), {e}), std::vector<u8>{1}) << w.what;
            EXPECT_EQ(store(again.get(), e, bytes_of(e.id[0], e.size)), TVN_RC_OKAY);
            EXPECT_EQ(read_all(e), bytes_of(e.id[0], e.size));
        }
    }
}

TEST_F(PayloadCache, OnlyFilesThisRegistrationMustDeliverAreStored) {
    const payload_cache_entry e = entry(1, 300), f = entry(2, THRESHOLD + 300);
    registration_ptr owner = received(e);
    add(owner.get(), {f});
    ASSERT_EQ(store(owner.get(), f, bytes_of(2, f.size)), TVN_RC_OKAY);
    registration_ptr other = reg();
    EXPECT_EQ(add(other.get(), {e, f}), (std::vector<u8>{0, 0}));
    std::vector<u8> foreign(300, 0xEE);
    // The first registration holds both files but was told 0 for them, and the second has already
    // delivered them. The third id was never registered by anyone. All six attempts must be
    // refused.
    for (payload_registration* r : {other.get(), owner.get()}) {
        for (const payload_cache_entry& x : {e, f, entry(9, 10)}) {
            EXPECT_EQ(payload_cache_store_chunk(r, x.id, foreign.data(), 10, 1, status_.get()), TVN_RC_PROTOCOL_ERROR);
            expect_status(TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD);
        }
    }
    // No file was in progress, so a refused chunk must not turn a complete payload incomplete or
    // change a byte of it.
    EXPECT_EQ(info_of(e).state, FEPL_RECEIVED);
    EXPECT_EQ(info_of(f).state, FEPL_RECEIVED);
    EXPECT_EQ(read_all(e), bytes_of(1, e.size));
    EXPECT_EQ(read_all(f), bytes_of(2, f.size));
}

TEST_F(PayloadCache, AnEndedTransferMarksWhatDidNotArriveIncomplete) {
    const payload_cache_entry done = entry(1, 200), partial = entry(2, THRESHOLD + 200), none = entry(3, 50);
    registration_ptr r = reg();
    add(r.get(), {done, partial, none});
    ASSERT_EQ(store(r.get(), done, bytes_of(1, done.size)), TVN_RC_OKAY);
    std::vector<u8> bytes = bytes_of(2, partial.size);
    ASSERT_EQ(payload_cache_store_chunk(r.get(), partial.id, bytes.data(), 100, 0, status_.get()), TVN_RC_OKAY);
    // Covers a file that has arrived, one that broke off after 100 bytes and one that never
    // started. Only the first keeps its state.
    payload_cache_mark_incomplete(r.get());
    EXPECT_EQ(info_of(done).state, FEPL_RECEIVED);
    EXPECT_EQ(info_of(partial).state, FEPL_INCOMPLETE);
    EXPECT_EQ(info_of(none).state, FEPL_INCOMPLETE);
    // r still holds all three files here, so a second registration is asked for the missing bytes
    // even while the one that failed to deliver them exists.
    registration_ptr next = reg();
    EXPECT_EQ(add(next.get(), {done, partial, none}), (std::vector<u8>{0, 1, 1}));
}

TEST_F(PayloadCache, AMemoryPayloadIsFreedWithItsLastUser) {
    const payload_cache_entry e = entry(1, 400);
    registration_ptr a = received(e);
    registration_ptr b = reg();
    add(b.get(), {e});
    // The result tells whether any payload in the cache is still in use: 1 while b holds this one,
    // 0 once nobody holds anything.
    EXPECT_EQ(payload_cache_release(a.get(), 1), 1);  // b still uses it
    EXPECT_EQ(read_all(e), bytes_of(1, 400));
    EXPECT_EQ(payload_cache_get_memory_usage(), 400u);
    EXPECT_EQ(payload_cache_release(b.get(), 1), 0);
    EXPECT_FALSE(cached(e));
    EXPECT_EQ(payload_cache_get_memory_usage(), 0u);
}

TEST_F(PayloadCache, ACompleteDiskPayloadIsKeptThenExpiresOverTwoIdlePasses) {
    const payload_cache_entry e = entry(1, THRESHOLD + 1);
    registration_ptr r = received(e);
    // With 0 as the second argument the release does not age idle files, so the file goes to
    // FEPL_KEPT and stays there, although nothing is in use any more.
    EXPECT_EQ(payload_cache_release(r.get(), 0), 0);
    EXPECT_EQ(info_of(e).age, FEPL_KEPT);
    registration_ptr idle = received(entry(2, 10));
    // With 1 as the second argument, and nothing left in use, each idle disk file ages one step:
    // FEPL_KEPT becomes FEPL_EXPIRED here, and the next such pass deletes it. The file on disk
    // stays until then.
    EXPECT_EQ(payload_cache_release(idle.get(), 1), 0);
    EXPECT_EQ(info_of(e).age, FEPL_EXPIRED);
    EXPECT_TRUE(fs::exists(file_of(e)));
    // The memory payload was freed by the release before, so it is needed again and received() can
    // store it a second time.
    idle = received(entry(2, 10));
    EXPECT_EQ(payload_cache_release(idle.get(), 1), 0);
    EXPECT_FALSE(cached(e));
    EXPECT_FALSE(fs::exists(file_of(e)));
    EXPECT_EQ(payload_cache_get_disk_usage(), 0u);
}

TEST_F(PayloadCache, ExpiryWaitsWhileAnythingIsInUseOrTheScriptUsedNoPayload) {
    const payload_cache_entry e = entry(1, THRESHOLD + 1);
    registration_ptr r = received(e);
    payload_cache_release(r.get(), 0);
    registration_ptr busy = received(entry(2, 10));
    registration_ptr ends = received(entry(3, 10));
    // The release asks for ageing, but busy still holds a payload, so the result is 1 and the kept
    // file does not age. The empty registration after it gets the same answer.
    EXPECT_EQ(payload_cache_release(ends.get(), 1), 1);
    registration_ptr empty = reg();
    EXPECT_EQ(payload_cache_release(empty.get(), 1), 1);
    EXPECT_EQ(info_of(e).age, FEPL_KEPT);
}

TEST_F(PayloadCache, AKeptFileTakenBackIntoUseIsNotExpired) {
    const payload_cache_entry e = entry(1, THRESHOLD + 1);
    registration_ptr r = received(e);
    // Nothing else is in use, so this release also ages the file it has just let go. Registering
    // it again must set the age back to FEPL_NEW.
    payload_cache_release(r.get(), 1);
    registration_ptr again = reg();
    EXPECT_EQ(add(again.get(), {e}), std::vector<u8>{0});
    EXPECT_EQ(info_of(e).age, FEPL_NEW);
    registration_ptr idle = received(entry(2, 10));
    // Two releases that ask for ageing would be enough to delete an idle file. Here again holds
    // it, so it stays and can still be read.
    payload_cache_release(idle.get(), 1);
    payload_cache_release(idle.get(), 1);
    EXPECT_EQ(read_all(e), bytes_of(1, e.size));
}

TEST_F(PayloadCache, AnIncompleteDiskPayloadIsDeletedWithItsLastUser) {
    const payload_cache_entry e = entry(1, THRESHOLD + 100);
    registration_ptr r = reg();
    add(r.get(), {e});
    std::vector<u8> bytes = bytes_of(1, 50);
    ASSERT_EQ(payload_cache_store_chunk(r.get(), e.id, bytes.data(), 50, 0, status_.get()), TVN_RC_OKAY);
    // The file exists on disk from the first chunk on, so a transfer that breaks off has something
    // to delete. A complete file would be kept here instead.
    EXPECT_TRUE(fs::exists(file_of(e)));
    r.reset();  // every end path of a setup releases
    EXPECT_FALSE(cached(e));
    EXPECT_FALSE(fs::exists(file_of(e)));
    EXPECT_EQ(payload_cache_get_disk_usage(), 0u);
}

TEST_F(PayloadCache, AReleaseDropsOnlyTheUsersItsRegistrationAdded) {
    const payload_cache_entry shared = entry(1, 300), listed = entry(2, 200);
    registration_ptr a = received(shared);
    registration_ptr b = reg();
    add(b.get(), {listed});  // listed but never stored or sent
    // The result is 1 because a still holds the shared payload. The listed file goes although its
    // bytes never came, since its only user is gone.
    EXPECT_EQ(payload_cache_release(b.get(), 0), 1);
    EXPECT_FALSE(cached(listed));
    EXPECT_EQ(info_of(shared).number_of_users, 1u);
    EXPECT_EQ(payload_cache_release(b.get(), 0), 1);  // a second release holds nothing
    EXPECT_EQ(read_all(shared), bytes_of(1, 300));
}

TEST_F(PayloadCache, ASendHoldsItsPayloadWhileItReads) {
    for (u32 size : {300u, THRESHOLD + 300}) {
        const payload_cache_entry e = entry(static_cast<u8>(size), size);
        registration_ptr r = received(e);
        payload_reader* raw = nullptr;
        ASSERT_EQ(payload_cache_reader_open(e.id, &raw, status_.get()), TVN_RC_OKAY);
        reader_ptr reader(raw);
        EXPECT_EQ(payload_cache_reader_size(reader.get()), size);
        r.reset();
        // The one user left is the reader: opening it counted as a use, so the payload outlives
        // the registration that received it.
        EXPECT_EQ(info_of(e).number_of_users, 1u);
        const u8* bytes = nullptr;
        ASSERT_EQ(payload_cache_reader_get(reader.get(), size - 10, 10, &bytes, status_.get()), TVN_RC_OKAY);
        std::vector<u8> want = bytes_of(e.id[0], size);
        EXPECT_EQ(std::vector<u8>(bytes, bytes + 10), std::vector<u8>(want.end() - 10, want.end()));
        reader.reset();
        // Closing the reader removes the last user and then follows the same rule as a release: a
        // memory payload is freed, a complete disk payload is kept for later.
        if (size <= THRESHOLD) {
            EXPECT_FALSE(cached(e));
        } else {
            EXPECT_EQ(info_of(e).age, FEPL_KEPT);
        }
    }
}

TEST_F(PayloadCache, ReadsStayWithinThePayloadAndTheBuffer) {
    const payload_cache_entry mem = entry(1, 300), disk = entry(2, 2 * PAYLOAD_CACHE_READ_BUFFER_SIZE);
    registration_ptr a = received(mem);
    registration_ptr b = received(disk);
    struct row {
        const payload_cache_entry* e;
        u32 position, length;
    } rows[] = {
        {&mem, 0, 301},
        {&mem, 300, 1},
        {&mem, 0xFFFFFFFFu, 2},
        {&disk, 0, PAYLOAD_CACHE_READ_BUFFER_SIZE + 1},
        {&disk, disk.size - 5, 6},
    };
    for (const row& w : rows) {
        payload_reader* raw = nullptr;
        ASSERT_EQ(payload_cache_reader_open(w.e->id, &raw, status_.get()), TVN_RC_OKAY);
        reader_ptr reader(raw);
        // Starts as a non-null value that must not be read, so the check below proves that the
        // failing call set the pointer to null.
        const u8* bytes = reinterpret_cast<const u8*>(1);
        EXPECT_EQ(payload_cache_reader_get(reader.get(), w.position, w.length, &bytes, status_.get()),
                  TVN_RC_INVALID_VALUE)
            << w.position << " " << w.length;
        expect_status(TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR);
        EXPECT_EQ(bytes, nullptr);
    }
    // A bad range is the caller's mistake, not damage to the file, so the payload must not be
    // marked incomplete and asked for again.
    EXPECT_EQ(info_of(disk).state, FEPL_RECEIVED);
}

TEST_F(PayloadCache, APayloadNotCompleteCannotBeSent) {
    const payload_cache_entry e = entry(1, 300);
    registration_ptr r = reg();
    add(r.get(), {e});
    // The first id is registered but has no bytes, the second is unknown. Both get the same
    // answer, and the pointer, non-null at first, must come back null.
    for (const payload_cache_entry& x : {e, entry(2, 10)}) {
        payload_reader* raw = reinterpret_cast<payload_reader*>(1);
        EXPECT_EQ(payload_cache_reader_open(x.id, &raw, status_.get()), TVN_RC_ERROR);
        expect_status(TVN_RC_ERROR, MSG_PAYLOAD_NOT_CACHED);
        EXPECT_EQ(raw, nullptr);
    }
}

TEST_F(PayloadCache, ADiskFileThatCannotBeReadIsMarkedIncompleteAndFetchedAgain) {
    struct row {
        const char* what;
        void (*damage)(const std::string& path);
        tvn_rc open_rc;  // TVN_RC_OKAY: the open works and the read fails
        u32 message;
    } rows[] = {
        {"missing", [](const std::string& p) { fs::remove(p); }, TVN_RC_FILE_ERROR, MSG_FILE_ERROR},
        {"a link", [](const std::string& p) { fs::remove(p); fs::create_symlink("/etc/passwd", p); },
         TVN_RC_FILE_ERROR, MSG_FILE_ERROR},
        {"cut short", [](const std::string& p) { fs::resize_file(p, 10); }, TVN_RC_OKAY, MSG_FILE_SHORT_READ},
    };
    u8 seed = 0;
    for (const row& w : rows) {
        const payload_cache_entry e = entry(seed += 20, THRESHOLD + 100);
        registration_ptr r = received(e);
        w.damage(file_of(e));
        payload_reader* raw = nullptr;
        tvn_rc rc = payload_cache_reader_open(e.id, &raw, status_.get());
        // Owns the reader in either case: after a failed open the pointer is null, and a
        // unique_ptr does not call its deleter for null.
        reader_ptr reader(raw);
        EXPECT_EQ(rc, w.open_rc) << w.what;
        if (rc == TVN_RC_OKAY) {
            const u8* bytes = nullptr;
            EXPECT_EQ(payload_cache_reader_get(reader.get(), 0, 100, &bytes, status_.get()), TVN_RC_FILE_ERROR);
        }
        expect_status(TVN_RC_FILE_ERROR, w.message);
        EXPECT_EQ(status_->advanced.index, MSG_FILE_NAME);
        EXPECT_EQ(info_of(e).state, FEPL_INCOMPLETE) << w.what;
        reader.reset();
        // r still holds the payload, yet the new registration is asked for the bytes, because the
        // failed send marked it incomplete.
        registration_ptr next = reg();
        EXPECT_EQ(add(next.get(), {e}), std::vector<u8>{1}) << w.what;
        EXPECT_EQ(store(next.get(), e, bytes_of(e.id[0], e.size)), TVN_RC_OKAY);
        // symlink_status looks at the entry itself and not at its target, so the check fails if
        // the new bytes went through the link instead of replacing it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_of(e))));
        EXPECT_EQ(read_all(e), bytes_of(e.id[0], e.size)) << w.what;
    }
}

TEST_F(PayloadCache, AKeptFileMissingFromDiskLeavesTheCacheWhenASendFindsIt) {
    const payload_cache_entry e = entry(1, THRESHOLD + 100);
    registration_ptr r = received(e);
    // Leaves the complete file with no user. When the send then finds it missing, nobody is there
    // to deliver it again, so the entry and its 1100 bytes of usage go at once.
    r.reset();
    fs::remove(file_of(e));
    payload_reader* raw = nullptr;
    EXPECT_EQ(payload_cache_reader_open(e.id, &raw, status_.get()), TVN_RC_FILE_ERROR);
    EXPECT_FALSE(cached(e));
    EXPECT_EQ(payload_cache_get_disk_usage(), 0u);
}

TEST_F(PayloadCache, StoringNeverWritesThroughALinkAtTheFilesPlace) {
    const payload_cache_entry e = entry(1, THRESHOLD + 100);
    const std::string outside = home_.write("outside", {1, 2, 3});
    fs::create_directory(folder());
    // A link under the name the cache will use. Opening it for writing would follow it and
    // overwrite the three bytes outside, so the store has to put a new regular file in its place.
    fs::create_symlink(outside, file_of(e));
    registration_ptr r = received(e);
    EXPECT_EQ(home_.read("outside"), (std::vector<u8>{1, 2, 3}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_of(e))));
    EXPECT_EQ(read_all(e), bytes_of(1, e.size));
}

TEST_F(PayloadCache, EvictionTakesCompleteFilesNoOneUsesOldestFirst) {
    // Room for exactly three files of 2000 bytes, so each further one needs an eviction.
    payload_cache_set_limits(3 * 2000, MEMORY_LIMIT, THRESHOLD);
    const payload_cache_entry kept = entry(1, 2000), expired = entry(2, 2000), busy = entry(3, 2000);
    registration_ptr k = received(kept);
    payload_cache_release(k.get(), 0);
    registration_ptr x = received(expired);
    registration_ptr idle = received(entry(9, 10));
    payload_cache_release(x.get(), 0);
    payload_cache_release(idle.get(), 1);  // expired -> age 1; kept -> age 1 too
    registration_ptr k2 = reg();
    add(k2.get(), {kept});
    payload_cache_release(k2.get(), 0);  // kept is age 2 again: younger than expired
    registration_ptr b = received(busy);
    ASSERT_EQ(info_of(expired).age, FEPL_EXPIRED);
    ASSERT_EQ(info_of(kept).age, FEPL_KEPT);

    // The 6000 bytes are taken by expired, kept and busy. The first new file pushes out the one
    // that has aged further, the second the younger one. After that the files in use fill the
    // limit, so a third is refused.
    registration_ptr r = reg();
    EXPECT_EQ(add(r.get(), {entry(4, 2000)}), std::vector<u8>{1});
    EXPECT_FALSE(cached(expired));
    EXPECT_FALSE(fs::exists(file_of(expired)));
    EXPECT_TRUE(cached(kept));
    EXPECT_EQ(add(r.get(), {entry(5, 2000)}), std::vector<u8>{1});  // a kept file goes too
    EXPECT_FALSE(cached(kept));
    EXPECT_EQ(payload_cache_get_disk_usage(), 3 * 2000u);
    // Files in use, or named in the list being checked, are never evicted.
    registration_ptr s = reg();
    add(s.get(), {entry(6, 2000)}, TVN_RC_ERROR);
    expect_status(TVN_RC_ERROR, MSG_PAYLOAD_NO_DISK);
    EXPECT_TRUE(cached(busy));
    b.reset();
    ASSERT_EQ(info_of(busy).age, FEPL_KEPT);
    // busy is now idle and the only file that could make room, but the same list asks for it.
    // Evicting it would drop a payload just answered as cached, so the list fails as a whole.
    add(s.get(), {busy, entry(6, 2000)}, TVN_RC_ERROR);
    EXPECT_TRUE(cached(busy));
    EXPECT_EQ(info_of(busy).number_of_users, 0u);
    EXPECT_EQ(info_of(busy).age, FEPL_KEPT);  // the failed list did not take it back into use
}

TEST_F(PayloadCache, EvictionCountsTheFreeSpaceItGives) {
    const payload_cache_entry old_file = entry(1, 2000);
    registration_ptr k = received(old_file);
    payload_cache_release(k.get(), 0);
    // The fake keeps answering 500 after the file is deleted, so the cache must add the evicted
    // size itself: 500 + 2000 = 2500 is enough for the 2400 bytes asked for.
    g_free_space = 500;  // the disk is nearly full; the old file's 2000 bytes come back
    registration_ptr r = reg();
    EXPECT_EQ(add(r.get(), {entry(2, 2400)}), std::vector<u8>{1});
    EXPECT_FALSE(cached(old_file));
    EXPECT_EQ(payload_cache_get_disk_usage(), 2400u);
}

// Does not use the fixture, whose SetUp would start the cache before the leftovers could be put in
// the folder.
TEST(PayloadCacheStart, RemovesOnlyLeftoversNamedLikeCacheFiles) {
    scratch_dir home;
    const std::string folder = home.file(PAYLOAD_CACHE_FOLDER);
    fs::create_directory(folder);
    const std::string leftover = "00112233445566778899aabbccddeeff";
    // Each name misses the pattern of 32 lowercase hex digits in one way: upper case, 31 digits,
    // 33 digits, an ordinary name, and 32 characters with a g among them.
    const std::vector<std::string> others = {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeef",
                                             "00112233445566778899aabbccddeeff0", "notes.txt",
                                             "00112233445566778899aabbccddeefg"};
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the cache starts.
    std::ofstream(folder + "/" + leftover) << "x";
    for (const auto& name : others) std::ofstream(folder + "/" + name) << "x";
    status_ptr status = make_status();
    ASSERT_EQ(payload_cache_init(home.path().c_str(), status.get()), TVN_RC_OKAY);
    EXPECT_FALSE(fs::exists(folder + "/" + leftover));
    for (const auto& name : others) EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
    // A second start while the cache runs keeps what it holds.
    payload_cache_set_limits(DISK_LIMIT, MEMORY_LIMIT, THRESHOLD);
    payload_cache_entry e = entry(1, THRESHOLD + 1);
    {
        registration_ptr r(payload_cache_registration_create());
        u8 needs = 0;
        ASSERT_EQ(payload_cache_register(r.get(), &e, 1, &needs, status.get()), TVN_RC_OKAY);
        std::vector<u8> bytes(e.size, 1);
        ASSERT_EQ(payload_cache_store_chunk(r.get(), e.id, bytes.data(), e.size, 1, status.get()), TVN_RC_OKAY);
        // The file in use is named like a leftover, so a second start that cleaned the folder
        // again would delete it under its user.
        ASSERT_EQ(payload_cache_init(home.path().c_str(), status.get()), TVN_RC_OKAY);
        char name[PAYLOAD_ID_HEX_SIZE];
        payload_cache_id_to_hex(name, e.id);
        EXPECT_TRUE(fs::exists(folder + "/" + name));
    }
    payload_cache_term();
}

TEST_F(PayloadCache, ShutdownDeletesTheFilesAndRefusesNewWorkWhileRunningSendsFinish) {
    const payload_cache_entry mem = entry(1, 300), disk = entry(2, THRESHOLD + 300), idle = entry(3, THRESHOLD + 9);
    registration_ptr a = received(mem);
    registration_ptr b = received(disk);
    registration_ptr c = received(idle);
    // Leaves this disk file kept without a user, the one kind of payload here that the shutdown
    // can drop at once. The others are held by registrations or readers.
    c.reset();
    registration_ptr late = reg();
    add(late.get(), {entry(4, 100)});
    payload_reader* raw_mem = nullptr;
    payload_reader* raw_disk = nullptr;
    ASSERT_EQ(payload_cache_reader_open(mem.id, &raw_mem, status_.get()), TVN_RC_OKAY);
    ASSERT_EQ(payload_cache_reader_open(disk.id, &raw_disk, status_.get()), TVN_RC_OKAY);
    reader_ptr reading_mem(raw_mem), reading_disk(raw_disk);

    // TearDown calls this again, so shutting down twice has to work.
    payload_cache_term();
    // The folder is emptied even though one disk file is being read. On POSIX systems a file that
    // is already open stays readable after its name is removed.
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_FALSE(cached(idle));

    std::vector<u8> bytes(10, 1);
    registration_ptr r = reg();
    add(r.get(), {entry(5, 10)}, TVN_RC_SHUTTING_DOWN);
    expect_status(TVN_RC_SHUTTING_DOWN, MSG_SHUTTING_DOWN);
    // This registration was accepted before the shutdown and still waits for its bytes. The
    // refusal must name the shutdown, not report a malformed chunk.
    EXPECT_EQ(payload_cache_store_chunk(late.get(), entry(4, 100).id, bytes.data(), 10, 0, status_.get()),
              TVN_RC_SHUTTING_DOWN);
    payload_reader* raw = nullptr;
    EXPECT_EQ(payload_cache_reader_open(mem.id, &raw, status_.get()), TVN_RC_SHUTTING_DOWN);

    for (auto* reader : {reading_mem.get(), reading_disk.get()}) {
        const u8* got = nullptr;
        u32 size = payload_cache_reader_size(reader);
        ASSERT_EQ(payload_cache_reader_get(reader, 0, size, &got, status_.get()), TVN_RC_OKAY);
        // The size tells the two payloads apart: 300 bytes came from seed 1, the 1300 on disk from
        // seed 2.
        EXPECT_EQ(std::vector<u8>(got, got + size), bytes_of(size == 300 ? 1 : 2, size));
    }
    a.reset();
    b.reset();
    EXPECT_TRUE(cached(mem));  // its send still reads it
    // The readers are the last users. After a shutdown even the complete disk payload leaves the
    // cache when its reader closes, instead of being kept.
    reading_mem.reset();
    reading_disk.reset();
    EXPECT_FALSE(cached(mem));
    EXPECT_FALSE(cached(disk));
}

TEST_F(PayloadCache, ConcurrentStoresIntoAMissingFolderAllSucceed) {
    constexpr int THREADS = 8;
    std::vector<std::thread> threads;
    // One int for each thread, not a vector<bool>, whose neighbouring elements share storage: the
    // threads write without a lock. A thread that returns early leaves its 0, which fails the
    // comparison after the joins.
    std::vector<int> ok(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &ok] {
            status_ptr status = make_status();
            // Seeds run from 1 to 113 and sizes from 2000 to 2007, so each thread has its own disk
            // file, while all of them compete for the one 700-byte memory payload with seed 200.
            const payload_cache_entry e = entry(static_cast<u8>(16 * t + 1), THRESHOLD + 1000 + t);
            const payload_cache_entry shared = entry(200, 700);
            std::vector<u8> bytes = bytes_of(e.id[0], e.size);
            for (int round = 0; round < 20; ++round) {
                registration_ptr r(payload_cache_registration_create());
                payload_cache_entry list[] = {e, shared};
                u8 needs[2] = {};
                if (payload_cache_register(r.get(), list, 2, needs, status.get()) != TVN_RC_OKAY) return;
                // In later rounds the file may still be cached from the round before. A chunk for
                // a file that needs no bytes is refused, so storing depends on the answer.
                if (needs[0] && payload_cache_store_chunk(r.get(), e.id, bytes.data(), e.size, 1, status.get()) !=
                                    TVN_RC_OKAY)
                    return;
                if (needs[1]) {
                    std::vector<u8> s = bytes_of(200, 700);
                    if (payload_cache_store_chunk(r.get(), shared.id, s.data(), 700, 1, status.get()) != TVN_RC_OKAY)
                        return;
                }
                payload_reader* raw = nullptr;
                if (payload_cache_reader_open(e.id, &raw, status.get()) != TVN_RC_OKAY) return;
                reader_ptr reader(raw);
                const u8* got = nullptr;
                if (payload_cache_reader_get(reader.get(), 0, e.size, &got, status.get()) != TVN_RC_OKAY) return;
                if (std::vector<u8>(got, got + e.size) != bytes) return;
                // Releases while the reader is still open, so the reader is this thread's last
                // hold on the file until the round ends. Odd rounds also ask for ageing, which
                // mixes expiry with the other threads' stores.
                payload_cache_release(r.get(), round % 2);
            }
            ok[t] = 1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(THREADS, 1));
    EXPECT_TRUE(fs::is_directory(folder()));
}

}  // namespace
