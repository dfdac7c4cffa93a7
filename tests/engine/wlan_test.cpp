// 802.11 queries: the /proc/net/wireless reader on fixture files, the BSSID
// query through its seam, the adapter look-up, and the record sample.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "engine/wlan.h"
#include "foundation/message_numbers.h"
#include "foundation/temp_home.h"
#include "script_fixture.h"

namespace {

// Rows under these titles hold the status word, then link, level and noise, so in "wlan1: 0000 54.
// -56. -256" the level is -56.
const char kHeader[] =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// Points the process-wide wireless path at a file in the test's own directory and opens a handle.
// That file does not exist until a test calls write(). TearDown puts both overrides back to null,
// otherwise a later test would read this fixture's path or its BSSID source.
class Wireless : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        path_ = home_.path() + "/wireless";
        // path_ is a member, so the pointer handed over stays valid until TearDown resets it.
        wlan_set_wireless_path(path_.c_str());
        ASSERT_EQ(wlan_open_ndisuio(&handle_), TVN_RC_OKAY);
    }
    void TearDown() override {
        wlan_close(handle_);
        wlan_set_wireless_path(nullptr);
        wlan_set_bssid_source(nullptr);
    }
    void write(const std::string& lines) {
        // The stream is a temporary, destroyed at the end of the statement; that flushes and
        // closes the file before a query reads it.
        std::ofstream(path_) << kHeader << lines;
    }
    TempHome home_;
    std::string path_;
    // Stays null if SetUp stops early; TearDown still runs then and passes on whatever is here.
    wlan_handle* handle_ = nullptr;
};

// The wlan10 row stands before wlan1, so a reader that matched name prefixes would answer -90 for
// wlan1, and would find something for plain "wlan".
TEST_F(Wireless, ReadsTheLevelOfItsOwnInterfaceWithinRange) {
    write(" wlan10: 0000   12.  -90.  -256        0      0      0      0      0        0\n"
          "  wlan1: 0000   54.  -56.  -256        0      0      0      0      0        0\n"
          "  wlan2: 0000   54.  -101.  -256       0      0      0      0      0        0\n"
          "  wlan3: 0000   54.     1.  -256       0      0      0      0      0        0\n"
          "  wlan4: 0000   70.     0   -256       0      0      0      0      0        0\n"
          "  wlan5: 0000\n");
    struct reading {
        const char* name;
        tvn_rc rc;
        i32 rssi;
    };
    // A level outside the range is stored although the call returns an error: -101 and 1 arrive in
    // rssi. 0 is still accepted. The wlan5 row ends before its level, so there the output keeps
    // its old value, as for names without a row.
    const reading cases[] = {
        {"wlan1", TVN_RC_OKAY, -56}, {"wlan10", TVN_RC_OKAY, -90}, {"wlan2", TVN_RC_ERROR, -101},
        {"wlan3", TVN_RC_ERROR, 1},  {"wlan4", TVN_RC_OKAY, 0},    {"wlan5", TVN_RC_ERROR, 7},
        {"wlan", TVN_RC_ERROR, 7},   {"eth0", TVN_RC_ERROR, 7},
    };
    for (const auto& c : cases) {
        // No row has the level 7, so a 7 afterwards means the query stored nothing.
        i32 rssi = 7;
        EXPECT_EQ(wlan_query_rssi(handle_, c.name, &rssi), c.rc) << c.name;
        EXPECT_EQ(rssi, c.rssi) << c.name;
    }
}

TEST_F(Wireless, WithoutTheFileThereIsNoValue) {
    i32 rssi = 0;
    EXPECT_EQ(wlan_query_rssi(handle_, "wlan0", &rssi), TVN_RC_ERROR);
}

