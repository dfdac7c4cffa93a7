// The report channel: interpreters and the report-forwarding handler queue
// report items; sending lanes deliver them. Each console contact (for
// forwarded reports: each pair of E1 contact and real console) has its own
// queue, served by one lane at a time in the queue's order, so that a console
// that takes its reports slowly (or not at all) holds up only its own pairs.
// A lane connects to its console (directly, through a SOCKS 4 proxy, or on a
// connection that a console behind a firewall opened itself), stamps the
// report's code, sends it, reads the console's answer when one is due, and
// keeps the connection while its console has more queued, at most 501
// reports on one connection. An E2 sends its reports to its E1 instead, each
// behind a COMMAND_REPORT_FORWARD header record. Lanes come from a bounded
// pool: consoles beyond it wait for the first lane that frees, and an idle
// lane ends.
//
// Guarantees: a report that reaches the wire is never larger than its u16
// length can say (a larger buffer goes out as several reports of whole
// records); each item is sent the way its own console asked for (direct or on
// the console's own connections, taken only from the address the console's
// setup came from), whatever another console chose; when a lane gives up on a
// console, or the console asks for no more, only the queued reports of that
// one pair are dropped and only its stop event is set. Queued reports are
// never dropped for room: the pairs of a console whose queue outgrows its
// share of REPORT_SENDER_QUEUE_BUDGET wait for room (the interpreter waits
// before it starts a timed interval, the forwarding handler before it takes
// the next report), so the channel's memory stays bounded; the memory goes
// back to the system as the queues drain.
#pragma once
#include "comm/comm.h"
#include "comm/contact.h"
#include "engine/report_buffer.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

// Report codes (byte 2 of a report).
inline constexpr u8 COMMAND_REPORT = 10;
inline constexpr u8 COMMAND_NO_MORE = 11;
inline constexpr u8 COMMAND_REPORT_MORE = 16;
inline constexpr u8 COMMAND_REPORT_FINAL_MORE = 17;
inline constexpr u8 COMMAND_REPORT_ERROR_MORE = 18;
inline constexpr u8 COMMAND_REPORT_MORE_EX = 69;
inline constexpr u8 COMMAND_REPORT_FINAL_MORE_EX = 82;
inline constexpr u8 COMMAND_REPORT_ERROR_MORE_EX = 83;
// Codes that the control protocol's own headers also name (the error reply,
// the OK reply and the forward header record); kept apart here so that the
// two headers can be included together.
inline constexpr u8 REPORT_SENDER_CODE_ERROR_REPLY = 5;
inline constexpr u8 REPORT_SENDER_CODE_REPLY_OK = 8;
inline constexpr u8 REPORT_SENDER_CODE_REPORT_FORWARD = 38;

// Firewall bytes of a setup: reports go by direct connect (11) or on the
// connections that the console opens (12).
inline constexpr u8 REPORT_SENDER_FIREWALL_DONT_USE = 11;
inline constexpr u8 REPORT_SENDER_FIREWALL_USE = 12;

// Report mode 3: the report's header is already stamped (a forwarded report).
inline constexpr u8 REPORT_MODE_FORWARDED = 3;

// Item kinds.
inline constexpr u32 REPORT_SENDER_KIND_RECORDS = 0;
inline constexpr u32 REPORT_SENDER_KIND_ERROR = 1;
inline constexpr u32 REPORT_SENDER_KIND_FINAL = 2;

inline constexpr u32 REPORT_SENDER_NAME_SIZE = 128;
inline constexpr u32 REPORT_SENDER_SOCKS_TEXT_SIZE = 65;
inline constexpr u32 REPORT_SENDER_TAG_SIZE = 16;
// The most a report may carry: its length travels as a u16.
inline constexpr u32 REPORT_SENDER_MAX_REPORT = 65535;
// Reports on one connection: the first plus this allowance.
inline constexpr u32 REPORT_SENDER_CONNECTION_ALLOWANCE = 500;
// Lanes that send at once, and the queued report bytes that the consoles
// with reports share before their pairs wait for room.
inline constexpr u32 REPORT_SENDER_MAX_LANES = 64;
inline constexpr u64 REPORT_SENDER_QUEUE_BUDGET = 16ull * 1024 * 1024;
// Room of the sender's buffer for console answers and forward header records.
inline constexpr u32 REPORT_SENDER_REPLY_BUFFER_SIZE = 512;

