// Script assembler and disassembler (text form described in codeasm.h).
#include "engine/script_assembler.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/script.h"
#include "foundation/byte_cursor.h"
#include "foundation/marshal.h"

// Translates compiled scripts to and from a text with one instruction per line, and wraps a script
// in a length-prefixed record. Assembly gives each line to a line_reader, turns the first word
// into the opcode byte and lets assemble_operands append the rest; the first bad line ends the
// run. Disassembly steps through the script with script_decode and prints each instruction with
// instruction_text. The operand order of assemble_operands and instruction_text must stay the
// same, or printed text no longer assembles to the same bytes. What has no exact text form is
// printed as a BYTES line, which assembly copies back unchanged.
static const char SRC_ID[] = "script_assembler.cpp r1";

namespace {

// Indexed by opcode value, so the order must follow the OPCODE_ constants. Each entry from 1 up
// must be non-null, because opcode_of compares them all with a string.
const char* const g_names[OPCODE_HIGHEST + 1] = {
    nullptr, "CONNECT", "ACCEPT", "SEND", "RECEIVE", "RECEIVE_CONFIRM", "SEND_CONFIRM", "DISCONNECT",
    "INVALID", "LOOP", "END_LOOP", "START_TIMER", "END_TIMER", "INCREMENT_TRANSACTION", "SLEEP",
    "SLEEP_DISTRIBUTED", "RANDOM_SEED", "TEST_DURATION", "STREAM_SETUP", "RECEIVE_FLAGGED",
    "CONNECT_PORT", "ACCEPT_PORT", "CONNECT_TIMEOUT", "SEND_EXTRA", "RTP_PAYLOAD_TYPE", "CPU_SAMPLING",
    "SEND_DISTRIBUTED", "DISCONNECT_MODE", "SOCKET_OPTION", "PACING", "STORE_VALUE",
    "SEND_DISTRIBUTED_V2", "EXTENDED_OPTIONS", "NOP", "SEND_DISTRIBUTED_V3", "RECEIVE_PAYLOAD",
    "WAIT_EVENT", "SIGNAL_EVENT", "CONNECT_OPTIONS", "ACCEPT_OPTIONS"};

// Number of fixed u32 operands of the opcodes whose operands are only u32s.
int fixed_u32_count(u8 op) {
    switch (op) {
    case OPCODE_LOOP: case OPCODE_SLEEP: case OPCODE_RANDOM_SEED: case OPCODE_TEST_DURATION:
    case OPCODE_CONNECT_PORT: case OPCODE_ACCEPT_PORT: case OPCODE_CONNECT_TIMEOUT:
    case OPCODE_RTP_PAYLOAD_TYPE: case OPCODE_DISCONNECT_MODE: case OPCODE_STORE_VALUE:
        return 1;
    case OPCODE_RECEIVE: case OPCODE_SOCKET_OPTION:
        return 2;
    case OPCODE_SEND: case OPCODE_RECEIVE_FLAGGED: case OPCODE_CONNECT_OPTIONS: case OPCODE_ACCEPT_OPTIONS:
        return 3;
    case OPCODE_SEND_EXTRA:
        return 4;
    default:
        // Covers both opcodes without operands and those with a mixed or variable layout;
        // assemble_operands tells them apart in its own switch.
        return -1;
    }
}

bool is_distributed_send(u8 op) {
    return op == OPCODE_SEND_DISTRIBUTED || op == OPCODE_SEND_DISTRIBUTED_V2 || op == OPCODE_SEND_DISTRIBUTED_V3;
}

// How many u32 values follow a distribution code in the script. Reading and printing both depend
// on it. A code outside the ranges tested here is accepted and takes no values.
u32 distribution_values(u32 distribution) {
    if (distribution == DISTRIBUTION_CONSTANT) return 1;
    if (distribution >= DISTRIBUTION_UNIFORM && distribution <= DISTRIBUTION_EXPONENTIAL) return 2;
    return 0;
}


// ---- reading text ----

struct line_reader {
    // A view into the caller's text that shrinks from the front as operands are read; the text
    // must outlive the reader.
    std::string_view rest;
    std::string failure;

