// Hostile records against the endpoint's record readers: the setup records,
// E2's reply, the console's replies with their configuration blocks, pair
// commands, the special-stop record at E2 and the run-name field. Every
// truncation and mutation is fed twice: as it came (its own length field now
// wrong) and with the length field set to what arrived, which takes it past
// the first check into the row readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/test_data.h"
#include "common/mutate.h"
#include "endpoint/big_buffer.h"
#include "endpoint/command_codes.h"
#include "endpoint/command_context.h"
#include "endpoint/config_block.h"
#include "endpoint/console_records.h"
#include "endpoint/pair_commands.h"
#include "endpoint/pairs_list.h"
#include "endpoint/query.h"
#include "endpoint/record_cursor.h"
#include "endpoint/run_commands.h"
#include "endpoint/settings.h"
#include "endpoint/setup_records.h"
#include "endpoint/stop.h"
#include "endpoint_fixture.h"
#include "endpoint_samples.h"
#include "foundation/marshal.h"
#include "foundation/requirements.h"
#include "foundation/status_wire.h"
#include "foundation/work_queue.h"
#include "record_builder.h"
#include "test_status.h"

namespace {

using bytes = std::vector<u8>;
using mutate::exact_block;

constexpr u32 MUTATIONS = 2000;

bytes with_own_length(bytes b) {
    if (b.size() >= 2 && b.size() <= 0xFFFF) {
        b[0] = static_cast<u8>(b.size() >> 8);
        b[1] = static_cast<u8>(b.size());
    }
    return b;
}

// The code the dispatcher would choose for a record of its own code (0 for
// one too short to carry any).
u8 code_of(const exact_block& record) { return record.size() > 2 ? record.data()[2] : 0; }

// Feeds every truncation and mutation of valid, each as it came and with its
// length field made to agree with it.
template <class F>
void feed_record(const bytes& valid, u32 seed, u32 iterations, F&& read) {
    auto both = [&read](exact_block& in) {
        read(in);
        exact_block fixed(with_own_length(bytes(in.data(), in.data() + in.size())));
        read(fixed);
    };
    mutate::each_truncation(valid, both);
    mutate::each_mutation(valid, seed, iterations, both);
}

// What every record reader promises: OKAY, or a refusal whose status holds it.
void expect_consistent(tvn_rc rc, status_desc* s) {
    EXPECT_TRUE(mutate::consistent(rc, s));
    status_clear(s);
    status_set_location(s, STATUS_LOCATION_CLIENT);
}

template <size_t N>
void expect_terminated(const char (&text)[N]) {
    EXPECT_NE(std::memchr(text, 0, N), nullptr);
}

void expect_terminated(const setup_comm_options& o) {
    expect_terminated(o.partner);
    expect_terminated(o.server_program);
    expect_terminated(o.local_address);
    expect_terminated(o.qos.template_name);
}

TEST(SetupRecordRobustness, ConsoleSetupReaderSurvivesDamage) {
    auto s = make_status();
    bytes valid = samples::setup_e1_bytes();
    ASSERT_FALSE(valid.empty());
    // The same bytes as a multiplexed member.
    bytes member = valid;
    member[2] = 33;
    for (const bytes* v : {&valid, &member}) {
        feed_record(*v, 0xE1u, MUTATIONS, [&](exact_block& rec) {
            setup_e1_record out;
            tvn_rc rc = setup_records_read_setup_e1(rec.data(), rec.size(), 71, &out, s.get());
            if (rc == TVN_RC_OKAY) {
                expect_terminated(out.run_name);
                expect_terminated(out.console_report_port);
                expect_terminated(out.socks_server);
                expect_terminated(out.partner);
                expect_terminated(out.control);
                EXPECT_LE(out.head.size(), rec.size());
                // What was read can be written again (E1 passes it on to E2).
                u8 again[2048];
                u32 n = 0;
                EXPECT_EQ(setup_records_write_setup_e1(out, again, sizeof again, &n, s.get()), TVN_RC_OKAY);
                (void)setup_records_share_mode(out, 1);
            }
            expect_consistent(rc, s.get());
        });
    }
}

TEST(SetupRecordRobustness, E2SetupReaderSurvivesDamage) {
    auto s = make_status();
    bytes valid = samples::setup_e2_bytes();
    ASSERT_FALSE(valid.empty());
    feed_record(valid, 0xE2u, MUTATIONS, [&](exact_block& rec) {
        setup_e2_record out;
        tvn_rc rc = setup_records_read_setup_e2(rec.data(), rec.size(), &out, s.get());
        if (rc == TVN_RC_OKAY) {
            const setup_e2_fields& f = out.fields;
            expect_terminated(f.console_address);
            expect_terminated(f.run_name);
            expect_terminated(f.console_report_port);
            expect_terminated(f.console_service_quality);
            expect_terminated(f.report_port);
            expect_terminated(f.e2_test_address);
            expect_terminated(f.e1_test_address);
            expect_terminated(f.e1_address_for_e2);
            expect_terminated(f.socks_server);
            expect_terminated(f.e2_address_seen);
            expect_terminated(f.qos.template_name);
        }
        expect_consistent(rc, s.get());
    });
}

TEST(SetupRecordRobustness, E2ReplyReaderSurvivesDamage) {
    auto s = make_status();
    bytes valid = samples::e2_reply_bytes();
    ASSERT_FALSE(valid.empty());
    for (u8 for_console : {u8(0), u8(1)}) {
        feed_record(valid, 0xE3u + for_console, MUTATIONS, [&](exact_block& rec) {
            setup_e2_reply out;
            tvn_rc rc = setup_records_read_e2_reply(rec.data(), rec.size(), 69, for_console, &out, s.get());
            if (rc == TVN_RC_OKAY) {
                expect_terminated(out.run_name);
                expect_terminated(out.test_port);
            }
            expect_consistent(rc, s.get());
        });
    }
    // E1 rewrites the reply in place for the console; the buffer holds exactly the record.
    feed_record(valid, 0xE5u, 500, [&](exact_block& rec) {
        u32 n = 0;
        tvn_rc rc = setup_records_reply_for_console(rec.data(), rec.size(), 9, 71, 1, &n, s.get());
        if (rc == TVN_RC_OKAY) {
            EXPECT_LE(n, rec.size());
        }
        expect_consistent(rc, s.get());
    });
}

TEST(SetupRecordRobustness, DecipherOfAnyLengthStaysInsideTheRecord) {
    auto s = make_status();
    for (u32 n : {0u, 1u, 2u, 3u, 4u, 10u, 11u, 12u, 19u}) {
        bytes b(n, 0x5A);
        exact_block rec(b);
        tvn_rc rc = setup_records_decipher(rec.data(), rec.size(), 3, s.get());
        expect_consistent(rc, s.get());
        rc = setup_records_decipher(rec.data(), rec.size(), 0xFFFFFFFFu, s.get());
        EXPECT_NE(rc, TVN_RC_OKAY);
        expect_consistent(rc, s.get());
    }
}

TEST(SetupRecordRobustness, HostileRangeAndQosCountsAreRefused) {
    auto s = make_status();
    struct hostile {
        const char* name;
        bytes field;
    };
    // Range list: u16 count, then per range u16 type, u16 bins, bins of two u32.
    const hostile ranges[] = {
        {"count 0xFFFF, nothing behind", {0xFF, 0xFF}},
        {"bins 0xFFFF, one behind", {0, 1, 0, 5, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"one byte", {0}},
    };
    for (const hostile& c : ranges) {
        SCOPED_TRACE(c.name);
        exact_block rec(c.field);
        u32 offset = 0;
        std::vector<setup_range> out;
        tvn_rc rc = setup_records_read_ranges(rec.data(), rec.size(), &offset, &out, s.get());
        EXPECT_NE(rc, TVN_RC_OKAY);
        EXPECT_LE(offset, rec.size());
        expect_consistent(rc, s.get());
    }
    // An offset already past the end.
    exact_block rec(bytes{0, 0});
    u32 offset = 7;
    std::vector<setup_range> out;
    EXPECT_NE(setup_records_read_ranges(rec.data(), rec.size(), &offset, &out, s.get()), TVN_RC_OKAY);
    setup_qos qos;
    offset = 7;
    EXPECT_NE(setup_records_read_qos(rec.data(), rec.size(), &offset, 2, &qos, s.get()), TVN_RC_OKAY);
    setup_comm_options options;
    offset = 7;
    EXPECT_NE(setup_records_read_comm_options(rec.data(), rec.size(), &offset, 0, &options, s.get()),
              TVN_RC_OKAY);
    status_clear(s.get());
}

// E1's presetup reply to the console, with both configuration blocks.
bytes sample_presetup_reply(u8 console_version) {
    auto s = make_status();
    u8 buffer[8192];
    byte_writer w(buffer, sizeof buffer, 2);
    w.put_u8(CONSOLE_RECORDS_PRESETUP_REPLY);
    const u8 versions[SETUP_VERSION_COUNT] = {console_version, 1, 'E', 2, 'E', 2};
    w.put_bytes(versions, sizeof versions);
    w.put_string("40001");
    w.put_string("10.0.0.1");
    u32 offset = w.offset();
    config_block_facts facts;
    facts.cpu_sampling = 1;
    facts.encryption = 1;
    std::strcpy(facts.stacks[0].name, "TCP/IP");
    facts.stacks[0].stack_type = 2;
    EXPECT_EQ(config_block_put_config_facts(facts, console_version, buffer, sizeof buffer, &offset,
                                            s.get()),
              TVN_RC_OKAY);
    byte_writer t(buffer, sizeof buffer, offset);
    t.put_string("port one");
    t.put_string("port two");
    t.put_string("run-7");
    offset = t.offset();
    EXPECT_EQ(config_block_put_config_facts(facts, console_version, buffer, sizeof buffer, &offset,
                                            s.get()),
              TVN_RC_OKAY);
    return with_own_length(bytes(buffer, buffer + offset));
}

TEST(ConsoleRecordRobustness, PresetupReplyAndConfigReadersSurviveDamage) {
    auto s = make_status();
    for (u8 console_version : {u8(16), u8(71)}) {
        SCOPED_TRACE(int(console_version));
        bytes valid = sample_presetup_reply(console_version);
        presetup_reply check;
        ASSERT_EQ(console_records_read_presetup_reply(valid.data(), static_cast<u32>(valid.size()),
                                                      console_version, &check, s.get()),
                  TVN_RC_OKAY);
        ASSERT_EQ(check.has_e1_config, 1);
        feed_record(valid, 0xC0u + console_version, 600, [&](exact_block& rec) {
            presetup_reply out;
            tvn_rc rc = console_records_read_presetup_reply(rec.data(), rec.size(), console_version, &out, s.get());
            if (rc == TVN_RC_OKAY) {
                expect_terminated(out.e2_port);
                expect_terminated(out.e1_address_at_e2);
                expect_terminated(out.run_name);
            }
            expect_consistent(rc, s.get());
        });
    }
}

TEST(ConsoleRecordRobustness, FailureReplyReaderSurvivesDamage) {
    auto s = make_status();
    // A status reply: the status wire form behind the three-byte head.
    auto failure = make_status(STATUS_LOCATION_SERVER);
    status_set(failure.get(), TVN_RC_COMM_FAILURE, 200, "robust.cpp", 9, "%s %s", "10060", "x");
    status_set_advanced(failure.get(), 1000, "%s", "file");
    u8 buffer[1024] = {0, 0, CONSOLE_RECORDS_ERROR_REPLY};
    u32 n = 0;
    ASSERT_EQ(status_wire_to_buffer(failure.get(), buffer + 3, sizeof buffer - 3, &n), TVN_RC_OKAY);
    bytes status_reply = with_own_length(bytes(buffer, buffer + 3 + n));
    // A requirement failure: location at 9, the unmet list from 10.
    bytes require_reply = with_own_length(
        {0, 0, CONSOLE_RECORDS_REQUIRE_FAILED_REPLY, 0, 0, 0, 0, 0, 0, STATUS_LOCATION_SERVER, 0, 5, 1, 2, 3});
    u32 seed = 0xFA11u;
    for (const bytes* valid : {&status_reply, &require_reply}) {
        feed_record(*valid, seed++, MUTATIONS, [&](exact_block& rec) {
            auto reported = make_status();
            tvn_rc rc = console_records_read_failure_reply(rec.data(), rec.size(), reported.get(), s.get());
            expect_consistent(rc, s.get());
            if (reported->require) {
                EXPECT_LE(reported->require->count, 256u);
            }
            status_clear(reported.get());
        });
    }
}

TEST(PairCommandRobustness, DecoderAndHandlerSurviveDamage) {
    auto s = make_status();
    feed_record(samples::pair_command_bytes(), 0x84u, MUTATIONS, [&](exact_block& rec) {
        pair_command_message out;
        std::memset(&out, 0xEE, sizeof out);
        tvn_rc rc = pair_commands_decode(rec.data(), rec.size(), &out, s.get());
        if (rc == TVN_RC_OKAY) {
            expect_terminated(out.name);
        }
        expect_consistent(rc, s.get());
        // No pair is listed, so whatever it names is ignored; it must still be read safely.
        (void)pair_commands_handle_message(rec.data(), rec.size(), "10.0.0.9", s.get());
        status_clear(s.get());
        status_set_location(s.get(), STATUS_LOCATION_CLIENT);
    });
}

TEST(StopRecordRobustness, SpecialStopAtE2AndRunNamesSurviveDamage) {
    auto s = make_status();
    record_builder special(COMMAND_STOP_SPECIAL_E2);
    special.head().u8_(0);
    feed_record(special.build(), 0x15u, MUTATIONS, [&](exact_block& rec) {
        u32 offset = 3;
        tvn_rc rc = stop_parse_special_e2(code_of(rec), rec.data(), rec.size(), &offset, s.get());
        if (rc == TVN_RC_OKAY) {
            EXPECT_LE(offset, rec.size());
        }
        expect_consistent(rc, s.get());
    });

    // The run-name field, u16 (n + 2) and n bytes, then a text of a connection to E2.
    record_builder named(13);
    named.u16_(8).raw("run-7\0", 6).str("10.0.0.2");
    mutate::each_mutation(named.build(), 0x13u, MUTATIONS, [&](exact_block& rec) {
        byte_reader reader(rec.data(), rec.size(), 3);
        char run_name[ENDPOINT_RUN_NAME_SIZE];
        std::memset(run_name, 0x55, sizeof run_name);
        u32 name_length = 0;
        run_commands_read_name(&reader, run_name, &name_length);
        if (!reader.failed()) {
            expect_terminated(run_name);
            EXPECT_LE(reader.offset(), rec.size());
        }
        run_commands_text text;
        if (run_commands_read_text(&reader, text)) {
            expect_terminated(text);
        }
    });
    // Names at and past what the run name holds.
    for (u32 n : {0u, 1u, ENDPOINT_RUN_NAME_SIZE - 1, ENDPOINT_RUN_NAME_SIZE, 0xFFFDu}) {
        SCOPED_TRACE(n);
        record_builder b(13);
        b.u16_(n + 2);
        bytes name(n < 300 ? n : 300, 'r');
        if (!name.empty()) name.back() = 0;
        b.raw(name.data(), name.size());
        bytes r = b.build();
        byte_reader reader(r.data(), static_cast<u32>(r.size()), 3);
        char run_name[ENDPOINT_RUN_NAME_SIZE];
        u32 name_length = 0;
        run_commands_read_name(&reader, run_name, &name_length);
        if (!reader.failed()) {
            expect_terminated(run_name);
        }
    }
}

TEST(BigBufferRobustness, SizeAnnouncementReaderSurvivesDamage) {
    auto s = make_status();
    record_builder b(COMMAND_BIG_BUFFER);
    b.head().u32_(20000);
    feed_record(b.build(), 0xB16u, MUTATIONS, [&](exact_block& rec) {
        u32 offset = 3;
        u32 size = 0;
        u8 ack = 0;
        tvn_rc rc = big_buffer_parse(code_of(rec), rec.data(), rec.size(), &offset, &size, &ack, s.get());
        if (rc == TVN_RC_OKAY) {
            // The dispatcher allocates what this says: never more than a record can be.
            EXPECT_GE(size, 3u);
            EXPECT_LE(size, BIG_BUFFER_MAX_SIZE);
            EXPECT_LE(offset, rec.size());
        }
        expect_consistent(rc, s.get());
        byte_reader head(rec.data(), rec.size(), 3);
        rc = record_cursor_check_signature_and_identity(&head, s.get());
        if (rc == TVN_RC_OKAY) {
            EXPECT_LE(head.offset(), rec.size());
        }
        expect_consistent(rc, s.get());
    });
}

// The records that name a held run: queries and special stops. The sender is
// never the run's console or partner, so nothing is passed on to an E2 and
// the whole record is still read before that is decided.
class RunRecordRobustness : public ::testing::Test {
protected:
    static constexpr const char* RUN = samples::HELD_RUN;
    void SetUp() override {
        ASSERT_EQ(pairs_list_init(), TVN_RC_OKAY);
        owner_ = command_context_create();
        ASSERT_NE(owner_, nullptr);
        auto s = make_status();
        ASSERT_EQ(pairs_list_hold_run(owner_, RUN, "10.1.0.5", "10.2.0.9", s.get()), TVN_RC_OKAY);
        queue_ = work_queue_create();
        ASSERT_NE(queue_, nullptr);
    }
    void TearDown() override {
        work_queue_destroy(queue_);
        command_context_destroy(owner_);
        pairs_list_term();
    }
    // A command context holding the record in a buffer of the usual size.
    endpoint_desc* command(const exact_block& record) {
        endpoint_desc* desc = command_context_create();
        EXPECT_NE(desc, nullptr);
        desc->console_comm = comm_create();
        comm_set_partner(desc->console_comm, "10.9.9.9");
        status_set_location(desc->status, STATUS_LOCATION_CLIENT);
        status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
        u8* buffer = static_cast<u8*>(test_data_alloc_buffer(BUFFER));
        std::memset(buffer, 0xA5, BUFFER);
        if (record.size() != 0) std::memcpy(buffer, record.data(), std::min<u32>(record.size(), BUFFER));
        command_context_set_record(desc, &buffer, BUFFER);
        desc->record_length = std::min<u32>(record.size(), BUFFER);
        desc->command = desc->record[2];  // as the dispatcher chooses for a record of its own code
        desc->response_queue = queue_;
        desc->owner = 0;
        return desc;
    }
    void release(endpoint_desc* desc) {
        comm_destroy(desc->console_comm);
        desc->console_comm = nullptr;
        command_context_destroy(desc);
    }
    static constexpr u32 BUFFER = 5000;
    endpoint_desc* owner_ = nullptr;
    pqueue_desc* queue_ = nullptr;
};

TEST_F(RunRecordRobustness, QueryReaderAnswersEveryDamagedRecord) {
    for (bool partner : {false, true}) {
        feed_record(samples::run_record(COMMAND_QUERYRUN, partner), 0x20u + partner, 800, [&](exact_block& rec) {
            endpoint_desc* desc = command(rec);
            tvn_rc rc = query_pair(desc);
            EXPECT_TRUE(mutate::consistent(rc, desc->status));
            // Every record gets an answer, and the answer is a whole record.
            ASSERT_EQ(work_queue_get(queue_), desc);
            u32 answer = marshal_get_u16(desc->record);
            EXPECT_GE(answer, 3u);
            EXPECT_LE(answer, BUFFER);
            release(desc);
        });
    }
}

TEST_F(RunRecordRobustness, SpecialStopReaderSurvivesDamage) {
    feed_record(samples::run_record(COMMAND_STOP_SPECIAL_E1, true), 0x14u, MUTATIONS, [&](exact_block& rec) {
        endpoint_desc* desc = command(rec);
        u32 offset = 3;
        u32 e2_part = 0;
        tvn_rc rc = stop_parse_special_e1(desc, rec.data(), rec.size(), &offset, &e2_part, desc->status);
        EXPECT_TRUE(mutate::consistent(rc, desc->status));
        if (rc == TVN_RC_OKAY) {
            EXPECT_LE(offset, rec.size());
            EXPECT_LE(e2_part, offset);
            expect_terminated(desc->run_name);
        }
        release(desc);
    });
}

// ENDPOINT.INI: an operator's file, but one that may come from anywhere; a
// damaged copy must give a clear refusal, never a crash or an overrun.
using SettingsRobustness = SettingsTest;

TEST_F(SettingsRobustness, ParserSurvivesDamagedFiles) {
    const std::string text = samples::SETTINGS_TEXT;
    ASSERT_EQ(read_text(text), TVN_RC_OKAY);
    const bytes valid(text.begin(), text.end());
    auto feed = [this](exact_block& in) {
        tvn_rc rc = read_text(std::string(reinterpret_cast<const char*>(in.data()), in.size()));
        EXPECT_TRUE(mutate::consistent(rc, status_));
        mutate::guarded<4096> listing;
        settings_format(listing.text(), listing.size());
        EXPECT_TRUE(listing.intact());
        EXPECT_NE(std::memchr(listing.text(), 0, listing.size()), nullptr);
        (void)settings_is_allowed(SETTINGS_PROTOCOL_TCP, "10.0.0.1");
        settings_free();
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0x1A1u, 1500, feed);
    // Lines at and past the line limit, values of extreme length, a file of NULs.
    const std::string hostile[] = {
        std::string(254, 'x'),
        std::string(255, 'x') + "\n",
        "ALLOW TCP " + std::string(240, '1') + "\n",
        "SAFESTORE_PATH " + std::string(239, '/') + "\n",
        "LIMIT TOTAL_TESTS " + std::string(200, '9') + "\n",
        std::string(600, '\0'),
        "ALLOW\nLIMIT\nEND_TO_END\nLOCAL_PORT_1\n",
    };
    for (const std::string& h : hostile) {
        exact_block in(bytes(h.begin(), h.end()));
        feed(in);
    }
}

}  // namespace
