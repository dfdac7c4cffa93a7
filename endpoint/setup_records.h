// Setup records: the byte layouts that set up one pair of endpoints.
//
//   COMMAND_SETUP_E1 (6)    console -> E1: both scripts, report destination, options
//   members 33 / 34         the further pairs of a multiplexed setup
//   COMMAND_SETUP_E2 (7)    E1 -> E2, written over the head of the E1 record
//   REPLY_OK (8)            E2 -> E1, which passes it on to the console
//
// Each record is decoded once, where it arrives, into a plain struct: every
// length and count is checked against the bytes that arrived, and a record that
// runs short (or a mandatory field that is missing) is refused with
// TVN_RC_PROTOCOL_ERROR, message 124. Optional trailing fields are read only
// while bytes remain; an absent one leaves the default written next to it. The
// structs hold the values as they travel; what they mean for a pair is the
// setup handlers' business. Writers build a whole record from a struct, so each
// layout lives here alone, and write nothing when the record would not fit.
#pragma once
#include <vector>

#include "endpoint/command_codes.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u8 CLKSYNC_TYPE_NONE = 0;
inline constexpr u8 CLKSYNC_TYPE_ENDPOINT = 1;
inline constexpr u8 CLKSYNC_TYPE_GPS = 2;
inline constexpr u8 CLKSYNC_TYPE_NTP = 4;
inline constexpr u8 CLKSYNC_TYPE_HARDWARE_TS = 16;

inline constexpr u8 FIREWALL_DONT_USE = 11;
inline constexpr u8 FIREWALL_USE = 12;

inline constexpr u32 SETUP_TEXT_SIZE = 65;       // 64 characters and the NUL
inline constexpr u32 SETUP_RUN_NAME_SIZE = 128;  // with the NUL
inline constexpr u32 SETUP_TAG_SIZE = 16;
inline constexpr u32 SETUP_FLOW_SPEC_WORDS = 8;
// A record shorter than this cannot hold the head of a setup.
inline constexpr u32 SETUP_E1_MIN_LENGTH = 13;

// Version bytes in the order they travel.
enum : u32 {
    SETUP_CONSOLE_VERSION = 0,
    SETUP_CONSOLE_KIND = 1,
    SETUP_E1_VERSION = 2,
    SETUP_E1_KIND = 3,
    SETUP_E2_VERSION = 4,
    SETUP_E2_KIND = 5,
    SETUP_VERSION_COUNT = 6,
};

// Service-quality types of a connection, as the QoS field carries them.
enum : u8 {
    SETUP_QOS_NONE = 0,
    SETUP_QOS_TEMPLATE = 1,   // wire type 0, QoS mode 1
    SETUP_QOS_FLOW_SPEC = 2,  // wire type 1, QoS mode 1
    SETUP_QOS_TOS = 3,        // wire type 2, QoS mode 2
};

struct setup_qos {
    u8 type = SETUP_QOS_NONE;
    char template_name[SETUP_TEXT_SIZE] = {};
    // TokenRate, TokenBucketSize, PeakBandwidth, Latency, DelayVariation,
    // ServiceType, MaxSduSize, MinimumPolicedSize.
    u32 flow_spec[SETUP_FLOW_SPEC_WORDS] = {};
    u32 tos_mask = 0;
};
// The QoS mode byte a connection takes from the field (0 none, 1, 2).
u8 setup_records_qos_mode(const setup_qos& qos);

// Connection-options group: where and how one connection of the pair goes.
struct setup_comm_options {
    u8 protocol = 0;
    setup_qos qos;
    char partner[SETUP_TEXT_SIZE] = {};
    char server_program[SETUP_TEXT_SIZE] = {};
    char local_address[SETUP_TEXT_SIZE] = {};
};

struct setup_bin {
    u32 lower;
    u32 upper;
};
struct setup_range {
    u16 type = 0;
    std::vector<setup_bin> bins;
};

