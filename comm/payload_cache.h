// Payload-file cache: the console's own test data (the payload files that
// scripts send as data type 27), kept for the life of the process so that later
// tests reuse what earlier ones received. A payload up to the memory threshold
// is held in memory; a larger one is a file of the "payloadfiles" folder of the
// program directory, named by its 16-byte id as 32 lowercase hex digits.
//
// Guarantees:
// - Every element has at most one entry per id; every list walk and every
//   change of an element or of the usage counters happens under the cache's one
//   lock, which every function here takes itself.
// - Users are counted per holder: a registration (one setup) holds exactly one
//   user of each id it registered and gives back exactly those; a reader (one
//   send) holds one while it reads. No payload is freed or deleted while a
//   holder has it, so bytes on the wire always come from a live payload.
// - Usage arithmetic is 64-bit and clamped; a registration that fails changes
//   nothing (no users, elements, usage or evictions).
// - Only the registration that a file's transfer was given may store its bytes,
//   one file at a time, within the file's size; a transfer that fails leaves
//   the file incomplete, so a later list asks for it again and it can expire.
// - Files are made 0600 and opened without following links; the folder is made
//   0700 when it is missing and never removed. Leftovers named like cache files
//   are removed when the cache starts.
// - At shutdown every file is deleted and nothing new is accepted; the lock and
//   every element still held stay alive for the threads that still run.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct status_desc;

inline constexpr u32 PAYLOAD_ID_SIZE = 16;
inline constexpr u32 PAYLOAD_ID_HEX_SIZE = 2 * PAYLOAD_ID_SIZE + 1;  // digits and NUL
inline constexpr char PAYLOAD_CACHE_FOLDER[] = "payloadfiles";
// A disk payload is read through a buffer of this size (at most the payload's
// size), the largest send a script can ask for.
inline constexpr u32 PAYLOAD_CACHE_READ_BUFFER_SIZE = 65535;

// Age of an element: in use or fresh; kept on disk after its last user ended
// (survives one idle expiry pass); expired once (deleted at the next pass).
inline constexpr u8 FEPL_NEW = 0;
inline constexpr u8 FEPL_EXPIRED = 1;
inline constexpr u8 FEPL_KEPT = 2;
// State of an element: registered and its bytes expected; complete; a
// transfer (or a read of its file) that failed.
inline constexpr u8 FEPL_NEEDED = 1;
inline constexpr u8 FEPL_RECEIVED = 2;
inline constexpr u8 FEPL_INCOMPLETE = 3;

// One file of a list: its id and size as the console announced them.
struct payload_cache_entry {
    u8 id[PAYLOAD_ID_SIZE];
    u32 size;
};

// A copy of one element's bookkeeping.
struct payload_cache_info {
    u32 payload_size;
    u32 number_of_users;
    u8 age;
    u8 state;
    u8 on_disk;
};

// What one setup registered: a user of every id it listed, the files whose
// bytes it must deliver, and the file it is storing.
struct payload_registration;
// One send's hold on a complete payload.
struct payload_reader;

// Starts the cache for the program directory (a second call while it runs
// keeps it): removes the leftovers of an earlier process from the payload
// folder (names of exactly 32 lowercase hex digits; nothing else is touched)
// and registers its shutdown with the process globals. TVN_RC_NO_MEMORY,
// message 101, when the cache cannot be made.
[[nodiscard]] tvn_rc payload_cache_init(const char* program_dir, status_desc* status);
// The three limits of the settings, in bytes; both usage counters become 0. A
// payload above the memory threshold goes to disk.
void payload_cache_set_limits(u32 disk_limit, u32 memory_limit, u32 memory_threshold);
// Shutdown: deletes every payload file, frees every element that no one holds
// and refuses every later registration, store and reader with
// TVN_RC_SHUTTING_DOWN (message 273). Releases and reader closes keep working.
void payload_cache_term();

u32 payload_cache_get_disk_limit();
u32 payload_cache_get_memory_limit();
u32 payload_cache_get_memory_threshold();
u32 payload_cache_get_disk_usage();
u32 payload_cache_get_memory_usage();
// Free bytes on the volume of the program directory (0 when it cannot be asked).
u64 payload_cache_get_free_disk_space();
// The payload bytes still storable on disk: the smaller of the disk limit less
// the disk usage and the free disk space; 0 when the cache does not run.
u32 payload_cache_get_disk_available();
// Replaces the free-space query (for tests); nullptr restores the volume's own.
void payload_cache_set_free_space_query(u64 (*query)(const char* program_dir));

// The 32 lowercase hex digits of an id (first byte first) and a NUL.
void payload_cache_id_to_hex(char out[PAYLOAD_ID_HEX_SIZE], const u8 id[PAYLOAD_ID_SIZE]);
// False when no element has the id.
bool payload_cache_lookup(const u8 id[PAYLOAD_ID_SIZE], payload_cache_info* out);

