// Payload-file cache; see payload_cache.h for what it guarantees.
//
// Invariants, all under the cache lock:
// - an element with users has age FEPL_NEW; an element without users is a
//   complete disk payload (kept or expired), or the cache is shutting down;
// - an element in state FEPL_NEEDED has exactly one registration that must
//   deliver its bytes (its id is in that registration's to_receive), so no two
//   threads ever write one payload;
// - memory usage counts every memory element's size, disk usage every disk
//   element's, from registration until the element is freed.
#include "comm/payload_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/status.h"

static const char SRC_ID[] = "payload_cache.cpp r1";

using payload_id = std::array<u8, PAYLOAD_ID_SIZE>;

struct comm_fepl_element {
    payload_id id{};
    u8* data = nullptr;  // a memory payload's bytes, from its first chunk on; owned
    u32 payload_size = 0;
    u32 number_of_users = 0;
    u8 age = FEPL_NEW;
    u8 state = FEPL_NEEDED;
    u8 on_disk = 0;  // fixed when the element is made, whatever the limits do later

    ~comm_fepl_element() {
        if (data != nullptr) memory_free(data);
    }
};

struct payload_registration {
    std::vector<payload_id> held;        // one user of each
    std::vector<payload_id> to_receive;  // files whose bytes this setup delivers
    // The file in progress; the registration's own user keeps `element` alive.
    bool storing = false;
    payload_id current{};
    comm_fepl_element* element = nullptr;
    u64 position = 0;
    int fd = -1;
};

struct payload_reader {
    comm_fepl_element* element = nullptr;  // alive while the reader's user is counted
    int fd = -1;
    u8* buffer = nullptr;
    u32 buffer_size = 0;
};

namespace {

u64 volume_free_space(const char* dir) {
    struct statvfs info;
    if (statvfs(dir, &info) != 0) return 0;
    return static_cast<u64>(info.f_bavail) * info.f_frsize;
}

struct cache_state {
    // Never destroyed: threads that still run after shutdown keep taking it.
    std::mutex lock;
    std::vector<std::unique_ptr<comm_fepl_element>> elements;  // list order = age of entry
    std::string program_dir;
    std::string folder;
    bool accepting = false;
    u32 disk_limit = 0;
    u32 memory_limit = 0;
    u32 memory_threshold = 0;
    u32 disk_usage = 0;
    u32 memory_usage = 0;
    u64 (*free_space)(const char*) = volume_free_space;
};

// Made once by the first start, on the main thread before other threads run.
cache_state* g_cache = nullptr;

u64 saturating_sub(u64 a, u64 b) { return a > b ? a - b : 0; }
u32 clamp_u32(u64 v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(v); }

payload_id to_id(const u8* bytes) {
    payload_id id;
    std::memcpy(id.data(), bytes, PAYLOAD_ID_SIZE);
    return id;
}

bool contains(const std::vector<payload_id>& ids, const payload_id& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void erase_id(std::vector<payload_id>& ids, const payload_id& id) {
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it != ids.end()) ids.erase(it);
}

// A path built without allocating, so that clean-ups cannot fail half-way. One
// that does not fit is empty: every call on it then fails.
struct file_path {
    char text[PATH_MAX];
};

file_path path_of(const cache_state& c, const payload_id& id) {
    char hex[PAYLOAD_ID_HEX_SIZE];
    payload_cache_id_to_hex(hex, id.data());
    file_path path;
    int n = std::snprintf(path.text, sizeof path.text, "%s/%s", c.folder.c_str(), hex);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path.text) path.text[0] = '\0';
    return path;
}

bool is_cache_name(const char* name) {
    u32 n = 0;
    for (; name[n] != '\0'; ++n) {
        char ch = name[n];
        if (n >= 2 * PAYLOAD_ID_SIZE || !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    }
    return n == 2 * PAYLOAD_ID_SIZE;
}

comm_fepl_element* find_locked(cache_state& c, const payload_id& id) {
    for (auto& e : c.elements)
        if (e->id == id) return e.get();
    return nullptr;
}

tvn_rc file_error(status_desc* status, int error, const file_path& path, u32 line) {
    tvn_rc rc = status_errmap_set(status, error, nullptr, SRC_ID, line);
    status_set_advanced(status, MSG_FILE_NAME, "%s", path.text);
    return rc;
}

tvn_rc malformed(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, line, "");
}

tvn_rc shutting_down(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_SHUTTING_DOWN, MSG_SHUTTING_DOWN, SRC_ID, line, "");
}

