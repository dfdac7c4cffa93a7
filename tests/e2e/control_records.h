// Control records as a console or a partner endpoint writes them, and the
// decoding of the endpoint's status replies, for tests that talk to a real
// endpoint over a socket.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/identity.h"
#include "foundation/status.h"
#include "foundation/status_wire.h"

namespace e2e {

using bytes = std::vector<unsigned char>;

// A record of the code with the payload; its length field counts itself.
inline bytes record(unsigned char code, const bytes& payload = {}) {
    bytes out(3 + payload.size());
    out[2] = code;
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    out[0] = static_cast<unsigned char>(out.size() >> 8);
    out[1] = static_cast<unsigned char>(out.size());
    return out;
}

inline void put_u32(bytes& out, unsigned value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A string field: u16 length (text + 3), the text, a NUL.
inline void put_string(bytes& out, const std::string& text) {
    size_t field = text.size() + 3;
    out.push_back(static_cast<unsigned char>(field >> 8));
    out.push_back(static_cast<unsigned char>(field));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Signature 1 and the identity text as a string field.
inline bytes signed_head(const std::string& identity = IDENTITY_TEXT, const u8* signature = IDENTITY_SIGNATURES[1]) {
    bytes out(signature, signature + 4);
    put_string(out, identity);
    return out;
}

// Signature 1, the identity text as a string field, then a u32.
inline bytes signed_payload(unsigned value, const std::string& identity = IDENTITY_TEXT,
                            const u8* signature = IDENTITY_SIGNATURES[1]) {
    bytes out = signed_head(identity, signature);
    put_u32(out, value);
    return out;
}

struct error_reply {
    int return_code = -1;
    unsigned message = 0;
    std::vector<std::string> replacements;
};

// Decodes a COMMAND_ERROR_REPLY that may end in a correlator; fails the test
// when the record is not one.
inline error_reply decode_error_reply(const bytes& r, size_t trailer = 0) {
    error_reply out;
    EXPECT_GE(r.size(), 3u + trailer);
    if (r.size() < 3 + trailer) return out;
    EXPECT_EQ(r[2], 5) << "not an error reply";
    status_desc* status = status_create();
    u32 used = 0;
    EXPECT_EQ(status_wire_from_buffer(status, r.data() + 3, static_cast<u32>(r.size() - 3 - trailer), &used),
              TVN_RC_OKAY);
    EXPECT_EQ(used + 3 + trailer, r.size());
    out.return_code = status->return_code;
    out.message = status->primary.index;
    for (u32 i = 0; i < status->primary.repl_count; ++i) out.replacements.emplace_back(status->primary.replacements[i]);
    status_destroy(status);
    return out;
}

}  // namespace e2e