// COMMAND_SETUP_E1 (6) or a multiplexed member (33, 34), as received.
struct setup_e1_record {
    u8 command = 0;
    // Bytes 3 up to the end of the E2 script exactly as they arrived (signature,
    // identity text, E2 script field): COMMAND_SETUP_E2 carries them unchanged.
    std::vector<u8> head;
    // Script fields in their wire form (u16 length counting itself, the script).
    std::vector<u8> e2_script;
    std::vector<u8> e1_script;
    // Single setups only (members copy these from the parent setup).
    u8 report_mode = 0;
    char console_report_port[SETUP_TEXT_SIZE] = {};
    u8 report_tag[SETUP_TAG_SIZE] = {};
    u8 has_versions = 0;
    u8 versions[SETUP_VERSION_COUNT] = {};
    u32 e2_count = 0;
    // Members only: 1 when this member owns the pair's kernel objects and admission.
    u8 setup_kind = 0;
    // Both forms.
    char run_name[SETUP_RUN_NAME_SIZE] = {};
    setup_comm_options partner;  // its protocol is the pair's test protocol
    u32 correlator = 0;
    u8 has_share_mode = 0;
    u8 share_mode_wire = 0;         // see setup_records_share_mode
    u8 multiplexed = 0;
    std::vector<setup_range> ranges;
    u8 clksync_select = CLKSYNC_TYPE_NONE;
    u8 has_control = 0;             // row present: E2's control address
    setup_comm_options control;  // its QoS field is skipped
    u8 socks_flag = 0;
    char socks_server[SETUP_TEXT_SIZE] = {};
    u8 encrypt_e2 = 0;
    u8 report_kind = 0;
    u8 firewall = FIREWALL_DONT_USE;
    u8 skip_validation = 0;
};

// The script's port_share_mode for the wire byte (0 -> 1, 1 -> 0, 2 -> 2);
// the default when the byte was absent. Any other byte is an assertion record
// and gives the default.
u8 setup_records_share_mode(const setup_e1_record& record, u8 default_mode);

// Reads COMMAND_SETUP_E1 (6) or a member (33, 34). `available` is the number of
// bytes received; the record's own length must lie within it. A member takes
// its console version (which decides rows 23 and 24) from the parent setup:
// parent_console_version, unused for command 6.
[[nodiscard]] tvn_rc setup_records_read_setup_e1(const u8* record, u32 available, u8 parent_console_version,
                                   setup_e1_record* out, status_desc* status);
// Writes a setup_e1_record as the console sends it (command 6, 33 or 34 from
// out.command). The head is written from the signature, identity text and E2
// script of this system. For the test console and tests.
[[nodiscard]] tvn_rc setup_records_write_setup_e1(const setup_e1_record& record, u8* buffer, u32 buffer_size,
                                    u32* length, status_desc* status);

// The fields of COMMAND_SETUP_E2 after the E2 script. The has_ flags say which
// optional groups the reader found; the writer decides by the E2 version.
struct setup_e2_fields {
    u8 has_console = 0;
    u8 console_protocol = 0;
    char console_address[SETUP_TEXT_SIZE] = {};
    u8 has_test_protocol = 0;
    u8 test_protocol = 0;
    u8 has_report = 0;  // the next six travel together
    u8 report_mode = 0;
    char run_name[SETUP_RUN_NAME_SIZE] = {};
    u8 report_tag[SETUP_TAG_SIZE] = {};
    char console_report_port[SETUP_TEXT_SIZE] = {};
    char console_service_quality[SETUP_TEXT_SIZE] = {};
    char report_port[SETUP_TEXT_SIZE] = {};
    u8 has_e2_test_address = 0;
    char e2_test_address[SETUP_TEXT_SIZE] = {};
    u8 has_qos = 0;
    setup_qos qos;
    u8 has_versions = 0;  // with the share mode
    u8 versions[SETUP_VERSION_COUNT] = {};
    u8 share_mode = 0;
    u8 has_multiplexed = 0;
    u8 multiplexed = 0;
    u8 has_e1_test_port = 0;
    u16 e1_test_port = 0;
    u8 has_e1_test_address = 0;
    char e1_test_address[SETUP_TEXT_SIZE] = {};
    u8 has_ranges = 0;
    std::vector<setup_range> ranges;
    u8 has_clksync = 0;  // selection, partner-table id and time, each read while bytes remain
    u8 clksync_select = CLKSYNC_TYPE_NONE;
    u32 partner_table_id = 0;
    u64 clksync_time = 0;
    u8 has_e1_address_for_e2 = 0;
    char e1_address_for_e2[SETUP_TEXT_SIZE] = {};
    u8 has_socks = 0;
    u8 socks_flag = 0;
    char socks_server[SETUP_TEXT_SIZE] = {};
    u8 has_e2_address_seen = 0;
    char e2_address_seen[SETUP_TEXT_SIZE] = {};
    u8 payload_files = 0;
    u8 receive_check = 0;
    u8 extended_option = 0;
    u8 has_report_kind = 0;
    u8 report_kind = 0;
    u8 firewall = FIREWALL_DONT_USE;
    u8 skip_validation = 0;
};

