// Hostile bytes against the foundation's readers of outside input: status
// forms, marshalled fields, requirement lists, CRC files, program file headers
// and the compiled message catalog. Each reader gets every truncation of a
// valid input, a fixed number of seeded mutations and a few hand-made edges;
// what must hold is only that it never reads or writes outside what it was
// given, and that a refusal carries a filled status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/foundation_samples.h"
#include "common/mutate.h"
#include "foundation/crc.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/process_info.h"
#include "foundation/requirements.h"
#include "foundation/status_wire.h"
#include "temp_home.h"

namespace {

using bytes = std::vector<u8>;
using mutate::exact_block;
using samples::catalog_content;
using samples::fill_failure;
using samples::program_header;
using samples::string_field;
using samples::with_crc;

constexpr u32 MUTATIONS = 3000;


// The status readers promise: on OKAY the form lay inside the buffer, on a
// refusal the status read holds the same code and message 124.
void check_status_read(tvn_rc rc, status_desc* st, u32 n, u32 size) {
    if (rc == TVN_RC_OKAY) {
        EXPECT_LE(n, size);
    } else {
        EXPECT_EQ(st->return_code, rc);
        EXPECT_NE(st->primary.index, MSG_UNINITIALIZED);
    }
}

// Formats a message slot that came from a peer with our catalog's text; the
// peer decides how many replacements there are, the catalog how many it uses.
void format_slot(const status_message& m) {
    mutate::guarded<64> small;
    message_format_text(m.index, small.text(), small.size(), m.replacements, m.repl_count);
    EXPECT_TRUE(small.intact());
    EXPECT_NE(std::memchr(small.text(), 0, small.size()), nullptr);
    mutate::guarded<1> tiny;
    message_format_text(m.index, tiny.text(), tiny.size(), m.replacements, m.repl_count);
    EXPECT_TRUE(tiny.intact());
}

class StatusFormsRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        // Texts that use more replacements than a peer may send, and odd '%' uses.
        static char t200[] = "failure %1 at %2 (%3 %4 %5 %6 %7 %8 %9)%0 rest";
        static char t201[] = "%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9%9";
        static char t202[] = "100%% sure %";
        static char t1000[] = "file %1%";
        const message_entry rows[] = {{200, t200, 1}, {201, t201, 0}, {202, t202, 1}, {1000, t1000, 0}};
        ASSERT_EQ(message_catalog_load_rows(rows, 4), TVN_RC_OKAY);
    }
    void TearDown() override { message_catalog_unload(); }
    TempHome home_;  // refusals leave assertion records
};

TEST_F(StatusFormsRobustness, WireReaderSurvivesTruncationsAndMutations) {
    bytes valid = samples::status_wire_form();
    ASSERT_FALSE(valid.empty());
    auto feed = [](exact_block& in) {
        status_ptr st(status_create());
        u32 n = 0xDEAD;
        tvn_rc rc = status_wire_from_buffer(st.get(), in.data(), in.size(), &n);
        check_status_read(rc, st.get(), n, in.size());
        if (rc == TVN_RC_OKAY) {
            for (const status_message* m : {&st->primary, &st->advanced, &st->info, &st->log}) {
                EXPECT_LE(m->repl_count, MSG_MAX_REPLACEMENTS);
                format_slot(*m);
            }
            mutate::guarded<40> info;
            status_get_info_text(st.get(), info.text(), info.size());
            EXPECT_TRUE(info.intact());
        }
        // A status read from a peer must be able to travel on.
        u8 out[4096];
        u32 m = 0;
        EXPECT_EQ(status_wire_to_buffer(st.get(), out, sizeof out, &m), TVN_RC_OKAY);
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0x5157A7u, MUTATIONS, feed);
}

