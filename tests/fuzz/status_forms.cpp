// Fuzz harness: the readers of a status that came from elsewhere. The wire
// form arrives in every error reply and final report, the requirement form in
// a requirement-failure reply, the file form from the binary log; the message
// slot and call-tree readers are their parts.
//
// Input: byte 0 picks the reader (wire, requirement, message, call tree, file),
// the rest is the form. Promises: a form read as OKAY lay inside what was
// given; a refused one leaves 14/124 in the status read (the file reader
// reports in its error status instead); every replacement text read is
// NUL-terminated inside the slot's buffer and there are at most nine; a status
// read can be formatted and written on again without writing outside the
// buffers it is given.
#include <cstdio>
#include <cstring>

#include "common/foundation_samples.h"
#include "common/guarded.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/message_format.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/requirements.h"
#include "foundation/status_wire.h"
#include "support/fuzz_support.h"

namespace {

enum form : u8 { WIRE, REQUIREMENT, MESSAGE, CALLTREE, FILE_FORM, FORMS };

struct status_holder {
    status_desc* s = status_create();
    ~status_holder() {
        if (s->require != nullptr) {
            requirements_destroy(s->require);
            s->require = nullptr;
        }
        status_destroy(s);
    }
};

void check_slot(const status_message& m) {
    FUZZ_REQUIRE(m.repl_count <= MSG_MAX_REPLACEMENTS, "a message carries at most nine replacements");
    for (u32 i = 0; i < m.repl_count; ++i) {
        const char* r = m.replacements[i];
        FUZZ_REQUIRE(r != nullptr && r >= m.repl_buffer && r < m.repl_buffer + m.repl_buffer_size,
                     "a replacement lies in its slot's buffer");
        const size_t room = static_cast<size_t>(m.repl_buffer + m.repl_buffer_size - r);
        FUZZ_REQUIRE(std::memchr(r, 0, room) != nullptr, "a replacement ends inside its slot's buffer");
    }
    // The slot is formatted with our catalog's text: the peer decides how
    // many replacements there are, the catalog how many it uses.
    mutate::guarded<64> small;
    message_format_text(m.index, small.text(), small.size(), m.replacements, m.repl_count);
    FUZZ_REQUIRE(small.intact(), "formatting a slot stays inside its output");
    FUZZ_REQUIRE(std::memchr(small.text(), 0, small.size()) != nullptr, "formatting a slot ends its output");
}

void check_refusal(tvn_rc rc, const status_desc* s) {
    FUZZ_REQUIRE(rc == TVN_RC_PROTOCOL_ERROR && s->return_code == rc && s->primary.index == MSG_MALFORMED_RECORD,
                 "a refused form leaves 14/124 in the status read");
}

void read_wire(const u8* data, u32 size) {
    status_holder st;
    u32 n = 0xDEAD;
    tvn_rc rc = status_wire_from_buffer(st.s, data, size, &n);
    if (rc != TVN_RC_OKAY) {
        check_refusal(rc, st.s);
        return;
    }
    FUZZ_REQUIRE(n <= size, "a wire form read lies inside the buffer");
    for (const status_message* m : {&st.s->primary, &st.s->advanced, &st.s->info, &st.s->log}) check_slot(*m);
    mutate::guarded<40> info;
    status_get_info_text(st.s, info.text(), info.size());
    FUZZ_REQUIRE(info.intact(), "the info text stays inside its output");
    // A status read from a peer travels on in a reply of our own.
    mutate::guarded<4096> out;
    u32 m = 0;
    if (status_wire_to_buffer(st.s, out.data(), out.size(), &m) == TVN_RC_OKAY)
        FUZZ_REQUIRE(m <= out.size(), "a status read can be written again");
    FUZZ_REQUIRE(out.intact(), "writing a status read stays inside the buffer");
}

void read_requirement(const u8* data, u32 size) {
    status_holder st;
    u32 n = 0xDEAD;
    tvn_rc rc = status_wire_require_from_buffer(st.s, data, size, &n);
    FUZZ_REQUIRE(st.s->return_code != TVN_RC_OKAY, "a requirement failure read is a failure");
    if (st.s->require != nullptr) FUZZ_REQUIRE(st.s->require->count <= REQUIRE_MAX_CODES, "a list holds at most 256 codes");
    if (rc != TVN_RC_OKAY) {
        check_refusal(rc, st.s);
        return;
    }
    FUZZ_REQUIRE(n <= size, "a requirement form read lies inside the buffer");
    mutate::guarded<300> out;
    u32 m = 0;
    FUZZ_REQUIRE(status_wire_require_to_buffer(st.s, out.data(), out.size(), &m) == TVN_RC_OKAY && out.intact() &&
                     m <= out.size(),
                 "a requirement form read can be written again inside the buffer");
}

void read_message(const u8* data, u32 size) {
    status_message m;
    u32 n = 0xDEAD;
    if (status_wire_message_from_buffer(&m, data, size, &n) == TVN_RC_OKAY) {
        FUZZ_REQUIRE(n <= size, "a message slot read lies inside the buffer");
        check_slot(m);
    } else {
        FUZZ_REQUIRE(m.repl_count <= MSG_MAX_REPLACEMENTS, "a refused slot keeps at most nine replacements");
    }
    memory_free(m.repl_buffer);
}

void read_calltree(const u8* data, u32 size) {
    calltree_desc tree{};
    u32 n = 0xDEAD;
    if (status_wire_parse_calltree(&tree, data, size, &n) == TVN_RC_OKAY)
        FUZZ_REQUIRE(n <= size, "a call tree read lies inside the buffer");
}

void read_file_form(const u8* data, u32 size) {
    std::string path = fuzz::write_home_file("status.bin", data, size);
    filespec_desc* spec = file_spec_create();
    file_spec_set(spec, path.c_str());
    file_desc* file = file_create();
    status_holder err;
    status_set_location(err.s, STATUS_LOCATION_MASTER);
    FUZZ_REQUIRE(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, err.s) == TVN_RC_OKAY,
                 "the harness's file opens");
    status_holder st;
    tvn_rc rc = status_wire_read_from_file(st.s, file, err.s);
    FUZZ_REQUIRE(fuzz::consistent(rc, err.s), "a refused file form leaves its failure in the error status");
    if (rc == TVN_RC_OKAY)
        for (const status_message* m : {&st.s->primary, &st.s->advanced, &st.s->info, &st.s->log}) check_slot(*m);
    FUZZ_REQUIRE(file_close(file, err.s) == TVN_RC_OKAY, "the harness's file closes");
    file_destroy(file);
    file_spec_destroy(spec);
}