    void skip_blanks() {
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r')) rest.remove_prefix(1);
        // A # where a token could start drops the rest of the line. Inside quotes it is ordinary
        // text, because quoted() doesn't skip blanks between characters.
        if (!rest.empty() && rest[0] == '#') rest = {};
    }
    bool at_end() {
        skip_blanks();
        return rest.empty();
    }
    std::string_view word() {
        skip_blanks();
        size_t n = 0;
        // Stopping at # and at a quote lets a comment or string follow without a blank: 5#x reads
        // as 5.
        while (n < rest.size() && rest[n] != ' ' && rest[n] != '\t' && rest[n] != '\r' && rest[n] != '#' &&
               rest[n] != '"')
            ++n;
        std::string_view w = rest.substr(0, n);
        rest.remove_prefix(n);
        return w;
    }
    bool fail(const std::string& text) {
        // The first message is kept, so the error names the original cause. Returning false lets
        // callers fail in one statement.
        if (failure.empty()) failure = text;
        return false;
    }
    // Reads one number and leaves *value alone on failure. The limit lets u8 and u16 operands be
    // refused instead of cut off when they are written.
    bool number(u32* value, u32 max = 0xFFFFFFFFu) {
        std::string w(word());
        if (w.empty()) return fail("missing number");
        char* end = nullptr;
        // Base 0 takes decimal, 0x hex and octal with a leading zero, so 010 is 8. A value too
        // large for the type comes back as its maximum and fails the range test.
        unsigned long long v = std::strtoull(w.c_str(), &end, 0);
        // The minus sign needs its own test because strtoull accepts it and wraps the value
        // around.
        if (*end != 0 || w[0] == '-' || v > max) return fail("bad number '" + w + "'");
        *value = static_cast<u32>(v);
        return true;
    }
    bool quoted(std::string* text) {
        skip_blanks();
        if (rest.empty() || rest[0] != '"') return fail("missing string");
        rest.remove_prefix(1);
        text->clear();
        while (!rest.empty() && rest[0] != '"') {
            char c = rest[0];
            rest.remove_prefix(1);
            if (c == '\\') {
                if (rest.empty()) return fail("bad escape");
                char e = rest[0];
                rest.remove_prefix(1);
                if (e == 'x') {
                    // Exactly two hex digits are required, so the conversion below can't throw; in
                    // \x414 the last 4 is plain text.
                    if (rest.size() < 2 || !std::isxdigit(static_cast<unsigned char>(rest[0])) ||
                        !std::isxdigit(static_cast<unsigned char>(rest[1])))
                        return fail("bad \\x escape");
                    c = static_cast<char>(std::stoi(std::string(rest.substr(0, 2)), nullptr, 16));
                    rest.remove_prefix(2);
                    // Strings are NUL-terminated in the script, so an embedded NUL would end the
                    // text early for a reader.
                    if (c == 0) return fail("NUL in a string");
                } else if (e == '"' || e == '\\') {
                    c = e;
                } else {
                    return fail("bad escape");
                }
            }
            text->push_back(c);
        }
        if (rest.empty()) return fail("unterminated string");
        rest.remove_prefix(1);
        return true;
    }
    // Needs an even number of digits; none at all gives an empty result and succeeds. On failure
    // the output may hold the bytes converted so far.
    static bool hex(std::string_view digits, std::vector<u8>* bytes) {
        if (digits.size() % 2) return false;
        bytes->clear();
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
                return false;
            bytes->push_back(static_cast<u8>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
        }
        return true;
    }
    bool bytes(std::vector<u8>* out) {
        std::string_view w = word();
        if (w.size() < 2 || w.substr(0, 2) != "x:" || !hex(w.substr(2), out))
            return fail("bad bytes '" + std::string(w) + "'");
        return true;
    }
    // u8:N, u32:N, s:"text" or x:HEX, appended as the item's u32 length and value.
    bool item(std::vector<u8>* out) {
        skip_blanks();
        std::vector<u8> value;
        // The s: form is recognised before word() is called, since word() would stop at the
        // opening quote.
        if (rest.substr(0, 2) == "s:") {
            rest.remove_prefix(2);
            std::string text;
            if (!quoted(&text)) return false;
            byte_appender(&value).put_string(text);
        } else if (rest.substr(0, 2) == "x:") {
            if (!bytes(&value)) return false;
        } else {
            std::string_view w = word();
            u32 v = 0;
            bool is_u8 = w.substr(0, 3) == "u8:";
            if (!is_u8 && w.substr(0, 4) != "u32:") return fail("bad item '" + std::string(w) + "'");
            std::string digits(w.substr(is_u8 ? 3 : 4));
            char* end = nullptr;
            unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
            if (digits.empty() || *end != 0 || n > (is_u8 ? 0xFFull : 0xFFFFFFFFull))
                return fail("bad item '" + std::string(w) + "'");
            v = static_cast<u32>(n);
            if (is_u8) value.push_back(static_cast<u8>(v));
            else byte_appender(&value).put_u32(v);
        }
        // The value is built in its own buffer because its length has to be written ahead of it.
        byte_appender(out).put_blob(value);
        return true;
    }
};

// Accepts a name in either case, with or without the OPCODE_ prefix, or a number up to 255.
// Numbers let codes without a name be written, as instruction_text prints them.
std::optional<u32> opcode_of(std::string_view word) {
    std::string w(word);
    for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (w.rfind("OPCODE_", 0) == 0) w.erase(0, 7);
    // END is tested by hand because its value, 255, lies outside the name table.
    if (w == "END") return OPCODE_END;
    for (u32 i = 1; i <= OPCODE_HIGHEST; ++i)
        if (w == g_names[i]) return i;
    if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0]))) {
        char* end = nullptr;
        unsigned long v = std::strtoul(w.c_str(), &end, 0);
        if (*end == 0 && v <= 255) return static_cast<u32>(v);
    }
    return std::nullopt;
}

