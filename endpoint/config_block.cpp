// Configuration block (see config_block.h).
#include "endpoint/config_block.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <string>

#include "comm/payload_cache.h"
#include "endpoint/record_cursor.h"
#include "endpoint/settings.h"
#include "engine/cpu_sampling.h"
#include "foundation/marshal.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/process_info.h"
#include "foundation/protocol_stacks.h"

// Gathers facts about the local machine and its services, writes them as one length-prefixed
// block, and parses such a block back into strings. Writing runs in two steps: the facts go into a
// plain struct, then a writer that touches no system call turns them into the capability list, the
// fixed strings and the label and value pairs. The stages hand a running offset along, and the
// caller's offset moves only after success. The reader walks the same order, so a change to the
// layout has to be made on both sides. The cpuinfo lookup stands apart from the block.
static const char SRC_ID[] = "config_block.cpp r1";

namespace {

// Fixed texts that consoles compare; they are not this platform's own names.
constexpr char k_build_kind[] = "Retail";
constexpr char k_system_name[] = "WinCE";

// Buffer limits the console plans datagram sizes by.
constexpr u32 k_largest_buffer_small = 4096;
constexpr u32 k_largest_buffer = 32767;
constexpr u32 k_udp_limit = 8175;
constexpr u32 k_rtp_limit = 8180;

std::string label(u32 message) { return message_catalog_get_text(message); }

// A catalog text used as the form of a number ("%1 KB%0").
std::string formatted(u32 message, u64 value) {
    char text[CONFIG_BLOCK_TEXT_SIZE];
    message_format(message, text, sizeof text, "%lu", static_cast<unsigned long>(value));
    // Trailing line breaks are cut so that the text fits a one-line value; a text of line breaks
    // alone becomes empty.
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The high byte is the major number and the low byte the minor, both in decimal: 0x010A gives
// "1.10".
std::string version_text(u16 word) {
    return std::to_string(word >> 8) + "." + std::to_string(word & 0xFF);
}

// Leading decimal number of text, stepping over it; 0 when there is none.
u32 take_number(const char** text) {
    // Skips to the first digit, so separators need no handling by the caller: after 6 is taken
    // from "6.1.0-18", the pointer stands at ".1.0-18" and the next call returns 1. At the end of
    // the text it returns 0 and stays there.
    const char* p = *text;
    while (*p && (*p < '0' || *p > '9')) ++p;
    u32 value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<u32>(*p - '0');
        ++p;
    }
    *text = p;
    return value;
}

}  // namespace

// Everything is zeroed first, so a failing uname or sysinfo leaves zeros and an empty service pack
// instead of failing the block.
void config_block_get_facts(config_block_facts* facts) {
    *facts = config_block_facts{};
    struct utsname names;
    if (uname(&names) == 0) {
        // "6.1.0-18-amd64": major, minor, and the patch level as the build.
        const char* p = names.release;
        facts->os_major = take_number(&p);
        facts->os_minor = take_number(&p);
        facts->os_build = take_number(&p);
        // Copies one byte less than the array holds; the zeroed last byte ends a text that was
        // cut.
        std::strncpy(facts->service_pack, names.version, sizeof facts->service_pack - 1);
    }
    struct sysinfo info;
    // totalram counts units of mem_unit bytes, not bytes. The cast comes before the product so
    // that it is computed in 64 bits even where unsigned long has 32.
    if (sysinfo(&info) == 0) facts->memory_bytes = static_cast<u64>(info.totalram) * info.mem_unit;
    facts->opsys_type = process_info_get_os_type();
    for (u32 row = 0; row < CONFIG_BLOCK_STACK_ROWS; ++row) {
        config_block_stack_row& out = facts->stacks[row];
        // Protocol numbers start at 1: index 0 holds protocol 1 and index 9 protocol 10.
        const u8 protocol = static_cast<u8>(row + 1);
        out.stack_type = protocol_stacks_get_type(protocol);
        out.version = protocol_stacks_get_version(protocol);
        out.api_version = protocol_stacks_get_api_version(protocol);
        if (out.stack_type != 0) protocol_stacks_get_stack_name(protocol, out.name, sizeof out.name);
    }
    facts->cpu_sampling = cpu_sampling_is_supported() ? 1 : 0;
    facts->encryption = settings_get_encryption() ? 1 : 0;
    facts->payload_disk_threshold = settings_get_fepl_disk_threshold();
    facts->payload_memory_limit = settings_get_fepl_memory_limit();
    facts->payload_disk_available = payload_cache_get_disk_available();
}

