// Configuration block: its form by console version, its labels and values, and
// the reader the console side uses.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/payload_cache.h"
#include "endpoint/config_block.h"
#include "foundation/message_catalog.h"
#include "foundation/message_numbers.h"
#include "foundation/status.h"
#include "foundation/temp_home.h"
#include "test_status.h"

namespace {


// Round-trips configuration blocks: known facts are written into a record, read back with the same
// console version, and compared as labels and values. The fixture loads a small message catalog
// first, because labels and units come from catalog texts, and unloads it after the test. The
// tests cover the form for each side of the version 17 boundary, refusal of short buffers and bad
// lengths, and, outside the fixture, the facts taken from the running system, the payload cache
// and a cpuinfo file.
class ConfigBlock : public ::testing::Test {
protected:
    void SetUp() override {
        status_.reset(status_create());
        status_set_location(status_.get(), STATUS_LOCATION_CLIENT);
        // The labels as a catalog gives them; values formatted by their own texts.
        static const std::pair<u32, const char*> rows[] = {
            {MSG_CFG_LARGEST_BUFFER, "Largest buffer"}, {MSG_CFG_UDP_DATAGRAM, "UDP"},
            {MSG_CFG_RTP_DATAGRAM, "RTP"},              {MSG_CFG_MEMORY, "Memory"},
            {MSG_CFG_KIB_FORMAT, "%1 KB%0"},            {MSG_CFG_MIB_FORMAT, "%1 MB%0"},
            {MSG_CFG_OS_MAJOR, "Major"},                {MSG_CFG_OS_MINOR, "Minor"},
            {MSG_CFG_OS_BUILD, "Build"},                {MSG_CFG_OS_SERVICE_PACK, "SP"},
            {MSG_CFG_STACK_NAME, "Stack"},              {MSG_CFG_STACK_VERSION, "StackVer"},
            {MSG_CFG_STACK_API_VERSION, "StackApi"},    {MSG_CFG_PAYLOAD_DISK_THRESHOLD, "Thr"},
            {MSG_CFG_PAYLOAD_MEMORY_LIMIT, "Mem"},      {MSG_CFG_PAYLOAD_DISK_AVAILABLE, "Avail"},
            {MSG_CFG_ENCRYPTION, "Encryption"},         {MSG_CFG_ENCRYPTION_ON, "on%0"},
            {MSG_CFG_ENCRYPTION_OFF, "off%0"},
        };
        std::vector<message_entry> entries;
        // The entry type wants a writable pointer, but these are string literals and must not be
        // modified. The trailing %0 of a format does not show in the result: "%1 MB%0" with 3
        // gives "3 MB".
        for (const auto& [n, t] : rows) entries.push_back({n, const_cast<char*>(t), 0});
        ASSERT_EQ(message_catalog_load_rows(entries.data(), static_cast<u32>(entries.size())), TVN_RC_OKAY);
    }
    void TearDown() override { message_catalog_unload(); }

    // Facts picked so that rounding, cutting and skipping show in the output; the expected texts
    // in the tests below depend on these exact numbers.
    config_block_facts sample() const {
        config_block_facts f;
        f.cpu_sampling = 1;
        f.encryption = 1;
        f.os_major = 6;
        f.os_minor = 1;
        // Wider than 16 bits on purpose: written whole it is 74565, cut to its low half 0x2345 it
        // is 9029.
        f.os_build = 0x12345;
        std::strcpy(f.service_pack, "#1 SMP");
        // Five bytes over 3 MB, which must still print as "3 MB".
        f.memory_bytes = 3ull * 1048576 + 5;
        f.payload_disk_threshold = 2048;
        // One byte short of 11 KB. The result is "10 KB", so the division cuts off and does not
        // round.
        f.payload_memory_limit = 10 * 1024 + 1023;
        f.payload_disk_available = 0;
        // High and low byte become the two parts of the text, so 0x0202 reads "2.2". Without a
        // type this row gives a version item but no name.
        f.stacks[0].version = 0x0202;  // row 1: no type, a version
        f.stacks[1].stack_type = 1;
        std::strcpy(f.stacks[1].name, "Linux sockets");
        f.stacks[1].api_version = 0x0101;
        f.stacks[2].stack_type = 4;  // past the first typed row: not walked
        return f;
    }

