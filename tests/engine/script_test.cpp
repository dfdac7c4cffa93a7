// The script encoding: assembler round trips, the bounded decoder and the walkers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/script.h"
#include "engine/script_assembler.h"
#include "foundation/assert_capture.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "script_fixture.h"

namespace {

// Checks the script encoding from text to bytes and back, then through the decoder that reads one
// instruction at a time, and then through the walkers that search or patch a loaded script. One
// long script with every instruction form feeds the round trip, the walkers and the cut-off test,
// so a new form added there is covered by all three. Most scripts pass through the loader first; a
// few are put into the object unchecked, to show that the walkers stop by themselves at bytes they
// cannot decode.
const char kIdA[] = "x:00112233445566778899aabbccddeeff";
// Both ids are 16 bytes long, the length the loader insists on. Two different values are needed so
// that collecting them can show repeats being dropped.
const char kIdB[] = "x:ffeeddccbbaa99887766554433221100";

// Every opcode of the table with every operand form it has, in the canonical
// text the disassembler prints.
std::string every_form() {
    // The first operand often decides how many follow: SLEEP_DISTRIBUTED takes one more for kind
    // 1, two for kinds 2 to 5 and none for 6, and STREAM_SETUP grows when it starts with 0. The
    // text must also load, so each END_LOOP and END_TIMER needs its opener before it. Order
    // matters to the walker tests, which expect the first or last of several ports and options.
    return std::string(
               "CONNECT\n"
               "ACCEPT\n"
               "SEND 65535 0 2\n"
               "SEND 1000 512 1\n"
               "RECEIVE 65535 0\n"
               "RECEIVE_CONFIRM\n"
               "SEND_CONFIRM\n"
               "DISCONNECT\n"
               "LOOP 3\n"
               "END_LOOP\n"
               "START_TIMER\n"
               "INCREMENT_TRANSACTION\n"
               "END_TIMER\n"
               "SLEEP 100\n"
               "SLEEP_DISTRIBUTED 1 50\n"
               "SLEEP_DISTRIBUTED 2 10 20\n"
               "SLEEP_DISTRIBUTED 3 10 20\n"
               "SLEEP_DISTRIBUTED 4 10 20\n"
               "SLEEP_DISTRIBUTED 5 10 20\n"
               "SLEEP_DISTRIBUTED 6\n"
               "RANDOM_SEED 7\n"
               "TEST_DURATION 5000\n"
               "STREAM_SETUP 1500 200 5\n"
               "STREAM_SETUP 0 200 5 9 16 5001 \"239.1.1.1\"\n"
               "RECEIVE_FLAGGED 100 100 3\n"
               "CONNECT_PORT 4000\n"
               "ACCEPT_PORT 4001\n"
               "CONNECT_TIMEOUT 10\n"
               "SEND_EXTRA 100 0 2 64000\n"
               "RTP_PAYLOAD_TYPE 65793\n"
               "CPU_SAMPLING\n"
               "SEND_DISTRIBUTED 100 1 512 2 0\n"
               "SEND_DISTRIBUTED 100 2 64 128 26 x:68656c6c6f 0\n"
               "SEND_DISTRIBUTED 100 6 27 ") +
           kIdA + " 1000\n" +
           "DISCONNECT_MODE 0\n"
           "SOCKET_OPTION 3 8192\n"
           "PACING 50 1\n"
           "STORE_VALUE 9\n"
           "SEND_DISTRIBUTED_V2 100 3 1 2 27 " + kIdA + " 0\n" +
           "EXTENDED_OPTIONS u8:0 u8:1 u32:25 u32:4294967295 s:\"_p7\" u32:0\n"
           "NOP\n"
           "SEND_DISTRIBUTED_V3 100 4 1 9 27 " + kIdB + " 0\n" +
           "RECEIVE_PAYLOAD 100 0 " + kIdB + "\n" +
           "WAIT_EVENT \"ready\" 0\n"
           "SIGNAL_EVENT \"go \\\"now\\\"\"\n"
           "CONNECT_OPTIONS 4002 16384 32768\n"
           "ACCEPT_OPTIONS 4003 1 2\n"
           "INVALID\n"
           "END\n";
}

// Builds a code object around bytes the loader has not checked. There is no length field in front,
// and the fields the pre-scan would fill keep their creation values.
code_ptr raw_code(const std::vector<u8>& script) {
    code_ptr code(script_create());
    code->script = static_cast<u8*>(memory_alloc(script.size(), "code_test", __LINE__));
    std::memcpy(code->script, script.data(), script.size());
    code->script_length = static_cast<u32>(script.size());
    return code;
}

TEST(ScriptAssembler, RoundTripsEveryOpcodeForm) {
    const std::string text = every_form();
    std::vector<u8> bytes = assemble(text);
    std::string printed;
    ASSERT_EQ(script_assembler_disassemble(bytes.data(), static_cast<u32>(bytes.size()), &printed), TVN_RC_OKAY);
    // Equal text shows that the input is already in the form the disassembler prints; equal bytes
    // below show that printing lost nothing.
    EXPECT_EQ(printed, text);
    EXPECT_EQ(assemble(printed), bytes);

    std::set<u32> seen;
    code_instr in;
    u32 offset = 0;
    while (script_decode(bytes.data(), static_cast<u32>(bytes.size()), offset, &in)) {
        seen.insert(in.opcode);
        // Moved on before the test for END, so that after the loop offset lies behind END and can
        // be compared with the script's full size.
        offset = in.next_offset;
        if (in.opcode == OPCODE_END) break;
    }
    EXPECT_EQ(offset, bytes.size()) << "the decoder's instruction ends must tile the script";
    // END lies outside the range up to OPCODE_HIGHEST and is checked separately. An opcode added
    // to the range without a line in every_form fails here.
    for (u32 op = OPCODE_CONNECT; op <= OPCODE_HIGHEST; ++op) EXPECT_TRUE(seen.count(op)) << "opcode " << op;
    EXPECT_TRUE(seen.count(OPCODE_END));
}

TEST(ScriptAssembler, KeepsBytesItCannotPrintAsInstructions) {
    // A string with a NUL inside, a code that is no opcode, a cut-off tail and bytes after END.
    std::vector<u8> bytes = assemble("41\nBYTES x:2500076162006300\nEND\nBYTES x:0102");
    std::string printed;
    // In the WAIT or SIGNAL style string 2500076162006300, the length 7 covers itself and five
    // bytes, ab, NUL, c, NUL. Printed as quoted text it would end at the first NUL, so the raw
    // bytes have to be kept. None of this counts as an error.
    ASSERT_EQ(script_assembler_disassemble(bytes.data(), static_cast<u32>(bytes.size()), &printed), TVN_RC_OKAY);
    EXPECT_EQ(assemble(printed), bytes);

    std::vector<u8> cut = assemble("LOOP 3\nBYTES x:0e0000");
    // A tail that cannot be decoded is reported, but the output is still complete enough to
    // rebuild the same bytes.
    ASSERT_EQ(script_assembler_disassemble(cut.data(), static_cast<u32>(cut.size()), &printed), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(assemble(printed), cut);
}

TEST(ScriptAssembler, RejectsMalformedText) {
    struct bad {
        const char* text;
        u32 line;
    };
    const bad cases[] = {
        {"FLY 3", 1},
        {"END\nLOOP", 2},
        {"LOOP 3 4", 1},
        {"LOOP -1", 1},
        {"PACING 65536 1", 1},
        {"WAIT_EVENT ready 0", 1},
        {"SIGNAL_EVENT \"open", 1},
        {"SIGNAL_EVENT \"a\\x00b\"", 1},
        {"SEND_DISTRIBUTED 1 1 5 26 x:123 0", 1},
        {"EXTENDED_OPTIONS u16:3", 1},
    };
    for (const auto& c : cases) {
        std::vector<u8> script;
        script_assembler_error error;
        EXPECT_EQ(script_assembler_assemble(c.text, &script, &error), TVN_RC_INVALID_VALUE) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_FALSE(error.message.empty());
    }
}

TEST(ScriptWalkers, AgreeWithThePreScanOnEveryForm) {
    // Has to exist before the load, because loading the INVALID instruction is what records the
    // failed assertion.
    assert_capture asserts;
    code_ptr code = load_ok(every_form());
    ASSERT_NE(code->script, nullptr);
    EXPECT_EQ(asserts.count("Failed assertion: ASSERT_FALSE"), 1) << "OPCODE_INVALID is recorded, not refused";

    // The walker returns the first match, so 8192 wins over the 16384 that CONNECT_OPTIONS gives
    // for the same key. A key nobody sets, such as 5, gives 0.
    EXPECT_EQ(script_find_option(code.get(), 3), 8192u);   // OPCODE_SOCKET_OPTION before CONNECT_OPTIONS
    EXPECT_EQ(script_find_option(code.get(), 2), 32768u);  // third operand of CONNECT_OPTIONS
    EXPECT_EQ(script_find_option(code.get(), 5), 0u);
    // The walker reports the first port in the script, whereas the pre-scan fields checked below
    // hold the last ones, 4002 and 4003.
    EXPECT_EQ(script_get_first_port(code.get()), 4000);
    EXPECT_EQ(script_count_payload_sends(code.get()), 4u);

    list_desc* ids = list_create();
    EXPECT_EQ(script_collect_payload_digests(code.get(), ids, 0), 1);
    EXPECT_EQ(list_get_count(ids), 2u) << "the same payload file twice is one id";
    // The collected items belong to the caller and are freed one by one before the list goes. The
    // do loop relies on the list not being empty, and list_goto_next returns 0 as long as it has
    // moved to another item.
    list_goto_first(ids);
    do {
        memory_free(list_get_current_item(ids));
    } while (list_goto_next(ids) == 0);
    list_destroy(ids);
    // With no list and the last argument 1, the call only answers whether there is any id at all.
    EXPECT_EQ(script_collect_payload_digests(code.get(), nullptr, 1), 1);

    EXPECT_EQ(code->has_timing, 1);
    EXPECT_EQ(code->connect_port, 4002);
    EXPECT_EQ(code->listen_port, 4003);
    // With both a connect port and a listen port recorded, the listen port is the one returned.
    EXPECT_EQ(script_get_user_defined_port(code.get()), 4003);
    EXPECT_EQ(code->test_data.has_flagged_receive, 1);
    EXPECT_EQ(code->cpu_sampling_seen, 1);
    EXPECT_EQ(code->disconnect_mode, 0);
    EXPECT_EQ(code->stream_form, SCRIPT_STREAM_MULTICAST);
    EXPECT_EQ(code->stream_ttl, 16u);
    EXPECT_STREQ(code->multicast_address, "239.1.1.1");
    EXPECT_STREQ(code->name_suffix, "_p7");
    EXPECT_EQ(code->offset, 0u);
}

// Each walker has to reach END and return its "nothing found" value of 0, without needing any
// other instruction to be there.
TEST(ScriptWalkers, FindNothingInAScriptOfOnlyEnd) {
    code_ptr code = load_ok("END");
    EXPECT_EQ(script_find_option(code.get(), 3), 0u);
    EXPECT_EQ(script_get_first_port(code.get()), 0);
    EXPECT_EQ(script_count_payload_sends(code.get()), 0u);
    EXPECT_EQ(script_collect_payload_digests(code.get(), nullptr, 1), 0);
}

TEST(ScriptWalkers, FirstOptionGivingInstructionWins) {
    // ACCEPT_OPTIONS gives key 3 in its second operand and key 2 in its third. The later
    // SOCKET_OPTION lines for the same keys change nothing.
    code_ptr code = load_ok("ACCEPT_OPTIONS 4000 111 222\nSOCKET_OPTION 3 999\nSOCKET_OPTION 2 888\nEND");
    EXPECT_EQ(script_find_option(code.get(), 3), 111u);
    EXPECT_EQ(script_find_option(code.get(), 2), 222u);
}

TEST(ScriptWalkers, ReplacePortRewritesOnlyMatchingPorts) {
    code_ptr code = load_ok("CONNECT_PORT 4000\nACCEPT_PORT 5000\nACCEPT_OPTIONS 4000 1 2\nEND");
    script_replace_port(code.get(), 4000, 0x1234);
    // Ports are four bytes, high byte first. Both 4000 operands become 0x1234, in the plain and in
    // the options form, while 5000 stays 0x1388 and the two option values after the port are
    // untouched.
    const u8 expected[] = {OPCODE_CONNECT_PORT, 0, 0, 0x12, 0x34, OPCODE_ACCEPT_PORT, 0, 0, 0x13, 0x88,
                           OPCODE_ACCEPT_OPTIONS, 0, 0, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 2, OPCODE_END};
    ASSERT_EQ(code->script_length, sizeof(expected));
    EXPECT_EQ(std::memcmp(code->script, expected, sizeof(expected)), 0);
}

TEST(ScriptWalkers, ReplacePortSkipsLaterFormsByTheirTrueLength) {
    // A distributed send whose payload holds bytes that look like a port
    // instruction: only the real port operand after it may change.
    assert_capture asserts;
    // The payload bytes 00000fa0 are 4000 as well, so a walker that misjudged the length of the
    // send could patch inside the payload.
    code_ptr code = load_ok("SEND_DISTRIBUTED 5 1 5 26 x:1400000fa0 0\nACCEPT_PORT 4000\nEND");
    std::vector<u8> before(code->script, code->script + code->script_length);
    script_replace_port(code.get(), 4000, 7);
    std::vector<u8> after(code->script, code->script + code->script_length);
    ASSERT_EQ(before.size(), after.size());
    u32 changed = 0;
    for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
    EXPECT_EQ(changed, 2u);  // 0x0fa0 -> 0x0007 in the ACCEPT_PORT operand only
    // The last byte is END, so the one before it is the low byte of the port.
    EXPECT_EQ(after[after.size() - 2], 7);
    EXPECT_TRUE(asserts.failed("ASSERT_FALSE"));
}

// The whole script is left out of the loop, so every cut, including the empty one, lacks its final
// END and must be refused. The decoder has to stop without passing the cut, and each step must
// move forward or the inner loop would not finish.
TEST(ScriptDecode, NeverReadsPastACutScript) {
    std::vector<u8> full = assemble(every_form());
    for (size_t n = 0; n < full.size(); ++n) {
        // An exact-size copy, so a read past the cut is a sanitizer report.
        std::vector<u8> cut(full.begin(), full.begin() + static_cast<long>(n));
        code_instr in;
        u32 offset = 0;
        while (script_decode(cut.data(), static_cast<u32>(cut.size()), offset, &in)) {
            ASSERT_LE(in.next_offset, cut.size());
            ASSERT_GT(in.next_offset, offset);
            offset = in.next_offset;
        }
        status_ptr status = make_status();
        code_ptr code(script_create());
        // The length field is made for the shortened script and is therefore correct, which leaves
        // the script bytes as the reason for the refusal.
        std::vector<u8> record = record_of(cut);
        u32 consumed = 7;
        EXPECT_EQ(script_load(code.get(), record.data(), static_cast<u32>(record.size()), &consumed, 0,
                              status.get()),
                  TVN_RC_PROTOCOL_ERROR)
            << "cut at " << n;
        EXPECT_EQ(code->script, nullptr);
        EXPECT_EQ(consumed, 0u);
    }
}

TEST(ScriptDecode, ExtendedItemsStayInsideTheirInstruction) {
    std::vector<u8> bytes = assemble("EXTENDED_OPTIONS u8:1 x:0a0b0c s:\"abc\"\nEND");
    code_instr in;
    ASSERT_TRUE(script_decode(bytes.data(), static_cast<u32>(bytes.size()), 0, &in));
    EXPECT_EQ(in.item_count, 3);
    // A zeroed cursor stands before the first item; script_next_item advances it and returns false
    // after the last.
    code_item_cursor cursor{};
    code_item item;
    std::vector<u32> lengths;
    while (script_next_item(&in, &cursor, &item)) {
        EXPECT_EQ(item.index, lengths.size());
        lengths.push_back(item.length);
    }
    // The string item has length 6: two length bytes, abc and the closing NUL. After the three
    // items only the single END byte is left.
    EXPECT_EQ(lengths, (std::vector<u32>{1, 3, 6}));
    EXPECT_EQ(in.next_offset + 1, bytes.size());
}

TEST(Script, CreatesWithTheDocumentedStartValues) {
    code_ptr code(script_create());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->disconnect_mode, 1);
    EXPECT_EQ(code->fepl_untouched, 1);
    EXPECT_EQ(code->fepl_expire, 1);
    // A new object has no position for any data type, which keeps an unused type apart from one
    // whose position is 0.
    for (u32 i = 0; i < TEST_DATA_TYPES; ++i) {
        EXPECT_EQ(code->test_data.send_offsets[i], TEST_DATA_NO_POSITION);
        EXPECT_EQ(code->test_data.receive_offsets[i], TEST_DATA_NO_POSITION);
    }
    EXPECT_STREQ(code->name_suffix, "");
    script_set_correlator(code.get(), 77);
    EXPECT_EQ(script_get_correlator(code.get()), 77u);
    // Both correlator functions accept a null object: reading gives 0 and setting does nothing.
    EXPECT_EQ(script_get_correlator(nullptr), 0u);
    script_set_correlator(nullptr, 5);  // ignored
}

TEST(Script, MapsExecuteTypesToRoles) {
    // Indexed by execute type: 1, 3 and 5 map to role 1, 2, 4 and 6 to role 2, and 0 and 7 to role
    // 0. Role 0 matches either side, while 1 and 2 do not match each other.
    const u8 roles[] = {0, 1, 2, 1, 2, 1, 2, 0};
    for (u8 type = 0; type < sizeof(roles); ++type) EXPECT_EQ(script_role_of_execute_type(type), roles[type]);
    EXPECT_TRUE(script_roles_match(1, 1));
    EXPECT_TRUE(script_roles_match(0, 2));
    EXPECT_TRUE(script_roles_match(1, 0));
    EXPECT_FALSE(script_roles_match(1, 2));
}

TEST(ScriptWalkers, StopAtAnUndecodableInstructionOfAnUnvalidatedScript) {
    // Walkers may be handed a script that never went through the loader.
    code_ptr code = raw_code(assemble("CONNECT_PORT 4000\nBYTES x:15000f"));
    EXPECT_EQ(script_get_first_port(code.get()), 4000);
    // No port is 9, so the walk goes past the first instruction and has to stop at the cut one.
    script_replace_port(code.get(), 9, 9);
    code_ptr cut = raw_code(assemble("BYTES x:1c0000"));
    // Here the very first instruction is cut, so the search ends at once and returns 0.
    EXPECT_EQ(script_find_option(cut.get(), 0), 0u);
}

}  // namespace
