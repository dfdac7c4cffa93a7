// Communication buffers on the plain allocator.
#include "comm/test_data.h"

#include "comm/payload_cache.h"
#include "foundation/memory.h"
#include "foundation/soft_assert.h"

// Supplies the comm layer with raw buffers and with the bytes that test sends carry and receives
// are checked against. One process-wide table holds the generated and file-based patterns with a
// use count per type, while each test_data_state keeps its own read positions, embedded payload
// and open payload reader. A script loads a type first, then asks for a pointer at its send offset
// and advances that offset, or verifies received bytes and advances the receive offset. Releasing
// the types lowers the use counts, and the last user's release frees the pattern. Payload files go
// through the cache reader instead and need an open before any bytes can be had.
static const char SRC_ID[] = "test_data.cpp r1";

// Pairs with test_data_free_buffer: the memory comes from the plain allocator and must go back
// through it, not through memory_free.
void* test_data_alloc_buffer(u32 size) {
    u32 requested_size = size;
    SOFT_ASSERT(requested_size > 0);
    return memory_alloc_plain(requested_size);
}

void test_data_free_buffer(void* buffer) {
    void* buffer_to_free = buffer;
    SOFT_ASSERT(buffer_to_free != nullptr);
    if (buffer_to_free) {
        memory_free_plain(buffer_to_free);
    }
}

// ---- Test data ----------------------------------------------------------

#include <cstring>
#include <string>

#include "foundation/crc.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/marshal.h"
#include "foundation/md5.h"
#include "foundation/message_catalog.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/random.h"
#include "foundation/status.h"
#include "platform/program_dir.h"

