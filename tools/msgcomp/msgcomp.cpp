// msgcomp: compiles a message-catalog source into the binary catalog the endpoint loads.
//
//   msgcomp SOURCE.txt OUTPUT.msg
//
// Source: '#' comment lines and blank lines are ignored; every other line is
// "NUMBER SHOW TEXT" with SHOW 0 or 1 and TEXT the rest of the line after one space,
// where \n, \t, \\ stand for a line feed, a tab and a backslash and \s for a space
// (so a text can end in one). Numbers must be strictly ascending: the endpoint finds
// messages by binary search. Any bad line is named and nothing is written (exit 1).
//
// Output: the CRC file envelope, the program file header of type 4, the u32 count,
// then per entry the u32 number, a string field with the text and the show byte.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crc.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/marshal.h"
#include "foundation/status.h"

namespace {

struct entry {
    u32 number;
    u8 show;
    std::string text;
};

// Expands the escapes of a text; nullopt with the reason when one is unknown.
std::optional<std::string> unescape(std::string_view raw, std::string* reason) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\0') {
            *reason = "NUL byte in text";
            return std::nullopt;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == raw.size()) {
            *reason = "backslash at end of line";
            return std::nullopt;
        }
        switch (raw[i]) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case 's': out.push_back(' '); break;
        default:
            *reason = std::string("unknown escape \\") + raw[i];
            return std::nullopt;
        }
    }
    return out;
}

// Parses one entry line; nullopt with the reason when it is malformed.
std::optional<entry> parse_line(std::string_view line, std::string* reason) {
    std::size_t space = line.find(' ');
    std::string_view number_text = line.substr(0, space);
    u32 number = 0;
    auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
    if (number_text.empty() || ec != std::errc() || end != number_text.data() + number_text.size()) {
        *reason = "message number is not an unsigned 32-bit number";
        return std::nullopt;
    }
    if (space == std::string_view::npos) {
        *reason = "show flag missing";
        return std::nullopt;
    }
    std::string_view rest = line.substr(space + 1);
    if (rest.empty() || (rest[0] != '0' && rest[0] != '1') || (rest.size() > 1 && rest[1] != ' ')) {
        *reason = "show flag must be 0 or 1";
        return std::nullopt;
    }
    u8 show = static_cast<u8>(rest[0] - '0');
    std::string_view raw = rest.size() > 2 ? rest.substr(2) : std::string_view();
    auto text = unescape(raw, reason);
    if (!text) return std::nullopt;
    if (text->size() > MARSHAL_STRING_MAX_TEXT) {
        *reason = "text longer than 65532 characters";
        return std::nullopt;
    }
    return entry{number, show, std::move(*text)};
}

bool read_source(const char* path, std::vector<entry>* entries) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "msgcomp: cannot read " << path << "\n";
        return false;
    }
    std::string line;
    u32 line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::string reason;
        auto parsed = parse_line(line, &reason);
        if (parsed && !entries->empty() && parsed->number <= entries->back().number) {
            reason = "message " + std::to_string(parsed->number) +
                     " does not follow message " + std::to_string(entries->back().number);
            parsed.reset();
        }
        if (!parsed) {
            std::cerr << path << ":" << line_number << ": " << reason << "\n";
            return false;
        }
        entries->push_back(std::move(*parsed));
    }
    return true;
}

tvn_rc write_catalog(file_desc* file, const std::vector<entry>& entries, status_desc* status) {
    tvn_rc rc = crc_write_program_header(file, FILE_HEADER_TYPE_CATALOG, status);
    if (rc == TVN_RC_OKAY) rc = marshal_write_u32(static_cast<u32>(entries.size()), file, status);
    for (std::size_t i = 0; i < entries.size() && rc == TVN_RC_OKAY; ++i) {
        rc = marshal_write_u32(entries[i].number, file, status);
        if (rc == TVN_RC_OKAY) rc = marshal_write_string(entries[i].text.c_str(), file, status);
        if (rc == TVN_RC_OKAY) rc = marshal_write_byte(entries[i].show, file, status);
    }
    return rc;
}

void report_failure(const char* output, const status_desc* status, tvn_rc rc) {
    std::cerr << "msgcomp: cannot write " << output << " (return code " << int(rc)
              << ", message " << status->primary.index;
    if (status->primary.repl_count > 0) std::cerr << ", error " << status->primary.replacements[0];
    std::cerr << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: msgcomp SOURCE.txt OUTPUT.msg\n";
        return 2;
    }
    std::vector<entry> entries;
    if (!read_source(argv[1], &entries)) return 1;

    file_desc* file = file_create();
    filespec_desc* spec = file_spec_create();
    status_ptr owned_status = status_make(STATUS_LOCATION_CONSOLE);
    status_desc* status = owned_status.get();
    if (file == nullptr || spec == nullptr || status == nullptr) {
        std::cerr << "msgcomp: out of memory\n";
        return 1;
    }
    tvn_rc rc = file_spec_set_checked(spec, argv[2], status);
    if (rc == TVN_RC_OKAY) {
        file_set_crc_mode(file, FILE_CRC_ON);
        rc = file_open(file, spec, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, status);
        if (rc == TVN_RC_OKAY) {
            rc = write_catalog(file, entries, status);
            tvn_rc close_rc = file_close(file, status);
            if (rc == TVN_RC_OKAY) rc = close_rc;
            // A half-written catalog must not be mistaken for a good one.
            if (rc != TVN_RC_OKAY) std::remove(argv[2]);
        }
    }
    if (rc != TVN_RC_OKAY) report_failure(argv[2], status, rc);
    file_spec_destroy(spec);
    file_destroy(file);
    return rc == TVN_RC_OKAY ? 0 : 1;
}
