// The peer versions that decide what a record carries and how a pair is set
// up: each constant is the first version of the peer concerned (console, E1 or
// E2, as the version bytes of the presetup and setup records give them) that
// has the behaviour named. Consoles and older endpoints rely on every gate as it
// stands, so a value never changes; a gate compares with these names only.
//
// An endpoint of this system writes 'E' (69) in its own version position, so
// it meets every gate on an endpoint's version (checked below); gates above 69
// concern consoles only.
#pragma once
#include "foundation/basic_types.h"

// What an endpoint of this system writes as its own version.
inline constexpr u8 PEER_VERSION_THIS_ENDPOINT = 'E';

// --- gates on the console's version

// Presetup protocol kinds 4, 6 and 21 (the datagram transports); an older
// console asking for one is refused with message 215.
inline constexpr u8 PEER_VERSION_CONSOLE_DATAGRAM_KINDS = 3;
// Presetup replies carry the configuration blocks (E2's also needs E1 at this
// version).
inline constexpr u8 PEER_VERSION_CONFIG_BLOCK = 4;
// From here up to PEER_VERSION_CONSOLE_CONNECT_PORT, a script's port operands
// that name the pair's user-defined port are rewritten to 0 at E1.
inline constexpr u8 PEER_VERSION_CONSOLE_PORT_OPERANDS = 7;
// E1's setup reply carries E1's own pair correlator in place of E2's.
inline constexpr u8 PEER_VERSION_CONSOLE_PAIR_CORRELATOR = 11;
// The configuration block carries the capability list.
inline constexpr u8 PEER_VERSION_CONSOLE_CAPABILITIES = 17;
// With an E1 of PEER_VERSION_E1_SHARE_CHOICE, E2 keeps the share mode the
// console chose for a stream pair instead of the script's default.
inline constexpr u8 PEER_VERSION_CONSOLE_SHARE_CHOICE = 17;
// E2 adds the pair to its pairs list.
inline constexpr u8 PEER_VERSION_CONSOLE_PAIRS_LIST = 25;
// E1 takes the script's connect port as the local port of its connection to
// E2; below it, a user-defined port takes the first local-port setting.
inline constexpr u8 PEER_VERSION_CONSOLE_CONNECT_PORT = 27;
// Refusals go to the console as their own message, not wrapped in 2353.
inline constexpr u8 PEER_VERSION_CONSOLE_PLAIN_REFUSAL = 30;
// The setup's clock-synchronisation selection counts; below it, none.
inline constexpr u8 PEER_VERSION_CONSOLE_CLOCK_SYNC = 39;
// Timing records carry the extended-statistics block (802.11 values among
// them) even without statistics flags.
inline constexpr u8 PEER_VERSION_CONSOLE_WLAN_STATS = 56;
// Consoles that may ask for enciphered setups; an older one is refused when
// encryption is on.
inline constexpr u8 PEER_VERSION_CONSOLE_ENCRYPTION = 68;
// COMMAND_SETUP_E1 always carries the report kind and firewall bytes.
inline constexpr u8 PEER_VERSION_CONSOLE_REPORT_KIND = 71;

// --- gates on an endpoint's version (E1's or E2's)

// COMMAND_SETUP_E2 carries E1's fields after the E2 script.
inline constexpr u8 PEER_VERSION_SETUP_E2_FIELDS = 4;
// The endpoints agree the port share mode in the setup exchange: E2 answers
// with its mode and names a stream pair on its shared port by E1's port.
inline constexpr u8 PEER_VERSION_SHARE_MODE = 14;
// See PEER_VERSION_CONSOLE_SHARE_CHOICE.
inline constexpr u8 PEER_VERSION_E1_SHARE_CHOICE = 18;
// Both endpoints meet on the shared control port: E1 sends its setup there
// (an older E1 is handed a listening point of its own at presetup), E2 names
// its test port in its answer, and the test connection is prepared apart from
// the control connection and opens with the start marker.
inline constexpr u8 PEER_VERSION_SHARED_CONTROL_PORT = 22;
// E2 names a multiplexed pair on its shared port by E1's test port from the
// record.
inline constexpr u8 PEER_VERSION_E1_TEST_PORT = 26;
// COMMAND_SETUP_E2 carries the clock-synchronisation fields, and E2's answer
// its estimate of E1's clock.
inline constexpr u8 PEER_VERSION_CLOCK_SYNC_FIELDS = 28;
// COMMAND_SETUP_E2 carries E1's address for E2.
inline constexpr u8 PEER_VERSION_E1_ADDRESS_FOR_E2 = 36;
// COMMAND_SETUP_E2 carries E2's address as E1 sees it.
inline constexpr u8 PEER_VERSION_E2_ADDRESS_SEEN = 47;
// COMMAND_SETUP_E2 carries the report kind, firewall and skip-validation bytes
// (written for such an E2, read from such an E1).
inline constexpr u8 PEER_VERSION_SETUP_E2_REPORT_KIND = 69;
// An E2 refuses, when encryption is on, the presetup of an E1 below this.
inline constexpr u8 PEER_VERSION_E1_ENCRYPTION = 69;

static_assert(PEER_VERSION_THIS_ENDPOINT >= PEER_VERSION_SETUP_E2_REPORT_KIND &&
                  PEER_VERSION_THIS_ENDPOINT >= PEER_VERSION_E1_ENCRYPTION,
              "an endpoint of this system meets every gate on an endpoint's version");