tvn_rc config_block_put_capabilities(const config_block_facts& facts, u8* record, u32 buffer_size,
                                     u32* offset, status_desc* status) {
    u8 codes[2];
    u32 count = 0;
    if (facts.cpu_sampling) codes[count++] = CONFIG_BLOCK_CAPABILITY_CPU;
    if (facts.encryption) codes[count++] = CONFIG_BLOCK_CAPABILITY_ENCRYPTION;
    byte_writer w(record, buffer_size, *offset);
    // The length counts its own two bytes: with both capabilities it is 4, followed by codes 1 and
    // 10; with none it is 2 and nothing follows.
    w.put_u16(count + 2);
    w.put_bytes(codes, count);
    if (w.failed()) return record_cursor_no_room(status, SRC_ID, __LINE__);
    *offset = w.offset();
    return TVN_RC_OKAY;
}

tvn_rc config_block_put_version(u8* record, u32 buffer_size, u32* offset, status_desc* status) {
    u32 major = 0, minor = 0;
    const char* build = "";
    process_info_get_version(&major, &minor, &build);
    // The minor number is not padded: 6 and 5 give "6.5", not "6.05".
    std::string version = std::to_string(major) + "." + std::to_string(minor);
    byte_writer w(record, buffer_size, *offset);
    w.put_string(version.c_str());
    w.put_string(build);
    w.put_string(k_build_kind);
    w.put_string(k_system_name);
    if (w.failed()) return record_cursor_no_room(status, SRC_ID, __LINE__);
    *offset = w.offset();
    return TVN_RC_OKAY;
}

