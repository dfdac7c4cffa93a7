// Payload files and the records of their transfer, as a console writes them,
// for the transfer's tests and fuzz harnesses.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>

#include "endpoint/command_codes.h"
#include "endpoint/payload_records.h"
#include "foundation/marshal.h"
#include "foundation/md5.h"

namespace payload_samples {

using bytes = std::vector<u8>;

// A file's bytes, different for every seed.
inline bytes contents(u8 seed, u32 size) {
    bytes b(size);
    for (u32 i = 0; i < size; ++i) b[i] = static_cast<u8>(seed * 37 + i * 11 + (i >> 9));
    return b;
}

// A file of the list: its target and its contents; its id is their digest,
// as the console names its files.
struct file {
    u8 target;
    bytes data;
    u8 id[PAYLOAD_ID_SIZE];
    file(u8 t, bytes d) : target(t), data(std::move(d)) {
        md5_context context;
        md5_init(&context);
        md5_update(&context, data.data(), static_cast<u32>(data.size()));
        md5_final(id, &context);
    }
};

inline bytes list_record(const std::vector<payload_list_entry>& entries, u8 command = COMMAND_FEPL_LIST) {
    bytes out(3 + entries.size() * PAYLOAD_LIST_ENTRY_SIZE);
    out[2] = command;
    size_t at = 3;
    for (const payload_list_entry& e : entries) {
        out[at] = e.target;
        marshal_put_u32(e.file.size, &out[at + 1]);
        std::memcpy(&out[at + 5], e.file.id, PAYLOAD_ID_SIZE);
        at += PAYLOAD_LIST_ENTRY_SIZE;
    }
    marshal_put_u16(static_cast<u16>(out.size()), out.data());
    return out;
}

inline payload_list_entry entry_of(const file& f) {
    payload_list_entry e{};
    e.target = f.target;
    e.file.size = static_cast<u32>(f.data.size());
    std::memcpy(e.file.id, f.id, PAYLOAD_ID_SIZE);
    return e;
}

inline bytes list_of(const std::vector<file>& files) {
    std::vector<payload_list_entry> entries;
    for (const file& f : files) entries.push_back(entry_of(f));
    return list_record(entries);
}

// One chunk record; data_length overrides the length field when not ~0.
inline bytes chunk_record(u8 command, u8 target, const u8* id, const u8* data, u32 length,
                          u32 data_length = 0xFFFFFFFF) {
    bytes out(PAYLOAD_CHUNK_HEADER_SIZE + length);
    out[2] = command;
    out[3] = target;
    std::memcpy(&out[4], id, PAYLOAD_ID_SIZE);
    marshal_put_u32(data_length != 0xFFFFFFFF ? data_length : length, &out[20]);
    if (length != 0) std::memcpy(&out[24], data, length);
    marshal_put_u16(static_cast<u16>(out.size()), out.data());
    return out;
}

// The chunks of the files the answer asked for, in list order, each file cut
// into pieces of at most `piece` bytes; the very last one is the end record.
inline std::vector<bytes> chunks_for(const std::vector<file>& files, const std::vector<bool>& wanted,
                                     u32 piece = PAYLOAD_CHUNK_DATA_MAX) {
    std::vector<bytes> out;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!wanted[i]) continue;
        const file& f = files[i];
        const u32 size = static_cast<u32>(f.data.size());
        for (u32 at = 0; at < size;) {
            u32 n = std::min(piece, size - at);
            u8 command = at + n == size ? COMMAND_FEPL_CHUNK_LAST : COMMAND_FEPL_CHUNK;
            out.push_back(chunk_record(command, f.target, f.id, f.data.data() + at, n));
            at += n;
        }
    }
    if (!out.empty()) out.back()[2] = COMMAND_FEPL_CHUNK_END;
    return out;
}

}  // namespace payload_samples