fuzz::bytes with_form(u8 which, const fuzz::bytes& body) {
    fuzz::bytes out{which};
    samples::append(out, body);
    return out;
}

}  // namespace

void fuzz_init() { fuzz::init_endpoint_process(); }

std::vector<fuzz::bytes> fuzz_seeds() {
    const fuzz::bytes wire = samples::status_wire_form();
    // A message slot and a call tree with two texts, cut from hand.
    fuzz::bytes message = {0x00, 0xC8, 0x00, 0x02};
    samples::append(message, samples::string_field("10060"));
    samples::append(message, samples::string_field("x"));
    fuzz::bytes tree = {0x00, 0x02};
    samples::append(tree, samples::string_field("a"));
    samples::append(tree, samples::string_field("b"));
    // The file form: the wire form with time_received after time_set.
    fuzz::bytes file(wire.begin(), wire.begin() + 5);
    file.insert(file.end(), {0x65, 0x00, 0x00, 0x01});
    file.insert(file.end(), wire.begin() + 5, wire.end());
    return {with_form(WIRE, wire), with_form(REQUIREMENT, samples::status_require_form()),
            with_form(MESSAGE, message), with_form(CALLTREE, tree), with_form(FILE_FORM, file)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0xFFFF) return 0;
    const u8* body = data + 1;
    const u32 n = static_cast<u32>(size - 1);
    switch (data[0] % FORMS) {
    case WIRE: read_wire(body, n); break;
    case REQUIREMENT: read_requirement(body, n); break;
    case MESSAGE: read_message(body, n); break;
    case CALLTREE: read_calltree(body, n); break;
    default: read_file_form(body, n); break;
    }
    return 0;
}