TEST_F(StatusFormsRobustness, RequirementFormReaderSurvivesTruncationsAndMutations) {
    bytes valid = samples::status_require_form();
    ASSERT_FALSE(valid.empty());
    auto feed = [](exact_block& in) {
        status_ptr st(status_create());
        u32 n = 0xDEAD;
        tvn_rc rc = status_wire_require_from_buffer(st.get(), in.data(), in.size(), &n);
        if (rc == TVN_RC_OKAY) {
            EXPECT_LE(n, in.size());
        }
        EXPECT_NE(st->return_code, TVN_RC_OKAY);  // a requirement failure is always a failure
        if (st->require) {
            EXPECT_LE(st->require->count, REQUIRE_MAX_CODES);
        }
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0x4E9u, MUTATIONS, feed);
}

TEST_F(StatusFormsRobustness, MessageSlotReaderRefusesHostileCounts) {
    // index, count, then texts: counts at and past the replacement limit,
    // lengths 0, 1, 2 and 0xFFFF.
    struct hostile {
        const char* name;
        bytes form;
    };
    auto slot = [](u32 index, u32 count, std::vector<bytes> fields) {
        bytes b = {static_cast<u8>(index >> 8), static_cast<u8>(index), static_cast<u8>(count >> 8),
                   static_cast<u8>(count)};
        for (const bytes& f : fields) b.insert(b.end(), f.begin(), f.end());
        return b;
    };
    std::vector<bytes> nine(MSG_MAX_REPLACEMENTS, string_field("r"));
    std::vector<bytes> ten(MSG_MAX_REPLACEMENTS + 1, string_field("r"));
    const hostile cases[] = {
        {"count 10", slot(200, 10, ten)},
        {"count 0xFFFF", slot(200, 0xFFFF, nine)},
        {"length 0", slot(200, 1, {{0, 0}})},
        {"length 1", slot(200, 1, {{0, 1, 0}})},
        {"length 2", slot(200, 1, {{0, 2, 0}})},
        {"length 0xFFFF", slot(200, 1, {{0xFF, 0xFF, 'a', 0}})},
        {"no NUL", slot(200, 1, {{0, 4, 'a', 'b'}})},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.name);
        exact_block in(c.form);
        status_message m;
        u32 n = 0xDEAD;
        tvn_rc rc = status_wire_message_from_buffer(&m, in.data(), in.size(), &n);
        EXPECT_NE(rc, TVN_RC_OKAY);
        EXPECT_LE(m.repl_count, MSG_MAX_REPLACEMENTS);
        memory_free(m.repl_buffer);
    }
    // Nine replacements is the limit, and is read.
    exact_block in(slot(200, 9, nine));
    status_message m;
    u32 n = 0;
    EXPECT_EQ(status_wire_message_from_buffer(&m, in.data(), in.size(), &n), TVN_RC_OKAY);
    EXPECT_EQ(n, in.size());
    memory_free(m.repl_buffer);
}

// The file form through a real file: the writer's bytes with time_received, then mutated.
class StatusFileRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        path_ = home_.path() + "/status.bin";
        spec_ = file_spec_create();
        file_spec_set(spec_, path_.c_str());
        file_ = file_create();
        err_ = status_create();
        status_set_location(err_, STATUS_LOCATION_MASTER);
    }
    void TearDown() override {
        if (file_->file) (void)file_close(file_, err_);
        file_destroy(file_);
        file_spec_destroy(spec_);
        status_destroy(err_);
    }
    void write_raw(const bytes& b) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    bytes read_raw() {
        bytes out;
        std::FILE* f = std::fopen(path_.c_str(), "rb");
        if (!f) return out;
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<u8>(c));
        std::fclose(f);
        return out;
    }
    TempHome home_;
    std::string path_;
    filespec_desc* spec_ = nullptr;
    file_desc* file_ = nullptr;
    status_desc* err_ = nullptr;
};