namespace {

// Arrays are indexed by data type. For a loaded pattern, data holds length +
// TEST_DATA_PATTERN_SLACK bytes, and length counts just the unrepeated part, so offsets wrap at
// length and not at the end of the buffer. The slots of types 26 and 27 stay zero.
struct datatype_table {
    // Counts the states that hold a type, not the load calls, because a repeated load by the same
    // state returns early.
    u32 users[TEST_DATA_TYPES];
    u32 length[TEST_DATA_TYPES];
    u8* data[TEST_DATA_TYPES];
    mutex_desc* lock;
};

datatype_table* g_table = nullptr;

// False for numbers outside the table as well, so callers may use it as their range check before
// indexing.
bool has_pattern(u32 type) { return type < TEST_DATA_TYPES && type != DATA_TYPE_EMBEDDED_PAYLOAD && type != DATA_TYPE_PAYLOAD_FILE; }

// TEST_DATA_NO_POSITION cannot be mistaken for a real position: offsets are kept below the pattern
// length, so they reach 0xFFFFFFFE at the very most.
bool is_loaded(const test_data_state* state, u32 type) {
    return state->send_offsets[type] != TEST_DATA_NO_POSITION || state->receive_offsets[type] != TEST_DATA_NO_POSITION;
}

// Repeats the first `length` bytes over the whole buffer.
void replicate(u8* buffer, u32 length) {
    // The filled part doubles with each copy, and since n is at most filled, source and target
    // never overlap, as memcpy requires. With length 1000 the total is 66534: six copies bring
    // filled to 64000, and a seventh adds the last 2534 bytes. A length of 0 would loop forever;
    // the loaders refuse empty files for that reason.
    u32 total = length + TEST_DATA_PATTERN_SLACK;
    for (u32 filled = length; filled < total;) {
        u32 n = filled < total - filled ? filled : total - filled;
        std::memcpy(buffer + filled, buffer, n);
        filled += n;
    }
}

// Handles types 1 and 2; any type other than 1 gets the random bytes. On success the caller owns
// the buffer, whose slack is still unfilled until replicate runs. On failure the outputs stay
// untouched.
tvn_rc build_generated(u32 type, u8** data, u32* length, status_desc* status) {
    u32 n = type == 1 ? TEST_DATA_ZERO_LENGTH : TEST_DATA_RANDOM_LENGTH;
    auto* buffer = static_cast<u8*>(memory_alloc(n + TEST_DATA_PATTERN_SLACK, SRC_ID, __LINE__));
    if (!buffer) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    if (type == 1) {
        std::memset(buffer, 0, n);
    } else {
        // Both endpoints seed with 0, so both hold the same bytes.
        random_desc* random = random_create();
        if (!random) {
            memory_free(buffer);
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        }
        random_seed(random, 0);
        // One draw per byte in ascending order is part of the pattern: a different number or order
        // of draws would give other bytes than the partner holds.
        for (u32 i = 0; i < n; ++i) buffer[i] = static_cast<u8>(random_uniform_int(random, 0, 255));
        random_destroy(random);
    }
    *data = buffer;
    *length = n;
    return TVN_RC_OKAY;
}

// Reads the pattern of a data type from the "cmpfiles" folder. A name that
// begins with "user" is a plain file whose whole contents are the pattern;
// any other is a CRC file: program file header of type 3, two bytes, a text,
// the u32 pattern length L and exactly L bytes to the end of the file. L is
// checked against the file's size before anything is allocated for it.
tvn_rc read_data_file(file_desc* file, filespec_desc* spec, const char* name, u32 slack, u8** data,
                      u32* length, status_desc* status) {
    const char* path = file_spec_get(spec);
    // For a plain file this size is also the pattern length, so it has to be usable before the
    // file is opened. For a CRC file it is just an upper bound for the declared length.
    u32 file_size = file_spec_get_size(spec);
    tvn_bool plain = std::strncmp(name, "user", 4) == 0 ? bTRUE : bFALSE;
    if (plain && (file_size < 1 || file_size == 0xFFFFFFFF)) {
        status_set(status, TVN_RC_FILE_ERROR, MSG_DATA_FILE_EMPTY, SRC_ID, __LINE__, "");
        status_set_advanced(status, MSG_FILE_NAME, "%s", path);
        return TVN_RC_FILE_ERROR;
    }
    // The mode depends on the kind of file and is set before the open, so that it already holds
    // for the first bytes read.
    file_set_crc_mode(file, plain ? FILE_CRC_OFF : FILE_CRC_ON);
    tvn_rc rc = file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 0, status);
    if (rc != TVN_RC_OKAY) return rc;
    u32 declared = file_size;
    if (!plain) {
        // Each step runs only while rc is still okay, so the first failure skips the rest and its
        // status is kept. The order of the reads is the layout of the file.
        rc = crc_read_program_header(file, FILE_HEADER_TYPE_DATATYPE, nullptr, status);
        u8 skipped[2];
        if (rc == TVN_RC_OKAY) rc = marshal_read_bytes(skipped, sizeof(skipped), file, status);
        char text[TEST_DATA_MAX_DATA_FILE_TEXT + 1];
        if (rc == TVN_RC_OKAY) rc = marshal_read_string(text, sizeof(text), file, status);
        if (rc == TVN_RC_OKAY) declared = marshal_read_u32(&rc, file, status);
        if (rc == TVN_RC_OKAY && declared == 0) {
            status_set(status, TVN_RC_FILE_ERROR, MSG_DATA_FILE_EMPTY, SRC_ID, __LINE__, "");
            status_set_advanced(status, MSG_FILE_NAME, "%s", path);
            rc = TVN_RC_FILE_ERROR;
        }
        // A coarse bound, since the header and text take up part of file_size too. It keeps a
        // corrupt length from causing a huge allocation; the exact check is the read below.
        if (rc == TVN_RC_OKAY && declared > file_size)
            rc = status_set(status, TVN_RC_ERROR, MSG_FILE_SHORT_READ, SRC_ID, __LINE__, "");
    }
    if (rc != TVN_RC_OKAY) return rc;
    // declared <= file_size < 0xFFFFFFFF, and a file that large cannot be held anyway.
    if (declared > 0xFFFFFFFFu - slack)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    auto* buffer = static_cast<u8*>(memory_alloc(declared + slack, SRC_ID, __LINE__));
    if (!buffer) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    // One byte more than declared shows a file that is longer than it says.
    u32 got = 0;
    tvn_bool end_of_file = bFALSE;
    // The extra byte fits because the slack is far larger than 1. If 5000 bytes are declared, a
    // result of 5001 means the file is too long and 4000 that it is too short; both end as a short
    // read.
    rc = file_read_some(file, declared + 1, buffer, &got, &end_of_file, status);
    if (rc == TVN_RC_OKAY && (got != declared || !end_of_file))
        rc = status_set(status, TVN_RC_ERROR, MSG_FILE_SHORT_READ, SRC_ID, __LINE__, "");
    // Frees the buffer but leaves the file open: closing it is the job of read_cmpfiles_pattern.
    if (rc != TVN_RC_OKAY) {
        memory_free(buffer);
        return rc;
    }
    *data = buffer;
    *length = declared;
    return TVN_RC_OKAY;
}

