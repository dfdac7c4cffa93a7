// Setup of E1 in-process: the console is a fake connection, E2 loopback peers
// (its control port, and its test port for the release).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <cstring>
#include <string>
#include <vector>

#include "comm/correlators.h"
#include "engine/script.h"
#include "comm/test_data.h"
#include "endpoint/audit.h"
#include "endpoint/console_records.h"
#include "endpoint/pairs_list.h"
#include "endpoint/partner.h"
#include "endpoint/report_forward.h"
#include "endpoint/setup_e1.h"
#include "endpoint/setup_records.h"
#include "endpoint_fixture.h"
#include "engine/script_assembler.h"
#include "fake_wire.h"
#include "foundation/cipher.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/status_wire.h"
#include "loopback_peer.h"

namespace {

using bytes = std::vector<u8>;

// Assembles the script text and wraps the result in the form that a setup record carries. A script
// that does not assemble is reported with the assembler's message, but the helper still returns,
// so later checks may fail as well.
bytes script_field(const char* text) {
    bytes script, field;
    script_assembler_error error;
    EXPECT_EQ(script_assembler_assemble(text, &script, &error), TVN_RC_OKAY) << error.message;
    EXPECT_EQ(script_assembler_record(script, &field), TVN_RC_OKAY);
    return field;
}

// Builds the setup command as a console would send it. The tests vary the port where E2 is
// reached, whether encryption is asked for, and the script of E1.
bytes setup_record(u16 e2_port, u8 encrypt, const char* e1_script = "CONNECT\nDISCONNECT\nEND\n") {
    setup_e1_record rec;
    rec.command = COMMAND_SETUP_E1;
    rec.e2_script = script_field("ACCEPT\nEND\n");
    rec.e1_script = script_field(e1_script);
    rec.report_mode = 1;
    std::strcpy(rec.run_name, "VORTELIA.MAGIC_ID.7.00000001");
    std::strcpy(rec.console_report_port, "10120");
    rec.partner.protocol = PROTOCOL_TCP;
    std::strcpy(rec.partner.partner, "127.0.0.1");
    // The record carries the port as decimal text, and this is what leads E1 to the loopback peer.
    std::snprintf(rec.partner.server_program, sizeof rec.partner.server_program, "%u", e2_port);
    rec.has_versions = 1;
    const u8 versions[] = {71, 1, 69, 2, 69, 2};
    std::memcpy(rec.versions, versions, sizeof versions);
    rec.correlator = 1;
    rec.encrypt_e2 = encrypt;
    rec.report_kind = 1;
    bytes out(5000);
    u32 length = 0;
    status_desc* s = status_create();
    EXPECT_EQ(setup_records_write_setup_e1(rec, out.data(), 5000, &length, s), TVN_RC_OKAY);
    status_destroy(s);
    // The buffer starts at 5000 bytes and is cut to the written length, so that its size is the
    // size of the record.
    out.resize(length);
    return out;
}

// The answer of a willing E2. It names the port on which E2 then waits for the test connection, so
// that listener must exist before this is called.
bytes e2_ok(u16 test_port) {
    setup_e2_reply reply;
    reply.correlator = 9;
    std::strcpy(reply.run_name, "VORTELIA.MAGIC_ID.0.00000002");
    reply.has_share_mode = 1;
    reply.share_mode = 1;
    reply.has_test_port = 1;
    std::snprintf(reply.test_port, sizeof reply.test_port, "%u", test_port);
    bytes out(512);
    u32 length = 0;
    status_desc* s = status_create();
    EXPECT_EQ(setup_records_write_e2_reply(reply, out.data(), 512, &length, s), TVN_RC_OKAY);
    status_destroy(s);
    out.resize(length);
    return out;
}

// The smallest record: the first two bytes give its length, 3, and the third is the code that the
// tests read at index 2.
bytes record3(u8 code) { return {0, 3, code}; }

// Names the same run as setup_record does, so it is a stop for the run that was just set up.
bytes stop_record() {
    bytes out(200);
    u32 length = 0;
    status_desc* s = status_create();
    EXPECT_EQ(console_records_write_stop("VORTELIA.MAGIC_ID.7.00000001", 0, out.data(), 200, &length, s), TVN_RC_OKAY);
    status_destroy(s);
    out.resize(length);
    return out;
}


class SetupE1 : public SettingsTest {
protected:
    void SetUp() override {
        // The base goes first, because the read of the settings below relies on its fixture.
        SettingsTest::SetUp();
        audit_init();  // the audit records are written under its lock
        // This is the address that run() gives the console.
        ASSERT_EQ(read_text("ALLOW TCP 127.0.0.1\n"), TVN_RC_OKAY);
        status_desc* s = status_create();
        ASSERT_EQ(test_data_init(s), TVN_RC_OKAY);
        status_destroy(s);
        ASSERT_EQ(correlators_init(script_correlator_owner_ops()), TVN_RC_OKAY);
        ASSERT_EQ(pairs_list_init(), TVN_RC_OKAY);
        report_forward_clear();
        // The timeout outlives the test, so TearDown puts the default back.
        partner_set_timeout(5);
    }
    void TearDown() override {
        partner_set_timeout(PARTNER_DEFAULT_TIMEOUT_S);
        // Keys loaded by one test must not serve the next, which may expect the key file to be
        // missing.
        cipher_keys_forget();
        SettingsTest::TearDown();
    }
    // Runs the setup from a console at 127.0.0.1 that holds key_index and
    // answers the setup's reply with `next`; returns what the console got.
    std::vector<bytes> run(const bytes& record, u32 key_index, const bytes& next, u32 buffer_size = 5000) {
        // The command handler runs here directly: the record is placed in the context as if it had
        // just been received, and the handler's answers collect in the fake wire.
        endpoint_desc* desc = command_context_create();
        comm_desc* console = comm_create();
        fake_wire_attach(console, &console_wire_);
        comm_set_partner(console, "127.0.0.1");
        console->key_index = key_index;
        // The next record is queued before the handler is called, because the handler reads it
        // within that same call. An empty one means that the console sends nothing more.
        if (!next.empty()) console_wire_.replies.push_back(next);
        command_context_set_console_comm(desc, console);
        u8* buffer = static_cast<u8*>(test_data_alloc_buffer(buffer_size));
        // The record must fit, so buffer_size may not be smaller than the record.
        std::memcpy(buffer, record.data(), record.size());
        command_context_set_record(desc, &buffer, buffer_size);
        // The length of the record is set separately, since buffer_size is only the room there is.
        desc->record_length = static_cast<u32>(record.size());
        setup_e1_handle_command(endpoint_ptr(desc));
        fake_wire_detach(console);
        return console_wire_.sent;
    }
    // Belongs to the fixture and collects over calls of run(), so tests that call it in a loop
    // assign a fresh one each time.
    fake_wire console_wire_;
};

}  // namespace

