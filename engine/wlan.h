// 802.11 signal queries: the signal strength (RSSI, dBm) of the wireless
// adapter that carries a test connection and the address of the access point
// it is associated with (BSSID), for the timing records.
//
// On Linux the adapter is the interface that holds the connection's local IPv4
// address (getifaddrs), the RSSI is its signal level in /proc/net/wireless and
// the BSSID comes from the SIOCGIWAP ioctl. A machine without a wireless
// adapter answers 1 ("no value") and the interpreter leaves the values off.
// The file path and the BSSID source can be replaced for tests.
#pragma once
#include "engine/report_buffer.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 WLAN_ADAPTER_NAME_SIZE = 512;
inline constexpr i32 WLAN_RSSI_LOWEST = -100;
inline constexpr i32 WLAN_RSSI_HIGHEST = 0;
inline constexpr u32 WLAN_BSSID_SIZE = 6;

struct wlan_handle;

// 0 with the interface name of local_address; 1 for a protocol other than 2,
// 5 and 6 (IPv4), an address no interface holds, or a failing platform call;
// TVN_RC_BUFFER_TOO_SMALL (message 134) when the name and its NUL do not fit.
[[nodiscard]] tvn_rc wlan_find_adapter_name(const char* local_address, u8 protocol, char* name, u32 name_size,
                              status_desc* status);
// 0 with a handle for the queries, 1 when none can be had.
[[nodiscard]] tvn_rc wlan_open_ndisuio(wlan_handle** out);
void wlan_close(wlan_handle* handle);
// 0 when the adapter reports a level within -100..0 dBm; 1 otherwise (*rssi
// holds what was read, if anything).
[[nodiscard]] tvn_rc wlan_query_rssi(wlan_handle* handle, const char* adapter_name, i32* rssi);
// bssid_size below 6: TVN_RC_BUFFER_TOO_SMALL, message 134. Otherwise 0 with
// six bytes, 1 when the adapter is not associated or the query fails.
[[nodiscard]] tvn_rc wlan_query_bssid(wlan_handle* handle, const char* adapter_name, u8* bssid, u32 bssid_size,
                        status_desc* status);
// Adds the values that statistics_flags ask for (16: RSSI, 32: BSSID) to the
// record and its flags word; a failed query stores 0 or zero bytes. Only
// TVN_RC_BUFFER_TOO_SMALL is returned as a failure.
[[nodiscard]] tvn_rc wlan_sample_record(wlan_handle* handle, const char* adapter_name, u32 statistics_flags,
                          report_ext_record* record, status_desc* status);

// Test seams. nullptr restores the default.
void wlan_set_wireless_path(const char* path);
using wlan_bssid_source = tvn_bool (*)(const char* adapter_name, u8 bssid[6]);
void wlan_set_bssid_source(wlan_bssid_source source);
