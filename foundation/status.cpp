// Status objects (see status.h), the file-error mapping and the call-tree
// placeholder. A status belongs to one thread at a time and has no lock. Every
// operation checks the buffer invariant of the four messages (a message with a
// buffer size has a buffer) on entry and on exit; a violated precondition is an
// assertion record and the operation goes on, so a caller's mistake never costs
// the failure it was reporting.
#include "foundation/status.h"

#include <cstdio>
#include <cstring>
#include "foundation/file_spec.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/requirements.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

// Keeps the record of a failure: a return code, the source position, four message slots that each
// own a buffer of replacement texts, and an optional requirement list. status_set_args fills the
// primary slot, the secondary setters add to it, and both end in fill_message, which parses the
// arguments into the slot's buffer. Copying duplicates the buffers and points the replacements
// into the new ones. File errors and unmet requirements become statuses through the same setters,
// and status_destroy runs status_clear before it frees the object.
static const char SRC_ID[] = "status.cpp r1";

namespace {

// At four characters a code, this holds 249 codes and the NUL; requirements_to_text leaves out
// what follows.
constexpr u32 REQUIRE_TEXT_SIZE = 1000;

// The count limit matters because repl_count is used to index replacements[]. An empty slot, with
// size 0 and no buffer, passes.
bool message_ok(const status_message& m) {
    return (m.repl_buffer_size == 0 || m.repl_buffer != nullptr) &&
           m.repl_count <= MSG_MAX_REPLACEMENTS;
}

void check_invariants(const status_desc* status_desc) {
    SOFT_ASSERT(message_ok(status_desc->primary));
    SOFT_ASSERT(message_ok(status_desc->advanced));
    SOFT_ASSERT(message_ok(status_desc->log));
    SOFT_ASSERT(message_ok(status_desc->info));
}

void check_location(const status_desc* status_desc) {
    u8 location = status_desc->location;
    SOFT_ASSERT(location == STATUS_LOCATION_CONSOLE || location == STATUS_LOCATION_CLIENT ||
                location == STATUS_LOCATION_SERVER || location == STATUS_LOCATION_MASTER);
}

// The whole slot is reset along with the buffer because replacements[] points into it.
void free_message(status_message& m) {
    memory_free(m.repl_buffer);
    m = status_message{};
}

// Allocates the slot's buffer on first use and parses the replacements into it.
void fill_message(status_message& m, u32 message_index, const char* format,
                  const message_arg* args, u32 count, u32 size) {
    m.index = message_index;
    // Zeroed before the allocation, so that on failure the slot still carries its message number,
    // with no texts.
    m.repl_count = 0;
    // A buffer that exists is reused at its own size; the size argument counts only on first use.
    // That is why the setters check that the two agree.
    if (m.repl_buffer == nullptr) {
        m.repl_buffer_size = size;
        m.repl_buffer = static_cast<char*>(memory_alloc(size, SRC_ID, __LINE__));
        if (m.repl_buffer == nullptr) {
            m.repl_buffer_size = 0;
            soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
            return;
        }
    }
    message_format_parse_replacements(format, args, count, m.replacements, &m.repl_count, m.repl_buffer,
                                      m.repl_buffer_size);
}

// Points replacements[] at the first repl_count texts of the buffer; a count
// that the buffer does not hold is cut to what it holds.
void rebuild_pointers(status_message& m) {
    // The texts lie one behind the other, each ended by a NUL: "ab", NUL, "c", NUL with a count of
    // 2 gives pointers to offsets 0 and 3. The search is bounded by the buffer size, so an
    // unterminated last text ends the walk instead of reading past the buffer.
    u32 offset = 0;
    u32 found = 0;
    while (found < m.repl_count && offset < m.repl_buffer_size) {
        const char* at = m.repl_buffer + offset;
        const void* end = std::memchr(at, '\0', m.repl_buffer_size - offset);
        if (end == nullptr) break;
        m.replacements[found++] = m.repl_buffer + offset;
        offset = static_cast<u32>(static_cast<const char*>(end) - m.repl_buffer) + 1;
    }
    m.repl_count = found;
    // The unused entries are cleared because they may still point into a buffer that copy_message
    // has just released.
    for (u32 i = found; i < MSG_MAX_REPLACEMENTS; ++i) m.replacements[i] = nullptr;
}

// Makes a deep copy. The source's replacement pointers refer to the source's buffer, so the bytes
// are copied and the pointers rebuilt. When the source has no buffer, dest keeps its own for later
// use, and a source count of 0 clears all its pointers.
void copy_message(status_message& dest, const status_message& source) {
    dest.index = source.index;
    dest.repl_count = source.repl_count;
    if (source.repl_buffer != nullptr) {
        // A buffer of another size is dropped, so that the copy below, which takes the source's
        // size, fits exactly.
        if (dest.repl_buffer != nullptr && dest.repl_buffer_size != source.repl_buffer_size) {
            memory_free(dest.repl_buffer);
            dest.repl_buffer = nullptr;
            dest.repl_buffer_size = 0;
        }
        if (dest.repl_buffer == nullptr) {
            SOFT_ASSERT(dest.repl_buffer_size == 0);
            dest.repl_buffer = static_cast<char*>(memory_alloc(source.repl_buffer_size, SRC_ID, __LINE__));
            if (dest.repl_buffer == nullptr) {
                dest.repl_buffer_size = 0;
                // The message number is already copied and survives; only its texts are lost.
                dest.repl_count = 0;
                soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
                return;
            }
            dest.repl_buffer_size = source.repl_buffer_size;
        }
        SOFT_ASSERT(dest.repl_buffer_size == source.repl_buffer_size);
        std::memcpy(dest.repl_buffer, source.repl_buffer, source.repl_buffer_size);
        rebuild_pointers(dest);
    } else if (dest.repl_buffer == nullptr) {
        dest.repl_count = 0;  // no texts to point at
    } else {
        rebuild_pointers(dest);
    }
}

}  // namespace

