// A file object, a specification and a status for one test, with a scratch
// directory for the files it reads and writes and a program directory of its own
// for the assertion records it provokes; an open file is closed at the end.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/status.h"
#include "scratch_dir.h"
#include "temp_home.h"

class file_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        file = file_create();
        spec = file_spec_create();
        status = status_create();
        ASSERT_TRUE(file && spec && status);
        status_set_location(status, STATUS_LOCATION_CLIENT);
    }
    void TearDown() override {
        if (file->file != nullptr) (void)file_close(file, status);
        file_destroy(file);
        file_spec_destroy(spec);
        status_destroy(status);
    }
    // Names a file of the scratch directory.
    void name(const std::string& file_name) { file_spec_set(spec, dir.file(file_name).c_str()); }
    // Writes content as a plain file and opens it for reading.
    void open_bytes(const std::vector<u8>& content) {
        file_spec_set(spec, dir.write("f.bin", content).c_str());
        ASSERT_EQ(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status), TVN_RC_OKAY);
    }

    TempHome home;
    scratch_dir dir;
    file_desc* file = nullptr;
    filespec_desc* spec = nullptr;
    status_desc* status = nullptr;
};
