// Fuzz harness: the parser of ENDPOINT.INI, its handlers and the listing of
// what it set. The file is an operator's, but a damaged or planted copy must
// give a clear refusal, never a crash or an overrun.
//
// Input: the file's bytes. Promises: a refusal carries its status; every text
// setting ends inside its field; a local port kept is a port number; after a refusal every protocol is
// enabled, "all" admits no console and auditing is off; the CPU interval is
// never 0; the listing stays inside any buffer it is given. (The allow and
// server entries have no getters yet; the listing shows them.)
#include <cstdlib>
#include <cstring>

#include "common/guarded.h"
#include "endpoint/endpoint_samples.h"
#include "endpoint/settings.h"
#include "foundation/file_spec.h"
#include "support/fuzz_support.h"

namespace {

bool ends_within(const char* text, u32 size) { return text != nullptr && std::memchr(text, 0, size) != nullptr; }

void check_local_port(const char* port) {
    FUZZ_REQUIRE(ends_within(port, SETTINGS_LOCAL_PORT_SIZE), "a local port ends inside its field");
    if (port[0] != '\0') FUZZ_REQUIRE(std::atoi(port) >= 0 && std::atoi(port) <= 65535, "a local port kept is a port");
}

void check_settings(tvn_rc rc) {
    FUZZ_REQUIRE(ends_within(settings_get_safestor_path(), SETTINGS_PATH_SIZE), "a path ends inside its field");
    FUZZ_REQUIRE(ends_within(settings_get_second_path(), SETTINGS_PATH_SIZE), "a path ends inside its field");
    check_local_port(settings_get_local_port_exec1());
    check_local_port(settings_get_local_port_exec3());
    FUZZ_REQUIRE(settings_get_cpu_interval() != 0, "the CPU interval is never 0");
    const u32 auditing = settings_get_security_auditing();
    FUZZ_REQUIRE(auditing >= SECURITY_AUDITING_OFF && auditing <= SECURITY_AUDITING_ALL, "an auditing level is set");
    if (rc != TVN_RC_OKAY) {
        FUZZ_REQUIRE(settings_get_allow_all() == 0, "after a refusal no console is admitted by all");
        FUZZ_REQUIRE(auditing == SECURITY_AUDITING_OFF, "after a refusal auditing is off");
        for (u8 p : {SETTINGS_PROTOCOL_TCP, SETTINGS_PROTOCOL_SPX, SETTINGS_PROTOCOL_TCP6})
            FUZZ_REQUIRE(settings_is_protocol_enabled(p) == 1, "after a refusal every protocol is enabled");
    }
    for (const filespec_desc* spec : {settings_get_audit_filespec(), settings_get_log_filespec(), settings_get_assert_filespec()})
        if (spec != nullptr) FUZZ_REQUIRE(ends_within(file_spec_get(spec), FILE_SPEC_BUFFER_SIZE), "a file name ends inside its field");
    mutate::guarded<4096> listing;
    settings_format(listing.text(), listing.size());
    FUZZ_REQUIRE(listing.intact() && ends_within(listing.text(), listing.size()), "the listing stays inside its buffer");
    mutate::guarded<16> short_listing;
    settings_format(short_listing.text(), short_listing.size());
    FUZZ_REQUIRE(short_listing.intact(), "a short listing stays inside its buffer");
}

}  // namespace

void fuzz_init() { fuzz::init_endpoint_process(); }

std::vector<fuzz::bytes> fuzz_seeds() {
    const std::string text = samples::SETTINGS_TEXT;
    // The keywords the sample leaves out, each once.
    const std::string all =
        "ALLOW ANY\nPROTOCOL TCP\nSECURITY_AUDITING FULL\nENCRYPTION yes\nTRACE no\nTRACE_TO_CONSOLE YES\n"
        "SCRIPT_OPTION yes\nLOG_OPTION EXTENDED\nSECOND_PATH /tmp\nLOCAL_PORT_3 70000\nSTREAM_BIND yes\n"
        "CLOCK_SYNC no\nTEST_CONNECTION_FLAG yes\nSPARE_FLAG_1 no\nSPARE_FLAG_2 yes\nPAYLOAD_MEMORY_LIMIT 100\n"
        "PAYLOAD_DISK_THRESHOLD 5\nCLOCK_READ_RETRIES 3\nCLOCK_READ_LIMIT 4\nCLOCK_JITTER_LOW 0x0\n"
        "END_TO_END GROUP_B ALL_FLAGS\nLIMIT LIMIT_3 7\nSERVER_ENTRY TCP host\nLOG_FILENAME /tmp/x.log\n"
        "ASSERT_FILENAME a.err\nCHOICE CHOICE_2\n";
    const std::string bad = "ALLOW TCP 10.0.0.1\nALLOW ANY\n";
    return {fuzz::bytes(text.begin(), text.end()), fuzz::bytes(all.begin(), all.end()),
            fuzz::bytes(bad.begin(), bad.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    status_desc* status = status_create();
    status_set_location(status, STATUS_LOCATION_MASTER);
    tvn_rc rc = fuzz::read_settings(std::string(reinterpret_cast<const char*>(data), size), status);
    FUZZ_REQUIRE(fuzz::consistent(rc, status), "a refused file leaves its failure in the status");
    check_settings(rc);
    status_destroy(status);
    settings_free();
    return 0;
}
