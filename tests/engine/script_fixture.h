// Test helper: scripts written in the assembler's text form, turned into
// script bytes, setup-record fields and loaded code_desc objects.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/script.h"
#include "engine/script_assembler.h"
#include "engine/script_load.h"
#include "foundation/status.h"

inline std::vector<u8> assemble(const std::string& text) {
    std::vector<u8> script;
    script_assembler_error error;
    EXPECT_EQ(script_assembler_assemble(text, &script, &error), TVN_RC_OKAY) << error.line << ": " << error.message;
    return script;
}

inline std::vector<u8> record_of(const std::vector<u8>& script) {
    std::vector<u8> record;
    EXPECT_EQ(script_assembler_record(script, &record), TVN_RC_OKAY);
    return record;
}

inline status_ptr make_status() { return status_ptr(status_create()); }

// Loads the text's script through the loader; the result of the load in *rc.
inline code_ptr load(const std::string& text, status_desc* status, tvn_rc* rc) {
    code_ptr code(script_create());
    std::vector<u8> record = record_of(assemble(text));
    u32 consumed = 0;
    *rc = script_load(code.get(), record.data(), static_cast<u32>(record.size()), &consumed, 0, status);
    if (*rc == TVN_RC_OKAY) {
        EXPECT_EQ(consumed, record.size());
    }
    return code;
}

inline code_ptr load_ok(const std::string& text) {
    status_ptr status = make_status();
    tvn_rc rc = TVN_RC_ERROR;
    code_ptr code = load(text, status.get(), &rc);
    EXPECT_EQ(rc, TVN_RC_OKAY) << "message " << status->primary.index;
    return code;
}