// Frees the element and takes its size off the usage; its file goes too.
void remove_locked(cache_state& c, comm_fepl_element* e) {
    if (e->on_disk) {
        unlink(path_of(c, e->id).text);  // already gone at shutdown, or never made
        c.disk_usage = clamp_u32(saturating_sub(c.disk_usage, e->payload_size));
    } else {
        c.memory_usage = clamp_u32(saturating_sub(c.memory_usage, e->payload_size));
    }
    auto it = std::find_if(c.elements.begin(), c.elements.end(), [e](const auto& p) { return p.get() == e; });
    if (it != c.elements.end()) c.elements.erase(it);
}

// One user fewer; the last one decides what becomes of the payload.
void drop_user_locked(cache_state& c, comm_fepl_element* e) {
    if (e->number_of_users == 0) return;
    if (--e->number_of_users != 0) return;
    if (c.accepting && e->on_disk && e->state == FEPL_RECEIVED && e->age == FEPL_NEW) {
        e->age = FEPL_KEPT;
        return;
    }
    remove_locked(c, e);
}

void add_user_locked(comm_fepl_element* e) {
    ++e->number_of_users;
    e->age = FEPL_NEW;  // taken back into use: no expiry pass may touch it now
}

bool any_in_use_locked(const cache_state& c) {
    for (const auto& e : c.elements)
        if (e->number_of_users != 0) return true;
    return false;
}

void expire_locked(cache_state& c) {
    for (size_t i = 0; i < c.elements.size();) {
        comm_fepl_element* e = c.elements[i].get();
        if (e->number_of_users == 0 && e->age == FEPL_EXPIRED) {
            remove_locked(c, e);
            continue;
        }
        if (e->number_of_users == 0 && e->age == FEPL_KEPT) e->age = FEPL_EXPIRED;
        ++i;
    }
}

// An unused complete disk payload to delete for room, oldest first: expired
// ones, then kept ones, in list order. `spare` are the elements the list being
// checked will use, `chosen` those already picked.
comm_fepl_element* pick_victim_locked(cache_state& c, const std::vector<comm_fepl_element*>& spare,
                                      const std::vector<comm_fepl_element*>& chosen) {
    for (u8 age : {FEPL_EXPIRED, FEPL_KEPT, FEPL_NEW}) {
        for (auto& p : c.elements) {
            comm_fepl_element* e = p.get();
            if (e->number_of_users != 0 || e->state != FEPL_RECEIVED || !e->on_disk || e->age != age) continue;
            if (std::find(spare.begin(), spare.end(), e) != spare.end()) continue;
            if (std::find(chosen.begin(), chosen.end(), e) != chosen.end()) continue;
            return e;
        }
    }
    return nullptr;
}

// Forgets the file in progress, its descriptor closed.
void forget_store(payload_registration* r) {
    if (r->fd >= 0) {
        close(r->fd);
        r->fd = -1;
    }
    r->storing = false;
    r->element = nullptr;
    r->position = 0;
}

// The registration's transfer ends: what it did not complete is incomplete.
void end_transfer_locked(payload_registration* r) {
    forget_store(r);
    for (const payload_id& id : r->to_receive) {
        comm_fepl_element* e = find_locked(*g_cache, id);
        if (e != nullptr && e->state != FEPL_RECEIVED) e->state = FEPL_INCOMPLETE;
    }
    r->to_receive.clear();
}

// A failed chunk: the file in progress becomes incomplete and is no longer this
// registration's to deliver.
void abort_store(payload_registration* r) {
    std::lock_guard<std::mutex> guard(g_cache->lock);
    if (r->element != nullptr && r->element->state != FEPL_RECEIVED) r->element->state = FEPL_INCOMPLETE;
    erase_id(r->to_receive, r->current);
    forget_store(r);
}

