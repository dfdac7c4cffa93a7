// Loading scripts: validation before anything runs, the pre-scan, the
// test-data scan, and the semaphore passes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "comm/test_data.h"
#include "engine/script.h"
#include "engine/script_load.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/semaphore.h"
#include "script_fixture.h"

namespace {

// Feeds scripts and raw setup-record fields to the loader and checks what it refuses, what it
// takes and what it stores in the code object. A refused script is told apart by return code and
// message number, and has to leave the object without a script. Accepted scripts are then read
// back through the fields the pre-scan fills in, such as ports, stream form and name suffix. The
// later passes, which create and release semaphores and scan for test data, run on an object that
// has been loaded first and use those findings.
struct refusal {
    const char* what;
    const char* script;  // assembler text of the script bytes
    tvn_rc rc;
    u32 message;
};

// Three groups of outcome. Broken framing and unpaired or too deep nesting give
// MSG_MALFORMED_RECORD; unknown codes and operands outside their permitted values give
// MSG_INTERNAL_ERROR; unknown data types give TVN_RC_ERROR with their own message. String lengths
// count their two length bytes and the closing NUL, so 3 is the smallest. In 24000a6162ff the
// length 10 promises eight more bytes and three follow; in 250005616263 the length 5 is used up by
// abc, leaving no NUL. BYTES and bare numbers let the assembler emit what the loader must refuse.
const refusal kRefusals[] = {
    {"no END", "CONNECT\nDISCONNECT", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"empty script", "", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"truncated u32", "BYTES x:09000001", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"truncated string", "BYTES x:24000a6162ff", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"string without NUL", "BYTES x:250005616263\nEND", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"string length below 3", "BYTES x:250002\nEND", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"counted bytes past the end", "BYTES x:1a0000000100000001000000010000001a0000ffff\nEND",
     TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"extended item past the end", "BYTES x:20000100000009ff", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"code 0", "0\nEND", TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"code 40", "40\nEND", TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"code 254", "254\nEND", TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"ten nested loops",
     "LOOP 1\nLOOP 1\nLOOP 1\nLOOP 1\nLOOP 1\nLOOP 1\nLOOP 1\nLOOP 1\nLOOP 1\nLOOP 1\n"
     "END_LOOP\nEND_LOOP\nEND_LOOP\nEND_LOOP\nEND_LOOP\nEND_LOOP\nEND_LOOP\nEND_LOOP\nEND_LOOP\nEND_LOOP\nEND",
     TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"END_LOOP with no open LOOP", "LOOP 2\nEND_LOOP\nEND_LOOP\nEND", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"socket option key 8", "SOCKET_OPTION 8 1\nEND", TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"END_TIMER with no START_TIMER", "END_TIMER\nEND", TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    {"send data type 28", "SEND 100 0 28\nEND", TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE},
    {"send data type with a high byte", "SEND_EXTRA 100 0 258 0\nEND", TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE},
    {"distributed send data type 300", "SEND_DISTRIBUTED 100 6 300 0\nEND", TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE},
    {"checked receive data type 28", "RECEIVE_FLAGGED 10 10 28\nEND", TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE},
    {"payload id of 15 bytes", "SEND_DISTRIBUTED 1 6 27 x:00112233445566778899aabbccddee 0\nEND",
     TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"digest of 17 bytes", "RECEIVE_PAYLOAD 1 0 x:00112233445566778899aabbccddeeff00\nEND", TVN_RC_PROTOCOL_ERROR,
     MSG_INTERNAL_ERROR},
    {"extended options count 0", "EXTENDED_OPTIONS\nEND", TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"extended options count 7", "EXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 s:\"ab\" u32:0 u8:0\nEND",
     TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"extended item 1 of 4 bytes", "EXTENDED_OPTIONS u8:0 u32:1\nEND", TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
    {"extended item 3 of 1 byte", "EXTENDED_OPTIONS u8:0 u8:0 u32:0 u8:0\nEND", TVN_RC_PROTOCOL_ERROR,
     MSG_INTERNAL_ERROR},
    {"extended suffix longer than its item", "EXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 x:000961626300\nEND",
     TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR},
};

class LoaderRefuses : public ::testing::TestWithParam<refusal> {};

// The row's text has to assemble without error, as the fixture checks that too, so the refusal can
// only come from the loader. rc starts as TVN_RC_OKAY, which no row expects, so a load that failed
// to report would show up.
TEST_P(LoaderRefuses, MalformedScriptAndKeepsNothing) {
    const refusal& c = GetParam();
    status_ptr status = make_status();
    tvn_rc rc = TVN_RC_OKAY;
    code_ptr code = load(c.script, status.get(), &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(status->return_code, c.rc) << c.what;
    EXPECT_EQ(status->primary.index, c.message) << c.what;
    EXPECT_EQ(code->script, nullptr) << c.what;
    EXPECT_EQ(code->script_length, 0u) << c.what;
}

// Test names may hold only letters, digits and underscores, so other characters become
// underscores: "code 40" turns into code_40. Two rows whose texts differ only in punctuation would
// end up with the same name, which the framework does not accept. The cast keeps isalnum defined
// for characters with a negative value.
std::string case_name(const ::testing::TestParamInfo<refusal>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderRefuses, ::testing::ValuesIn(kRefusals), case_name);

TEST(Loader, RefusesLengthFieldsThatDoNotFitTheRecord) {
    struct framing {
        std::vector<u8> record;
        // Number of bytes said to have been received, given apart from the length that the record
        // itself claims.
        u32 available;
    };
    const framing cases[] = {
        {{}, 0},                       // no length field
        {{0x00}, 1},                   // half a length field
        {{0x00, 0x01, 0xFF}, 3},       // length below 2
        {{0x00, 0x00}, 2},             // length 0
        {{0x00, 0x02}, 2},             // no script bytes
        {{0x00, 0x05, 0x01, 0xFF}, 4},  // longer than received
    };
    for (const auto& c : cases) {
        status_ptr status = make_status();
        code_ptr code(script_create());
        // Starts at a value other than 0, so the check below proves that a refusal writes 0 rather
        // than leaving the variable alone.
        u32 consumed = 9;
        // An empty vector may return any pointer from data(), so the case without bytes passes an
        // explicit null with length 0.
        EXPECT_EQ(script_load(code.get(), c.record.empty() ? nullptr : c.record.data(), c.available,
                              &consumed, 0, status.get()),
                  TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(status->primary.index, MSG_MALFORMED_RECORD);
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(code->script, nullptr);
    }
}

// Nine open loops are the deepest nesting accepted; the table of refusals holds the matching
// script with ten.
TEST(Loader, AcceptsNineLevelsAndTakesOnlyItsOwnField) {
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += "LOOP 2\n";
    for (int i = 0; i < 9; ++i) nine += "END_LOOP\n";
    std::vector<u8> record = record_of(assemble(nine + "END"));
    const u32 script_field = static_cast<u32>(record.size());
    // The length passed to the loader now covers one byte more than the length field claims. The
    // loader has to go by the field and report only those bytes as consumed, since a caller finds
    // the next field from that number.
    record.push_back(0xAB);  // the next field of the setup record
    status_ptr status = make_status();
    code_ptr code(script_create());
    u32 consumed = 0;
    ASSERT_EQ(script_load(code.get(), record.data(), static_cast<u32>(record.size()), &consumed, 0,
                          status.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(consumed, script_field);
    // The stored script leaves out the two length bytes, while consumed includes them.
    EXPECT_EQ(code->script_length, script_field - 2);
}

// The second load goes into an object that already holds a script. The old one has two bytes,
// CONNECT and END, and the new one three, so both the length and the first byte show which script
// is in place.
TEST(Loader, ReloadingReplacesTheScript) {
    code_ptr code = load_ok("CONNECT\nEND");
    std::vector<u8> record = record_of(assemble("NOP\nNOP\nEND"));
    status_ptr status = make_status();
    u32 consumed = 0;
    ASSERT_EQ(script_load(code.get(), record.data(), static_cast<u32>(record.size()), &consumed, 0,
                          status.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(code->script_length, 3u);
    EXPECT_EQ(code->script[0], OPCODE_NOP);
}

TEST(PreScan, RecordsWhatTheSetupsNeed) {
    struct finding {
        const char* script;
        u16 listen_port;
        u16 connect_port;
        u8 stream_form;
        u8 multicast_given;
        const char* address;
        u32 ttl;
    };
    // When several instructions give a port, the last one wins: 4000 then 5000 leaves 5000, and
    // CONNECT_PORT overrides the port of an earlier CONNECT_OPTIONS. STREAM_SETUP has its long
    // form when the first operand is 0, and only then is a stream form recorded. In the long form
    // the address "0" means unicast and leaves the address field empty, but the time to live is
    // still kept.
    const finding cases[] = {
        {"ACCEPT_PORT 4000\nACCEPT_PORT 5000\nEND", 5000, 0, 0, 0, "", 0},
        {"CONNECT_OPTIONS 4100 0 0\nCONNECT_PORT 4200\nEND", 0, 4200, 0, 0, "", 0},
        {"STREAM_SETUP 1500 200 5\nEND", 0, 0, SCRIPT_STREAM_NONE, 0, "", 0},
        {"STREAM_SETUP 0 200 5 0 9 5000 \"0\"\nEND", 0, 0, SCRIPT_STREAM_UNICAST, 0, "", 9},
        {"STREAM_SETUP 0 200 5 0 4 5000 \"239.1.1.1\"\nEND", 0, 0, SCRIPT_STREAM_MULTICAST, 1, "239.1.1.1", 4},
    };
    for (const auto& c : cases) {
        code_ptr code = load_ok(c.script);
        EXPECT_EQ(code->listen_port, c.listen_port) << c.script;
        EXPECT_EQ(code->connect_port, c.connect_port) << c.script;
        EXPECT_EQ(code->stream_form, c.stream_form) << c.script;
        EXPECT_EQ(code->multicast_given, c.multicast_given) << c.script;
        EXPECT_STREQ(code->multicast_address, c.address) << c.script;
        EXPECT_EQ(code->stream_ttl, c.ttl) << c.script;
        // The scan walks the script with the object's own position and loop depth, so both must be
        // back at the start before the script is run.
        EXPECT_EQ(code->offset, 0u);
        EXPECT_EQ(code->loop_depth, 0u);
        EXPECT_EQ(code->port_share_default, 1);
    }
}

TEST(PreScan, TheSettingsScriptOptionKeepsTheDefaultSharingMode) {
    std::vector<u8> record = record_of(assemble("ACCEPT_PORT 4000\nEND"));
    // Option 0 leaves port_share_default at 1, option 1 sets it to 0. The script bytes are the
    // same both times, so the difference comes from the argument alone.
    for (u8 option : {0, 1}) {
        status_ptr status = make_status();
        code_ptr code(script_create());
        u32 consumed = 0;
        ASSERT_EQ(script_load(code.get(), record.data(), static_cast<u32>(record.size()), &consumed, option,
                              status.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(code->port_share_default, option == 0 ? 1 : 0) << int(option);
    }
}

// Texts longer than their fields are shortened and the load still succeeds. The two limits count
// differently: SCRIPT_MULTICAST_ADDRESS_SIZE includes the closing NUL, hence the minus 1, while
// SCRIPT_NAME_SUFFIX_MAX is the number of characters kept.
TEST(PreScan, CutsLongTextsToTheirFields) {
    const std::string address(60, '9');
    const std::string suffix(50, 's');
    code_ptr code = load_ok("STREAM_SETUP 0 1 1 0 1 1 \"" + address + "\"\nEXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 s:\"" +
                            suffix + "\"\nEND");
    EXPECT_EQ(std::string(code->multicast_address), address.substr(0, SCRIPT_MULTICAST_ADDRESS_SIZE - 1));
    EXPECT_EQ(std::string(code->name_suffix), suffix.substr(0, SCRIPT_NAME_SUFFIX_MAX));
}

TEST(Semaphores, WaitNamesWithTheSuffixAreCreatedAndSignalsReleased) {
    // The suffix stands after the instructions that use it, so the names can be built only once
    // the whole script has been scanned.
    code_ptr code = load_ok(
        "WAIT_EVENT \"ready\" 1\nSIGNAL_EVENT \"ready\"\nEXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 s:\"_p7\"\nEND");
    status_ptr status = make_status();
    ASSERT_EQ(script_load_create_semaphores(code.get(), status.get()), TVN_RC_OKAY);

    semaphore_desc* seen = nullptr;
    ASSERT_EQ(semaphore_open("ready_p7", &seen), TVN_RC_OKAY) << "the suffix follows the name directly";
    // A wait of 0 polls. It times out here because the creation pass makes the semaphore with
    // nothing to take.
    EXPECT_EQ(semaphore_wait(seen, 0), SEMAPHORE_WAIT_TIMED_OUT);
    script_load_release_semaphores(code.get(), nullptr);
    EXPECT_EQ(semaphore_wait(seen, 0), SEMAPHORE_WAIT_TAKEN);
    EXPECT_EQ(semaphore_wait(seen, 0), SEMAPHORE_WAIT_TAKEN) << "released with its full count";
    // This handle has to go before the code object does, or the name would still be in use and the
    // open below would succeed.
    semaphore_close(seen);

    code.reset();  // closes the last handle: the name is free again
    semaphore_desc* gone = nullptr;
    EXPECT_EQ(semaphore_open("ready_p7", &gone), TVN_RC_ERROR);
}

// Creation follows script order: first_x is made, then busy_x collides with the semaphore held by
// this test. The pass stops with an error but does not undo first_x, which belongs to the code
// object until that is freed.
TEST(Semaphores, ANameInUseFailsTheCreationPass) {
    semaphore_desc* other = nullptr;
    ASSERT_EQ(semaphore_create("busy_x", &other), TVN_RC_OKAY);
    code_ptr code = load_ok("WAIT_EVENT \"first_\" 0\nWAIT_EVENT \"busy_\" 0\n"
                            "EXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 s:\"x\"\nEND");
    status_ptr status = make_status();
    EXPECT_EQ(script_load_create_semaphores(code.get(), status.get()), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_NAMED_OBJECT_FAILED);
    semaphore_desc* first = nullptr;
    EXPECT_EQ(semaphore_open("first_x", &first), TVN_RC_OKAY) << "created before the failure, kept until free";
    semaphore_close(first);
    semaphore_close(other);
}

// SIGNAL_EVENT opens a semaphore that a waiting side has created and never makes one itself. With
// no such side the pass goes on quietly, and the name must still be unknown afterwards.
TEST(Semaphores, ReleasePassOverlooksSemaphoresThatDoNotExist) {
    code_ptr code = load_ok("SIGNAL_EVENT \"nobody_made_me\"\nEND");
    script_load_release_semaphores(code.get(), nullptr);
    semaphore_desc* none = nullptr;
    EXPECT_EQ(semaphore_open("nobody_made_me", &none), TVN_RC_ERROR);
}

// The limit applies to name and suffix together and is checked at load time. 250 characters plus
// the 6 of _pair7 make 256 and are refused; with the 3 of _p7 they make 253 and fit.
TEST(Loader, RefusesSemaphoreNamesThatTheSuffixPushesPastTheLimit) {
    const std::string name(250, 'n');
    status_ptr status = make_status();
    tvn_rc rc = TVN_RC_OKAY;
    code_ptr code = load("SIGNAL_EVENT \"" + name + "\"\nEXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 s:\"_pair7\"\nEND",
                         status.get(), &rc);
    EXPECT_EQ(rc, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(status->primary.index, MSG_INTERNAL_ERROR);
    EXPECT_EQ(code->script, nullptr);
    code_ptr fits = load_ok("SIGNAL_EVENT \"" + name + "\"\nEXTENDED_OPTIONS u8:0 u8:0 u32:0 u32:0 s:\"_p7\"\nEND");
    EXPECT_NE(fits->script, nullptr);
}

}  // namespace

TEST(TestDataScan, LoadsTheTypesAScriptUsesAndSizesItsReceives) {
    status_ptr status = make_status();
    ASSERT_EQ(test_data_init(status.get()), TVN_RC_OKAY);
    code_ptr code = load_ok("RECEIVE 100 0\nRECEIVE_FLAGGED 10 5000 1\nSEND 10 0 2\nEND");
    // Moved off the start on purpose: the scan has to find every instruction anyway and leave the
    // position at 0.
    code->offset = 3;
    u32 largest = 0;
    ASSERT_EQ(script_load_scan_test_data(code.get(), 8192, &largest, status.get()), TVN_RC_OKAY);
    // If the 0 were taken literally, the 5000 of RECEIVE_FLAGGED would be the largest size.
    EXPECT_EQ(largest, 8192u) << "a size of 0 stands for the connection's largest buffer";
    const test_data_state& data = code->test_data;
    EXPECT_EQ(data.has_flagged_receive, 1);
    // Type 1 appears only in the flagged receive and type 2 only in the send, yet both have a send
    // position. Type 3 is not used and stays without one.
    EXPECT_EQ(data.send_offsets[1], 0u);
    EXPECT_EQ(data.send_offsets[2], 0u);
    EXPECT_EQ(data.send_offsets[3], TEST_DATA_NO_POSITION);
    EXPECT_EQ(code->offset, 0u);
    test_data_release_datatypes(&code->test_data);

    // A script that never went through the loader: the scan refuses codes that are no opcodes.
    code_ptr raw(script_create());
    const u8 bytes[] = {OPCODE_NOP, 40, OPCODE_END};
    // The bytes go straight into the object, which keeps the loader from refusing code 40 before
    // the scan can see it.
    raw->script = static_cast<u8*>(memory_alloc(sizeof(bytes), "script_load_test", __LINE__));
    std::memcpy(raw->script, bytes, sizeof(bytes));
    raw->script_length = sizeof(bytes);
    EXPECT_EQ(script_load_scan_test_data(raw.get(), 8192, &largest, status.get()), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(status->primary.index, MSG_INTERNAL_ERROR);
    test_data_term();
}