// Owns the file and spec objects around read_data_file. The buffer is handed over only when both
// the read and the close succeed.
tvn_rc read_cmpfiles_pattern(u32 type, u32 slack, u8** data, u32* length, status_desc* status) {
    filespec_desc* spec = file_spec_create();
    file_desc* file = file_create();
    if (!spec || !file) {
        file_spec_destroy(spec);
        file_destroy(file);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    // The same name serves twice: it forms the path, and its first letters decide in
    // read_data_file whether the file is plain or a CRC file.
    const char* name = message_catalog_get_text(MSG_DATA_FILE_NAME_BASE + type);
    std::string path = std::string(program_dir_get()) + "/cmpfiles/" + name;
    file_spec_set(spec, path.c_str());
    tvn_rc rc = read_data_file(file, spec, name, slack, data, length, status);
    // Set only if the open got as far as a file, so a failed open skips the close.
    if (file->file) {
        if (rc == TVN_RC_OKAY) {
            rc = file_close(file, status);
            if (rc != TVN_RC_OKAY) {
                // A failed close fails the load, so the pattern already read must not reach the
                // table.
                memory_free(*data);
                *data = nullptr;
            }
        } else {
            // The read's failure is what the caller must see, not the close's.
            status_ptr scratch = status_make(STATUS_LOCATION_CLIENT);
            if (!scratch) {
                rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
                (void)file_close(file, status);
            } else {
                (void)file_close(file, scratch.get());
            }
        }
    }
    file_destroy(file);
    file_spec_destroy(spec);
    return rc;
}

// Takes 64 bits so that an offset plus a count near the u32 limit wraps at the pattern length and
// not at 2^32. A size of 0 gives 0 instead of dividing by zero.
u32 wrap_offset(u64 value, u32 size) { return size == 0 ? 0 : static_cast<u32>(value % size); }

// The length at which a type's offsets wrap; 0 for a pattern that is not in the table.
u32 pattern_length(const test_data_state* state, u32 type) {
    if (type == DATA_TYPE_EMBEDDED_PAYLOAD) return state->embedded_payload_length;
    if (type == DATA_TYPE_PAYLOAD_FILE) return payload_cache_reader_size(state->payload);
    return g_table ? g_table->length[type] : 0;
}

}  // namespace

