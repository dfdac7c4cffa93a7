// Requirement lists and their evaluation.
#include "foundation/requirements.h"
#include <cstdio>
#include <cstring>
#include <new>
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/protocol_stacks.h"

// Builds, edits and converts lists of one-byte codes, and judges a received list against the
// endpoint's protocol stacks. All conversions share one wire layout, a u16 length that counts
// itself and then the codes, and the readers of received bytes go through wire_length before they
// touch a code. The evaluation walks the wire bytes directly, asks met about each code and
// collects the failures with requirements_add; the summary makes one pass over the same bytes
// without building a list. No state is kept between calls.
static const char SRC_ID[] = "requirements.cpp r1";

require_desc* requirements_create() {
    void* memory = memory_alloc(sizeof(require_desc), SRC_ID, __LINE__);
    if (memory == nullptr) return nullptr;
    // The braces value-initialize the object, so the list starts with count 0 whatever the
    // allocator left in the memory.
    return new (memory) require_desc{};
}

void requirements_destroy(require_desc* list) {
    if (list != nullptr) memory_free(list);
}

void requirements_copy(require_desc* dest, const require_desc* source) {
    // Clamped before the copy, so a source with a count beyond the limit cannot overrun
    // dest->codes. Bytes behind the count keep their old values.
    dest->count = source->count <= REQUIRE_MAX_CODES ? source->count : REQUIRE_MAX_CODES;
    std::memcpy(dest->codes, source->codes, dest->count);
}

tvn_rc requirements_add(require_desc* list, u8 code) {
    if (list->count >= REQUIRE_MAX_CODES) return TVN_RC_BUFFER_TOO_SMALL;
    list->codes[list->count++] = code;
    return TVN_RC_OKAY;
}

void requirements_remove(require_desc* list, u8 code) {
    if (list->count >= REQUIRE_MAX_CODES) return;
    u32 i = 0;
    while (i < list->count) {
        if (list->codes[i] != code) {
            ++i;
            continue;
        }
        // The index stays put because the code moved in may match too. Removing 5 from {5, 7, 5}
        // first moves the last 5 into slot 0, then the 7, and leaves {7}.
        list->codes[i] = list->codes[list->count - 1];
        --list->count;
    }
}

tvn_rc requirements_to_buffer(const require_desc* list, u8* buffer, u32 buffer_size, u32* bytes_converted) {
    *bytes_converted = 0;
    // The length includes its own two bytes: three codes give 5, and an empty list still writes 2.
    u32 length = list->count + 2;
    if (length > buffer_size) return TVN_RC_BUFFER_TOO_SMALL;
    marshal_put_u16(length, buffer);
    std::memcpy(buffer + 2, list->codes, list->count);
    *bytes_converted = length;
    return TVN_RC_OKAY;
}

// The received length L, checked against what arrived and the list limit.
static tvn_rc wire_length(const u8* buffer, u32 buffer_size, u32* length) {
    *length = 0;
    // Must come before the read of the length field, which takes two bytes.
    if (buffer_size < 2) return TVN_RC_PROTOCOL_ERROR;
    u32 l = marshal_get_u16(buffer);
    // The largest accepted length is 258. Bytes behind l are no error; callers learn from the
    // length where the list ends.
    if (l < 2 || l > buffer_size || l - 2 > REQUIRE_MAX_CODES) return TVN_RC_PROTOCOL_ERROR;
    *length = l;
    return TVN_RC_OKAY;
}

tvn_rc requirements_from_buffer(require_desc* list, const u8* buffer, u32 buffer_size, u32* bytes_converted) {
    // Emptied before the check, so a refusal cannot leave the codes of an earlier list visible.
    list->count = 0;
    *bytes_converted = 0;
    u32 length;
    tvn_rc rc = wire_length(buffer, buffer_size, &length);
    if (rc != TVN_RC_OKAY) return rc;
    list->count = length - 2;
    std::memcpy(list->codes, buffer + 2, list->count);
    *bytes_converted = length;
    return TVN_RC_OKAY;
}

void requirements_to_text(const require_desc* list, char* buffer, u32 size) {
    if (size == 0) return;
    buffer[0] = '\0';
    u32 used = 0;
    for (u32 i = 0; i < list->count && used < size; ++i) {
        // An item needs four characters and the NUL a fifth. With size 10, items go to offsets 0
        // and 4, and at 8 the loop stops.
        if (used + 4 >= size) break;  // "X%02X " and the NUL
        std::snprintf(buffer + used, size - used, "X%02X ", list->codes[i]);
        used += 4;
    }
}