tvn_rc config_block_put_config_facts(const config_block_facts& facts, u8 console_version, u8* record,
                                     u32 buffer_size, u32* offset, status_desc* status) {
    const u32 start = *offset;
    // Leaves two bytes for the block length, which is known only at the end. The stages below
    // advance this copy, so an early return leaves *offset as it was, though bytes behind it may
    // already be written.
    u32 at = start + 2;
    // The first test keeps the unsigned subtraction from wrapping. The second secures the two
    // length bytes, which are stored at the end without going through the bounded writer.
    if (start > buffer_size || buffer_size - start < 2) return record_cursor_no_room(status, SRC_ID, __LINE__);
    // The reader must apply the same version test; otherwise it would take the list for the first
    // string field, or the reverse.
    if (console_version >= PEER_VERSION_CONSOLE_CAPABILITIES) {
        tvn_rc rc = config_block_put_capabilities(facts, record, buffer_size, &at, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    tvn_rc rc = config_block_put_version(record, buffer_size, &at, status);
    if (rc != TVN_RC_OKAY) return rc;

    byte_writer w(record, buffer_size, at);
    auto pair = [&](u32 message, const std::string& value) {
        w.put_string(label(message).c_str());
        w.put_string(value.c_str());
    };
    pair(MSG_CFG_OS_MAJOR, std::to_string(facts.os_major));
    pair(MSG_CFG_OS_MINOR, std::to_string(facts.os_minor));
    // With platform_id 1, a build of 0x040A08AE is shown as 2222 (0x08AE). config_block_get_facts
    // leaves platform_id at 0, so its build is shown whole.
    pair(MSG_CFG_OS_BUILD,
         std::to_string(facts.platform_id == 1 ? (facts.os_build & 0xFFFF) : facts.os_build));
    pair(MSG_CFG_OS_SERVICE_PACK, facts.service_pack);
    // Whole MiB, rounded down: 8000000000 bytes give 7629.
    pair(MSG_CFG_MEMORY, formatted(MSG_CFG_MIB_FORMAT, facts.memory_bytes / 1048576));
    const u32 t = facts.opsys_type;
    pair(MSG_CFG_LARGEST_BUFFER,
         std::to_string(t == 1 || t == 2 || t == 7 ? k_largest_buffer_small : k_largest_buffer));
    pair(MSG_CFG_UDP_DATAGRAM, std::to_string(k_udp_limit));
    pair(MSG_CFG_RTP_DATAGRAM, std::to_string(k_rtp_limit));
    // Stops after the first row with a stack type, so at most one stack name is reported. Rows
    // before it have no type but still contribute a version that is not 0.
    for (const config_block_stack_row& row : facts.stacks) {
        if (row.stack_type != 0) {
            // The bounded length keeps the copy inside the array even if the name has no
            // terminator.
            std::string name(row.name, strnlen(row.name, CONFIG_BLOCK_STACK_NAME_SIZE - 1));
            pair(MSG_CFG_STACK_NAME, name);
        }
        if (row.version != 0) pair(MSG_CFG_STACK_VERSION, version_text(row.version));
        if (row.api_version != 0) pair(MSG_CFG_STACK_API_VERSION, version_text(row.api_version));
        if (row.stack_type != 0) break;
    }
    pair(MSG_CFG_PAYLOAD_DISK_THRESHOLD, formatted(MSG_CFG_KIB_FORMAT, facts.payload_disk_threshold / 1024));
    pair(MSG_CFG_PAYLOAD_MEMORY_LIMIT, formatted(MSG_CFG_KIB_FORMAT, facts.payload_memory_limit / 1024));
    pair(MSG_CFG_PAYLOAD_DISK_AVAILABLE, formatted(MSG_CFG_KIB_FORMAT, facts.payload_disk_available / 1024));
    pair(MSG_CFG_ENCRYPTION, label(facts.encryption ? MSG_CFG_ENCRYPTION_ON : MSG_CFG_ENCRYPTION_OFF));
    // The length field has 16 bits, so a block above 65535 bytes is refused even when the buffer
    // could hold it.
    if (w.failed() || w.offset() - start > 0xFFFF) return record_cursor_no_room(status, SRC_ID, __LINE__);
    // The length includes its own field: a block from offset 10 up to 110 stores 100.
    marshal_put_u16(w.offset() - start, record + start);
    *offset = w.offset();
    return TVN_RC_OKAY;
}

tvn_rc config_block_put_config(u8 console_version, u8* record, u32 buffer_size, u32* offset,
                               status_desc* status) {
    config_block_facts facts;
    config_block_get_facts(&facts);
    return config_block_put_config_facts(facts, console_version, record, buffer_size, offset, status);
}

tvn_rc config_block_read(const u8* record, u32 length, u32* offset, u8 console_version,
                         config_block* out, status_desc* status) {
    *out = config_block{};
    byte_reader r(record, length, *offset);
    // The length must cover its own two bytes, and the rest must have arrived: a length of 50
    // needs 48 more bytes. Testing for less than 2 first keeps the subtraction from wrapping.
    u32 block = r.get_u16();
    if (r.failed() || block < 2 || block - 2 > r.remaining())
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    const u32 end = *offset + block;
    // A second reader ends where the block ends, so a bad string field cannot run on into the
    // fields that follow the block in the record.
    byte_reader b(record, end, *offset + 2);
    if (console_version >= PEER_VERSION_CONSOLE_CAPABILITIES) {
        u32 list = b.get_u16();
        if (b.failed() || list < 2 || list - 2 > b.remaining())
            return record_cursor_malformed(status, SRC_ID, __LINE__);
        // A list of length 2 is valid and gives no codes; has_capabilities still becomes 1, which
        // tells an empty list from an absent one.
        out->capabilities.assign(b.at(), b.at() + (list - 2));
        b.skip(list - 2);
        out->has_capabilities = 1;
    }
    char text[CONFIG_BLOCK_STACK_NAME_SIZE];
    // Must stay in the order in which config_block_put_version writes the strings.
    std::string* fixed[] = {&out->version, &out->build, &out->kind, &out->system};
    for (std::string* s : fixed) {
        b.get_string(text, sizeof text);
        *s = text;
    }
    while (b.more()) {
        char value[CONFIG_BLOCK_STACK_NAME_SIZE];
        b.get_string(text, sizeof text);
        b.get_string(value, sizeof value);
        // Keeps a half-read pair out of items; the check after the loop then reports the block as
        // malformed.
        if (b.failed()) break;
        out->items.emplace_back(text, value);
    }
    if (b.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    *offset = end;
    return TVN_RC_OKAY;
}

tvn_bool config_block_cpuinfo_value(const char* cpuinfo_path, const char* key, char* value, u32 size) {
    // Both the empty result and the terminator at size - 1 need at least one byte.
    if (size == 0) return bFALSE;
    value[0] = '\0';
    std::ifstream in(cpuinfo_path);
    std::string line;
    while (std::getline(in, line)) {
        // The key may stand anywhere in the line, so "model" also finds "model name". The first
        // line that matches decides: without a colon or a value there, the search ends with
        // bFALSE.
        if (line.find(key) == std::string::npos) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) return bFALSE;
        size_t from = line.find_first_not_of(" \t", colon + 1);
        if (from == std::string::npos) return bFALSE;
        // Only the first word of the value is taken: "cpu MHz : 2400.000" gives "2400.000", while
        // "model name : Foo Bar" gives "Foo".
        size_t to = line.find_first_of(" \t", from);
        std::string token = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
        // A token longer than size - 1 is cut, and the result is still bTRUE.
        std::strncpy(value, token.c_str(), size - 1);
        value[size - 1] = '\0';
        return bTRUE;
    }
    return bFALSE;
}
