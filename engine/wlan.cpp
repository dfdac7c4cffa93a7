// 802.11 signal queries on Linux: /proc/net/wireless and SIOCGIWAP.
#include "engine/wlan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/memory.h"
#include "foundation/message_numbers.h"

// Looks up the interface that holds a connection's local IPv4 address, reads its signal level from
// a text table and its access point address through an ioctl, and stores both in a report record.
// A caller takes the name from wlan_find_adapter_name and a handle from wlan_open_ndisuio, then
// passes both to the queries; wlan_sample_record combines the two. The table's path and the
// address source are process-wide and can be swapped at run time, the path under a mutex and the
// source as an atomic pointer.
static const char SRC_ID[] = "wlan.cpp r1";

struct wlan_handle {
    int socket;  // for the wireless ioctls
};

namespace {

const char DEFAULT_WIRELESS_PATH[] = "/proc/net/wireless";
std::mutex g_seam_lock;
std::string g_wireless_path = DEFAULT_WIRELESS_PATH;
std::atomic<wlan_bssid_source> g_bssid_source{nullptr};

// Hands out a copy made under the lock, so a concurrent wlan_set_wireless_path cannot change the
// string while fopen is using it.
std::string wireless_path() {
    std::lock_guard<std::mutex> hold(g_seam_lock);
    return g_wireless_path;
}

bool ioctl_bssid(int socket, const char* adapter_name, u8 bssid[6]) {
    iwreq request;
    std::memset(&request, 0, sizeof(request));
    // A name that would not fit with its NUL is refused rather than cut, since a shortened name
    // could match another interface.
    if (std::strlen(adapter_name) >= sizeof(request.ifr_name)) return false;
    std::strncpy(request.ifr_name, adapter_name, sizeof(request.ifr_name) - 1);
    if (ioctl(socket, SIOCGIWAP, &request) != 0) return false;
    std::memcpy(bssid, request.u.ap_addr.sa_data, 6);
    return true;
}

// The signal level of one interface's line of /proc/net/wireless:
//  " wlan0: 0000   54.  -56.  -256        0 ..." (name, status, link, level, noise, ...).
bool read_level(const char* adapter_name, i32* level) {
    std::FILE* file = std::fopen(wireless_path().c_str(), "r");
    if (!file) return false;
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof(line), file)) {
        char* colon = std::strchr(line, ':');
        // Lines without a colon, such as the table's headings, carry no interface.
        if (!colon) continue;
        char* name = line;
        while (*name == ' ' || *name == '\t') ++name;
        // The lengths must agree as well as the characters: comparing only the five characters of
        // a "wlan1" line would also accept the adapter name "wlan10".
        if (static_cast<size_t>(colon - name) != std::strlen(adapter_name) ||
            std::strncmp(name, adapter_name, colon - name) != 0)
            continue;
        char* cursor = colon + 1;
        char* end = nullptr;
        std::strtoul(cursor, &end, 16);  // status
        // No digits were consumed, so the line is malformed. Breaking instead of returning still
        // closes the file, and *level stays untouched.
        if (end == cursor) break;
        cursor = end;
        std::strtol(cursor, &end, 10);  // link quality
        if (end == cursor) break;
        cursor = end;
        // The quality is printed as "54." and strtol stops at the dot. Without this step the next
        // strtol would start on the dot and read nothing; with it, "  -56." gives -56.
        if (*cursor == '.') ++cursor;
        long value = std::strtol(cursor, &end, 10);
        if (end == cursor) break;
        *level = static_cast<i32>(value);
        found = true;
    }
    std::fclose(file);
    return found;
}

}  // namespace

void wlan_set_wireless_path(const char* path) {
    std::lock_guard<std::mutex> hold(g_seam_lock);
    g_wireless_path = path ? path : DEFAULT_WIRELESS_PATH;
}

void wlan_set_bssid_source(wlan_bssid_source source) { g_bssid_source.store(source); }