// Appends the operands straight to the script after the opcode byte. On failure, bytes already
// written stay there. Only the encoding is checked here, not whether the values make sense for a
// run.
bool assemble_operands(u8 op, line_reader& in, std::vector<u8>* out) {
    byte_appender w(out);
    u32 v = 0;
    int fixed = fixed_u32_count(op);
    if (fixed >= 0) {
        for (int i = 0; i < fixed; ++i) {
            if (!in.number(&v)) return false;
            w.put_u32(v);
        }
        return true;
    }
    switch (op) {
    case OPCODE_SEND_DISTRIBUTED: case OPCODE_SEND_DISTRIBUTED_V2: case OPCODE_SEND_DISTRIBUTED_V3: {
        u32 distribution = 0, type = 0;
        if (!in.number(&v)) return false;
        w.put_u32(v);
        if (!in.number(&distribution)) return false;
        w.put_u32(distribution);
        // The values sit between the distribution code and the data type. With distribution 1 and
        // byte count 100, the operands read 100 1 50 followed by type and rate, where 50 is the
        // single value.
        for (u32 i = 0; i < distribution_values(distribution); ++i) {
            if (!in.number(&v)) return false;
            w.put_u32(v);
        }
        if (!in.number(&type)) return false;
        w.put_u32(type);
        // Only these two data types carry counted bytes, placed before the rate; x: alone gives an
        // empty blob.
        if (type == DATA_TYPE_EMBEDDED_PAYLOAD || type == DATA_TYPE_PAYLOAD_FILE) {
            std::vector<u8> blob;
            if (!in.bytes(&blob)) return false;
            w.put_blob(blob);
        }
        if (!in.number(&v)) return false;
        w.put_u32(v);
        return true;
    }
    case OPCODE_SLEEP_DISTRIBUTED: {
        u32 distribution = 0;
        if (!in.number(&distribution)) return false;
        w.put_u32(distribution);
        for (u32 i = 0; i < distribution_values(distribution); ++i) {
            if (!in.number(&v)) return false;
            w.put_u32(v);
        }
        return true;
    }
    case OPCODE_STREAM_SETUP: {
        u32 window = 0;
        if (!in.number(&window)) return false;
        w.put_u32(window);
        // The first operand selects the layout: 0 is followed by five more numbers and an address
        // string, anything else by two numbers and no string.
        for (int i = 0; i < (window == 0 ? 5 : 2); ++i) {
            if (!in.number(&v)) return false;
            w.put_u32(v);
        }
        if (window == 0) {
            std::string address;
            if (!in.quoted(&address)) return false;
            w.put_string(address);
        }
        return true;
    }
    case OPCODE_PACING:
        // The first operand is a u16, which is why this opcode isn't in fixed_u32_count.
        if (!in.number(&v, 0xFFFF)) return false;
        w.put_u16(v);
        if (!in.number(&v)) return false;
        w.put_u32(v);
        return true;
    case OPCODE_EXTENDED_OPTIONS: {
        std::vector<u8> items;
        u32 count = 0;
        // Items are collected first because their count precedes them in the script and is known
        // only at the end of the line. No items gives a count of 0.
        while (!in.at_end()) {
            if (!in.item(&items)) return false;
            ++count;
        }
        if (count > 0xFFFF) return in.fail("too many items");
        w.put_u16(count);
        w.put_bytes(items.data(), items.size());
        return true;
    }
    case OPCODE_RECEIVE_PAYLOAD: {
        for (int i = 0; i < 2; ++i) {
            if (!in.number(&v)) return false;
            w.put_u32(v);
        }
        std::vector<u8> digest;
        if (!in.bytes(&digest)) return false;
        w.put_blob(digest);
        return true;
    }
    case OPCODE_WAIT_EVENT: case OPCODE_SIGNAL_EVENT: {
        std::string name;
        if (!in.quoted(&name)) return false;
        w.put_string(name);
        if (op == OPCODE_WAIT_EVENT) {
            if (!in.number(&v, 0xFF)) return false;
            w.put_u8(v);
        }
        return true;
    }
    // Unnamed numeric codes also end here. Text left on the line is refused by
    // script_assembler_assemble.
    default:  // no operands
        return true;
    }
}

