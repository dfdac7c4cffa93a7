// Test helper: builds control records byte by byte, independently of the codecs
// under test, so that a layout fault in a writer and the matching reader cannot
// hide each other.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "foundation/basic_types.h"
#include "foundation/identity.h"

class record_builder {
public:
    explicit record_builder(u8 command) { bytes_ = {0, 0, command}; }
    record_builder& u8_(u32 v) {
        bytes_.push_back(static_cast<u8>(v));
        return *this;
    }
    record_builder& u16_(u32 v) {
        u8_(v >> 8);
        return u8_(v);
    }
    record_builder& u32_(u32 v) {
        u16_(v >> 16);
        return u16_(v & 0xFFFF);
    }
    record_builder& u64_(u64 v) {
        u32_(static_cast<u32>(v >> 32));
        return u32_(static_cast<u32>(v));
    }
    record_builder& raw(const void* p, size_t n) {
        const u8* b = static_cast<const u8*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    record_builder& str(const std::string& s) {
        u16_(static_cast<u32>(s.size() + 3));
        raw(s.data(), s.size());
        return u8_(0);
    }
    // Protocol signature 1 and the identity text.
    record_builder& head() {
        raw(IDENTITY_SIGNATURES[1], 4);
        return str(IDENTITY_TEXT);
    }
    // A script field holding `body` bytes.
    record_builder& script(const std::vector<u8>& body) {
        u16_(static_cast<u32>(body.size() + 2));
        return raw(body.data(), body.size());
    }
    // Remembers the current end as the end of the row just written.
    record_builder& mark() {
        marks_.push_back(bytes_.size());
        return *this;
    }
    size_t size() const { return bytes_.size(); }
    const std::vector<size_t>& marks() const { return marks_; }
    // The record cut to n bytes with its length field set to n.
    std::vector<u8> cut(size_t n) const {
        std::vector<u8> r(bytes_.begin(), bytes_.begin() + n);
        r[0] = static_cast<u8>(n >> 8);
        r[1] = static_cast<u8>(n);
        return r;
    }
    std::vector<u8> build() const { return cut(bytes_.size()); }

private:
    std::vector<u8> bytes_;
    std::vector<size_t> marks_;
};
