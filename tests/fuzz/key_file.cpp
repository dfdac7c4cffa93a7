// Fuzz harness: the reader of the key file (endpoint.key), then the cipher
// under every key it loaded. The file is the installation's secret, so what
// matters beyond a safe read is that none of it leaks into a status.
//
// Input: the file's bytes (written with mode 0600, as the reader requires).
// Promises: a refusal is a file error (104) that names the file and carries no
// key line of the text; after a refusal the keys held before still encipher
// as they did; after a load, enciphering and deciphering under each of the ten
// keys restores the buffer, changes only its whole 8-byte blocks and writes
// nothing past it.
#include <cctype>
#include <cstring>
#include <string>

#include "common/guarded.h"
#include "e2e/key_file.h"
#include "foundation/cipher.h"
#include "foundation/message_numbers.h"
#include "support/fuzz_support.h"

namespace {

constexpr u32 SAMPLE = 8 * 5 + 3;  // whole blocks and a clear tail

bool g_have_keys = false;
fuzz::bytes g_reference;  // SAMPLE bytes enciphered under key 3 with the keys last loaded

fuzz::bytes pattern() {
    fuzz::bytes b(SAMPLE);
    for (u32 i = 0; i < SAMPLE; ++i) b[i] = static_cast<u8>(i * 29 + 1);
    return b;
}

fuzz::bytes enciphered_reference() {
    fuzz::bytes b = pattern();
    status_desc* s = status_create();
    FUZZ_REQUIRE(cipher_encrypt_buffer(b.data(), SAMPLE, 3, s) == TVN_RC_OKAY, "loaded keys encipher");
    status_destroy(s);
    return b;
}

// Runs of 16 or more hex digits in the text: key material, of which no part
// may appear in what a status says.
std::vector<std::string> key_like_runs(const u8* data, size_t size) {
    std::vector<std::string> runs;
    std::string run;
    for (size_t i = 0; i <= size; ++i) {
        const char c = i < size ? static_cast<char>(data[i]) : '\n';
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            run += c;
        } else {
            if (run.size() >= 16) runs.push_back(run);
            run.clear();
        }
    }
    return runs;
}

void check_says_no_key(const status_desc* s, const u8* data, size_t size) {
    const std::vector<std::string> runs = key_like_runs(data, size);
    for (const status_message* m : {&s->primary, &s->advanced, &s->info, &s->log})
        for (u32 i = 0; i < m->repl_count; ++i)
            for (const std::string& run : runs)
                FUZZ_REQUIRE(std::strstr(m->replacements[i], run.substr(0, 16).c_str()) == nullptr,
                             "a status never carries key material");
}

void check_round_trips() {
    const fuzz::bytes clear = pattern();
    for (u32 key = 0; key < CIPHER_KEY_COUNT; ++key) {
        mutate::guarded<SAMPLE> b;
        std::memcpy(b.data(), clear.data(), SAMPLE);
        status_desc* s = status_create();
        FUZZ_REQUIRE(cipher_encrypt_buffer(b.data(), SAMPLE, key, s) == TVN_RC_OKAY, "each loaded key enciphers");
        FUZZ_REQUIRE(std::memcmp(b.data() + SAMPLE - 3, clear.data() + SAMPLE - 3, 3) == 0,
                     "the tail after the last whole block stays clear");
        FUZZ_REQUIRE(cipher_decrypt_buffer(b.data(), SAMPLE, key, s) == TVN_RC_OKAY, "each loaded key deciphers");
        FUZZ_REQUIRE(std::memcmp(b.data(), clear.data(), SAMPLE) == 0, "deciphering restores what was enciphered");
        FUZZ_REQUIRE(b.intact(), "the cipher writes nothing past the buffer");
        status_destroy(s);
    }
}

}  // namespace

void fuzz_init() {}

std::vector<fuzz::bytes> fuzz_seeds() {
    const std::string good = e2e::key_file_text();
    std::string commented = "\r\n  # installation keys\n\n";
    for (char c : good) commented += c == '\n' ? std::string(" # key\r\n") : std::string(1, c);
    const std::string nine = good.substr(0, good.rfind('\n', good.size() - 2) + 1);
    return {fuzz::bytes(good.begin(), good.end()), fuzz::bytes(commented.begin(), commented.end()),
            fuzz::bytes(nine.begin(), nine.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string path = fuzz::write_home_file(CIPHER_KEY_FILE_NAME, data, size);
    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_MASTER);
    tvn_rc rc = cipher_keys_load(path.c_str(), s);
    FUZZ_REQUIRE(fuzz::consistent(rc, s), "a refused key file leaves its failure in the status");
    check_says_no_key(s, data, size);
    if (rc == TVN_RC_OKAY) {
        check_round_trips();
        g_have_keys = true;
        g_reference = enciphered_reference();
    } else {
        FUZZ_REQUIRE(rc == TVN_RC_FILE_ERROR && s->primary.index == MSG_FILE_ERROR &&
                         s->advanced.index == MSG_FILE_NAME && s->advanced.repl_count == 1 &&
                         path == s->advanced.replacements[0],
                     "a refused key file is a file error that names the file");
        if (g_have_keys) FUZZ_REQUIRE(enciphered_reference() == g_reference, "after a refusal the keys held before stay");
    }
    status_destroy(s);
    return 0;
}