TEST_F(StatusFileRobustness, FileReaderSurvivesTruncationsAndMutations) {
    {
        status_ptr st(status_create());
        fill_failure(st.get());
        ASSERT_EQ(file_open(file_, spec_, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, err_), TVN_RC_OKAY);
        ASSERT_EQ(status_wire_write_to_file(st.get(), file_, err_), TVN_RC_OKAY);
        ASSERT_EQ(file_close(file_, err_), TVN_RC_OKAY);
    }
    bytes valid = read_raw();
    ASSERT_GT(valid.size(), 40u);
    auto feed = [this](exact_block& in) {
        write_raw(bytes(in.data(), in.data() + in.size()));
        status_clear(err_);
        status_set_location(err_, STATUS_LOCATION_MASTER);
        ASSERT_EQ(file_open(file_, spec_, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, err_), TVN_RC_OKAY);
        status_ptr st(status_create());
        tvn_rc rc = status_wire_read_from_file(st.get(), file_, err_);
        EXPECT_TRUE(mutate::consistent(rc, err_));
        EXPECT_EQ(file_close(file_, err_), TVN_RC_OKAY);
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0xF11Eu, 600, feed);
}

TEST_F(StatusFileRobustness, FileFieldReadersCutLongTextsAndRefuseBadFields) {
    // A string field longer than the destination, a bad one, a blob that
    // claims more than the file holds, a double with trailing characters.
    bytes content = string_field(std::string(300, 'x'));
    bytes bad = {0x00, 0x02};
    content.insert(content.end(), bad.begin(), bad.end());
    write_raw(content);
    ASSERT_EQ(file_open(file_, spec_, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, err_), TVN_RC_OKAY);
    mutate::guarded<16> dest;
    EXPECT_EQ(marshal_read_string(dest.text(), dest.size(), file_, err_), TVN_RC_OKAY);
    EXPECT_TRUE(dest.intact());
    EXPECT_STREQ(dest.text(), "xxxxxxxxxxxx...");
    status_clear(err_);
    EXPECT_NE(marshal_read_string(dest.text(), dest.size(), file_, err_), TVN_RC_OKAY);
    EXPECT_TRUE(mutate::consistent(TVN_RC_ERROR, err_));
    EXPECT_TRUE(dest.intact());
    EXPECT_EQ(file_close(file_, err_), TVN_RC_OKAY);

    write_raw({0x00, 0xFF, 0xFF, 0xF0, 1, 2, 3});  // 16 MiB claimed, 3 bytes there
    ASSERT_EQ(file_open(file_, spec_, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, err_), TVN_RC_OKAY);
    u8* data = nullptr;
    u32 length = 0;
    status_clear(err_);
    tvn_rc rc = marshal_read_blob(&data, &length, file_, err_);
    EXPECT_NE(rc, TVN_RC_OKAY);
    EXPECT_TRUE(mutate::consistent(rc, err_));
    if (rc != TVN_RC_OKAY) {
        EXPECT_EQ(data, nullptr);
    }
    memory_free(data);
    EXPECT_EQ(file_close(file_, err_), TVN_RC_OKAY);
}

// Marshalled fields in memory.
TEST(MarshalRobustness, FieldReadersStayInsideTheDataAndTheDestination) {
    bytes fields = string_field("a text of some length");
    bytes blob = {0, 0, 0, 5, 1, 2, 3, 4, 5};
    bytes dbl = string_field("1.2345678901234567e+03");
    for (const bytes* valid : {&fields, &blob, &dbl}) {
        auto feed = [](exact_block& in) {
            mutate::guarded<8> dest;
            u32 n = marshal_get_string(dest.text(), dest.size(), in.data(), in.size());
            EXPECT_LE(n, in.size());
            EXPECT_TRUE(dest.intact());
            if (n == 0) {
                EXPECT_EQ(dest.text()[0], '\0');
            } else {
                EXPECT_LT(std::strlen(dest.text()), dest.size());
            }

            char* text = nullptr;
            n = marshal_get_string_alloc(&text, in.data(), in.size());
            EXPECT_LE(n, in.size());
            // The text may hold a NUL of its own before the field's last byte.
            if (text) {
                EXPECT_LE(std::strlen(text) + MARSHAL_STRING_OVERHEAD, n);
            }
            memory_free(text);

            u8* data = nullptr;
            u32 length = 0;
            n = marshal_get_blob(&data, &length, in.data(), in.size());
            EXPECT_LE(n, in.size());
            if (n != 0) {
                EXPECT_EQ(n, length + 4);
            }
            memory_free(data);
            data = nullptr;
            n = marshal_get_blob_ex(&data, &length, in.data(), in.size());
            EXPECT_LE(n, in.size());
            memory_free(data);

            double value = -1;
            n = marshal_get_double(&value, in.data(), in.size());
            EXPECT_LE(n, in.size());
        };
        mutate::each_truncation(*valid, feed);
        mutate::each_mutation(*valid, 0xC0DEu, MUTATIONS, feed);
    }
    // A double field far longer than the characters a reader keeps.
    bytes huge = string_field(std::string(1000, '9'));
    exact_block in(huge);
    double value = -1;
    EXPECT_EQ(marshal_get_double(&value, in.data(), in.size()), huge.size());
}