status_desc* status_create() {
    auto* status = static_cast<status_desc*>(memory_alloc(sizeof(status_desc), SRC_ID, __LINE__));
    if (status == nullptr) return nullptr;
    *status = status_desc{};
    status->calltree = status_calltree_create();
    // Undoes the first allocation, so the caller gets either a complete status or nullptr.
    if (status->calltree == nullptr) {
        memory_free(status);
        return nullptr;
    }
    return status;
}

// Without memory the returned pointer is empty, so the caller has to test it before use.
status_ptr status_make(u8 location) {
    status_ptr status(status_create());
    if (status) status_set_location(status.get(), location);
    return status;
}

void status_destroy(status_desc* status_desc) {
    if (status_desc == nullptr) return;
    check_invariants(status_desc);
    // Releases what the messages, the flow name and the requirement list own. The call tree
    // outlives a clear and is freed only here.
    status_clear(status_desc);
    status_calltree_destroy(status_desc->calltree);
    memory_free(status_desc);
}

// Location and call tree are kept, so a cleared status can be filled again at once.
void status_clear(status_desc* status_desc) {
    if (status_desc == nullptr) {
        SOFT_ASSERT(status_desc != nullptr);
        return;
    }
    check_invariants(status_desc);
    status_desc->return_code = TVN_RC_OKAY;
    free_message(status_desc->primary);
    free_message(status_desc->advanced);
    free_message(status_desc->log);
    free_message(status_desc->info);
    // Only dropped, not freed: this pointer is the caller's source_id, while file_name_flow is
    // memory the status owns.
    status_desc->file_name = nullptr;
    memory_free(status_desc->file_name_flow);
    status_desc->file_name_flow = nullptr;
    status_desc->file_line = 0;
    if (status_desc->require != nullptr) requirements_destroy(status_desc->require);
    status_desc->require = nullptr;
    status_desc->time_set = 0;
    status_desc->time_received = 0;
    check_invariants(status_desc);
}