// Console versions from which the answerless codes are understood, and the
// partner version from which the forward header carries its last three bytes.
inline constexpr u8 REPORT_SENDER_LEVEL_RECORDS_EX = 54;
inline constexpr u8 REPORT_SENDER_LEVEL_FINAL_EX = 73;
inline constexpr u8 REPORT_SENDER_LEVEL_ERROR_EX = 74;
inline constexpr u8 REPORT_SENDER_LEVEL_NEW_PARTNER = 69;

// The report destination of one pair; made with the command context.
struct endreport_desc {
    u8 report_mode;   // REPORT_MODE_SINGLE, REPORT_MODE_BATCH, REPORT_MODE_FORWARDED; 0 at creation
    u8 report_kind;   // 1; 2 = the console may ask for partial reports
    u8 firewall;      // REPORT_SENDER_FIREWALL_DONT_USE or REPORT_SENDER_FIREWALL_USE
    contact_desc* console_contact;  // owned: where reports go (console, proxy, or E1)
    contact_desc* forward_contact;  // owned: at an E2 the real console; protocol 0 when not forwarding
    u8 report_tag[REPORT_SENDER_TAG_SIZE];
    u8 sequence;      // next report sequence number, wraps from 255 to 0
    char name[REPORT_SENDER_NAME_SIZE];  // the pair's run name (its stop event and counter)
    u32 name_length;  // bytes of name used, with the NUL
    u8 console_level;
    u8 partner_level;
    u8 socks_flag;    // 1: reach the console through a SOCKS 4 proxy
    char socks_text[REPORT_SENDER_SOCKS_TEXT_SIZE];  // the console's address as the proxy reaches it
};

// One queued report with a copy of where it goes.
struct endrep_item_desc {
    u32 kind;
    contact_desc console_contact;
    contact_desc forward_contact;
    report_desc* report;  // owned
    char name[REPORT_SENDER_NAME_SIZE];
    u32 name_length;
    u8 socks_flag;
    char socks_text[REPORT_SENDER_SOCKS_TEXT_SIZE];
    u8 old_records_code;  // console level below 54
    u8 old_final_code;    // below 73
    u8 old_error_code;    // below 74
    u8 old_partner;       // partner level below 69
    u8 firewall;
    u8 new_partner;       // partner level 69 or more
    u8 console_level;
};

// Starts the sender (its lanes start as consoles need them). TVN_RC_ERROR with
// message 101 when its state cannot be made. A second call while it runs does
// nothing.
[[nodiscard]] tvn_rc report_sender_init(status_desc* status);
// Stops the sender and releases everything it holds, queued items included
// (their reports are not sent). For orderly tear-down and tests.
void report_sender_term();

// nullptr when memory is short (nothing is left allocated).
endreport_desc* report_sender_destination_create();
void report_sender_destination_destroy(endreport_desc* dest);

// The queueing functions take the report in every case: on failure it is
// destroyed. A report of timing records too large for one report is queued
// as several reports of whole records.
[[nodiscard]] tvn_rc report_sender_queue_report(endreport_desc* dest, report_desc* report, status_desc* status);
// Writes the final report body (the whole-test time and the trailer) at
// offset 20 and queues it.
[[nodiscard]] tvn_rc report_sender_queue_final_report(endreport_desc* dest, u32 elapsed_ms, u8 cpu_flag, u32 cpu_average,
                                        u8 execute_type, report_desc* report, status_desc* status);
// Writes the error report body (the trailer and `status`, the failure, in its
// wire form) and queues it; a queueing failure then replaces the status.
[[nodiscard]] tvn_rc report_sender_queue_error_report(endreport_desc* dest, u8 cpu_flag, u32 cpu_average, u8 execute_type,
                                        report_desc* report, status_desc* status);