// Gives the three answers a source can give: an address, success with an all-zero address, and
// failure for other names.
tvn_bool fake_bssid(const char* name, u8 bssid[6]) {
    if (std::strcmp(name, "wlan1") == 0) {
        const u8 ap[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        std::memcpy(bssid, ap, 6);
        return bTRUE;
    }
    if (std::strcmp(name, "wlan2") == 0) {
        std::memset(bssid, 0, 6);  // not associated
        return bTRUE;
    }
    return bFALSE;
}

TEST_F(Wireless, SampleStoresValuesOrZerosForTheFlagsAsked) {
    write("  wlan1: 0000   54.  -56.  -256        0      0      0      0      0        0\n"
          "  wlan2: 0000   54.  -120.  -256       0      0      0      0      0        0\n");
    wlan_set_bssid_source(fake_bssid);
    status_ptr status = make_status();

    report_ext_record good{};
    ASSERT_EQ(wlan_sample_record(handle_, "wlan1", EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID, &good, status.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(good.word[0], EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID);
    // The level travels in an unsigned word; the cast back to i32 recovers the sign.
    EXPECT_EQ(static_cast<i32>(good.word[18]), -56);
    u8 bssid[6];
    report_buffer_ext_get_bssid(&good, bssid);
    EXPECT_EQ(bssid[1], 0x1A);
    EXPECT_EQ(bssid[5], 0x5E);

    report_ext_record failed{};
    // Filled with ones so that the zero expected in word 18 must come from the sample, not from
    // the initialiser.
    std::memset(&failed.word[18], 0xFF, 3 * sizeof(u32));
    // Neither value is usable here: -120 is below the range and the source gives zeros. The call
    // still succeeds and keeps both flags.
    ASSERT_EQ(wlan_sample_record(handle_, "wlan2", EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID, &failed, status.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(failed.word[0], EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID) << "the record is still sent";
    EXPECT_EQ(failed.word[18], 0u);
    report_buffer_ext_get_bssid(&failed, bssid);
    // Compared as six counted bytes, because a C string comparison would stop at the first zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bssid), 6), std::string(6, '\0'));

    report_ext_record none{};
    ASSERT_EQ(wlan_sample_record(handle_, "wlan1", 0, &none, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(none.word[0], 0u);
}

TEST_F(Wireless, BssidNeedsSixBytesOfRoom) {
    status_ptr status = make_status();
    u8 small[5];
    EXPECT_EQ(wlan_query_bssid(handle_, "wlan1", small, sizeof(small), status.get()), TVN_RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(status->primary.index, MSG_INVALID_BUFFER);
    // Without the seam the real ioctl runs; the loopback interface is no wireless adapter.
    u8 bssid[6];
    EXPECT_EQ(wlan_query_bssid(handle_, "lo", bssid, sizeof(bssid), status.get()), TVN_RC_ERROR);
}

TEST(WirelessAdapter, IsFoundByItsIPv4AddressOnly) {
    status_ptr status = make_status();
    char name[WLAN_ADAPTER_NAME_SIZE] = "untouched";
    EXPECT_EQ(wlan_find_adapter_name("127.0.0.1", 2, name, sizeof(name), status.get()), TVN_RC_OKAY);
    EXPECT_STREQ(name, "lo");

    std::strcpy(name, "untouched");
    EXPECT_EQ(wlan_find_adapter_name("203.0.113.77", 5, name, sizeof(name), status.get()), TVN_RC_ERROR);
    EXPECT_EQ(wlan_find_adapter_name("127.0.0.1", 7, name, sizeof(name), status.get()), TVN_RC_ERROR);
    EXPECT_EQ(wlan_find_adapter_name("not an address", 6, name, sizeof(name), status.get()), TVN_RC_ERROR);
    EXPECT_STREQ(name, "untouched");

    // "lo" needs three bytes with its NUL, one more than there is.
    char tiny[2];
    EXPECT_EQ(wlan_find_adapter_name("127.0.0.1", 6, tiny, sizeof(tiny), status.get()), TVN_RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(status->primary.index, MSG_INVALID_BUFFER);
}

}  // namespace