void status_set_location(status_desc* status_desc, u8 location) {
    SOFT_ASSERT(location == STATUS_LOCATION_CONSOLE || location == STATUS_LOCATION_CLIENT ||
                location == STATUS_LOCATION_SERVER || location == STATUS_LOCATION_MASTER);
    // An invalid location is recorded above but stored all the same; later setters will then
    // record it again through check_location.
    if (status_desc != nullptr) status_desc->location = location;
}

u8 status_get_location(const status_desc* status_desc) {
    check_location(status_desc);
    return status_desc->location;
}

// Hands return_code back unchanged, even without a status, so that a caller can set the status and
// return the failure in one statement. The secondary messages and the requirement list are not
// touched; a status reused for another failure needs status_clear first if the old additions are
// not to remain.
tvn_rc status_set_args(status_desc* status_desc, tvn_rc return_code, u32 message_index,
                       const char* source_id, u32 line, const char* format,
                       const message_arg* args, u32 count) {
    if (status_desc == nullptr) {
        SOFT_ASSERT(status_desc != nullptr);
        return return_code;
    }
    check_invariants(status_desc);
    check_location(status_desc);
    SOFT_ASSERT(return_code != TVN_RC_OKAY);
    // Released because it describes the previous failure and would otherwise stand beside the new
    // source position.
    memory_free(status_desc->file_name_flow);
    status_desc->file_name_flow = nullptr;
    status_desc->time_set = timer_wall_seconds();
    status_desc->return_code = return_code;
    const char* file_name = source_id;
    SOFT_ASSERT(file_name != NULL);
    SOFT_ASSERT(status_desc->file_name_flow == NULL);
    // Only the pointer is kept, and status_copy passes it on, so the string must outlive every
    // status that holds it. The static SRC_ID arrays do.
    status_desc->file_name = source_id;
    status_desc->file_line = line;
    if (status_desc->primary.repl_buffer != nullptr)
        SOFT_ASSERT(status_desc->primary.repl_buffer_size == STATUS_PRIMARY_REPL_SIZE);
    fill_message(status_desc->primary, message_index, format, args, count,
                 STATUS_PRIMARY_REPL_SIZE);
    check_invariants(status_desc);
    return return_code;
}

namespace {
// The common steps of the three secondary setters. A slot other than info is
// an addition to a failure, so its status must already hold one.
void set_secondary(status_desc* status_desc, status_message status_desc::*slot,
                   bool needs_failure, u32 slot_size, const char* size_expression,
                   u32 message_index, const char* format, const message_arg* args, u32 count) {
    if (status_desc == nullptr) {
        SOFT_ASSERT(status_desc != nullptr);
        return;
    }
    check_invariants(status_desc);
    check_location(status_desc);
    // Both checks only record; the message is stored even when the status holds no failure yet.
    if (needs_failure) {
        SOFT_ASSERT(status_desc->return_code != TVN_RC_OKAY);
        SOFT_ASSERT(status_desc->primary.index != MSG_UNINITIALIZED);
    }
    // The pointer to member selects the slot, so one body serves all three setters.
    status_message& m = status_desc->*slot;
    // soft_assert is called directly because the macro would print this shared expression, and the
    // record would not tell which slot was meant.
    if (m.repl_buffer != nullptr && m.repl_buffer_size != slot_size)
        soft_assert(size_expression, SRC_ID, __LINE__);
    fill_message(m, message_index, format, args, count, slot_size);
    check_invariants(status_desc);
}
}  // namespace

void status_set_advanced_args(status_desc* status_desc, u32 message_index, const char* format,
                              const message_arg* args, u32 count) {
    set_secondary(status_desc, &status_desc::advanced, true, STATUS_ADVANCED_REPL_SIZE,
                  "status_desc->advanced.repl_buffer_size == STATUS_ADVANCED_REPL_SIZE",
                  message_index, format, args, count);
}