// ---- printing ----

std::string hex_of(const u8* bytes, u32 length) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "x:";
    for (u32 i = 0; i < length; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

// Escapes quotes, backslashes and everything outside printable ASCII, so a line feed in a string
// can't split the instruction over two lines.
std::string quoted_of(const char* text, u32 length) {
    std::string s = "\"";
    for (u32 i = 0; i < length; ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative, pass as control
        // characters and overflow the two-digit escape.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            s.push_back('\\');
            s.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[5];
            std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            s += esc;
        } else {
            s.push_back(static_cast<char>(c));
        }
    }
    return s + "\"";
}

// Picks a form by length and content that gives the same bytes back, not necessarily the one first
// written. A one-character string field, 00 04 61 00, is four bytes long and prints as u32:286976.
std::string item_of(const code_item& item) {
    if (item.length == 1) return "u8:" + std::to_string(item.value[0]);
    if (item.length == 4) return "u32:" + std::to_string(marshal_get_u32(item.value));
    // A string field that fills its item exactly and holds no NUL before its end.
    if (item.length >= 3 && marshal_get_u16(item.value) == item.length && item.value[item.length - 1] == 0 &&
        std::memchr(item.value + 2, 0, item.length - 3) == nullptr)
        return "s:" + quoted_of(reinterpret_cast<const char*>(item.value + 2), item.length - 3);
    return hex_of(item.value, item.length);
}

std::string instruction_text(const code_instr& in) {
    std::string s = script_assembler_opcode_name(in.opcode) ? script_assembler_opcode_name(in.opcode) : std::to_string(in.opcode);
    auto num = [&s](u32 v) { s += " " + std::to_string(v); };
    u8 op = in.opcode;
    if (fixed_u32_count(op) >= 0 || op == OPCODE_PACING) {
        // Prints the raw operands rather than the interpreted send fields, where a size of 0
        // already appears as a distribution.
        for (u32 i = 0; i < in.arg_count; ++i) num(in.arg[i]);
    } else if (is_distributed_send(op)) {
        num(in.byte_count);
        num(in.distribution);
        if (distribution_values(in.distribution) >= 1) num(in.dist_low);
        if (distribution_values(in.distribution) == 2) num(in.dist_high);
        num(in.data_type);
        if (in.data_type == DATA_TYPE_EMBEDDED_PAYLOAD || in.data_type == DATA_TYPE_PAYLOAD_FILE)
            s += " " + hex_of(in.blob, in.blob_length);
        num(in.rate);
    } else if (op == OPCODE_SLEEP_DISTRIBUTED) {
        num(in.distribution);
        if (distribution_values(in.distribution) >= 1) num(in.dist_low);
        if (distribution_values(in.distribution) == 2) num(in.dist_high);
    } else if (op == OPCODE_STREAM_SETUP) {
        for (u32 i = 0; i < in.arg_count; ++i) num(in.arg[i]);
        if (in.arg[0] == 0) s += " " + quoted_of(in.text, in.text_length);
    } else if (op == OPCODE_EXTENDED_OPTIONS) {
        code_item_cursor cursor{};
        code_item item;
        while (script_next_item(&in, &cursor, &item)) s += " " + item_of(item);
    } else if (op == OPCODE_RECEIVE_PAYLOAD) {
        num(in.arg[0]);
        num(in.arg[1]);
        s += " " + hex_of(in.blob, in.blob_length);
    } else if (op == OPCODE_WAIT_EVENT || op == OPCODE_SIGNAL_EVENT) {
        s += " " + quoted_of(in.text, in.text_length);
        if (op == OPCODE_WAIT_EVENT) num(in.include_flag);
    }
    return s;
}

}  // namespace