tvn_rc test_data_init(status_desc* status) {
    if (g_table) return TVN_RC_OKAY;
    auto* table = static_cast<datatype_table*>(memory_alloc(sizeof(datatype_table), SRC_ID, __LINE__));
    mutex_desc* lock = table ? mutex_create() : nullptr;
    if (!table || !lock) {
        if (table) memory_free(table);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    // Zero counts and null pointers are what tell test_data_load_datatype that a pattern has yet
    // to be built.
    std::memset(table->users, 0, sizeof(table->users));
    std::memset(table->length, 0, sizeof(table->length));
    std::memset(table->data, 0, sizeof(table->data));
    table->lock = lock;
    // Published last, so g_table is either null or complete with its lock.
    g_table = table;
    return TVN_RC_OKAY;
}

// Frees patterns whatever their use counts and takes no lock, so no script may still be reading a
// pattern or holding the table's lock.
void test_data_term() {
    if (!g_table) return;
    for (u32 i = 0; i < TEST_DATA_TYPES; ++i)
        if (g_table->data[i]) memory_free(g_table->data[i]);
    mutex_destroy(g_table->lock);
    memory_free(g_table);
    g_table = nullptr;
}

void test_data_clear_positions(test_data_state* state) {
    for (u32 i = 0; i < TEST_DATA_TYPES; ++i) {
        state->send_offsets[i] = TEST_DATA_NO_POSITION;
        state->receive_offsets[i] = TEST_DATA_NO_POSITION;
    }
}

tvn_rc test_data_load_datatype(test_data_state* state, u8 data_type, status_desc* status) {
    if (data_type >= TEST_DATA_TYPES)
        return status_set(status, TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE, SRC_ID, __LINE__, "");
    // Makes loading idempotent per state. Counting a second load would leave users too high, as
    // the release lowers it just once, and the pattern would never be freed.
    if (is_loaded(state, data_type)) return TVN_RC_OKAY;
    if (has_pattern(data_type)) {
        if (!g_table) {
            tvn_rc rc = test_data_init(status);
            if (rc != TVN_RC_OKAY) return rc;
        }
        // Held while the pattern is built, so a second script asking for the same type waits and
        // then finds it ready instead of building it again.
        mutex_guard hold(g_table->lock);
        tvn_rc rc = TVN_RC_OKAY;
        if (g_table->users[data_type] < 1) {
            u8* data = nullptr;
            u32 length = 0;
            rc = (data_type == 1 || data_type == 2)
                     ? build_generated(data_type, &data, &length, status)
                     : read_cmpfiles_pattern(data_type, TEST_DATA_PATTERN_SLACK, &data, &length, status);
            if (rc == TVN_RC_OKAY) {
                replicate(data, length);
                if (g_table->data[data_type]) memory_free(g_table->data[data_type]);
                g_table->data[data_type] = data;
                g_table->length[data_type] = length;
            }
        }
        // Leaves the count and both positions unchanged, so the type still counts as not loaded
        // and a later call tries again.
        if (rc != TVN_RC_OKAY) return rc;
        ++g_table->users[data_type];
    }
    state->send_offsets[data_type] = 0;
    state->receive_offsets[data_type] = 0;
    return TVN_RC_OKAY;
}

void test_data_release_datatypes(test_data_state* state) {
    for (u32 type = 0; type < TEST_DATA_TYPES; ++type) {
        // Types 26 and 27 took no use count when loaded, so there is none to give back. Clearing
        // the positions makes a second release skip the type.
        if (!has_pattern(type) || !is_loaded(state, type)) continue;
        state->send_offsets[type] = TEST_DATA_NO_POSITION;
        state->receive_offsets[type] = TEST_DATA_NO_POSITION;
        // After test_data_term the patterns are already gone, and only the positions need
        // clearing.
        if (!g_table) continue;
        mutex_guard hold(g_table->lock);
        if (g_table->users[type] > 0 && --g_table->users[type] == 0) {
            memory_free(g_table->data[type]);
            g_table->data[type] = nullptr;
            g_table->length[type] = 0;
        }
    }
}

const u8* test_data_get_send_pointer(test_data_state* state, u8 data_type, u32 length, status_desc* status) {
    if (data_type >= TEST_DATA_TYPES) {
        status_set(status, TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE, SRC_ID, __LINE__, "");
        return nullptr;
    }
    u32 offset = state->send_offsets[data_type];
    // The reader refuses bytes past the payload's end: unlike a pattern it has
    // no repeated tail for a prefix or a wrapped offset to run into.
    if (data_type == DATA_TYPE_PAYLOAD_FILE) return test_data_get_payload_bytes(state, offset, length, status);
    if (data_type == DATA_TYPE_EMBEDDED_PAYLOAD) {
        // The payload is not repeated like a pattern: a send must stay inside it.
        u32 size = state->embedded_payload_length;
        // Testing offset > size first keeps size - offset from going below zero. With size 500 and
        // offset 400, 100 bytes pass and 101 are refused; an unset offset fails the first test.
        if (!state->embedded_payload || offset > size || length > size - offset) {
            status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
            return nullptr;
        }
        return state->embedded_payload + offset;
    }
    const u8* data = g_table ? g_table->data[data_type] : nullptr;
    // A position of TEST_DATA_NO_POSITION is refused here too. From the last valid offset, L - 1,
    // a send of 65534 bytes ends one byte before the end of the buffer.
    if (!data || offset >= g_table->length[data_type] || length > TEST_DATA_PATTERN_SLACK) {
        status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
        return nullptr;
    }
    return data + offset;
}

tvn_rc test_data_get_send_file(test_data_state* state, u32 position, u32 length, int* fd, status_desc* status) {
    *fd = -1;
    if (state->payload == nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_NOT_CACHED, SRC_ID, __LINE__, "");
    return payload_cache_reader_file(state->payload, position, length, fd, status);
}

const u8* test_data_get_payload_bytes(test_data_state* state, u32 position, u32 length, status_desc* status) {
    if (state->payload == nullptr) {
        status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_NOT_CACHED, SRC_ID, __LINE__, "");
        return nullptr;
    }
    const u8* bytes = nullptr;
    // The reader has filled the status by then, so callers take the reason for a null result from
    // there.
    if (payload_cache_reader_get(state->payload, position, length, &bytes, status) != TVN_RC_OKAY) return nullptr;
    return bytes;
}