// nullptr when memory is exhausted.
payload_registration* payload_cache_registration_create();
// Gives back whatever the registration still holds (as payload_cache_release
// without expiry) and frees it; accepts nullptr. Every end path of a setup
// ends here, so a setup can never keep a user.
void payload_cache_registration_destroy(payload_registration* registration);

// The space check and registration of one list, all or nothing, under the lock.
// needs_data[i] becomes 1 when the bytes of entries[i] must be sent to this
// endpoint, else 0. An id that the list repeats, or that the registration holds
// already, counts once. Files not in the cache must fit: above the memory
// threshold on disk (room: the smaller of the disk limit less the usage and the
// free space, with complete files that no one uses evicted to make room),
// otherwise in memory. Failures: a size of 0 or one that disagrees with the
// cached element or an earlier entry: TVN_RC_PROTOCOL_ERROR, message 124; no
// room: TVN_RC_ERROR, message 449 (disk) or 450 (memory) with the size that did
// not fit and the room left; no memory: message 101; shutting down: 23/273.
[[nodiscard]] tvn_rc payload_cache_register(payload_registration* registration, const payload_cache_entry* entries,
                              u32 count, u8* needs_data, status_desc* status);

// One chunk of a transfer: `length` bytes of file `id` at the position after
// the previous chunk; `last` marks the file's last chunk, after which the file
// is complete. The first chunk of a file starts it and needs an id whose bytes
// this registration must deliver; later chunks must name the same id, and no
// chunk may pass the file's size; a last chunk must end exactly at it.
// Otherwise TVN_RC_PROTOCOL_ERROR, message 124, and the file in progress is
// marked incomplete. File errors: TVN_RC_FILE_ERROR, message 104 with the file
// name (the file is marked incomplete too).
[[nodiscard]] tvn_rc payload_cache_store_chunk(payload_registration* registration, const u8 id[PAYLOAD_ID_SIZE],
                                 const u8* bytes, u32 length, u8 last, status_desc* status);
// Ends the registration's transfer: every file it was to deliver and that is
// not complete (the file in progress among them) becomes FEPL_INCOMPLETE.
void payload_cache_mark_incomplete(payload_registration* registration);

// The release pass when a script is freed: ends the transfer as
// payload_cache_mark_incomplete does, then drops the registration's user of
// every id it holds. A payload whose last user ends is freed when it is in
// memory, deleted when on disk and not both complete and fresh, and else kept
// (FEPL_KEPT). Returns the in-use result: 1 when the registration held nothing
// or any element still has users, else 0; with expire 1 and a result of 0 the
// idle expiry pass follows (FEPL_KEPT becomes FEPL_EXPIRED; FEPL_EXPIRED is
// deleted). The registration is empty afterwards.
u8 payload_cache_release(payload_registration* registration, u8 expire);

// Takes a user of the complete payload `id` for a send. Not complete or not in
// the cache: TVN_RC_ERROR, message 452. A disk payload's file is opened here;
// when that fails the element becomes FEPL_INCOMPLETE (asked for again by the
// next list) and the file error is returned.
[[nodiscard]] tvn_rc payload_cache_reader_open(const u8 id[PAYLOAD_ID_SIZE], payload_reader** out, status_desc* status);
u32 payload_cache_reader_size(const payload_reader* reader);
// `length` bytes of the payload from `position` at *bytes: a memory payload's
// own bytes, a disk payload's read into the reader's buffer (valid until the
// next call). Bytes past the payload's end, or more than the buffer holds
// (PAYLOAD_CACHE_READ_BUFFER_SIZE, at most the size), are refused with
// TVN_RC_INVALID_VALUE, message 134. A read that ends early is TVN_RC_FILE_ERROR,
// message 114 with the file name, and the element becomes FEPL_INCOMPLETE.
[[nodiscard]] tvn_rc payload_cache_reader_get(payload_reader* reader, u32 position, u32 length, const u8** bytes,
                                status_desc* status);
// For a send straight from a disk payload's file, with the same checks as
// payload_cache_reader_get: *fd becomes the reader's open file (the caller
// reads it from `position` and keeps it open), or -1 for a memory payload,
// whose bytes payload_cache_reader_get gives without a copy.
[[nodiscard]] tvn_rc payload_cache_reader_file(payload_reader* reader, u32 position, u32 length, int* fd,
                                               status_desc* status);
// A send from the reader's file that failed to read it (`error`, an errno) or
// found its end early (`error` 0): as a failed payload_cache_reader_get, the
// element becomes FEPL_INCOMPLETE and the result is the file error (message
// 114 with the file name for a file that ended early).
[[nodiscard]] tvn_rc payload_cache_reader_file_failed(payload_reader* reader, int error, status_desc* status);
// Drops the reader's user (which may end the payload as a release does) and
// frees it; accepts nullptr.
void payload_cache_reader_close(payload_reader* reader);
