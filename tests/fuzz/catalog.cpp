// Fuzz harness: the loader of the compiled message catalog (etvn.msg in the
// program directory), then lookups and formatting with what it loaded. The
// catalog is a file that anyone who can write the program directory can
// replace.
//
// Input: byte 0 even: the rest is the catalog's content, and the harness puts
// the CRC envelope in front (so damage reaches the header and row readers);
// odd: the rest is the whole file as it lies on disk. Promises: the error text
// stays inside its 200 bytes, is empty after a load and says why after a
// failure; a loaded catalog answers every lookup with a text, formats any row
// with nine long replacements inside the output, and its check says 0 or 1.
#include <cstring>

#include "common/foundation_samples.h"
#include "common/guarded.h"
#include "foundation/marshal.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/process_info.h"
#include "support/fuzz_support.h"

namespace {

void use_loaded(const u8* content, u32 size) {
    // Numbers to look up: the sample's rows, the edges, and the u32 words of
    // the content (which cover every row index a damaged file can hold).
    std::vector<u32> numbers = {0, 4, 5, 10, 124, 600, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    for (u32 at = 0; at + 4 <= size && numbers.size() < 64; at += 4) numbers.push_back(marshal_get_u32(content + at));
    char long_text[300];
    std::memset(long_text, 'r', sizeof long_text - 1);
    long_text[sizeof long_text - 1] = 0;
    char* repl[MSG_MAX_REPLACEMENTS];
    for (char*& r : repl) r = long_text;
    for (u32 i : numbers) {
        FUZZ_REQUIRE(message_catalog_get_text(i) != nullptr, "every lookup answers with a text");
        const message_entry* row = message_catalog_find_raw(i);
        if (row != nullptr) FUZZ_REQUIRE(row->text != nullptr, "a row found has its text");
        mutate::guarded<128> out;
        message_format_text(i, out.text(), out.size(), repl, MSG_MAX_REPLACEMENTS);
        FUZZ_REQUIRE(out.intact() && std::memchr(out.text(), 0, out.size()) != nullptr,
                     "formatting a loaded text stays inside its output");
        message_format_text(i, out.text(), out.size(), repl, 0);
        FUZZ_REQUIRE(out.intact(), "formatting without replacements stays inside its output");
    }
    mutate::guarded<200> check;
    int checked = message_catalog_check_file(check.text(), check.size());
    FUZZ_REQUIRE((checked == 0 || checked == 1) && check.intact(), "the catalog check answers inside its buffer");
}

}  // namespace

void fuzz_init() { process_info_set_product(PRODUCT_ENDPOINT); }

std::vector<fuzz::bytes> fuzz_seeds() {
    fuzz::bytes rows{0};
    samples::append(rows, samples::catalog_content());
    fuzz::bytes file{1};
    samples::append(file, samples::with_crc(samples::catalog_content()));
    fuzz::bytes too_many{0};
    samples::append(too_many, samples::catalog_content(0x10000));
    return {rows, file, too_many};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    const fuzz::bytes body(data + 1, data + size);
    const fuzz::bytes file = (data[0] & 1) != 0 ? body : samples::with_crc(body);
    fuzz::write_home_file("etvn.msg", file.data(), file.size());
    message_catalog_unload();
    mutate::guarded<200> error;
    tvn_rc rc = message_catalog_load(error.text(), error.size());
    FUZZ_REQUIRE(error.intact() && std::memchr(error.text(), 0, error.size()) != nullptr,
                 "the error text stays inside its buffer");
    FUZZ_REQUIRE((rc == TVN_RC_OKAY) == (error.text()[0] == '\0'), "a failed load says why, a load says nothing");
    FUZZ_REQUIRE((rc == TVN_RC_OKAY) == (message_catalog_is_loaded() == bTRUE), "only a load marks the catalog loaded");
    if (rc == TVN_RC_OKAY) use_loaded(body.data(), static_cast<u32>(body.size()));
    message_catalog_unload();
    return 0;
}