// Under the lock, so that a shutdown either refuses the store or finds its file.
tvn_rc begin_store_locked(cache_state& c, payload_registration* r, const payload_id& id, status_desc* status) {
    if (!c.accepting) return shutting_down(status, __LINE__);
    comm_fepl_element* e = find_locked(c, id);
    if (!contains(r->to_receive, id) || e == nullptr || e->state != FEPL_NEEDED) return malformed(status, __LINE__);
    int fd = -1;
    if (!e->on_disk) {
        if (e->data == nullptr) e->data = static_cast<u8*>(memory_alloc(e->payload_size, SRC_ID, __LINE__));
        if (e->data == nullptr) {
            e->state = FEPL_INCOMPLETE;
            erase_id(r->to_receive, id);
            status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
            status_set_advanced(status, MSG_PAYLOAD_MEMORY_COPY, "");
            return TVN_RC_NO_MEMORY;
        }
    } else {
        // Made when missing, never removed: another pair may be storing in it.
        mkdir(c.folder.c_str(), 0700);
        const file_path path = path_of(c, id);
        // A fresh file each time: a send that still reads an earlier copy keeps it.
        unlink(path.text);
        fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            int error = errno;
            e->state = FEPL_INCOMPLETE;
            erase_id(r->to_receive, id);
            return file_error(status, error, path, __LINE__);
        }
    }
    r->storing = true;
    r->current = id;
    r->element = e;
    r->position = 0;
    r->fd = fd;
    return TVN_RC_OKAY;
}

bool write_all(int fd, const u8* bytes, u32 length, int* error) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<u32>(n);
    }
    return true;
}

// Reads exactly length bytes at position; *error is 0 when the file ended first.
bool read_all(int fd, u8* buffer, u32 length, u64 position, int* error) {
    while (length > 0) {
        ssize_t n = pread(fd, buffer, length, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            return false;
        }
        buffer += n;
        position += static_cast<u64>(n);
        length -= static_cast<u32>(n);
    }
    return true;
}

void remove_leftovers(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    try {
        while (dirent* entry = readdir(dir))
            if (is_cache_name(entry->d_name)) names.emplace_back(entry->d_name);
    } catch (const std::bad_alloc&) {
        // What was collected goes; the rest waits for the next start.
    }
    for (const std::string& name : names) unlinkat(dirfd(dir), name.c_str(), 0);
    closedir(dir);
}

}  // namespace

tvn_rc payload_cache_init(const char* program_dir, status_desc* status) {
    if (g_cache == nullptr) g_cache = new (std::nothrow) cache_state;
    if (g_cache == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    cache_state& c = *g_cache;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        if (c.accepting) return TVN_RC_OKAY;
        try {
            c.program_dir = program_dir;
            c.folder = c.program_dir + "/" + PAYLOAD_CACHE_FOLDER;
        } catch (const std::bad_alloc&) {
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        }
        // Files a killed process left behind have no element: nothing would
        // ever delete them or count them in the usage.
        remove_leftovers(c.folder);
        c.accepting = true;
    }
    process_info_set_cache_term(payload_cache_term);
    return TVN_RC_OKAY;
}

void payload_cache_set_limits(u32 disk_limit, u32 memory_limit, u32 memory_threshold) {
    if (g_cache == nullptr) return;
    std::lock_guard<std::mutex> guard(g_cache->lock);
    g_cache->disk_limit = disk_limit;
    g_cache->memory_limit = memory_limit;
    g_cache->memory_threshold = memory_threshold;
    g_cache->disk_usage = 0;
    g_cache->memory_usage = 0;
}

void payload_cache_term() {
    if (g_cache == nullptr) return;
    cache_state& c = *g_cache;
    std::lock_guard<std::mutex> guard(c.lock);
    c.accepting = false;
    for (size_t i = 0; i < c.elements.size();) {
        comm_fepl_element* e = c.elements[i].get();
        // Unlinking leaves open files readable, so a send that runs on finishes.
        if (e->on_disk) unlink(path_of(c, e->id).text);
        if (e->number_of_users == 0) {
            remove_locked(c, e);
            continue;
        }
        ++i;
    }
}

namespace {
template <class T>
T read_locked(T cache_state::*field) {
    if (g_cache == nullptr) return T{};
    std::lock_guard<std::mutex> guard(g_cache->lock);
    return g_cache->*field;
}
}  // namespace

u32 payload_cache_get_disk_limit() { return read_locked(&cache_state::disk_limit); }
u32 payload_cache_get_memory_limit() { return read_locked(&cache_state::memory_limit); }
u32 payload_cache_get_memory_threshold() { return read_locked(&cache_state::memory_threshold); }
u32 payload_cache_get_disk_usage() { return read_locked(&cache_state::disk_usage); }
u32 payload_cache_get_memory_usage() { return read_locked(&cache_state::memory_usage); }

u64 payload_cache_get_free_disk_space() {
    if (g_cache == nullptr) return 0;
    std::string dir;
    u64 (*query)(const char*);
    {
        std::lock_guard<std::mutex> guard(g_cache->lock);
        try {
            dir = g_cache->program_dir;
        } catch (const std::bad_alloc&) {
            return 0;
        }
        query = g_cache->free_space;
    }
    return query(dir.c_str());
}