void status_set_log_args(status_desc* status_desc, u32 message_index, const char* format,
                         const message_arg* args, u32 count) {
    set_secondary(status_desc, &status_desc::log, true, STATUS_LOG_REPL_SIZE,
                  "status_desc->log.repl_buffer_size == STATUS_LOG_REPL_SIZE", message_index,
                  format, args, count);
}

void status_set_info_args(status_desc* status_desc, u32 message_index, const char* format,
                          const message_arg* args, u32 count) {
    set_secondary(status_desc, &status_desc::info, false, STATUS_INFO_REPL_SIZE,
                  "status_desc->info.repl_buffer_size == STATUS_INFO_REPL_SIZE", message_index,
                  format, args, count);
}

void status_get_info_text(const status_desc* status_desc, char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) return;
    // Terminated before the first check, so that each later return leaves a valid string; an empty
    // one also stands for a status without an info message.
    buffer[0] = '\0';
    if (status_desc == nullptr) {
        SOFT_ASSERT(status_desc != nullptr);
        return;
    }
    check_invariants(status_desc);
    if (status_desc->info.index == MSG_UNINITIALIZED) return;
    message_format_text(status_desc->info.index, buffer, size,
                        const_cast<char* const*>(status_desc->info.replacements),
                        status_desc->info.repl_count);
}

// Takes over the caller's list and reports it as the failure. The codes are rendered as text for
// the message, and the list itself stays in the status, where status_copy and status_clear find
// it.
tvn_rc status_set_require_failure(status_desc* status_desc, require_desc** list) {
    if (status_desc == nullptr || list == nullptr) {
        SOFT_ASSERT(status_desc != nullptr && list != nullptr);
        return TVN_RC_ERROR;
    }
    check_invariants(status_desc);
    // The comparison covers a caller that passes the status's own list back in; without it the
    // list would be freed and then stored.
    if (status_desc->require != nullptr && status_desc->require != *list)
        requirements_destroy(status_desc->require);
    // Ownership moves here, and the caller's pointer is nulled next so that the list has one
    // owner.
    status_desc->require = *list;
    *list = nullptr;

    char text[REQUIRE_TEXT_SIZE] = "";
    if (status_desc->require != nullptr) requirements_to_text(status_desc->require, text, sizeof text);
    // The message number is the base plus the location value, so the location constants and the
    // location messages must be numbered in the same order.
    u32 where = MSG_LOCATION_BASE + status_desc->location;
    return status_set(status_desc, TVN_RC_ERROR, MSG_REQUIREMENTS_UNMET, SRC_ID, __LINE__,
                      "%m %s", where, text);
}

// Copies everything but the call tree, which stays with its own status. The result is TVN_RC_OKAY
// in every case; when memory runs out, the parts concerned are left out and the rest is still
// copied.
tvn_rc status_copy(status_desc* dest, const status_desc* source) {
    if (dest == nullptr || source == nullptr) {
        SOFT_ASSERT(dest != nullptr && source != nullptr);
        return TVN_RC_OKAY;
    }
    // Going on would free file_name_flow before it was read, and the text would be lost.
    if (dest == source) return TVN_RC_OKAY;
    check_invariants(dest);
    check_invariants(source);
    dest->location = source->location;
    dest->return_code = source->return_code;
    dest->time_set = source->time_set;
    dest->time_received = source->time_received;
    dest->file_name = source->file_name;

    memory_free(dest->file_name_flow);
    dest->file_name_flow = nullptr;
    if (source->file_name_flow != nullptr) {
        size_t n = std::strlen(source->file_name_flow) + 1;
        dest->file_name_flow = static_cast<char*>(memory_alloc(n, SRC_ID, __LINE__));
        // Without memory the pointer stays null and the copy goes on.
        if (dest->file_name_flow != nullptr) std::memcpy(dest->file_name_flow, source->file_name_flow, n);
    }

    if (source->require != nullptr) {
        // A list that dest already has is reused, since requirements_copy overwrites the count and
        // the codes in use.
        if (dest->require == nullptr) dest->require = requirements_create();
        SOFT_ASSERT(dest->require != ((void*)0));
        if (dest->require != nullptr) requirements_copy(dest->require, source->require);
    }
    dest->file_line = source->file_line;
    copy_message(dest->primary, source->primary);
    copy_message(dest->advanced, source->advanced);
    copy_message(dest->log, source->log);
    copy_message(dest->info, source->info);
    check_invariants(dest);
    return TVN_RC_OKAY;
}