// Returns a static string, or null for 0 and for 40 to 254; END is handled first because it is
// past the table.
const char* script_assembler_opcode_name(u8 opcode) {
    if (opcode == OPCODE_END) return "END";
    return opcode <= OPCODE_HIGHEST ? g_names[opcode] : nullptr;
}

// Replaces the script's contents. On failure it returns with the part encoded so far still in
// place. OPCODE_END isn't added, so the text has to contain END itself.
tvn_rc script_assembler_assemble(std::string_view text, std::vector<u8>* script, script_assembler_error* error) {
    script->clear();
    u32 number = 0;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        // Blank and comment lines count too, so the reported number matches the text, starting at
        // 1.
        ++number;
        line_reader in{line, {}};
        if (in.at_end()) continue;
        std::string_view word = in.word();
        bool ok;
        std::string upper(word);
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Raw bytes go in without an opcode or any check of their meaning, which lets the text
        // hold truncated or undecodable scripts.
        if (upper == "BYTES") {
            std::vector<u8> raw;
            ok = in.bytes(&raw);
            script->insert(script->end(), raw.begin(), raw.end());
        } else if (auto op = opcode_of(word)) {
            script->push_back(static_cast<u8>(*op));
            ok = assemble_operands(static_cast<u8>(*op), in, script);
        } else {
            ok = in.fail("unknown opcode '" + std::string(word) + "'");
        }
        // Catches operands beyond what the opcode takes: CONNECT 5 fails with extra operand '5'.
        if (ok && !in.at_end()) ok = in.fail("extra operand '" + std::string(in.rest) + "'");
        if (!ok) {
            if (error) {
                error->line = number;
                error->message = in.failure;
            }
            return TVN_RC_INVALID_VALUE;
        }
    }
    return TVN_RC_OKAY;
}

// Output is produced even on failure: the undecodable remainder becomes one BYTES line and the
// return code reports it.
tvn_rc script_assembler_disassemble(const u8* script, u32 length, std::string* text) {
    text->clear();
    code_instr in;
    u32 offset = 0;
    while (offset < length) {
        if (!script_decode(script, length, offset, &in)) {
            *text += "BYTES " + hex_of(script + offset, length - offset) + "\n";
            return TVN_RC_PROTOCOL_ERROR;
        }
        // A string with a NUL before its end would print shorter than its bytes.
        bool exact = !in.text || in.text_length + 1 ==
                                     static_cast<u32>(script + in.next_offset - (in.opcode == OPCODE_WAIT_EVENT ? 1 : 0) -
                                                      reinterpret_cast<const u8*>(in.text));
        // The text and its NUL must fill the space up to the next instruction, less the flag byte
        // of OPCODE_WAIT_EVENT. If the script holds a, NUL, b, NUL, the text length is 1, and 2
        // differs from 4, so raw bytes are printed.
        if (exact) *text += instruction_text(in) + "\n";
        else *text += "BYTES " + hex_of(script + offset, in.next_offset - offset) + "\n";
        offset = in.next_offset;
        if (in.opcode == OPCODE_END) break;
    }
    // Bytes after OPCODE_END are kept as data and not decoded; they don't make the result an
    // error.
    if (offset < length) *text += "BYTES " + hex_of(script + offset, length - offset) + "\n";
    return TVN_RC_OKAY;
}

tvn_rc script_assembler_record(const std::vector<u8>& script, std::vector<u8>* record) {
    // The u16 length counts its own two bytes, so a script may have at most 65533; three script
    // bytes give a length of 5. A longer one leaves the record untouched.
    if (script.size() > 0xFFFF - 2) return TVN_RC_BUFFER_TOO_SMALL;
    record->clear();
    byte_appender w(record);
    w.put_u16(static_cast<u32>(script.size() + 2));
    w.put_bytes(script.data(), script.size());
    return TVN_RC_OKAY;
}