u32 payload_cache_get_disk_available() {
    if (g_cache == nullptr) return 0;
    u64 free_bytes = payload_cache_get_free_disk_space();
    std::lock_guard<std::mutex> guard(g_cache->lock);
    if (!g_cache->accepting) return 0;
    return clamp_u32(std::min(saturating_sub(g_cache->disk_limit, g_cache->disk_usage), free_bytes));
}

void payload_cache_set_free_space_query(u64 (*query)(const char* program_dir)) {
    if (g_cache == nullptr) return;
    std::lock_guard<std::mutex> guard(g_cache->lock);
    g_cache->free_space = query != nullptr ? query : volume_free_space;
}

void payload_cache_id_to_hex(char out[PAYLOAD_ID_HEX_SIZE], const u8 id[PAYLOAD_ID_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < PAYLOAD_ID_SIZE; ++i) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 0x0F];
    }
    out[2 * PAYLOAD_ID_SIZE] = '\0';
}

bool payload_cache_lookup(const u8 id[PAYLOAD_ID_SIZE], payload_cache_info* out) {
    if (g_cache == nullptr) return false;
    std::lock_guard<std::mutex> guard(g_cache->lock);
    const comm_fepl_element* e = find_locked(*g_cache, to_id(id));
    if (e == nullptr) return false;
    *out = {e->payload_size, e->number_of_users, e->age, e->state, e->on_disk};
    return true;
}

payload_registration* payload_cache_registration_create() { return new (std::nothrow) payload_registration; }

void payload_cache_registration_destroy(payload_registration* registration) {
    if (registration == nullptr) return;
    payload_cache_release(registration, 0);
    delete registration;
}

tvn_rc payload_cache_register(payload_registration* r, const payload_cache_entry* entries, u32 count,
                              u8* needs_data, status_desc* status) {
    if (g_cache == nullptr || r == nullptr || (count != 0 && (entries == nullptr || needs_data == nullptr)))
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    cache_state& c = *g_cache;
    u64 free_bytes = payload_cache_get_free_disk_space();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.accepting) return shutting_down(status, __LINE__);
    for (u32 i = 0; i < count; ++i) needs_data[i] = 0;

    // Which entries this list adds to the registration, each id once.
    struct planned {
        u32 index;
        comm_fepl_element* element;  // nullptr: not in the cache yet
    };
    std::vector<planned> plan;
    std::vector<comm_fepl_element*> spare;  // cached elements the list uses: never evicted for it
    std::vector<comm_fepl_element*> victims;
    std::vector<std::unique_ptr<comm_fepl_element>> fresh;
    try {
        plan.reserve(count);
        spare.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            const payload_cache_entry& entry = entries[i];
            const payload_id id = to_id(entry.id);
            if (entry.size == 0) return malformed(status, __LINE__);
            comm_fepl_element* e = find_locked(c, id);
            if (e != nullptr && e->payload_size != entry.size) return malformed(status, __LINE__);
            auto earlier = std::find_if(plan.begin(), plan.end(),
                                        [&](const planned& p) { return to_id(entries[p.index].id) == id; });
            if (earlier != plan.end()) {
                if (entries[earlier->index].size != entry.size) return malformed(status, __LINE__);
                continue;
            }
            if (contains(r->held, id)) continue;
            plan.push_back({i, e});
            if (e != nullptr) spare.push_back(e);
        }

        // Room for the files not in the cache, in list order, from the present usage.
        u64 memory = c.memory_usage;
        u64 disk = c.disk_usage;
        u64 disk_free = free_bytes;
        for (const planned& p : plan) {
            if (p.element != nullptr) continue;
            const u64 size = entries[p.index].size;
            if (size > c.memory_threshold) {
                for (;;) {
                    u64 room = std::min(saturating_sub(c.disk_limit, disk), disk_free);
                    if (size <= room) break;
                    comm_fepl_element* victim = pick_victim_locked(c, spare, victims);
                    if (victim == nullptr)
                        return status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_NO_DISK, SRC_ID, __LINE__, "%d %d",
                                          clamp_u32(size), clamp_u32(room));
                    victims.push_back(victim);
                    disk = saturating_sub(disk, victim->payload_size);
                    disk_free += victim->payload_size;
                }
                disk += size;
                disk_free -= size;
            } else {
                u64 room = saturating_sub(c.memory_limit, memory);
                if (size > room)
                    return status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_NO_MEMORY, SRC_ID, __LINE__, "%d %d",
                                      clamp_u32(size), clamp_u32(room));
                memory += size;
            }
        }

        // Everything that can fail to allocate, before anything changes.
        for (const planned& p : plan) {
            if (p.element != nullptr) continue;
            auto e = std::make_unique<comm_fepl_element>();
            e->id = to_id(entries[p.index].id);
            e->payload_size = entries[p.index].size;
            e->on_disk = e->payload_size > c.memory_threshold ? 1 : 0;
            fresh.push_back(std::move(e));
        }
        c.elements.reserve(c.elements.size() + fresh.size());
        r->held.reserve(r->held.size() + plan.size());
        r->to_receive.reserve(r->to_receive.size() + plan.size());

        for (comm_fepl_element* victim : victims) remove_locked(c, victim);
        // The new totals already count the victims out.
        c.memory_usage = clamp_u32(memory);
        c.disk_usage = clamp_u32(disk);
    } catch (const std::bad_alloc&) {
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }

    // Nothing below allocates.
    auto next_fresh = fresh.begin();
    for (const planned& p : plan) {
        const payload_id id = to_id(entries[p.index].id);
        comm_fepl_element* e = p.element;
        bool must_send = false;
        if (e == nullptr) {
            e = next_fresh->get();
            c.elements.push_back(std::move(*next_fresh++));
            must_send = true;
        } else if (e->state == FEPL_INCOMPLETE) {
            e->state = FEPL_NEEDED;
            must_send = true;
        }
        add_user_locked(e);
        r->held.push_back(id);
        if (must_send) {
            r->to_receive.push_back(id);
            needs_data[p.index] = 1;
        }
    }
    return TVN_RC_OKAY;
}

