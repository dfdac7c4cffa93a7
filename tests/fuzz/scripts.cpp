// Fuzz harness: the script loader and every pass that trusts it: the
// test-data scan that each setup runs, the semaphore passes, and the walkers
// that the setups use to look into a partner's script. A script is the
// largest piece of outside input a pair takes.
//
// Input: byte 0 bit 0 clear: the rest is the script's bytes and the harness
// puts the field's length in front (so damage reaches the validator); set:
// the rest is the whole field as a record carries it; bit 1 is the settings'
// script option. Promises: a refusal carries
// its status and the object keeps no script; a script loaded lies inside the
// field and keeps the loader's invariant (every instruction decodes inside the
// script, OPCODE_END is reached, loops nest at most nine deep and never close
// more than they opened), also after its ports are rewritten; the texts it
// set end inside their fields.
#include <cstring>

#include "comm/test_data.h"
#include "engine/script.h"
#include "engine/script_assembler.h"
#include "engine/script_load.h"
#include "engine/script_samples.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "support/fuzz_support.h"

namespace {

void check_invariant(const code_desc* code) {
    const u8* s = code->script;
    const u32 n = code->script_length;
    u32 offset = 0;
    int depth = 0;
    for (;;) {
        code_instr in{};
        FUZZ_REQUIRE(script_decode(s, n, offset, &in) == bTRUE, "every instruction of a loaded script decodes");
        FUZZ_REQUIRE(in.next_offset > offset && in.next_offset <= n, "an instruction ends inside the script");
        if (in.blob != nullptr) FUZZ_REQUIRE(in.blob >= s && in.blob + in.blob_length <= s + n, "counted bytes lie inside the script");
        if (in.text != nullptr)
            FUZZ_REQUIRE(reinterpret_cast<const u8*>(in.text) >= s && reinterpret_cast<const u8*>(in.text) + in.text_length < s + n &&
                             in.text[in.text_length] == '\0',
                         "a string operand ends inside the script");
        if (in.opcode == OPCODE_LOOP) ++depth;
        if (in.opcode == OPCODE_END_LOOP) --depth;
        FUZZ_REQUIRE(depth >= 0 && depth <= static_cast<int>(SCRIPT_LOOP_LEVELS), "loops nest within the loop stack");
        if (in.opcode == OPCODE_END) return;
        offset = in.next_offset;
    }
}

void walk(code_desc* code) {
    for (u32 key = 0; key <= SCRIPT_SOCKET_OPTION_KEYS; ++key) (void)script_find_option(code, key);
    const u32 payload_sends = script_count_payload_sends(code);
    list_desc* ids = list_create();
    const int any = script_collect_payload_digests(code, ids, 0);
    FUZZ_REQUIRE(list_get_count(ids) <= payload_sends, "each payload id comes from a send");
    FUZZ_REQUIRE((any != 0) == (list_get_count(ids) != 0), "the digest walk says whether it found an id");
    while (list_get_count(ids) != 0) {
        list_goto_first(ids);
        memory_free(list_get_current_item(ids));
        list_delete_current(ids);
    }
    list_destroy(ids);
    // E1 rewrites an older console's port operands in place.
    script_replace_port(code, script_get_first_port(code), 0);
    check_invariant(code);
}

}  // namespace

void fuzz_init() {
    status_desc* s = status_create();
    FUZZ_REQUIRE(test_data_init(s) == TVN_RC_OKAY, "the test-data buffers are made");
    status_destroy(s);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    std::vector<fuzz::bytes> seeds;
    for (const char* text : {samples::RICH_SCRIPT, "LOOP 2\nLOOP 3\nSEND 10 0 26 x:0102\nEND_LOOP\nEND_LOOP\nEND",
                             "SEND_DISTRIBUTED 5 2 1 9 27 x:00112233445566778899aabbccddeeff 0\nEND"}) {
        fuzz::bytes script;
        script_assembler_error error;
        if (script_assembler_assemble(text, &script, &error) != TVN_RC_OKAY) continue;
        fuzz::bytes body{0};
        body.insert(body.end(), script.begin(), script.end());
        seeds.push_back(body);
        fuzz::bytes field;
        if (script_assembler_record(script, &field) != TVN_RC_OKAY) continue;
        fuzz::bytes whole{1};
        whole.insert(whole.end(), field.begin(), field.end());
        seeds.push_back(whole);
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0xFFFF - 2) return 0;
    fuzz::bytes field;
    if ((data[0] & 1) == 0) {
        const u32 length = static_cast<u32>(size - 1 + 2);
        field = {static_cast<u8>(length >> 8), static_cast<u8>(length)};
    }
    field.insert(field.end(), data + 1, data + size);
    field.shrink_to_fit();

    code_desc* code = script_create();
    FUZZ_REQUIRE(code != nullptr, "a script object is made");
    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_CLIENT);
    u32 consumed = 0xDEAD;
    tvn_rc rc = script_load(code, field.data(), static_cast<u32>(field.size()), &consumed, (data[0] >> 1) & 1, s);
    FUZZ_REQUIRE(fuzz::consistent(rc, s), "a refused script leaves its failure in the status");
    if (rc != TVN_RC_OKAY) {
        FUZZ_REQUIRE(code->script == nullptr, "a refused script is not kept");
    } else {
        FUZZ_REQUIRE(consumed == code->script_length + 2 && consumed <= field.size(), "a script loaded lies inside its field");
        FUZZ_REQUIRE(code->offset == 0 && code->loop_depth == 0, "a loaded script starts at its first instruction");
        FUZZ_REQUIRE(fuzz::terminated(code->name_suffix) && std::strlen(code->name_suffix) <= SCRIPT_NAME_SUFFIX_MAX,
                     "the name suffix ends inside its field");
        FUZZ_REQUIRE(fuzz::terminated(code->multicast_address), "the multicast address ends inside its field");
        check_invariant(code);
        // What every setup runs next.
        status_clear(s);
        status_set_location(s, STATUS_LOCATION_CLIENT);
        u32 largest = 0;
        rc = script_load_scan_test_data(code, 65535, &largest, s);
        FUZZ_REQUIRE(fuzz::consistent(rc, s), "a refused scan leaves its failure in the status");
        test_data_release_datatypes(&code->test_data);
        status_clear(s);
        status_set_location(s, STATUS_LOCATION_CLIENT);
        rc = script_load_create_semaphores(code, s);
        FUZZ_REQUIRE(fuzz::consistent(rc, s), "a refused semaphore pass leaves its failure in the status");
        if (rc == TVN_RC_OKAY) script_load_release_semaphores(code, nullptr);
        walk(code);
    }
    status_destroy(s);
    script_free(code);
    return 0;
}
