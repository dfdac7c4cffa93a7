// Hostile scripts against the script loader and the passes that follow a load,
// and damaged /proc/net/wireless texts against the 802.11 reader. A script is
// the largest piece of outside input a pair takes: whatever the loader accepts,
// the later passes walk without further checks, so they run on every accepted
// mutation too.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "comm/test_data.h"
#include "common/mutate.h"
#include "engine/script.h"
#include "engine/script_assembler.h"
#include "engine/script_load.h"
#include "engine/wlan.h"
#include "foundation/status.h"
#include "foundation/temp_home.h"
#include "script_fixture.h"
#include "script_samples.h"

namespace {

using bytes = std::vector<u8>;
using mutate::exact_block;

class ScriptRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        status_ = make_status();
        status_set_location(status_.get(), STATUS_LOCATION_CLIENT);
        ASSERT_EQ(test_data_init(status_.get()), TVN_RC_OKAY);
    }
    void TearDown() override { test_data_term(); }

    // Loads one script field; on success runs the passes a pair runs before
    // its test, which trust the loader's invariant.
    void feed(exact_block& field) {
        code_ptr code(script_create());
        ASSERT_NE(code, nullptr);
        status_clear(status_.get());
        status_set_location(status_.get(), STATUS_LOCATION_CLIENT);
        u32 consumed = 0xDEAD;
        tvn_rc rc = script_load(code.get(), field.data(), field.size(), &consumed, 0, status_.get());
        EXPECT_TRUE(mutate::consistent(rc, status_.get()));
        if (rc != TVN_RC_OKAY) return;
        EXPECT_LE(consumed, field.size());
        ++accepted_;
        u32 largest = 0;
        status_clear(status_.get());
        status_set_location(status_.get(), STATUS_LOCATION_CLIENT);
        rc = script_load_scan_test_data(code.get(), 65535, &largest, status_.get());
        EXPECT_TRUE(mutate::consistent(rc, status_.get()));
        test_data_release_datatypes(&code->test_data);
        status_clear(status_.get());
        status_set_location(status_.get(), STATUS_LOCATION_CLIENT);
        if (script_load_create_semaphores(code.get(), status_.get()) == TVN_RC_OKAY) {
            script_load_release_semaphores(code.get(), nullptr);
        }
    }

    TempHome home_;
    status_ptr status_;
    u32 accepted_ = 0;
};

TEST_F(ScriptRobustness, LoaderRefusesOrAcceptsEveryDamagedScriptSafely) {
    bytes script = assemble(samples::RICH_SCRIPT);
    ASSERT_FALSE(script.empty());
    bytes valid = record_of(script);
    {
        exact_block whole(valid);
        feed(whole);
        ASSERT_EQ(accepted_, 1u) << "message " << status_->primary.index;
    }
    // Truncations: the field as cut (length now beyond what arrived) and with
    // its length made to agree, which cuts the script itself.
    mutate::each_truncation(valid, [this](exact_block& in) {
        feed(in);
        bytes fixed(in.data(), in.data() + in.size());
        if (fixed.size() >= 2) {
            fixed[0] = static_cast<u8>(fixed.size() >> 8);
            fixed[1] = static_cast<u8>(fixed.size());
        }
        exact_block f(fixed);
        feed(f);
    });
    // Mutations of the script body behind a length that agrees with it.
    mutate::rng r(0x5C41u);
    for (u32 i = 0; i < 4000; ++i) {
        SCOPED_TRACE("mutation " + std::to_string(i));
        bytes body = mutate::mutation(script, r);
        bytes field;
        if (body.size() + 2 > 0xFFFF) continue;
        ASSERT_EQ(script_assembler_record(body, &field), TVN_RC_OKAY);
        exact_block f(field);
        feed(f);
        if (HasFatalFailure()) return;
    }
    // And of the whole field, its length bytes included.
    mutate::each_mutation(valid, 0x5C42u, 1000, [this](exact_block& in) { feed(in); });
}

TEST_F(ScriptRobustness, HostileLengthsAreRefused) {
    const bytes cases[] = {
        {},
        {0x00},
        {0x00, 0x00},
        {0x00, 0x01},
        {0x00, 0x02},                    // an empty script: no END
        {0xFF, 0xFF, 0xFF},              // length far beyond the bytes
        {0x00, 0x03, 0x09, 0xFF},        // LOOP's count and the END behind the field's end
    };
    for (const bytes& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        exact_block in(c);
        code_ptr code(script_create());
        u32 consumed = 0;
        status_clear(status_.get());
        tvn_rc rc = script_load(code.get(), in.data(), in.size(), &consumed, 0, status_.get());
        EXPECT_NE(rc, TVN_RC_OKAY);
        EXPECT_TRUE(mutate::consistent(rc, status_.get()));
    }
}

// /proc/net/wireless: two header lines, then "name: status link level noise ...".
class WirelessRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        path_ = home_.path() + "/wireless";
        wlan_set_wireless_path(path_.c_str());
        ASSERT_EQ(wlan_open_ndisuio(&handle_), TVN_RC_OKAY);
    }
    void TearDown() override {
        wlan_close(handle_);
        wlan_set_wireless_path(nullptr);
    }
    TempHome home_;
    std::string path_;
    wlan_handle* handle_ = nullptr;
};

TEST_F(WirelessRobustness, ReaderSurvivesDamagedTexts) {
    const std::string text =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
        " wlan10: 0000   12.  -90.  -256        0      0      0      0      0        0\n"
        "  wlan1: 0000   54.  -56.  -256        0      0      0      0      0        0\n";
    const bytes valid(text.begin(), text.end());
    auto feed = [this](exact_block& in) {
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(in.data()), in.size());
        }
        for (const char* name : {"wlan1", "wlan10", "wlan", ""}) {
            i32 rssi = 7;
            tvn_rc rc = wlan_query_rssi(handle_, name, &rssi);
            if (rc == TVN_RC_OKAY) {
                EXPECT_GE(rssi, -100);
                EXPECT_LE(rssi, 0);
            }
        }
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0x8021u, 1500, feed);
    // A line far longer than any line buffer, and one with no line end at all.
    std::string longline = text.substr(0, 160) + std::string(10000, ' ') + "wlan1: 0000 54. -56.\n";
    exact_block a(bytes(longline.begin(), longline.end()));
    feed(a);
    std::string noend(5000, 'w');
    exact_block b(bytes(noend.begin(), noend.end()));
    feed(b);
    // An adapter name longer than any name on a line.
    std::string huge_name(4096, 'w');
    i32 rssi = 0;
    (void)wlan_query_rssi(handle_, huge_name.c_str(), &rssi);
}

}  // namespace