    // Writes at offset 7 instead of 0, so a writer or reader that counted from the start of the
    // record would fail. The 0xCC fill makes bytes that were skipped differ from zeros.
    config_block write_and_read(const config_block_facts& f, u8 console_version, u32* block_length) {
        u8 record[2000];
        std::memset(record, 0xCC, sizeof record);
        u32 offset = 7;
        EXPECT_EQ(config_block_put_config_facts(f, console_version, record, sizeof record, &offset,
                                                status_.get()),
                  TVN_RC_OKAY);
        *block_length = offset - 7;
        // The length is big-endian and includes its own two bytes, as it equals the full distance
        // the offset moved.
        EXPECT_EQ(record[7] * 256u + record[8], *block_length);
        config_block block;
        u32 at = 7;
        EXPECT_EQ(config_block_read(record, offset, &at, console_version, &block, status_.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(at, offset);
        // Keeps the six bytes right after the length, where the capability list or, for older
        // consoles, the version text begins.
        first_bytes_.assign(record + 9, record + 15);
        return block;
    }

    status_ptr status_;
    std::vector<u8> first_bytes_;
};

TEST_F(ConfigBlock, CarriesCapabilitiesFixedTextsAndLabelledValues) {
    u32 length = 0;
    config_block b = write_and_read(sample(), 17, &length);
    ASSERT_EQ(b.has_capabilities, 1);
    EXPECT_EQ(b.capabilities, (std::vector<u8>{CONFIG_BLOCK_CAPABILITY_CPU, CONFIG_BLOCK_CAPABILITY_ENCRYPTION}));
    // The list's length counts itself: two length bytes and two one-byte codes.
    EXPECT_EQ(first_bytes_[0] * 256 + first_bytes_[1], 4);
    EXPECT_EQ(b.version, "6.30");
    EXPECT_EQ(b.build, "078");
    EXPECT_EQ(b.kind, "Retail");
    EXPECT_EQ(b.system, "WinCE");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Major", "6"},
        {"Minor", "1"},
        {"Build", std::to_string(0x12345)},
        {"SP", "#1 SMP"},
        {"Memory", "3 MB"},
        {"Largest buffer", "32767"},
        {"UDP", "8175"},
        {"RTP", "8180"},
        {"StackVer", "2.2"},
        {"Stack", "Linux sockets"},
        {"StackApi", "1.1"},
        {"Thr", "2 KB"},
        {"Mem", "10 KB"},
        {"Avail", "0 KB"},
        {"Encryption", "on"},
    };
    // Compares order as well as content. The next test picks items by position, so inserting an
    // item means changing both.
    EXPECT_EQ(b.items, want);
}

TEST_F(ConfigBlock, FormFollowsConsoleVersionAndFacts) {
    config_block_facts f = sample();
    f.cpu_sampling = 0;
    f.encryption = 0;
    // With these two values set, the build keeps only its low 16 bits, 0x2345, and the largest
    // buffer becomes 4096 instead of 32767. Items 2 and 5 are Build and Largest buffer in the
    // order of the previous test.
    f.platform_id = 1;
    f.opsys_type = 7;
    u32 length = 0;
    config_block b = write_and_read(f, 17, &length);
    EXPECT_TRUE(b.capabilities.empty());
    EXPECT_EQ(b.items[2].second, std::to_string(0x2345));
    EXPECT_EQ(b.items[5].second, "4096");
    EXPECT_EQ(b.items.back().second, "off");

    // Console 16: no capability list, the version strings right after the length.
    u32 old_length = 0;
    b = write_and_read(sample(), 16, &old_length);
    EXPECT_EQ(b.has_capabilities, 0);
    // Four characters plus three bytes of framing. Two of these are the length in front, since the
    // '6' follows directly after it.
    EXPECT_EQ(first_bytes_[0] * 256 + first_bytes_[1], 4 + 3);  // the "6.30" field
    EXPECT_EQ(first_bytes_[2], '6');
    EXPECT_EQ(b.version, "6.30");
    u32 new_length = 0;
    write_and_read(sample(), 17, &new_length);
    EXPECT_EQ(new_length, old_length + 4);  // the list: its u16 and two codes
}

TEST_F(ConfigBlock, RefusesToOverrunTheBuffer) {
    u8 record[2000];
    u32 full = 0;
    ASSERT_EQ(config_block_put_config_facts(sample(), 71, record, sizeof record, &full, status_.get()),
              TVN_RC_OKAY);
    for (u32 size : {0u, 1u, 2u, 30u, full - 1}) {
        // The extra byte keeps the allocation from being empty for size 0; the writer is told only
        // the smaller size.
        std::unique_ptr<u8[]> small(new u8[size + 1]);
        u32 offset = 0;
        EXPECT_EQ(config_block_put_config_facts(sample(), 71, small.get(), size, &offset, status_.get()),
                  TVN_RC_BUFFER_TOO_SMALL)
            << size;
        // A refused write leaves the offset where it was, so a caller never continues after a
        // partial block.
        EXPECT_EQ(offset, 0u);
    }
    // A block whose length runs past the record is refused by the reader.
    config_block b;
    u32 at = 0;
    // The stored length still says full while the record ends one byte earlier.
    EXPECT_EQ(config_block_read(record, full - 1, &at, 71, &b, status_.get()), TVN_RC_PROTOCOL_ERROR);
    // A length of 1 is less than the two bytes the length itself takes up, so it can't describe
    // any block.
    record[0] = 0;
    record[1] = 1;
    at = 0;
    EXPECT_EQ(config_block_read(record, full, &at, 71, &b, status_.get()), TVN_RC_PROTOCOL_ERROR);
}

TEST(ConfigFacts, ComeFromTheRunningSystem) {
    config_block_facts f;
    config_block_get_facts(&f);
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // Compares with the part of the release before the first dot: a release "5.15.0" must give 5.
    EXPECT_EQ(std::to_string(f.os_major), std::string(names.release).substr(0, std::string(names.release).find('.')));
    EXPECT_GT(f.memory_bytes, 0u);
    // The kernel version text may be longer than the field, so the expected text is cut the same
    // way, leaving room for the terminator.
    EXPECT_STREQ(f.service_pack, std::string(names.version).substr(0, CONFIG_BLOCK_TEXT_SIZE - 1).c_str());
    // No payload cache runs in this test, so there is no space to report.
    EXPECT_EQ(f.payload_disk_available, 0u);
}

// The room left on disk is what the running payload cache can still store.
TEST(ConfigFacts, DiskSpaceLeftComesFromThePayloadCache) {
    TempHome home;
    ASSERT_TRUE(home.ok());
    status_ptr status = make_status();
    ASSERT_EQ(payload_cache_init(home.path().c_str(), status.get()), TVN_RC_OKAY);
    // Reports 1 TiB free, so the cache limit decides the result and not the disk of the machine
    // running the test.
    payload_cache_set_free_space_query([](const char*) -> u64 { return u64(1) << 40; });
    payload_cache_set_limits(3 * 1024 * 1024, 2048, 1024);
    payload_cache_entry file{{1, 2, 3}, 1024 * 1024};
    payload_registration* r = payload_cache_registration_create();
    u8 needs = 0;
    ASSERT_EQ(payload_cache_register(r, &file, 1, &needs, status.get()), TVN_RC_OKAY);
    config_block_facts f;
    config_block_get_facts(&f);
    // A limit of 3 MB less the registered 1 MB file.
    EXPECT_EQ(f.payload_disk_available, 2u * 1024 * 1024);
    // The registration goes before the cache it belongs to. The query is then reset so the fake
    // free space does not reach later tests, and the last check shows that a stopped cache reports
    // 0.
    payload_cache_registration_destroy(r);
    payload_cache_term();
    payload_cache_set_free_space_query(nullptr);
    config_block_get_facts(&f);
    EXPECT_EQ(f.payload_disk_available, 0u);
}

TEST(ConfigCpuinfo, FindsTheTokenAfterTheColon) {
    TempHome home;
    ASSERT_TRUE(home.ok());
    std::string path = home.path() + "/cpuinfo";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(path) << "processor\t: 0\nmodel name\t: Example CPU 9000\nflags\t\t:\n";
    // Just large enough for "Example" and its terminator.
    char value[8];
    EXPECT_EQ(config_block_cpuinfo_value(path.c_str(), "model name", value, sizeof value), bTRUE);
    EXPECT_STREQ(value, "Example");
    // A key with nothing after its colon counts as not found, the same as an absent key or a file
    // that can't be opened.
    EXPECT_EQ(config_block_cpuinfo_value(path.c_str(), "flags", value, sizeof value), bFALSE);
    EXPECT_EQ(config_block_cpuinfo_value(path.c_str(), "bogomips", value, sizeof value), bFALSE);
    EXPECT_EQ(config_block_cpuinfo_value((path + ".none").c_str(), "model", value, sizeof value), bFALSE);
}

}  // namespace