TEST_F(SetupE1, EncryptionAskedForNeedsAKeyIndexAndAKeyFile) {
    struct keyed {
        const char* name;
        u32 key_index;
        bool key_file;
        int return_code;
        u32 message;
    };
    // The ten keys have the numbers 0 to 9, so 10 is the first index out of range. The third case
    // has a good index and gets as far as the missing file.
    const keyed cases[] = {
        {"no key index from the console", CIPHER_NO_KEY_INDEX, true, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
        {"key index out of range", 10, true, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
        {"no key file", 3, false, TVN_RC_FILE_ERROR, MSG_FILE_ERROR},
    };
    for (const keyed& c : cases) {
        SCOPED_TRACE(c.name);
        console_wire_ = fake_wire{};
        // Keys already in memory would hide that there is no key file.
        cipher_keys_forget();
        // The reply is tied to the second record, index 1, because an enciphered setup would come
        // after the record with the key index.
        loopback_peer e2({{1, e2_ok(1)}});
        std::vector<bytes> got = run(setup_record(e2.port(), 1), c.key_index, {});
        ASSERT_EQ(got.size(), 1u);
        reported r = decode_error(got[0]);
        EXPECT_EQ(r.return_code, c.return_code);
        EXPECT_EQ(r.message, c.message);
        // Nothing of the setup left E1 in clear.
        for (const bytes& sent : e2.records()) EXPECT_NE(sent[2], COMMAND_SETUP_E2);
    }
}

TEST_F(SetupE1, AnythingButStartAfterTheSetupIsAnsweredAndReleasesE2) {
    struct next_record {
        const char* name;
        bytes record;
        u8 reply_code;
    };
    // A reply_code of 0 stands for no second answer: a record that claims only 2 bytes has no code
    // to answer, so the connection is closed instead.
    const next_record cases[] = {
        {"stop", stop_record(), REPLY_OK},
        {"another command", record3(COMMAND_PRESETUP_E1), COMMAND_ERROR_REPLY},
        {"a record that is cut short", bytes{0, 2}, 0},
    };
    for (const next_record& c : cases) {
        SCOPED_TRACE(c.name);
        console_wire_ = fake_wire{};
        // Created before e2 because its port number goes into E2's reply.
        loopback_peer test_port;  // E2 waits here for the test connection
        loopback_peer e2({{0, e2_ok(test_port.port())}});
        std::vector<bytes> got = run(setup_record(e2.port(), 0), CIPHER_NO_KEY_INDEX, c.record);
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0][2], REPLY_OK);  // the setup's own answer, E2's passed on
        if (c.reply_code != 0) {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1][2], c.reply_code);
        } else {
            EXPECT_EQ(got.size(), 1u);
            EXPECT_TRUE(console_wire_.closed);
        }
        // E2 is let go by a connect to its test port.
        for (int i = 0; i < 200 && test_port.accepted() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The peer accepts on its own time, so the loop above polls for at most 200 * 10 ms = 2
        // seconds before this check decides.
        EXPECT_EQ(test_port.accepted(), 1);
    }
}