void status_log_if_set(status_desc* status_desc, u32 caller_line) {
    if (status_desc == nullptr) {
        SOFT_ASSERT(status_desc != NULL);
        return;
    }
    check_invariants(status_desc);
    // A filled status goes to the log. An empty one leads to an assertion record that carries
    // caller_line, because the record's own line would only point to this function.
    if (status_desc->return_code != TVN_RC_OKAY) {
        log_write_status(status_desc, nullptr);
        return;
    }
    // The caller reported a failure code but left the status empty.
    soft_assert_log("RC set but status not filled in, caller line:%d\n", caller_line);
    // Must follow soft_assert_log on the same thread: the prepared text is thread-local and goes
    // out with the next record, which then clears it.
    soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
}

void status_log(status_desc* status_desc, u32 caller_line) {
    status_log_if_set(status_desc, caller_line);
}

tvn_rc status_errmap_lookup(int os_error, int temporary, u32* message_index) {
    u32 index = MSG_FILE_ERROR;
    // The pointer is optional; a caller that passes null gets only the return code.
    if (message_index != nullptr) *message_index = index;
    SOFT_ASSERT(index != MSG_UNINITIALIZED);
    return TVN_RC_FILE_ERROR;
}

void status_errmap_format_code(int os_error, char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) return;
    std::snprintf(buffer, size, "%d", os_error);
}

tvn_rc status_errmap_set(status_desc* status_desc, int os_error, const filespec_desc* spec,
                         const char* source_id, u32 line) {
    u32 index = MSG_UNINITIALIZED;
    tvn_rc rc = status_errmap_lookup(os_error, spec ? spec->temporary : 0, &index);
    // The longest 32-bit value, -2147483648, takes 11 characters and the NUL.
    char code[24];
    status_errmap_format_code(os_error, code, sizeof code);
    // The error goes in twice, as a number and as text, to match the two items of the format.
    status_set(status_desc, rc, index, source_id, line, "%d %s", os_error, code);
    const char* name = spec ? file_spec_get(spec) : nullptr;
    // Has to come after status_set, since an advanced message is checked to be an addition to an
    // existing failure. Without a file name the status keeps only its primary message.
    if (name != nullptr && name[0] != '\0') status_set_advanced(status_desc, MSG_FILE_NAME, "%s", name);
    return rc;
}

calltree_desc* status_calltree_create() {
    // Comes from the plain allocator, so it has to go back through memory_free_plain, as
    // status_calltree_destroy does, and not through memory_free.
    auto* tree = static_cast<calltree_desc*>(memory_alloc_plain(sizeof(calltree_desc)));
    if (tree != nullptr) tree->placeholder = 0;
    return tree;
}

void status_calltree_destroy(calltree_desc* tree) { memory_free_plain(tree); }

void status_calltree_to_text(const calltree_desc* tree, char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) return;
    // The text is fixed and the tree is not read, so a null tree is fine; snprintf cuts the text
    // to fit a small buffer.
    std::snprintf(buffer, size, "%s", "NO CALLTREE");
}

// Writes nothing and does not look at the tree.
void status_calltree_dump(const calltree_desc* tree) {}