TEST(MarshalRobustness, WritersNeverExceedTheRoomGiven) {
    mutate::guarded<10> out;
    EXPECT_EQ(marshal_put_string("0123456789", out.data(), out.size()), 0u);
    EXPECT_EQ(marshal_put_blob(reinterpret_cast<const u8*>("0123456"), 7, out.data(), out.size()), 0u);
    EXPECT_EQ(marshal_put_double(1.0 / 3.0, out.data(), out.size()), 0u);
    EXPECT_TRUE(out.intact());
}

// Requirement lists.
TEST(RequirementsRobustness, ReadersRefuseWhatDoesNotFit) {
    bytes valid = {0x00, 0x06, 0x01, 0x02, 0x21, 0x40};
    auto feed = [](exact_block& in) {
        require_desc* list = requirements_create();
        u32 n = 0xDEAD;
        tvn_rc rc = requirements_from_buffer(list, in.data(), in.size(), &n);
        if (rc == TVN_RC_OKAY) {
            EXPECT_LE(n, in.size());
            EXPECT_EQ(n, list->count + 2);
        } else {
            EXPECT_EQ(list->count, 0u);
            EXPECT_EQ(n, 0u);
        }
        EXPECT_LE(list->count, REQUIRE_MAX_CODES);
        char text[REQUIRE_SUMMARY_SIZE * 4];
        requirements_to_text(list, text, sizeof text);
        EXPECT_LT(std::strlen(text), sizeof text);

        u8 summary[REQUIRE_SUMMARY_SIZE + 4];
        std::memset(summary, 0xA5, sizeof summary);
        (void)requirements_buffer_get_summary(in.data(), in.size(), summary);
        for (u32 i = REQUIRE_SUMMARY_SIZE; i < sizeof summary; ++i) EXPECT_EQ(summary[i], 0xA5);

        require_desc* unmet = requirements_create();
        (void)requirements_evaluate(unmet, in.data(), in.size(), &n, 1, 1, 0xFFFFFFFFu, 0xFFFFu);
        EXPECT_LE(unmet->count, REQUIRE_MAX_CODES);
        requirements_destroy(unmet);
        requirements_destroy(list);
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0x2E9u, MUTATIONS, feed);

    // 256 codes is the limit; 257 and an L of 0xFFFF are refused.
    for (u32 count : {256u, 257u, 0xFFFDu}) {
        bytes b(count + 2, 0x01);
        b[0] = static_cast<u8>((count + 2) >> 8);
        b[1] = static_cast<u8>(count + 2);
        exact_block in(b);
        require_desc* list = requirements_create();
        u32 n = 0;
        tvn_rc rc = requirements_from_buffer(list, in.data(), in.size(), &n);
        EXPECT_EQ(rc == TVN_RC_OKAY, count <= REQUIRE_MAX_CODES) << count;
        requirements_destroy(list);
    }
}

// CRC files and the program file header behind the envelope.
class CrcFileRobustness : public StatusFileRobustness {};