TEST_F(SetupE1, BigRecordBufferIsAnnouncedToE2First) {
    // The two sizes lie on either side of the boundary: 5000 needs no announcement, 5001 does.
    for (u32 size : {5000u, 5001u}) {
        SCOPED_TRACE(size);
        console_wire_ = fake_wire{};
        loopback_peer test_port;
        // An announcement takes index 0 and moves the setup to index 1. The peer has to answer the
        // setup, so its reply moves along.
        const int setup_index = size > 5000 ? 1 : 0;
        loopback_peer e2({{setup_index, e2_ok(test_port.port())}});
        run(setup_record(e2.port(), 0), CIPHER_NO_KEY_INDEX, stop_record(), size);
        std::vector<bytes> got = e2.records();
        ASSERT_EQ(got.size(), static_cast<size_t>(setup_index + 1));
        if (size > 5000) {
            EXPECT_EQ(got[0][2], COMMAND_BIG_BUFFER);
            // The size is in the last four bytes of the record.
            EXPECT_EQ(marshal_get_u32(got[0].data() + got[0].size() - 4), size);
        }
        EXPECT_EQ(got.back()[2], COMMAND_SETUP_E2);
    }
}

TEST_F(SetupE1, EncipheredSetupFollowsTheConsolesKeyIndex) {
    std::string keys;
    {
        // Ten keys of the lengths the cipher takes, as hex lines.
        for (u32 n = 0; n < CIPHER_KEY_COUNT; ++n) {
            for (u32 i = 0; i < cipher_key_length(n); ++i) {
                // Two hex digits and the terminator.
                char hex[3];
                // Makes the keys differ from each other while staying predictable: the first byte
                // of key 3 is 3 * 31 = 93, written as 5d.
                std::snprintf(hex, sizeof hex, "%02x", (n * 31 + i * 7) & 0xFF);
                keys += hex;
            }
            keys += "\n";
        }
    }
    const std::string path = home() + "/endpoint.key";
    {
        // The inner block closes the stream, so the keys are on disk before the setup reads them.
        std::ofstream out(path);
        out << keys;
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    loopback_peer test_port;
    // Index 1 again, as the record with the key index goes out first.
    loopback_peer e2({{1, e2_ok(test_port.port())}});
    run(setup_record(e2.port(), 1), 3, stop_record());
    std::vector<bytes> got = e2.records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][2], COMMAND_KEY_INDEX);
    EXPECT_EQ(marshal_get_u32(got[0].data() + got[0].size() - 4), 3u);
    // A copy, because the deciphering below changes the bytes in place.
    bytes setup = got[1];
    // The length and the code, three bytes in all, stay in clear. What follows is enciphered in
    // blocks of 8 bytes.
    EXPECT_EQ((setup.size() - 3) % 8, 0u);
    status_desc* s = status_create();
    // Uses index 3, the one the console held, so success followed by a readable record shows that
    // E1 took the console's key.
    ASSERT_EQ(setup_records_decipher(setup.data(), static_cast<u32>(setup.size()), 3, s), TVN_RC_OKAY);
    setup_e2_record read;
    EXPECT_EQ(setup_records_read_setup_e2(setup.data(), static_cast<u32>(setup.size()), &read, s), TVN_RC_OKAY);
    status_destroy(s);
    EXPECT_EQ(setup[2], COMMAND_SETUP_E2);
    EXPECT_STREQ(read.fields.console_address, "127.0.0.1");
    EXPECT_EQ(read.fields.versions[SETUP_E1_VERSION], 69);
}

TEST_F(SetupE1, PayloadFilesAreRefusedBeforeE2IsContacted) {
    // Only lends a port number to the setup; a connection to it would be counted and fail the last
    // check.
    loopback_peer e2;
    std::vector<bytes> got =
        run(setup_record(e2.port(), 0,
                         "CONNECT\nSEND_DISTRIBUTED 1000 1 1000 27 x:00112233445566778899aabbccddeeff 0\n"
                         "DISCONNECT\nEND\n"),
            CIPHER_NO_KEY_INDEX, {});
    ASSERT_EQ(got.size(), 1u);
    reported r = decode_error(got[0]);
    EXPECT_EQ(r.return_code, TVN_RC_ERROR);
    EXPECT_EQ(r.message, MSG_REQUIREMENTS_UNMET);
    EXPECT_EQ(e2.accepted(), 0);
}