struct setup_e2_record {
    std::vector<u8> head;       // bytes 3 to the end of the E2 script
    std::vector<u8> e2_script;  // the script field
    setup_e2_fields fields;
};

// Writes COMMAND_SETUP_E2: the E1 record's head unchanged under command 7, then
// the fields that E2 version e2_version takes (nothing below 4).
[[nodiscard]] tvn_rc setup_records_write_setup_e2(const std::vector<u8>& head, const setup_e2_fields& fields,
                                    u8 e2_version, u8* buffer, u32 buffer_size, u32* length,
                                    status_desc* status);
// Reads COMMAND_SETUP_E2 (after the dispatcher deciphered it).
[[nodiscard]] tvn_rc setup_records_read_setup_e2(const u8* record, u32 available, setup_e2_record* out,
                                   status_desc* status);

// Enciphers a record after its three-byte head under key_index: first pads it
// (bytes of no meaning) so that its length less 3 is a multiple of 8, then
// updates the length at [0]. The padded record must fit buffer_size
// (TVN_RC_BUFFER_TOO_SMALL). Key index outside 0 to 9: TVN_RC_PROTOCOL_ERROR,
// message 124; no usable key file: the file error. Nothing changes on failure.
[[nodiscard]] tvn_rc setup_records_encipher(u8* record, u32 buffer_size, u32 key_index, u32* length,
                              status_desc* status);
// Deciphers bytes 3 to the end of a received record in place.
[[nodiscard]] tvn_rc setup_records_decipher(u8* record, u32 length, u32 key_index, status_desc* status);

// E2's answer to COMMAND_SETUP_E2 (REPLY_OK), as E2 writes it.
struct setup_e2_reply {
    u32 correlator = 0;
    char run_name[SETUP_RUN_NAME_SIZE] = {};
    u8 has_share_mode = 0;
    u8 share_mode = 0;
    u8 has_test_port = 0;
    char test_port[SETUP_TEXT_SIZE] = {};
    u8 estimate_state = 0;  // 0: no estimate, and nothing of it follows
    // Uncertainty, error and the two further outputs of the partner estimate.
    u32 estimate[4] = {};
    u8 clksync_type = CLKSYNC_TYPE_NONE;
    u64 clksync_time = 0;
    // Only in the form E1 passes to the console: its extended-options byte.
    u8 has_extended_option = 0;
    u8 extended_option = 0;
};

[[nodiscard]] tvn_rc setup_records_write_e2_reply(const setup_e2_reply& reply, u8* buffer, u32 buffer_size,
                                    u32* length, status_desc* status);
// Reads a REPLY_OK from E2 (for_console 0) or the form E1 sends on to the console
// (for_console 1, with the trailing extended-options byte). The groups an E2 of
// version e2_version does not send are not read.
[[nodiscard]] tvn_rc setup_records_read_e2_reply(const u8* record, u32 available, u8 e2_version, u8 for_console,
                                   setup_e2_reply* out, status_desc* status);
// Turns E2's reply in place into the one the console gets: its own pair
// correlator over [3..6] (console version 11 or more), one appended byte, the
// extended-options byte, and the length updated.
[[nodiscard]] tvn_rc setup_records_reply_for_console(u8* record, u32 buffer_size, u32 correlator,
                                       u8 console_version, u8 extended_option, u32* length,
                                       status_desc* status);

// The connection-options group, QoS field and range list on their own (the
// multiplex and flow readers use them too). `offset` moves past the item.
[[nodiscard]] tvn_rc setup_records_read_comm_options(const u8* record, u32 length, u32* offset, u8 skip_qos,
                                       setup_comm_options* out, status_desc* status);
[[nodiscard]] tvn_rc setup_records_read_qos(const u8* record, u32 length, u32* offset, u8 test_protocol,
                              setup_qos* out, status_desc* status);
[[nodiscard]] tvn_rc setup_records_read_ranges(const u8* record, u32 length, u32* offset,
                                 std::vector<setup_range>* out, status_desc* status);