tvn_rc payload_cache_store_chunk(payload_registration* r, const u8 id[PAYLOAD_ID_SIZE], const u8* bytes,
                                 u32 length, u8 last, status_desc* status) {
    if (g_cache == nullptr || r == nullptr || (length != 0 && bytes == nullptr))
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    cache_state& c = *g_cache;
    const payload_id key = to_id(id);
    if (r->storing && r->current != key) {
        abort_store(r);
        return malformed(status, __LINE__);
    }
    if (!r->storing) {
        std::lock_guard<std::mutex> guard(c.lock);
        tvn_rc rc = begin_store_locked(c, r, key, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // The registration's user keeps the element, and its single delivery duty
    // means no one else writes these bytes; readers wait for FEPL_RECEIVED.
    comm_fepl_element* e = r->element;
    if (r->position + length > e->payload_size) {
        abort_store(r);
        return malformed(status, __LINE__);
    }
    if (length != 0) {
        int error = 0;
        if (!e->on_disk) {
            std::memcpy(e->data + r->position, bytes, length);
        } else if (!write_all(r->fd, bytes, length, &error)) {
            const file_path path = path_of(c, key);
            abort_store(r);
            return file_error(status, error, path, __LINE__);
        }
    }
    r->position += length;
    if (!last) return TVN_RC_OKAY;
    if (r->position != e->payload_size) {
        abort_store(r);
        return malformed(status, __LINE__);
    }
    if (r->fd >= 0) {
        int fd = r->fd;
        r->fd = -1;
        if (close(fd) != 0) {
            int error = errno;
            const file_path path = path_of(c, key);
            abort_store(r);
            return file_error(status, error, path, __LINE__);
        }
    }
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.accepting) {
        // Its file is gone with the shutdown.
        e->state = FEPL_INCOMPLETE;
    } else {
        e->state = FEPL_RECEIVED;
    }
    erase_id(r->to_receive, key);
    forget_store(r);
    return c.accepting ? TVN_RC_OKAY : shutting_down(status, __LINE__);
}

void payload_cache_mark_incomplete(payload_registration* r) {
    if (g_cache == nullptr || r == nullptr) return;
    std::lock_guard<std::mutex> guard(g_cache->lock);
    end_transfer_locked(r);
}

u8 payload_cache_release(payload_registration* r, u8 expire) {
    if (g_cache == nullptr || r == nullptr) return 1;
    cache_state& c = *g_cache;
    std::lock_guard<std::mutex> guard(c.lock);
    end_transfer_locked(r);
    const bool used_payloads = !r->held.empty();
    for (const payload_id& id : r->held)
        if (comm_fepl_element* e = find_locked(c, id)) drop_user_locked(c, e);
    r->held.clear();
    const u8 in_use = !used_payloads || any_in_use_locked(c) ? 1 : 0;
    if (expire == 1 && in_use == 0 && c.accepting) expire_locked(c);
    return in_use;
}

tvn_rc payload_cache_reader_open(const u8 id[PAYLOAD_ID_SIZE], payload_reader** out, status_desc* status) {
    *out = nullptr;
    if (g_cache == nullptr) return status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_NOT_CACHED, SRC_ID, __LINE__, "");
    cache_state& c = *g_cache;
    auto reader = std::unique_ptr<payload_reader>(new (std::nothrow) payload_reader);
    if (!reader) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    const payload_id key = to_id(id);
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.accepting) return shutting_down(status, __LINE__);
    comm_fepl_element* e = find_locked(c, key);
    if (e == nullptr || e->state != FEPL_RECEIVED)
        return status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_NOT_CACHED, SRC_ID, __LINE__, "");
    if (e->on_disk) {
        // The read buffer comes with the first read: a send straight from the
        // file never needs it.
        reader->buffer_size = std::min(e->payload_size, PAYLOAD_CACHE_READ_BUFFER_SIZE);
        const file_path path = path_of(c, key);
        reader->fd = open(path.text, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (reader->fd < 0) {
            int error = errno;
            // Asked for again by the next list; ends like any incomplete file.
            e->state = FEPL_INCOMPLETE;
            if (e->number_of_users == 0) remove_locked(c, e);
            return file_error(status, error, path, __LINE__);
        }
    }
    add_user_locked(e);
    reader->element = e;
    *out = reader.release();
    return TVN_RC_OKAY;
}