// Known codes with no test of their own: always met.
static bool always_met(u8 c) {
    static const u8 codes[] = {2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 19, 20, 21, 24, 25,
                               27, 28, 33, 34, 35, 36, 43, 50, 51, 52, 53, 57};
    for (u8 k : codes)
        if (k == c) return true;
    return false;
}

// Codes 26 and 30, 31 and 32, 44 and 45 are pairs that test the same stack property for opposite
// roles. The code meant for the other role counts as met: with as_e1 set, 31 depends on
// qos_available while 32 passes.
static bool met(u8 c, bool as_e1) {
    const comstack_entry* r2 = protocol_stacks_get_entry(2);
    const comstack_entry* r5 = protocol_stacks_get_entry(5);
    const comstack_entry* r6 = protocol_stacks_get_entry(6);
    switch (c) {
    case 16: return r5->multicast_available != 0;
    case 18: return r2->flag_e != 0 || r5->flag_e != 0;
    case 26: return !as_e1 || r2->nodelay_available != 0;
    case 30: return as_e1 || r2->nodelay_available != 0;
    case 31: return !as_e1 || r5->qos_available != 0;
    case 32: return as_e1 || r5->qos_available != 0;
    case 44: return !as_e1 || r2->flag_f != 0;
    case 45: return as_e1 || r2->flag_f != 0;
    case 54: return r2->buffer_sizes_settable && r5->buffer_sizes_settable && r6->buffer_sizes_settable;
    default: return always_met(c);  // 22, 23, 46 to 48, 55 and unknown codes are never met
    }
}

tvn_rc requirements_evaluate(require_desc* unmet, const u8* buffer, u32 buffer_size, u32* bytes_converted,
                             u8 as_e1, u8 check_mode, u32 setting_word, u32 setting_flags) {
    (void)setting_word;
    unmet->count = 0;
    *bytes_converted = 0;
    u32 length;
    tvn_rc rc = wire_length(buffer, buffer_size, &length);
    if (rc != TVN_RC_OKAY) return rc;
    // Any non-zero value in the byte counts as set: 0x0100 sets only flag_b, 0x0001 only flag_a.
    bool flag_a = (setting_flags & 0xFF) != 0;
    bool flag_b = ((setting_flags >> 8) & 0xFF) != 0;
    u8 qos_code = as_e1 ? 31 : 32;
    bool holds_33 = false;
    bool qos_unmet = false;
    // The unmet list can outgrow the request by the codes the evaluation adds;
    // what no longer fits is dropped, the list being a refusal either way.
    for (u32 i = 2; i < length; ++i) {
        u8 c = buffer[i];
        if (c == 33) {
            holds_33 = true;
            // met accepts 33 through always_met, so this is the one way it gets into the unmet
            // list.
            if (flag_b) (void)requirements_add(unmet, 33);
        }
        if (!met(c, as_e1 != 0)) {
            (void)requirements_add(unmet, c);
            if (c == qos_code) qos_unmet = true;
        }
    }
    // Applied after the loop because code 33 may stand before or after the QoS code in the
    // request.
    if (holds_33 && qos_unmet) requirements_remove(unmet, qos_code);  // code 33 waives the QoS requirement
    // Code 2 passes met when it is requested, so finding it in the unmet list means this condition
    // and not a failed request.
    if (!holds_33 && check_mode == 1 && flag_a) (void)requirements_add(unmet, 2);
    *bytes_converted = length;
    return TVN_RC_OKAY;
}

tvn_rc requirements_buffer_get_summary(const u8* buffer, u32 buffer_size, u8* summary) {
    std::memset(summary, 0, REQUIRE_SUMMARY_SIZE);
    u32 length;
    tvn_rc rc = wire_length(buffer, buffer_size, &length);
    if (rc != TVN_RC_OKAY) return rc;
    static const u8 flagged[REQUIRE_SUMMARY_SIZE - 1] = {12, 16, 18, 19, 24, 25, 43, 50, 52};
    for (u32 i = 2; i < length; ++i) {
        u8 c = buffer[i];
        // The last of these four codes in list order wins: a list of 4, 6 leaves 6.
        if (c == 1 || c == 4 || c == 6 || c == 21) summary[0] = c;
        // Entry k of flagged owns summary byte k + 1, since byte 0 is taken above; code 18, at
        // index 2, sets byte 3. The order of the table is therefore part of the summary format.
        for (u32 k = 0; k < sizeof flagged; ++k)
            if (c == flagged[k]) summary[k + 1] = 1;
    }
    return TVN_RC_OKAY;
}
