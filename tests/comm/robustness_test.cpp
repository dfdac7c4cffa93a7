// Damaged "cmpfiles" patterns: a data file can be replaced by anyone who can
// write the program directory, and a script picks which one a pair loads. Each
// damaged file is either refused with a filled status or loaded with exactly
// its declared length, which then reads back from any position without
// leaving the pattern's buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/test_data.h"
#include "comm/test_data_fixture.h"
#include "common/foundation_samples.h"
#include "common/mutate.h"
#include "foundation/crc.h"
#include "foundation/marshal.h"
#include "foundation/message_catalog.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/status.h"
#include "foundation/temp_home.h"

namespace {

using bytes = std::vector<u8>;
using mutate::exact_block;
using samples::with_crc;

constexpr u8 TYPE_PROTECTED = 3;
constexpr u8 TYPE_PLAIN = 4;

// Header of type 3, two bytes, a text, L, and L pattern bytes.
bytes protected_content(u32 pattern_length) {
    bytes out = samples::program_header(FILE_HEADER_TYPE_DATATYPE);
    out.push_back(0);
    out.push_back(1);
    samples::append(out, samples::string_field("test pattern"));
    u8 l[4];
    marshal_put_u32(pattern_length, l);
    out.insert(out.end(), l, l + 4);
    for (u32 i = 0; i < pattern_length; ++i) out.push_back(static_cast<u8>(i * 7 + 3));
    return out;
}

class CmpfilesRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        status_.reset(status_create());
        status_set_location(status_.get(), STATUS_LOCATION_CLIENT);
        ASSERT_EQ(test_data_init(status_.get()), TVN_RC_OKAY);
        rows_[0] = {MSG_DATA_FILE_NAME_BASE + TYPE_PROTECTED, protected_name_, 0};
        rows_[1] = {MSG_DATA_FILE_NAME_BASE + TYPE_PLAIN, plain_name_, 0};
        ASSERT_EQ(message_catalog_load_rows(rows_, 2), TVN_RC_OKAY);
        folder_ = home_.path() + "/cmpfiles";
        std::filesystem::create_directory(folder_);
    }
    void TearDown() override {
        test_data_term();
        message_catalog_unload();
    }
    void load(const std::string& name, u8 type, const bytes& file_bytes) {
        std::FILE* f = std::fopen((folder_ + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!file_bytes.empty()) std::fwrite(file_bytes.data(), 1, file_bytes.size(), f);
        std::fclose(f);
        test_data_state_ptr state = make_test_data_state();
        status_clear(status_.get());
        status_set_location(status_.get(), STATUS_LOCATION_CLIENT);
        tvn_rc rc = test_data_load_datatype(state.get(), type, status_.get());
        EXPECT_TRUE(mutate::consistent(rc, status_.get()));
        if (rc == TVN_RC_OKAY) {
            // The longest send from the last position stays inside the buffer.
            const u8* p = test_data_get_send_pointer(state.get(), type, TEST_DATA_PATTERN_SLACK, status_.get());
            ASSERT_NE(p, nullptr);
            volatile u8 sink = p[0];
            sink = p[TEST_DATA_PATTERN_SLACK - 1];
            (void)sink;
        }
        test_data_release_datatypes(state.get());
    }
    TempHome home_;
    status_ptr status_;
    char protected_name_[16] = "type03.cmp";
    char plain_name_[16] = "userdata";
    message_entry rows_[2];
    std::string folder_;
};

TEST_F(CmpfilesRobustness, DamagedDataFilesAreRefusedOrReadWhole) {
    const bytes content = protected_content(40);
    // Damage behind a correct envelope reaches the header and length readers.
    mutate::each_truncation(content, [&](exact_block& in) {
        load(protected_name_, TYPE_PROTECTED, with_crc(bytes(in.data(), in.data() + in.size())));
    });
    mutate::each_mutation(content, 0xC3Fu, 600, [&](exact_block& in) {
        load(protected_name_, TYPE_PROTECTED, with_crc(bytes(in.data(), in.data() + in.size())));
    });
    // Lengths at the edges of what a u32 and the pattern buffer allow.
    for (u32 declared : {0u, 1u, 41u, 0xFFFFu, 0xFFFF0000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(declared);
        bytes c = protected_content(40);
        u32 at = static_cast<u32>(c.size()) - 40 - 4;
        marshal_put_u32(declared, c.data() + at);
        load(protected_name_, TYPE_PROTECTED, with_crc(c));
    }
    // A plain pattern of one byte and an empty one.
    load(plain_name_, TYPE_PLAIN, bytes{0x42});
    load(plain_name_, TYPE_PLAIN, bytes{});
}

}  // namespace