u32 payload_cache_reader_size(const payload_reader* reader) {
    return reader != nullptr ? reader->element->payload_size : 0;
}

// A read of the reader's file that failed with `error`, or that found the
// file's end early (error 0): the payload is no longer what the cache holds.
static tvn_rc read_failed(payload_reader* reader, int error, status_desc* status, u32 line) {
    cache_state& c = *g_cache;
    std::lock_guard<std::mutex> guard(c.lock);
    comm_fepl_element* e = reader->element;
    if (e->state == FEPL_RECEIVED) e->state = FEPL_INCOMPLETE;
    const file_path path = path_of(c, e->id);
    if (error != 0) return file_error(status, error, path, line);
    status_set(status, TVN_RC_FILE_ERROR, MSG_FILE_SHORT_READ, SRC_ID, line, "");
    status_set_advanced(status, MSG_FILE_NAME, "%s", path.text);
    return TVN_RC_FILE_ERROR;
}

// The reader's user keeps the element; its size and bytes never change while
// it is complete.
static bool within(const payload_reader* reader, u32 position, u32 length) {
    const comm_fepl_element* e = reader->element;
    return static_cast<u64>(position) + length <= e->payload_size && (!e->on_disk || length <= reader->buffer_size);
}

tvn_rc payload_cache_reader_get(payload_reader* reader, u32 position, u32 length, const u8** bytes,
                                status_desc* status) {
    *bytes = nullptr;
    if (reader == nullptr || !within(reader, position, length))
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    comm_fepl_element* e = reader->element;
    if (!e->on_disk) {
        *bytes = e->data + position;
        return TVN_RC_OKAY;
    }
    if (reader->buffer == nullptr) {
        reader->buffer = static_cast<u8*>(memory_alloc(reader->buffer_size, SRC_ID, __LINE__));
        if (reader->buffer == nullptr)
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    int error = 0;
    if (!read_all(reader->fd, reader->buffer, length, position, &error))
        return read_failed(reader, error, status, __LINE__);
    *bytes = reader->buffer;
    return TVN_RC_OKAY;
}

tvn_rc payload_cache_reader_file(payload_reader* reader, u32 position, u32 length, int* fd, status_desc* status) {
    *fd = -1;
    if (reader == nullptr || !within(reader, position, length))
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    if (reader->element->on_disk) *fd = reader->fd;
    return TVN_RC_OKAY;
}

tvn_rc payload_cache_reader_file_failed(payload_reader* reader, int error, status_desc* status) {
    if (reader == nullptr)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    return read_failed(reader, error, status, __LINE__);
}

void payload_cache_reader_close(payload_reader* reader) {
    if (reader == nullptr) return;
    if (reader->fd >= 0) close(reader->fd);
    if (reader->buffer != nullptr) memory_free(reader->buffer);
    {
        std::lock_guard<std::mutex> guard(g_cache->lock);
        drop_user_locked(*g_cache, reader->element);
    }
    delete reader;
}