tvn_rc wlan_find_adapter_name(const char* local_address, u8 protocol, char* name, u32 name_size,
                              status_desc* status) {
    if (protocol != 2 && protocol != 5 && protocol != 6) return TVN_RC_ERROR;
    in_addr wanted;
    if (!local_address || inet_pton(AF_INET, local_address, &wanted) != 1) return TVN_RC_ERROR;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return TVN_RC_ERROR;
    // Stays the result when no interface holds the address.
    tvn_rc rc = TVN_RC_ERROR;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, and the cast below is valid only
        // for AF_INET entries.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        if (reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != wanted.s_addr) continue;
        size_t length = std::strlen(entry->ifa_name);
        // The NUL counts too: "wlan0" needs a name_size of at least 6. The search ends at the
        // first match, whether or not it fits.
        if (length + 1 > name_size) {
            rc = status_set(status, TVN_RC_BUFFER_TOO_SMALL, MSG_INVALID_BUFFER, SRC_ID, __LINE__, "");
        } else {
            std::memcpy(name, entry->ifa_name, length + 1);
            rc = TVN_RC_OKAY;
        }
        break;
    }
    // entry->ifa_name points into this list, so the name has to be copied out before this call.
    freeifaddrs(list);
    return rc;
}

tvn_rc wlan_open_ndisuio(wlan_handle** out) {
    *out = nullptr;
    // The socket only gives the ioctls a descriptor to work on; nothing is sent through it.
    // SOCK_CLOEXEC keeps it from programs started by exec.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return TVN_RC_ERROR;
    auto* handle = static_cast<wlan_handle*>(memory_alloc(sizeof(wlan_handle), SRC_ID, __LINE__));
    if (!handle) {
        ::close(fd);
        return TVN_RC_ERROR;
    }
    handle->socket = fd;
    *out = handle;
    return TVN_RC_OKAY;
}

void wlan_close(wlan_handle* handle) {
    if (!handle) return;
    ::close(handle->socket);
    memory_free(handle);
}

tvn_rc wlan_query_rssi(wlan_handle* handle, const char* adapter_name, i32* rssi) {
    if (!handle || !adapter_name) return TVN_RC_ERROR;
    i32 level = 0;
    // The level comes from the file; the handle is only checked for presence.
    if (!read_level(adapter_name, &level)) return TVN_RC_ERROR;
    *rssi = level;
    return (level >= WLAN_RSSI_LOWEST && level <= WLAN_RSSI_HIGHEST) ? TVN_RC_OKAY : TVN_RC_ERROR;
}

tvn_rc wlan_query_bssid(wlan_handle* handle, const char* adapter_name, u8* bssid, u32 bssid_size,
                        status_desc* status) {
    // Tested before the handle, so a short buffer is reported with its message even when there is
    // no handle.
    if (bssid_size < WLAN_BSSID_SIZE)
        return status_set(status, TVN_RC_BUFFER_TOO_SMALL, MSG_INVALID_BUFFER, SRC_ID, __LINE__, "");
    if (!handle || !adapter_name) return TVN_RC_ERROR;
    u8 value[6] = {};
    wlan_bssid_source source = g_bssid_source.load();
    // An installed source replaces the ioctl completely. Either one fills the local array, so the
    // caller's bssid is written only on success.
    bool ok = source ? source(adapter_name, value) : ioctl_bssid(handle->socket, adapter_name, value);
    // An adapter that is not associated reports the zero address: no access point.
    static const u8 none[6] = {};
    if (!ok || std::memcmp(value, none, 6) == 0) return TVN_RC_ERROR;
    std::memcpy(bssid, value, 6);
    return TVN_RC_OKAY;
}

tvn_rc wlan_sample_record(wlan_handle* handle, const char* adapter_name, u32 statistics_flags,
                          report_ext_record* record, status_desc* status) {
    if (statistics_flags & EXTENDED_STATS_RSSI) {
        i32 rssi = 0;
        // A failed query can still leave an out-of-range level such as -256 in rssi, so it is
        // reset before being stored.
        if (wlan_query_rssi(handle, adapter_name, &rssi) != TVN_RC_OKAY) rssi = 0;
        // The cast keeps the two's complement bits: -56 is stored as 0xFFFFFFC8.
        record->word[18] = static_cast<u32>(rssi);
        record->word[0] |= EXTENDED_STATS_RSSI;
    }
    if (statistics_flags & EXTENDED_STATS_BSSID) {
        u8 bssid[6] = {};
        tvn_rc rc = wlan_query_bssid(handle, adapter_name, bssid, sizeof(bssid), status);
        if (rc == TVN_RC_BUFFER_TOO_SMALL) return rc;
        if (rc != TVN_RC_OKAY) std::memset(bssid, 0, sizeof(bssid));
        report_buffer_ext_set_bssid(record, bssid);
        // The flag is set after a failed query too; the record then carries six zero bytes.
        record->word[0] |= EXTENDED_STATS_BSSID;
    }
    return TVN_RC_OKAY;
}