// Needs a payload that is still open; send_from_file calls it after the reader has given out the
// file in question.
tvn_rc test_data_send_file_failed(test_data_state* state, int error, status_desc* status) {
    return payload_cache_reader_file_failed(state->payload, error, status);
}

tvn_rc test_data_open_payload(test_data_state* state, const u8* id, u32 id_length, u32* size, status_desc* status) {
    *size = 0;
    // Ends an earlier hold first, so that a state has at most one reader and none is overwritten
    // while open.
    test_data_close_payload(state);
    if (id == nullptr || id_length != PAYLOAD_ID_SIZE)
        return status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_NOT_CACHED, SRC_ID, __LINE__, "");
    tvn_rc rc = payload_cache_reader_open(id, &state->payload, status);
    if (rc != TVN_RC_OKAY) return rc;
    *size = payload_cache_reader_size(state->payload);
    // Makes position 0 valid for sending even if data type 27 was not loaded before.
    state->send_offsets[DATA_TYPE_PAYLOAD_FILE] = 0;
    return TVN_RC_OKAY;
}

void test_data_close_payload(test_data_state* state) {
    payload_cache_reader_close(state->payload);
    // With the pointer cleared, later requests for bytes or the file report an uncached payload
    // instead of using the closed reader.
    state->payload = nullptr;
}

void test_data_set_offset(test_data_state* state, u8 data_type, u32 value) {
    if (data_type >= TEST_DATA_TYPES) return;
    u32 size = pattern_length(state, data_type);
    state->send_offsets[data_type] = value < size ? value : wrap_offset(value, size);
}

void test_data_advance_offset(test_data_state* state, u8 data_type, u32 count) {
    if (data_type >= TEST_DATA_TYPES) return;
    // Sending 250 bytes of a 1000-byte pattern from offset 900 gives 1150, stored as 150. An
    // embedded payload sent exactly to its end wraps to 0.
    u64 next = u64(state->send_offsets[data_type]) + count;
    state->send_offsets[data_type] = wrap_offset(next, pattern_length(state, data_type));
}

