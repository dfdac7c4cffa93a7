// Fuzz harness: requirement lists as a presetup carries them (u16 L = count
// + 2, then one byte per code), through the reader, the evaluation, the
// presetup summary, the text form and the list operations.
//
// Input: byte 0 holds the evaluation's choices (bit 0 as E1, bit 1 flag A,
// bit 2 flag B, bit 3 check mode), the rest is the list. Promises: a list read
// lies inside what was given and holds at most 256 codes, and writes back to
// the same bytes; a refusal leaves an empty list, an empty unmet list and an
// all-zero summary; the evaluation keeps only codes of the request (and code
// 2 for flag A); the summary holds a protocol kind and flags; the text form
// ends inside any buffer it is given.
#include <cstring>

#include "common/guarded.h"
#include "foundation/requirements.h"
#include "support/fuzz_support.h"

namespace {

struct list_holder {
    require_desc* l = requirements_create();
    ~list_holder() { requirements_destroy(l); }
};

bool holds(const require_desc* list, u8 code) {
    return std::memchr(list->codes, code, list->count) != nullptr;
}

template <size_t N>
void check_text(const require_desc* list) {
    mutate::guarded<N> text;
    requirements_to_text(list, text.text(), text.size());
    FUZZ_REQUIRE(text.intact(), "the text form stays inside its buffer");
    FUZZ_REQUIRE(std::memchr(text.text(), 0, text.size()) != nullptr, "the text form ends inside its buffer");
}

}  // namespace

void fuzz_init() {}

std::vector<fuzz::bytes> fuzz_seeds() {
    return {
        {0x01, 0x00, 0x06, 0x01, 0x02, 0x21, 0x40},  // as the robustness tests read it
        {0x0F, 0x00, 0x02},                           // empty, flag A set
        {0x05, 0x00, 0x04, 0x1F, 0x21},               // 31 waived by 33
        {0x00, 0x00, 0x06, 0x06, 0x10, 0x15, 0x0C},   // summary: 21, 16, 12
        {0x01, 0x00, 0x05, 0x1A, 0x1E, 0x36},         // role-dependent codes and 54
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0xFFFF) return 0;
    const u8 choices = data[0];
    const u8* list_bytes = data + 1;
    const u32 n = static_cast<u32>(size - 1);

    list_holder list;
    u32 used = 0xDEAD;
    tvn_rc rc = requirements_from_buffer(list.l, list_bytes, n, &used);
    FUZZ_REQUIRE(list.l->count <= REQUIRE_MAX_CODES, "a list holds at most 256 codes");
    if (rc == TVN_RC_OKAY) {
        FUZZ_REQUIRE(used <= n && used == list.l->count + 2, "a list read lies inside what was given");
        mutate::guarded<REQUIRE_MAX_CODES + 2> again;
        u32 written = 0;
        FUZZ_REQUIRE(requirements_to_buffer(list.l, again.data(), again.size(), &written) == TVN_RC_OKAY &&
                         written == used && std::memcmp(again.data(), list_bytes, used) == 0 && again.intact(),
                     "a list read writes back to the same bytes");
    } else {
        FUZZ_REQUIRE(list.l->count == 0 && used == 0, "a refused list is empty");
    }

    list_holder unmet;
    used = 0xDEAD;
    const u32 flags = ((choices >> 1) & 1u) | (((choices >> 2) & 1u) << 8);
    tvn_rc erc = requirements_evaluate(unmet.l, list_bytes, n, &used, choices & 1u, (choices >> 3) & 1u, 0, flags);
    FUZZ_REQUIRE((erc == TVN_RC_OKAY) == (rc == TVN_RC_OKAY), "the evaluation refuses what the reader refuses");
    FUZZ_REQUIRE(unmet.l->count <= REQUIRE_MAX_CODES, "the unmet list holds at most 256 codes");
    for (u32 i = 0; i < unmet.l->count; ++i)
        FUZZ_REQUIRE(holds(list.l, unmet.l->codes[i]) || unmet.l->codes[i] == 2,
                     "the evaluation keeps only codes of the request");

    u8 summary[REQUIRE_SUMMARY_SIZE + 4];
    std::memset(summary, 0xA5, sizeof summary);
    tvn_rc src = requirements_buffer_get_summary(list_bytes, n, summary);
    FUZZ_REQUIRE((src == TVN_RC_OKAY) == (rc == TVN_RC_OKAY), "the summary refuses what the reader refuses");
    for (u32 i = REQUIRE_SUMMARY_SIZE; i < sizeof summary; ++i)
        FUZZ_REQUIRE(summary[i] == 0xA5, "the summary stays inside its ten bytes");
    const u8 kind = summary[0];
    FUZZ_REQUIRE(kind == 0 || kind == 1 || kind == 4 || kind == 6 || kind == 21, "the summary names a protocol kind");
    for (u32 i = 1; i < REQUIRE_SUMMARY_SIZE; ++i) FUZZ_REQUIRE(summary[i] <= 1, "the summary's flags are 0 or 1");
    if (src != TVN_RC_OKAY)
        for (u32 i = 0; i < REQUIRE_SUMMARY_SIZE; ++i) FUZZ_REQUIRE(summary[i] == 0, "a refused summary is all 0");

    check_text<1>(list.l);
    check_text<7>(list.l);
    check_text<1000>(unmet.l);

    if (list.l->count > 0) {
        const u8 code = list.l->codes[choices % list.l->count];
        u32 others = 0;
        for (u32 i = 0; i < list.l->count; ++i) others += list.l->codes[i] != code;
        requirements_remove(list.l, code);
        FUZZ_REQUIRE(list.l->count == REQUIRE_MAX_CODES || (!holds(list.l, code) && list.l->count == others),
                     "removing a code removes every occurrence and nothing else");
    }
    return 0;
}
