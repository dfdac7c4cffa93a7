// Fuzz harness: the command dispatcher on a real TCP connection, from the
// first record to the end of the connection: framing, big-buffer and
// key-index records that keep the connection, the decipher step, the sniffed
// presetup, and every handler the codes reach. The settings admit no console,
// so the setups are refused after their records were read; nothing reaches
// outside the harness's own network.
//
// Input: byte 0 bit 0 turns encryption on in the settings, the rest is what
// the peer sends before it closes its sending side. Promises: what the
// endpoint sends back is a run of whole records, and each error reply in it
// (but the bare code that answers a forwarded report) carries a failure; the connection ends; no command leaves a thread or an
// open file behind (an older E1's hand-off, answered in a presetup reply,
// is released by the harness leaving it as that E1 would).
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "comm/comm.h"
#include "e2e/key_file.h"
#include "endpoint/audit.h"
#include "endpoint/command_codes.h"
#include "endpoint/console_records.h"
#include "endpoint/endpoint_samples.h"
#include "endpoint/fake_wire.h"
#include "endpoint/listener.h"
#include "endpoint/pairs_list.h"
#include "endpoint/partner.h"
#include "endpoint/settings.h"
#include "foundation/cipher.h"
#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "support/fuzz_support.h"

namespace {

constexpr char DEFAULT_PORT[] = "10115";
constexpr char PLAIN[] = "SECURITY_AUDITING OFF\n";
constexpr char ENCRYPTED[] = "SECURITY_AUDITING OFF\nENCRYPTION YES\n";

bool g_encrypted = false;

void use_settings(bool encrypted) {
    if (encrypted == g_encrypted) return;
    FUZZ_REQUIRE(fuzz::read_settings(encrypted ? ENCRYPTED : PLAIN) == TVN_RC_OKAY, "the harness's settings read");
    g_encrypted = encrypted;
}

void check_answers(const fuzz::bytes& stream) {
    size_t at = 0;
    while (at < stream.size()) {
        FUZZ_REQUIRE(stream.size() - at >= 3, "the endpoint sends whole records");
        const size_t length = marshal_get_u16(&stream[at]);
        FUZZ_REQUIRE(length >= 3 && at + length <= stream.size(), "the endpoint sends whole records");
        const fuzz::bytes r(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        // The three-byte form is the answer on a report-forward connection.
        if (r[2] == COMMAND_ERROR_REPLY && r.size() > 3) {
            const reported why = decode_error(r);
            FUZZ_REQUIRE(why.return_code > 0 && why.message != 0, "an error reply carries a failure and its message");
        } else if (r[2] == COMMAND_PRESETUP_REPLY) {
            // No console is admitted, so a presetup reply is E2's.
            FUZZ_REQUIRE(fuzz::leave_handoff(r, DEFAULT_PORT), "E2's reply holds its port and E1's address");
        }
        at += length;
    }
}

}  // namespace

void fuzz_init() {
    fuzz::isolate_network();
    fuzz::init_endpoint_process();
    audit_init();
    FUZZ_REQUIRE(pairs_list_init() == TVN_RC_OKAY, "the pairs list is made");
    const std::string keys = e2e::key_file_text();
    fuzz::write_home_file(CIPHER_KEY_FILE_NAME, reinterpret_cast<const u8*>(keys.data()), keys.size());
    g_encrypted = true;
    use_settings(false);
    listener_set_command_timeout(1);
    partner_set_timeout(1);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    auto stream = [](bool encrypted, std::vector<fuzz::bytes> records) {
        fuzz::bytes out{static_cast<u8>(encrypted ? 1 : 0)};
        for (const fuzz::bytes& r : records) out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    record_builder big(COMMAND_BIG_BUFFER);
    big.head().u32_(20000);
    fuzz::bytes key_index = samples::written(100, [](u8* b, u32 room, u32* length, status_desc* s) {
        return console_records_write_key_index(3, b, room, length, s);
    });
    // A presetup-coded record carrying signature 2 and the query's code at byte 13.
    record_builder sniffed(COMMAND_PRESETUP_E1);
    sniffed.u8_(71).u8_(1).u8_(0).u8_(0).u8_(0).u8_(0).raw(IDENTITY_SIGNATURES[2], 4).u8_(COMMAND_QUERYRUN).str("run");
    record_builder stop_more(COMMAND_STOP_MORE);
    stop_more.str(samples::HELD_RUN);
    record_builder stop(COMMAND_STOP);
    stop.str("another run");
    record_builder special_e2(COMMAND_STOP_SPECIAL_E2);
    special_e2.head();
    fuzz::bytes pair_first = samples::pair_command_bytes();
    pair_first[4] = 0;
    fuzz::bytes setup = samples::setup_e1_bytes();
    return {
        stream(false, {samples::presetup_e1_bytes({6})}),
        stream(false, {samples::presetup_e2_bytes(21, {})}),
        stream(false, {big.build(), samples::run_record(COMMAND_QUERYRUN, true)}),
        stream(true, {key_index, setup}),
        stream(false, {setup, {0, 3, 12}}),
        stream(false, {samples::setup_e2_bytes()}),
        stream(false, {sniffed.build()}),
        stream(false, {stop_more.build(), stop.build()}),
        stream(false, {samples::run_record(COMMAND_STOP_SPECIAL_E1, true), special_e2.build()}),
        stream(false, {pair_first, samples::pair_command_bytes()}),
        stream(false, {samples::forward_header_bytes()}),
        stream(false, {{0, 3, 80}, {0, 3, 3}, {0, 3, 45}, {0, 2}}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 17) return 0;
    fuzz::quiet_alarm quiet;
    use_settings((data[0] & 1) != 0);
    fuzz::loopback_pair pair = fuzz::loopback_connect();
    FUZZ_REQUIRE(pair.near >= 0, "a loopback connection is made");
    comm_desc* comm = comm_create();
    status_desc* s = status_create();
    FUZZ_REQUIRE(comm_set_protocol(comm, PROTOCOL_TCP, s) == TVN_RC_OKAY, "a stream connection is made");
    status_destroy(s);
    comm->data_socket = pair.near;
    comm->connected = 1;
    comm->connect_state = COMM_CONNECT_DONE;
    comm_set_partner(comm, "127.0.0.1");
    // The peer's bytes wait in the socket; a stream larger than its buffers
    // is sent while the dispatcher reads.
    std::thread peer([&] {
        fuzz::send_all(pair.far, data + 1, size - 1);
        ::shutdown(pair.far, SHUT_WR);
    });
    listener_process_command(comm);  // owns and releases the connection
    peer.join();
    check_answers(fuzz::drain(pair.far, 0));
    ::close(pair.far);
    static u32 inputs = 0;
    if (++inputs % 512 == 0)
        FUZZ_REQUIRE(fuzz::thread_count() < 64 && fuzz::open_file_count() < 64, "commands leave no threads or files behind");
    return 0;
}