void test_data_advance_receive_offset(test_data_state* state, u8 data_type, u32 count, u8 reset) {
    if (!has_pattern(data_type)) return;  // 26 and 27 keep no receive position
    // With reset 1 the count becomes an absolute stream position: 2500 in a 1000-byte pattern
    // gives 500. Otherwise it is added to the present position.
    if (reset == 1) state->receive_offsets[data_type] = 0;
    u64 next = u64(state->receive_offsets[data_type]) + count;
    state->receive_offsets[data_type] = wrap_offset(next, pattern_length(state, data_type));
}

// Leaves the receive offset as it is; the caller advances it after a match.
tvn_rc test_data_verify_data(test_data_state* state, u8 data_type, const u8* bytes, u32 length,
                             status_desc* status) {
    if (data_type >= TEST_DATA_TYPES)
        return status_set(status, TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE, SRC_ID, __LINE__, "");
    if (!has_pattern(data_type)) return TVN_RC_OKAY;
    const u8* data = g_table ? g_table->data[data_type] : nullptr;
    u32 size = g_table ? g_table->length[data_type] : 0;
    u32 position = state->receive_offsets[data_type];
    if (!data || position >= size)
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    // From any position below L the buffer holds at least the slack in valid
    // bytes; longer receives are compared piece by piece around the pattern.
    while (length > 0) {
        // With a 1000-byte pattern, position 900 and 70000 bytes to check, room is 65634. The
        // first pass compares that many, the position becomes 66534 % 1000 = 534, and the second
        // pass compares the remaining 4366.
        u32 room = size - position + TEST_DATA_PATTERN_SLACK;
        u32 n = length < room ? length : room;
        if (std::memcmp(bytes, data + position, n) != 0)
            return status_set(status, TVN_RC_ERROR, MSG_DATA_MISMATCH, SRC_ID, __LINE__, "");
        bytes += n;
        length -= n;
        position = wrap_offset(u64(position) + n, size);
    }
    return TVN_RC_OKAY;
}

// Keeps the running hash in the state between calls, so the pieces must arrive in order. The
// caller sets digest_stage before and after each call; here it is only read.
tvn_rc test_data_verify_digest(test_data_state* state, const u8* bytes, u32 length, status_desc* status) {
    tvn_rc rc;
    u32 stage = state->digest_stage;
    if (stage == 3) {
        rc = md5_digest_buffer(bytes, length, state->computed_digest, MD5_DIGEST_SIZE, status);
    } else if (stage <= 2) {
        rc = md5_digest_step(&state->digest_context, bytes, length, static_cast<u8>(stage),
                             state->computed_digest, MD5_DIGEST_SIZE, status);
    } else {
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    }
    if (rc != TVN_RC_OKAY) return rc;
    // At stages 0 and 1 the payload is still incomplete, so there is no final digest to compare
    // yet.
    if (stage >= 2 && std::memcmp(state->computed_digest, state->expected_digest, MD5_DIGEST_SIZE) != 0)
        return status_set(status, TVN_RC_ERROR, MSG_DATA_MISMATCH, SRC_ID, __LINE__, "");
    return TVN_RC_OKAY;
}

void test_data_free_conn_buffers(test_data_state* state) {
    if (!state->buffers) return;
    // Frees the pointers as they were allocated, not the shifted one from
    // transfer_get_receive_buffer. Entries may be null when transfer_alloc_conn_buffers ran out of
    // memory halfway and calls this to clean up.
    if (state->buffers_owned) {
        for (u32 i = 0; i < state->buffer_count; ++i)
            if (state->buffers[i]) test_data_free_buffer(state->buffers[i]);
    }
    // The array itself came from memory_alloc, unlike the buffers in it, and belongs to the state
    // even when the shared buffer is used.
    memory_free(state->buffers);
    state->buffers = nullptr;
    state->buffer_count = 0;
    state->buffers_owned = 0;
}