// Queues a report that a partner forwarded, with its own kind. An error report
// counts down the pair's counter and sets the pair's stop event at 0.
[[nodiscard]] tvn_rc report_sender_queue_forwarded(endreport_desc* dest, report_desc* report, status_desc* status, u32 kind);
// Waits while the console of `dest` holds more than its share of the queue
// budget, until it drains, the stop event is set or the sender stops.
struct event_desc;
void report_sender_wait_for_room(const endreport_desc* dest, event_desc* stop_event);
// Takes ownership of a connection that a console opened for reports. One that
// no lane takes within the give-up time is answered COMMAND_NO_MORE and closed.
[[nodiscard]] tvn_rc report_sender_queue_connection(comm_desc* comm);
// The mode for items whose setup named neither firewall byte.
void report_sender_set_firewall_mode(u8 mode);

// Sends the 3-byte reply on a report connection: REPLY_OK for 0,
// COMMAND_NO_MORE for TVN_RC_SUPERSEDED, the error code otherwise. With
// return code 0 the send's result is returned.
tvn_rc report_sender_send_reply(status_desc* status, comm_desc* comm, tvn_rc return_code);

// Copies the destination into a new item that takes the report; unless the
// report mode is 3 stamps the sequence number (and advances it) and the tag.
// nullptr when memory is short (the report is then not taken).
endrep_item_desc* report_sender_item_create(endreport_desc* dest, report_desc* report);
// Releases the item and its report.
void report_sender_item_free(endrep_item_desc* item);
tvn_bool report_sender_item_is_forwarded(const endrep_item_desc* item);

// The report code for an item, by its kind, whether more reports follow on
// the connection, and the console's and partner's versions.
u8 report_sender_report_code(const endrep_item_desc* item, tvn_bool more);
// Whether the console answers a report of this code.
tvn_bool report_sender_code_expects_answer(u8 code);

// Writes the COMMAND_REPORT_FORWARD header record into buffer. Returns
// bTRUE and its length, or bFALSE (nothing usable written) when it does not fit.
tvn_bool report_sender_build_forward_record(const endrep_item_desc* item, u8* buffer, u32 buffer_size, u8 more,
                                            u8 answer, u32* out_length);
// Writes the trailer at *offset (CPU flag 1: u16 8, 1, execute type, the
// average; else from console level 17 u16 2; else nothing). bFALSE and
// nothing written when it does not fit below buffer_size.
tvn_bool report_sender_put_trailer(const endreport_desc* dest, u8* buffer, u32 buffer_size, u32* offset,
                                   u8 cpu_flag, u32 cpu_average, u8 execute_type);

// Whether the console contact has a report queued that is not forwarded (and
// its oldest goes to exactly this contact).
tvn_bool report_sender_is_queued(const contact_desc* console_contact);
// Whether `queued` belongs to the pair of `current`: the same run name, the
// same console contact and the same tag words at offsets 8 and 12 (and 16
// when strict). A match releases the queued item and sets its pair's stop event.
tvn_bool report_sender_complete(const endrep_item_desc* current, endrep_item_desc* queued, tvn_bool strict);

// A lane's thread function (started as consoles need lanes).
void report_sender_thread(void* parameter);

// What the channel holds now.
struct report_sender_figures {
    u32 lanes;        // running
    u32 consoles;     // with reports queued or a lane
    u64 queued_bytes;
    u32 connections;  // console-opened, waiting for a lane
};
report_sender_figures report_sender_get_figures();

// Test seams: the give-up time and the pause between attempts (130 s and
// 500 ms unless set), and a hold that keeps the lanes from taking items so
// that a test can queue a batch first.
void report_sender_set_retry_timing(u32 give_up_ms, u32 pause_ms);
// Test seam: the lane pool's size and the queue budget.
void report_sender_set_limits(u32 max_lanes, u64 queue_budget);
void report_sender_hold(tvn_bool hold);