TEST_F(CrcFileRobustness, EnvelopeAndHeaderReadersRefuseDamagedFiles) {
    bytes body = program_header(FILE_HEADER_TYPE_DATATYPE);
    bytes tail = string_field("payload");
    body.insert(body.end(), tail.begin(), tail.end());
    // Damage before the envelope is made (reaches the header reader) and after
    // (reaches the envelope check).
    auto open_and_read = [this](const bytes& file_bytes) {
        write_raw(file_bytes);
        status_clear(err_);
        status_set_location(err_, STATUS_LOCATION_MASTER);
        file_set_crc_mode(file_, FILE_CRC_ON);
        tvn_rc rc = file_open(file_, spec_, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, err_);
        EXPECT_TRUE(mutate::consistent(rc, err_));
        if (rc != TVN_RC_OKAY) return;
        u8 found = 0;
        rc = crc_read_program_header(file_, FILE_HEADER_TYPE_DATATYPE, &found, err_);
        EXPECT_TRUE(mutate::consistent(rc, err_));
        if (rc == TVN_RC_OKAY) {
            mutate::guarded<32> text;
            rc = marshal_read_string(text.text(), text.size(), file_, err_);
            EXPECT_TRUE(mutate::consistent(rc, err_));
            EXPECT_TRUE(text.intact());
        }
        EXPECT_EQ(file_close(file_, err_), TVN_RC_OKAY);
    };
    bytes valid = with_crc(body);
    mutate::each_truncation(valid, [&](exact_block& in) {
        open_and_read(bytes(in.data(), in.data() + in.size()));
    });
    mutate::each_mutation(valid, 0xC3Cu, 300, [&](exact_block& in) {
        open_and_read(bytes(in.data(), in.data() + in.size()));
    });
    mutate::each_mutation(body, 0xC3Du, 300, [&](exact_block& in) {
        open_and_read(with_crc(bytes(in.data(), in.data() + in.size())));
    });
}

// The compiled catalog: mutations of the content behind a correct envelope,
// so the row reader itself sees them.
class CatalogRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        message_catalog_unload();
        process_info_set_product(2);
        ASSERT_TRUE(home_.ok());
    }
    void TearDown() override { message_catalog_unload(); }
    tvn_rc load(const bytes& file_bytes) {
        std::FILE* f = std::fopen((home_.path() + "/etvn.msg").c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!f) return TVN_RC_ERROR;
        if (!file_bytes.empty()) std::fwrite(file_bytes.data(), 1, file_bytes.size(), f);
        std::fclose(f);
        message_catalog_unload();
        mutate::guarded<200> error;
        tvn_rc rc = message_catalog_load(error.text(), error.size());
        EXPECT_TRUE(error.intact());
        if (rc != TVN_RC_OKAY) {
            EXPECT_NE(error.text()[0], '\0');
        }
        return rc;
    }
    TempHome home_;
};

TEST_F(CatalogRobustness, LoaderSurvivesDamagedCatalogs) {
    bytes valid = catalog_content();
    ASSERT_EQ(load(with_crc(valid)), TVN_RC_OKAY);
    auto feed = [this](exact_block& in) {
        if (load(with_crc(bytes(in.data(), in.data() + in.size()))) == TVN_RC_OKAY) {
            // Damaged texts are formatted with every replacement a status can carry.
            char long_text[300];
            std::memset(long_text, 'r', sizeof long_text - 1);
            long_text[sizeof long_text - 1] = 0;
            char* repl[MSG_MAX_REPLACEMENTS];
            for (char*& r : repl) r = long_text;
            for (u32 i : {4u, 10u, 124u, 600u}) {
                mutate::guarded<128> out;
                message_format_text(i, out.text(), out.size(), repl, MSG_MAX_REPLACEMENTS);
                EXPECT_TRUE(out.intact());
                message_format_text(i, out.text(), out.size(), repl, 0);
                EXPECT_TRUE(out.intact());
            }
            // Whatever was loaded is looked up safely.
            for (u32 i : {0u, 4u, 10u, 124u, 600u, 0xFFFFFFFFu}) {
                const message_entry* row = message_catalog_find_raw(i);
                if (row != nullptr) {
                    EXPECT_NE(row->text, nullptr);
                }
            }
        }
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0xCA7u, 800, feed);
    // Row counts far beyond what the file holds must not be trusted for an allocation.
    for (u32 count : {5u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        EXPECT_NE(load(with_crc(catalog_content(count))), TVN_RC_OKAY);
    }
}

}  // namespace
