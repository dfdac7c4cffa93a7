// Shared ground for the endpoint-service tests: the shipped catalog (the
// settings words and every message text are catalog texts), a program
// directory of its own for each test, and a settings file written there.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../foundation/temp_home.h"
#include "endpoint/settings.h"
#include "foundation/file_spec.h"
#include "foundation/message_catalog.h"
#include "foundation/process_info.h"
#include "foundation/status.h"

inline void load_shipped_catalog() {
    static bool loaded = false;
    if (loaded) return;
    const char* old = std::getenv("ENDPOINT_HOME");
    std::string saved = old ? old : "";
    setenv("ENDPOINT_HOME", ETVN_STAGE_DIR, 1);
    process_info_set_product(PRODUCT_ENDPOINT);
    (void)process_info_init();  // the process mutex guards the allow list and the audit file
    char error[200] = {};
    loaded = message_catalog_load(error, sizeof error) == TVN_RC_OKAY;
    if (old) setenv("ENDPOINT_HOME", saved.c_str(), 1); else unsetenv("ENDPOINT_HOME");
    ASSERT_TRUE(loaded) << error;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        load_shipped_catalog();
        ASSERT_TRUE(home_.ok());
        status_ = status_create();
        status_set_location(status_, STATUS_LOCATION_MASTER);
    }
    void TearDown() override {
        status_destroy(status_);
        settings_free();
    }

    std::string ini_path() const { return home_.path() + "/endpoint.ini"; }
    std::string home() const { return home_.path(); }

    // Writes the settings file and parses it; the result is settings_read's.
    tvn_rc read_text(const std::string& text) {
        {
            std::ofstream out(ini_path(), std::ios::binary);
            out << text;
        }
        return read_file(ini_path());
    }
    tvn_rc read_file(const std::string& path) {
        status_clear(status_);
        status_set_location(status_, STATUS_LOCATION_MASTER);
        filespec_desc* spec = file_spec_create();
        file_spec_set(spec, path.c_str());
        tvn_rc rc = settings_read(spec, status_);
        file_spec_destroy(spec);
        return rc;
    }
    std::string replacement(u32 i) const {
        if (i >= status_->primary.repl_count) return "<none>";
        return status_->primary.replacements[i];
    }
    std::string read_back(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    TempHome home_;
    status_desc* status_ = nullptr;
};
