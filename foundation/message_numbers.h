// Every catalog message number that the code uses, by name. The texts are in
// catalog/etvn.txt; a test checks that each number here has its text there.
// The comment after a constant gives the replacements its callers pass, as
// their format ("%d %s" means %1 and %2 in the text).
#pragma once
#include "foundation/basic_types.h"

inline constexpr u32 MSG_CATALOG_BUILD = 4;                   // build text of the catalog; must equal the program's "078"
inline constexpr u32 MSG_CATALOG_MISMATCH = 5;                // "%s %s": catalog build text, program build text
inline constexpr u32 MSG_NO_MEMORY = 101;                     // out of memory
inline constexpr u32 MSG_FILE_ERROR = 104;                    // "%d %s": a file operation failed, the platform's error code twice
inline constexpr u32 MSG_FILE_WRONG_TYPE = 110;               // program file header of another file type
inline constexpr u32 MSG_FILE_FOREIGN_IDENTITY = 111;         // program file header of another program
inline constexpr u32 MSG_FILE_BAD_SIGNATURE = 112;            // program file header with a wrong protocol signature
inline constexpr u32 MSG_FILE_BAD_CRC = 113;                  // CRC file whose checksum does not match
inline constexpr u32 MSG_FILE_SHORT_READ = 114;               // end of file reached early, or a string field without its NUL
inline constexpr u32 MSG_UNKNOWN_DATA_TYPE = 117;             // test data type 28 or above
inline constexpr u32 MSG_FILESPEC_TOO_LONG = 119;             // file specification longer than its limits
inline constexpr u32 MSG_BAD_SIGNATURE = 122;                 // protocol signature mismatch
inline constexpr u32 MSG_BAD_IDENTITY = 123;                  // identity text mismatch
inline constexpr u32 MSG_MALFORMED_RECORD = 124;              // malformed or short record
inline constexpr u32 MSG_REQUIREMENTS_UNMET = 125;            // "%m %s": location, unmet requirement codes (or a refused feature)
inline constexpr u32 MSG_INTERNAL_ERROR = 134;                // internal error or a value the operation cannot take
inline constexpr u32 MSG_INVALID_BUFFER = 134;                // the same message, as the buffer checks name it
inline constexpr u32 MSG_HOST_NOT_FOUND = 142;                // name resolution: host not found
inline constexpr u32 MSG_NAME_SERVER_FAILURE = 144;           // name resolution: temporary failure, no recovery or no data
inline constexpr u32 MSG_NAME_RESOLUTION_FAILED = 153;        // name resolution: any other error
inline constexpr u32 MSG_SOCKET_CALL_ERROR = 154;             // advanced "%d %s": error number, socket call name
inline constexpr u32 MSG_LOG_RESOLVE_FAILED = 160;            // log "%s %s %s %ld %s": partner, service quality, server program, error, call
inline constexpr u32 MSG_LOG_RESOLVE_LOCAL = 161;             // log "%s %s %s %s": local address, partner, service quality, server program
inline constexpr u32 MSG_PROTOCOL_UNSUPPORTED = 178;          // protocol that this endpoint cannot bind
inline constexpr u32 MSG_NAMED_OBJECT_FAILED = 181;           // named event, semaphore or counter not created (or name in use)
inline constexpr u32 MSG_ALREADY_RUNNING = 183;               // another endpoint process already runs
inline constexpr u32 MSG_NETWORK_UNAVAILABLE = 184;           // "%d": socket library start-up error
inline constexpr u32 MSG_REPORT_UNDELIVERED = 186;            // the report sender gave up on the console
inline constexpr u32 MSG_EVENT_INTERNAL_FAILURE = 190;        // event-log report of an internal failure
inline constexpr u32 MSG_SYSTEM_ERROR = 192;                  // advanced "%d": the platform's last error
inline constexpr u32 MSG_COMM_TIMEOUT = 200;                  // "%m": connection time-out
inline constexpr u32 MSG_NETWORK_UNREACHABLE = 201;           // "%m": network unreachable
inline constexpr u32 MSG_CONNECTION_ABORTED = 202;            // "%m": connection aborted or reset by the network
inline constexpr u32 MSG_PROTOCOL_UNAVAILABLE = 203;          // "%m": protocol, option or network not available
inline constexpr u32 MSG_CONNECTION_REFUSED = 204;            // "%m": partner refused the connection
inline constexpr u32 MSG_TRANSFER_TOO_LARGE = 205;            // "%lu %m %lu": length, protocol name, limit
inline constexpr u32 MSG_ADDRESS_IN_USE = 206;                // "%m": address in use or invalid for bind
inline constexpr u32 MSG_UNEXPECTED_SOCKET_ERROR = 208;       // "%m": socket error the tables do not expect
inline constexpr u32 MSG_ADDRESS_NOT_AVAILABLE = 209;         // "%m": local address not available
inline constexpr u32 MSG_NO_SOCKET_BUFFERS = 210;             // "%m": no buffer space, or not connected
inline constexpr u32 MSG_LOG_SOCKET_ERROR = 211;              // log "%s %s %s %ld %s": partner, service quality, server program, error, call
inline constexpr u32 MSG_CONSOLE_TOO_OLD_FOR_PROTOCOL = 215;  // console too old for the requested protocol
inline constexpr u32 MSG_RECEIVE_TIMEOUT = 216;               // "%d": nothing received within that many ms
inline constexpr u32 MSG_RETRANSMIT_LIMIT = 217;              // "%d": data unacknowledged for that many ms
inline constexpr u32 MSG_BIND_FAILED = 219;                   // "%m %s": protocol name, local address
inline constexpr u32 MSG_DATAGRAM_TOO_LARGE = 220;            // "%lu %m": length, protocol name
inline constexpr u32 MSG_HOST_UNREACHABLE = 225;              // "%m": host unreachable
inline constexpr u32 MSG_CALL_INTERRUPTED = 226;              // "%m": socket call interrupted
inline constexpr u32 MSG_INI_UNKNOWN_KEYWORD = 230;           // "%s %lu %s": file, line, token
inline constexpr u32 MSG_INI_KEYWORD_REPEATED = 231;          // "%s %lu %s": file, line, keyword
inline constexpr u32 MSG_INI_BAD_VALUE = 232;                 // "%s %lu %s": file, line, keyword
inline constexpr u32 MSG_INI_LINE_TOO_LONG = 233;             // "%s %ld": file, lines read before the long one
inline constexpr u32 MSG_INI_EXTRA_TOKEN = 234;               // "%s %lu %s %s": file, line, keyword, extra token
inline constexpr u32 MSG_INI_BAD_AUDIT_LEVEL = 235;           // "%s %lu %s %s": file, line, word, keyword
inline constexpr u32 MSG_INI_BAD_WORD = 236;                  // "%s %lu %s %s": file, line, word, keyword
inline constexpr u32 MSG_INI_AFTER_ALL = 237;                 // "%s %lu %s %s %s": file, line, keyword, keyword text, all-word
inline constexpr u32 MSG_INI_MISSING_ADDRESS = 238;           // "%s %lu %s": file, line, keyword
inline constexpr u32 MSG_INI_ALL_AFTER_ENTRIES = 239;         // "%s %lu %s %s %s": as MSG_INI_AFTER_ALL
inline constexpr u32 MSG_INI_ADDRESS_TOO_LONG = 240;          // "%s %lu %s %s": file, line, keyword, address
inline constexpr u32 MSG_CONSOLE_NOT_ALLOWED = 241;           // "%m %s": protocol name, console address
inline constexpr u32 MSG_DATA_MISMATCH = 242;                 // received test data differs from the pattern or digest
inline constexpr u32 MSG_INI_PROTOCOL_NOT_OFFERED = 244;      // "%s %lu %m": file, line, protocol name
inline constexpr u32 MSG_PARTNER_CLOSED = 245;                // "%m": partner closed the connection
inline constexpr u32 MSG_DATA_FILE_EMPTY = 246;               // empty plain test data file
inline constexpr u32 MSG_CONSOLE_REFUSED_REPORT = 253;        // console answered a report with an error
inline constexpr u32 MSG_NO_CONSOLE_ALLOWED = 255;            // "%m %s": protocol name, console address; the allow list is empty
inline constexpr u32 MSG_PORT_UNAVAILABLE = 264;              // "%d" port (or "%m"): port in use, shared with options, or access denied
inline constexpr u32 MSG_ACCEPT_TIMEOUT = 269;                // "%m": no connection accepted in time
inline constexpr u32 MSG_SHUTTING_DOWN = 273;                 // worker pool shut down
inline constexpr u32 MSG_QOS_UNSUPPORTED = 283;               // quality of service or operation not supported
inline constexpr u32 MSG_QOS_ERROR = 284;                     // "%m": quality-of-service error
inline constexpr u32 MSG_MULTICAST_JOIN_FAILED = 285;         // "%s %s": group, local address
inline constexpr u32 MSG_LOG_UNEXPECTED_SOCKET_ERROR = 310;   // log "%s %s %s %ld %s %s": partner, service quality, server program, error, call, traceback
inline constexpr u32 MSG_INI_BAD_CPU_INTERVAL = 311;          // "%s %lu %s": value, line, keyword
inline constexpr u32 MSG_RETIRED_ERROR = 316;                 // index that retired log-file indexes are read back as
inline constexpr u32 MSG_HTTP_BAD_RESPONSE = 319;             // HTTP response that cannot be parsed
inline constexpr u32 MSG_UNKNOWN_COMMAND = 320;               // command code not known to the dispatcher
inline constexpr u32 MSG_SYSTEM_CALL_FAILED = 329;            // "%s %i": system call, its error
inline constexpr u32 MSG_STATSMON_START_FAILED = 333;         // statistics monitor did not start
inline constexpr u32 MSG_PRIORITY_NOT_RAISED = 353;           // thread priority not raised
inline constexpr u32 MSG_SOCKET_TYPE_UNSUPPORTED = 356;       // "%m": socket type not supported
inline constexpr u32 MSG_CLOCK_FAILURE = 359;                 // timer fault or clock-synchronisation problem
inline constexpr u32 MSG_TOTAL_TEST_LIMIT = 362;              // "%d": total test limit reached
inline constexpr u32 MSG_CONSOLE_TEST_LIMIT = 363;            // "%d": per-console test limit reached
inline constexpr u32 MSG_END2END_DISABLED = 364;              // "%d": end-to-end admission disabled (per-console limit passed)
inline constexpr u32 MSG_PAYLOAD_PORT_SHARE_CONFLICT = 434;   // payload data on a shared user-defined stream port
inline constexpr u32 MSG_PAYLOAD_NO_DISK = 449;               // "%d %d": file size, room left on disk
inline constexpr u32 MSG_PAYLOAD_NO_MEMORY = 450;             // "%d %d": file size, room left in memory
inline constexpr u32 MSG_PAYLOAD_NOT_CACHED = 452;            // payload file not complete in the cache
inline constexpr u32 MSG_DIGEST_CHECK_UNSUPPORTED = 458;      // payload digest check not possible on this connection
inline constexpr u32 MSG_PAYLOAD_MEMORY_COPY = 459;           // advanced: payload memory copy not allocated
inline constexpr u32 MSG_E1_TOO_OLD_FOR_ENCRYPTION = 470;     // E1 too old for encrypted setups
inline constexpr u32 MSG_TIMER_DRIFT = 478;                   // "%u %u": counter ms, difference to the tick count
inline constexpr u32 MSG_HANDOFF_SENDER_LIMIT = 480;          // "%d %s": hand-offs one sender may have waiting, its address
inline constexpr u32 MSG_HANDOFF_TOTAL_LIMIT = 481;           // "%d": hand-offs that may wait in all
inline constexpr u32 MSG_REPEATED_ANSWERS_LIMIT = 485;        // "%d": bytes of answers one repeated command may hold
inline constexpr u32 MSG_CLOCK_SYNC_REFUSED_COUNT = 490;      // "%lu %s": clock-sync datagrams refused in a minute, latest source
inline constexpr u32 MSG_CLOCK_SYNC_SEND_FAILED_COUNT = 491;  // "%lu %s": clock-sync sends failed in a minute, latest partner
inline constexpr u32 MSG_FILE_NAME = 1000;                    // advanced "%s": the file's name
inline constexpr u32 MSG_INFO_SENSE_DATA = 2353;              // "%s": a formatted admission refusal for older consoles
inline constexpr u32 MSG_RUNTST_STOP_REQUESTED = 2354;        // operation stopped: stop requested or wait budget used up
inline constexpr u32 MSG_FILE_VERSION_LOG = 2355;             // log record of another program version
inline constexpr u32 MSG_FEEDBACK_PELMORA = 2356;             // feedback message of the product line
inline constexpr u32 MSG_GUI_APPG_ERROR_LIST = 2357;          // error list of the product line
inline constexpr u32 MSG_GUI_APPG_PAIR_MORE_ERRORS = 2358;    // further errors of a pair
inline constexpr u32 MSG_KW_SAFESTORE_PATH = 2632;            // keyword: safe-storage path
inline constexpr u32 MSG_KW_AUDIT_FILE = 2633;                // keyword: audit file
inline constexpr u32 MSG_KW_LOG_FILE = 2634;                  // keyword: log file
inline constexpr u32 MSG_KW_ASSERT_FILE = 2635;               // keyword: assertion file
inline constexpr u32 MSG_KW_TRACE_TO_CONSOLE = 2636;          // keyword: trace lines to the console printer
inline constexpr u32 MSG_WORD_NO = 2637;                      // value word: no
inline constexpr u32 MSG_WORD_YES = 2638;                     // value word: yes
inline constexpr u32 MSG_KW_TRACE = 2639;                     // keyword: tracing
inline constexpr u32 MSG_KW_ALLOW = 2640;                     // keyword: allow a console
inline constexpr u32 MSG_WORD_PROTOCOL_1 = 2641;              // protocol word of protocol 1
inline constexpr u32 MSG_WORD_SPX = 2642;                     // protocol word of protocol 4
inline constexpr u32 MSG_WORD_TCP = 2643;                     // protocol word of protocol 2
inline constexpr u32 MSG_WORD_TCP6 = 2644;                    // protocol word of protocol 7
inline constexpr u32 MSG_WORD_ALL_CONSOLES = 2645;            // value word: every console
inline constexpr u32 MSG_KW_PROTOCOL = 2646;                  // keyword: enabled protocols
inline constexpr u32 MSG_KW_PAYLOAD_DISK_LIMIT = 2647;        // keyword: payload disk limit
inline constexpr u32 MSG_KW_CLKSYNC_READ_RETRIES = 2648;      // keyword: clock read retries
inline constexpr u32 MSG_KW_CLKSYNC_READ_LIMIT = 2649;        // keyword: clock read limit
inline constexpr u32 MSG_KW_PAYLOAD_MEMORY_LIMIT = 2650;      // keyword: payload memory limit
inline constexpr u32 MSG_KW_PAYLOAD_DISK_THRESHOLD = 2651;    // keyword: payload disk threshold
inline constexpr u32 MSG_WORD_ALL_PROTOCOLS = 2652;           // value word: every protocol
inline constexpr u32 MSG_KW_SECURITY_AUDITING = 2653;         // keyword: security-auditing level
inline constexpr u32 MSG_WORD_AUDIT_OFF = 2654;               // level word 1
inline constexpr u32 MSG_WORD_AUDIT_REJECTED = 2655;          // level word 2
inline constexpr u32 MSG_WORD_AUDIT_ACCEPTED = 2656;          // level word 3
inline constexpr u32 MSG_WORD_AUDIT_ALL = 2657;               // level word 4
inline constexpr u32 MSG_KW_CPU_INTERVAL = 2658;              // keyword: CPU sampling interval
inline constexpr u32 MSG_KW_SCRIPT_OPTION = 2659;             // keyword: script option (keep the script's port-share default)
inline constexpr u32 MSG_KW_LOCAL_PORT_EXEC1 = 2660;          // keyword: local port for execute type 1
inline constexpr u32 MSG_KW_LOCAL_PORT_EXEC3 = 2661;          // keyword: local port for execute type 3
inline constexpr u32 MSG_KW_FREE_TEXT = 2662;                 // keyword: two free texts
inline constexpr u32 MSG_LISTENER_STARTED = 2664;             // "%m": the control listener runs for that protocol
inline constexpr u32 MSG_AUDIT_HEADER = 2674;                 // first line of a new audit file
inline constexpr u32 MSG_AUDIT_RECORD = 2675;                 // "%s %m %s %m %s %m %m %s": one security-audit record
inline constexpr u32 MSG_AUDIT_REFUSED = 2676;                // audit result: refused
inline constexpr u32 MSG_AUDIT_ALLOWED = 2677;                // audit result: allowed
inline constexpr u32 MSG_AUDIT_EVENT_SETUP = 2678;            // audit event: setup admission
inline constexpr u32 MSG_AUDIT_EVENT_SETUP_2 = 2679;          // audit event: second admission event
inline constexpr u32 MSG_AUDIT_EVENT_END = 2681;              // audit event: end of a test
inline constexpr u32 MSG_AUDIT_EVENT_END_2 = 2682;            // audit event: second end event
inline constexpr u32 MSG_INI_READING = 2684;                  // "%s": reading the settings file
inline constexpr u32 MSG_INI_FAILED = 2685;                   // the settings file had an error
inline constexpr u32 MSG_SETTINGS_TITLE = 2686;               // settings listing: title
inline constexpr u32 MSG_SETTINGS_ALL_PROTOCOLS = 2687;       // settings listing: every protocol enabled
inline constexpr u32 MSG_SETTINGS_PROTOCOL = 2688;            // "%m": settings listing: one enabled protocol
inline constexpr u32 MSG_SETTINGS_ALLOW_ALL = 2689;           // settings listing: every console allowed
inline constexpr u32 MSG_SETTINGS_ALLOW_NONE = 2690;          // settings listing: no console allowed
inline constexpr u32 MSG_SETTINGS_ALLOW_ENTRY = 2691;         // "%m %s": settings listing: one allowed console
inline constexpr u32 MSG_SETTINGS_SERVER_ENTRY = 2692;        // "%m %s": settings listing: one server entry
inline constexpr u32 MSG_SETTINGS_STREAM_BIND = 2694;         // settings listing: stream bind mode on
inline constexpr u32 MSG_SETTINGS_AUDIT_FILE = 2695;          // "%s": settings listing: audit file
inline constexpr u32 MSG_SETTINGS_AUDIT_LEVEL = 2696;         // "%m": settings listing: security-auditing level
inline constexpr u32 MSG_AUDIT_LEVEL_BASE = 2698;             // plus the security-auditing level (0 to 4): the level's name
inline constexpr u32 MSG_AUDIT_LEVEL_OFF = 2699;              // level name 1
inline constexpr u32 MSG_AUDIT_LEVEL_REJECTED = 2700;         // level name 2
inline constexpr u32 MSG_AUDIT_LEVEL_ACCEPTED = 2701;         // level name 3
inline constexpr u32 MSG_AUDIT_LEVEL_ALL = 2702;              // level name 4
inline constexpr u32 MSG_AUDIT_WAITING_CAP = 2703;            // "%s %d %s %d %d": time, connections closed, latest address, limits per address and in all
inline constexpr u32 MSG_AUDIT_HANDOFF_CAP = 2704;            // "%s %d %s %d %d": time, hand-offs refused, latest sender, limits per sender and in all
inline constexpr u32 MSG_VERSION_MISMATCH = 2713;             // "%d %02d %s": common library major, minor, build
inline constexpr u32 MSG_STOP_SENT = 2714;                    // a running endpoint was asked to stop
inline constexpr u32 MSG_STOP_NOT_SENT = 2715;                // no running endpoint to stop
inline constexpr u32 MSG_ENDPOINT_STOPPING = 2719;            // shutdown begins
inline constexpr u32 MSG_USAGE = 2720;                        // usage text of the program's options
inline constexpr u32 MSG_KW_SECOND_PATH = 2723;               // keyword: second path
inline constexpr u32 MSG_INI_PATH_SET = 2724;                 // "%s %lu %s": file, line, keyword
inline constexpr u32 MSG_KW_SERVER = 2725;                    // keyword: server entry
inline constexpr u32 MSG_KW_SERVER_2 = 2726;                  // keyword: second keyword for a server entry
inline constexpr u32 MSG_KW_LOG_OPTION = 2727;                // keyword: log option
inline constexpr u32 MSG_WORD_LOG_NORMAL = 2728;              // log option word: 0
inline constexpr u32 MSG_WORD_LOG_EXTENDED = 2729;            // log option word: 1
inline constexpr u32 MSG_KW_END2END = 2730;                   // keyword: end-to-end flags
inline constexpr u32 MSG_WORD_GROUP_A = 2731;                 // end-to-end group A (flags 0 to 3)
inline constexpr u32 MSG_WORD_GROUP_B = 2732;                 // end-to-end group B (flags 4 and 5)
inline constexpr u32 MSG_WORD_ALL_FLAGS = 2733;               // end-to-end: every flag of the group
inline constexpr u32 MSG_WORD_FLAG_C = 2734;                  // end-to-end: flag 2 in group A
inline constexpr u32 MSG_WORD_FLAG_B = 2735;                  // end-to-end: flag 1 in group A
inline constexpr u32 MSG_WORD_FLAG_A = 2736;                  // end-to-end: flag 0 in group A
inline constexpr u32 MSG_WORD_FLAG_D = 2737;                  // end-to-end: flag 3 in group A, flag 4 in group B
inline constexpr u32 MSG_WORD_FLAG_E = 2738;                  // end-to-end: flag 5 in group B
inline constexpr u32 MSG_KW_LIMIT = 2739;                     // keyword: a test limit
inline constexpr u32 MSG_WORD_LIMIT_CONSOLE = 2740;           // limit word 1: tests per console
inline constexpr u32 MSG_WORD_LIMIT_TOTAL = 2741;             // limit word 2: tests of all consoles
inline constexpr u32 MSG_WORD_LIMIT_3 = 2742;                 // limit word 3
inline constexpr u32 MSG_WORD_LIMIT_4 = 2743;                 // limit word 4
inline constexpr u32 MSG_KW_CHOICE = 2744;                    // keyword: choice word
inline constexpr u32 MSG_WORD_CHOICE_2 = 2745;                // choice value 2
inline constexpr u32 MSG_WORD_CHOICE_4 = 2746;                // choice value 4
inline constexpr u32 MSG_KW_RESERVED = 2747;                  // looked up with the keywords, accepted nowhere
inline constexpr u32 MSG_KW_STREAM_BIND_MODE = 2748;          // keyword: stream bind mode
inline constexpr u32 MSG_KW_CLKSYNC_FLAG = 2749;              // keyword: clock-synchronisation flag
inline constexpr u32 MSG_KW_TEST_COMM_FLAG = 2750;            // keyword: test-connection flag
inline constexpr u32 MSG_KW_SPARE_FLAG_1 = 2751;              // keyword: first further flag
inline constexpr u32 MSG_KW_SPARE_FLAG_2 = 2752;              // keyword: second further flag
inline constexpr u32 MSG_KW_CLKSYNC_JITTER_LOW = 2753;        // keyword: clock-synchronisation jitter low
inline constexpr u32 MSG_KW_CLKSYNC_JITTER_HIGH = 2754;       // keyword: clock-synchronisation jitter high
inline constexpr u32 MSG_KW_ENCRYPTION = 2756;                // keyword: encipher setup records
inline constexpr u32 MSG_ASSERT_HOOK = 2757;                  // "%s": assertion line handed to a registered hook
inline constexpr u32 MSG_BANNER = 2762;                       // "%s %d %01d %s": program, major, minor, build type text
inline constexpr u32 MSG_BANNER_BUILD = 2773;                 // "%s": build text
inline constexpr u32 MSG_LOCATION_BASE = 2782;                // plus a status location (1 to 4): the location's name
inline constexpr u32 MSG_LOCATION_CONSOLE = 2783;             // location name: console
inline constexpr u32 MSG_LOCATION_CLIENT = 2784;              // location name: E1 and the endpoint's own work
inline constexpr u32 MSG_LOCATION_SERVER = 2785;              // location name: E2
inline constexpr u32 MSG_LOCATION_MASTER = 2786;              // location name: background services
inline constexpr u32 MSG_BUILD_TYPE_BASE = 2794;              // plus the build type: the build type's name
inline constexpr u32 MSG_BUILD_TYPE_ENDPOINT = 2796;          // build type 2 name
inline constexpr u32 MSG_STACK_MULTICAST_YES = 2968;          // probe: multicast TTL readable
inline constexpr u32 MSG_STACK_MULTICAST_NO = 2969;           // probe: multicast TTL not readable
inline constexpr u32 MSG_STACK_NODELAY_YES = 2972;            // probe: no-delay option set
inline constexpr u32 MSG_STACK_NODELAY_NO = 2973;             // probe: no-delay option refused
inline constexpr u32 MSG_STACK_QOS_YES = 2974;                // probe: quality of service available
inline constexpr u32 MSG_STACK_QOS_NO = 2975;                 // probe: quality of service not available
inline constexpr u32 MSG_STACK_EXTENDED_NO = 2977;            // probe: further stack capability not available
inline constexpr u32 MSG_CONTACT_LINE = 2985;                 // "%m %s %s %s %s %s": a contact as one text line
inline constexpr u32 MSG_AUDIT_NO_PROTOCOL = 5282;            // audit: no protocol or result to name
inline constexpr u32 MSG_CFG_LARGEST_BUFFER = 5328;           // configuration label: largest buffer
inline constexpr u32 MSG_CFG_UDP_DATAGRAM = 5329;             // configuration label: UDP datagram size
inline constexpr u32 MSG_CFG_RTP_DATAGRAM = 5330;             // configuration label: RTP datagram size
inline constexpr u32 MSG_CFG_MEMORY = 5333;                   // configuration label: physical memory
inline constexpr u32 MSG_CFG_KIB_FORMAT = 5334;               // configuration value: a size in KiB
inline constexpr u32 MSG_CFG_MIB_FORMAT = 5335;               // configuration value: a size in MiB
inline constexpr u32 MSG_CFG_OS_MAJOR = 5336;                 // configuration label: OS major version
inline constexpr u32 MSG_CFG_OS_MINOR = 5337;                 // configuration label: OS minor version
inline constexpr u32 MSG_CFG_OS_BUILD = 5338;                 // configuration label: OS build number
inline constexpr u32 MSG_CFG_OS_SERVICE_PACK = 5339;          // configuration label: OS service pack
inline constexpr u32 MSG_CFG_STACK_NAME = 5343;               // configuration label: protocol stack
inline constexpr u32 MSG_CFG_STACK_VERSION = 5344;            // configuration label: stack version
inline constexpr u32 MSG_CFG_STACK_API_VERSION = 5345;        // configuration label: stack API version
inline constexpr u32 MSG_CFG_PAYLOAD_DISK_THRESHOLD = 5346;   // configuration label: payload disk threshold
inline constexpr u32 MSG_CFG_PAYLOAD_MEMORY_LIMIT = 5347;     // configuration label: payload memory limit
inline constexpr u32 MSG_CFG_PAYLOAD_DISK_AVAILABLE = 5348;   // configuration label: payload disk space left
inline constexpr u32 MSG_CFG_ENCRYPTION = 5349;               // configuration label: encryption
inline constexpr u32 MSG_CFG_ENCRYPTION_ON = 5350;            // configuration value: encryption on
inline constexpr u32 MSG_CFG_ENCRYPTION_OFF = 5351;           // configuration value: encryption off
inline constexpr u32 MSG_STACK_NAME_BASE = 5352;              // plus a stack code: the stack's name (code 0: not identified)
inline constexpr u32 MSG_STACK_NAME_MICROSOFT = 5356;         // stack code 4
inline constexpr u32 MSG_STACK_NAME_SUPERTCP = 5357;          // stack code 5
inline constexpr u32 MSG_STACK_NAME_REFLECTION = 5358;        // stack code 6
inline constexpr u32 MSG_STACK_NAME_NETMANAGE = 5359;         // stack code 7
inline constexpr u32 MSG_DATA_FILE_NAME_BASE = 5436;          // plus a data type (0, 3 to 25): its "cmpfiles" file name
inline constexpr u32 MSG_PROTOCOL_NAME_BASE = 5469;           // plus a protocol number (0 to 10): the protocol's name

// How a catalog text is used, which decides its form in the catalog:
//  message: shown with its "TVN%04u: " identifier (status and error texts);
//  text:    printed bare (listings, labels, banner and audit lines);
//  word:    a keyword or value word of endpoint.ini, one token compared
//           without regard to case;
//  piece:   inserted into another text ("%m", or formatted into a buffer that
//           is then inserted), so it has no identifier and ends in "%0" so that
//           no line feed lands in the middle of the text around it.
enum class message_use : u8 { message, text, word, piece };

struct message_catalog_entry {
    u32 number;
    u8 replacements;  // the most replacements any caller passes
    message_use use;
};

// Every number the catalog must hold a text for. The bases above that have no
// text of their own (a location or build type of 0 never occurs) are left out;
// the data-file and protocol names are listed by their offsets.
inline constexpr message_catalog_entry message_catalog_entries[] = {
    {MSG_CATALOG_BUILD, 0, message_use::text},
    {MSG_CATALOG_MISMATCH, 2, message_use::message},
    {MSG_NO_MEMORY, 0, message_use::message},
    {MSG_FILE_ERROR, 2, message_use::message},
    {MSG_FILE_WRONG_TYPE, 0, message_use::message},
    {MSG_FILE_FOREIGN_IDENTITY, 0, message_use::message},
    {MSG_FILE_BAD_SIGNATURE, 0, message_use::message},
    {MSG_FILE_BAD_CRC, 0, message_use::message},
    {MSG_FILE_SHORT_READ, 0, message_use::message},
    {MSG_UNKNOWN_DATA_TYPE, 0, message_use::message},
    {MSG_FILESPEC_TOO_LONG, 0, message_use::message},
    {MSG_BAD_SIGNATURE, 0, message_use::message},
    {MSG_BAD_IDENTITY, 0, message_use::message},
    {MSG_MALFORMED_RECORD, 0, message_use::message},
    {MSG_REQUIREMENTS_UNMET, 2, message_use::message},
    {MSG_INTERNAL_ERROR, 0, message_use::message},
    {MSG_HOST_NOT_FOUND, 1, message_use::message},
    {MSG_NAME_SERVER_FAILURE, 1, message_use::message},
    {MSG_NAME_RESOLUTION_FAILED, 1, message_use::message},
    {MSG_SOCKET_CALL_ERROR, 2, message_use::message},
    {MSG_LOG_RESOLVE_FAILED, 5, message_use::message},
    {MSG_LOG_RESOLVE_LOCAL, 4, message_use::message},
    {MSG_PROTOCOL_UNSUPPORTED, 0, message_use::message},
    {MSG_NAMED_OBJECT_FAILED, 0, message_use::message},
    {MSG_ALREADY_RUNNING, 0, message_use::message},
    {MSG_NETWORK_UNAVAILABLE, 1, message_use::message},
    {MSG_REPORT_UNDELIVERED, 0, message_use::message},
    {MSG_EVENT_INTERNAL_FAILURE, 0, message_use::message},
    {MSG_SYSTEM_ERROR, 1, message_use::message},
    {MSG_COMM_TIMEOUT, 1, message_use::message},
    {MSG_NETWORK_UNREACHABLE, 1, message_use::message},
    {MSG_CONNECTION_ABORTED, 1, message_use::message},
    {MSG_PROTOCOL_UNAVAILABLE, 1, message_use::message},
    {MSG_CONNECTION_REFUSED, 1, message_use::message},
    {MSG_TRANSFER_TOO_LARGE, 3, message_use::message},
    {MSG_ADDRESS_IN_USE, 1, message_use::message},
    {MSG_UNEXPECTED_SOCKET_ERROR, 1, message_use::message},
    {MSG_ADDRESS_NOT_AVAILABLE, 1, message_use::message},
    {MSG_NO_SOCKET_BUFFERS, 1, message_use::message},
    {MSG_LOG_SOCKET_ERROR, 5, message_use::message},
    {MSG_CONSOLE_TOO_OLD_FOR_PROTOCOL, 0, message_use::message},
    {MSG_RECEIVE_TIMEOUT, 1, message_use::message},
    {MSG_RETRANSMIT_LIMIT, 1, message_use::message},
    {MSG_BIND_FAILED, 2, message_use::message},
    {MSG_DATAGRAM_TOO_LARGE, 2, message_use::message},
    {MSG_HOST_UNREACHABLE, 1, message_use::message},
    {MSG_CALL_INTERRUPTED, 1, message_use::message},
    {MSG_INI_UNKNOWN_KEYWORD, 3, message_use::message},
    {MSG_INI_KEYWORD_REPEATED, 3, message_use::message},
    {MSG_INI_BAD_VALUE, 3, message_use::message},
    {MSG_INI_LINE_TOO_LONG, 2, message_use::message},
    {MSG_INI_EXTRA_TOKEN, 4, message_use::message},
    {MSG_INI_BAD_AUDIT_LEVEL, 4, message_use::message},
    {MSG_INI_BAD_WORD, 4, message_use::message},
    {MSG_INI_AFTER_ALL, 5, message_use::message},
    {MSG_INI_MISSING_ADDRESS, 3, message_use::message},
    {MSG_INI_ALL_AFTER_ENTRIES, 5, message_use::message},
    {MSG_INI_ADDRESS_TOO_LONG, 4, message_use::message},
    {MSG_CONSOLE_NOT_ALLOWED, 2, message_use::message},
    {MSG_DATA_MISMATCH, 0, message_use::message},
    {MSG_INI_PROTOCOL_NOT_OFFERED, 3, message_use::message},
    {MSG_PARTNER_CLOSED, 1, message_use::message},
    {MSG_DATA_FILE_EMPTY, 0, message_use::message},
    {MSG_CONSOLE_REFUSED_REPORT, 0, message_use::message},
    {MSG_NO_CONSOLE_ALLOWED, 2, message_use::message},
    {MSG_PORT_UNAVAILABLE, 1, message_use::message},
    {MSG_ACCEPT_TIMEOUT, 1, message_use::message},
    {MSG_SHUTTING_DOWN, 0, message_use::message},
    {MSG_QOS_UNSUPPORTED, 1, message_use::message},
    {MSG_QOS_ERROR, 1, message_use::message},
    {MSG_MULTICAST_JOIN_FAILED, 2, message_use::message},
    {MSG_LOG_UNEXPECTED_SOCKET_ERROR, 6, message_use::message},
    {MSG_INI_BAD_CPU_INTERVAL, 3, message_use::message},
    {MSG_RETIRED_ERROR, 0, message_use::message},
    {MSG_HTTP_BAD_RESPONSE, 0, message_use::message},
    {MSG_UNKNOWN_COMMAND, 0, message_use::message},
    {MSG_SYSTEM_CALL_FAILED, 2, message_use::message},
    {MSG_STATSMON_START_FAILED, 0, message_use::message},
    {MSG_PRIORITY_NOT_RAISED, 0, message_use::message},
    {MSG_SOCKET_TYPE_UNSUPPORTED, 1, message_use::message},
    {MSG_CLOCK_FAILURE, 0, message_use::message},
    {MSG_TOTAL_TEST_LIMIT, 1, message_use::message},
    {MSG_CONSOLE_TEST_LIMIT, 1, message_use::message},
    {MSG_END2END_DISABLED, 1, message_use::message},
    {MSG_PAYLOAD_PORT_SHARE_CONFLICT, 0, message_use::message},
    {MSG_PAYLOAD_NO_DISK, 2, message_use::message},
    {MSG_PAYLOAD_NO_MEMORY, 2, message_use::message},
    {MSG_PAYLOAD_NOT_CACHED, 0, message_use::message},
    {MSG_DIGEST_CHECK_UNSUPPORTED, 0, message_use::message},
    {MSG_PAYLOAD_MEMORY_COPY, 0, message_use::message},
    {MSG_E1_TOO_OLD_FOR_ENCRYPTION, 0, message_use::message},
    {MSG_TIMER_DRIFT, 2, message_use::message},
    {MSG_HANDOFF_SENDER_LIMIT, 2, message_use::message},
    {MSG_HANDOFF_TOTAL_LIMIT, 1, message_use::message},
    {MSG_REPEATED_ANSWERS_LIMIT, 1, message_use::message},
    {MSG_CLOCK_SYNC_REFUSED_COUNT, 2, message_use::message},
    {MSG_CLOCK_SYNC_SEND_FAILED_COUNT, 2, message_use::message},
    {MSG_FILE_NAME, 1, message_use::message},
    {MSG_INFO_SENSE_DATA, 1, message_use::piece},
    {MSG_RUNTST_STOP_REQUESTED, 0, message_use::message},
    {MSG_FILE_VERSION_LOG, 0, message_use::message},
    {MSG_FEEDBACK_PELMORA, 0, message_use::message},
    {MSG_GUI_APPG_ERROR_LIST, 0, message_use::message},
    {MSG_GUI_APPG_PAIR_MORE_ERRORS, 0, message_use::message},
    {MSG_KW_SAFESTORE_PATH, 0, message_use::word},
    {MSG_KW_AUDIT_FILE, 0, message_use::word},
    {MSG_KW_LOG_FILE, 0, message_use::word},
    {MSG_KW_ASSERT_FILE, 0, message_use::word},
    {MSG_KW_TRACE_TO_CONSOLE, 0, message_use::word},
    {MSG_WORD_NO, 0, message_use::word},
    {MSG_WORD_YES, 0, message_use::word},
    {MSG_KW_TRACE, 0, message_use::word},
    {MSG_KW_ALLOW, 0, message_use::word},
    {MSG_WORD_PROTOCOL_1, 0, message_use::word},
    {MSG_WORD_SPX, 0, message_use::word},
    {MSG_WORD_TCP, 0, message_use::word},
    {MSG_WORD_TCP6, 0, message_use::word},
    {MSG_WORD_ALL_CONSOLES, 0, message_use::word},
    {MSG_KW_PROTOCOL, 0, message_use::word},
    {MSG_KW_PAYLOAD_DISK_LIMIT, 0, message_use::word},
    {MSG_KW_CLKSYNC_READ_RETRIES, 0, message_use::word},
    {MSG_KW_CLKSYNC_READ_LIMIT, 0, message_use::word},
    {MSG_KW_PAYLOAD_MEMORY_LIMIT, 0, message_use::word},
    {MSG_KW_PAYLOAD_DISK_THRESHOLD, 0, message_use::word},
    {MSG_WORD_ALL_PROTOCOLS, 0, message_use::word},
    {MSG_KW_SECURITY_AUDITING, 0, message_use::word},
    {MSG_WORD_AUDIT_OFF, 0, message_use::word},
    {MSG_WORD_AUDIT_REJECTED, 0, message_use::word},
    {MSG_WORD_AUDIT_ACCEPTED, 0, message_use::word},
    {MSG_WORD_AUDIT_ALL, 0, message_use::word},
    {MSG_KW_CPU_INTERVAL, 0, message_use::word},
    {MSG_KW_SCRIPT_OPTION, 0, message_use::word},
    {MSG_KW_LOCAL_PORT_EXEC1, 0, message_use::word},
    {MSG_KW_LOCAL_PORT_EXEC3, 0, message_use::word},
    {MSG_KW_FREE_TEXT, 0, message_use::word},
    {MSG_LISTENER_STARTED, 1, message_use::text},
    {MSG_AUDIT_HEADER, 0, message_use::text},
    {MSG_AUDIT_RECORD, 8, message_use::text},
    {MSG_AUDIT_REFUSED, 0, message_use::piece},
    {MSG_AUDIT_ALLOWED, 0, message_use::piece},
    {MSG_AUDIT_EVENT_SETUP, 0, message_use::piece},
    {MSG_AUDIT_EVENT_SETUP_2, 0, message_use::piece},
    {MSG_AUDIT_EVENT_END, 0, message_use::piece},
    {MSG_AUDIT_EVENT_END_2, 0, message_use::piece},
    {MSG_INI_READING, 1, message_use::text},
    {MSG_INI_FAILED, 0, message_use::message},
    {MSG_SETTINGS_TITLE, 0, message_use::text},
    {MSG_SETTINGS_ALL_PROTOCOLS, 0, message_use::text},
    {MSG_SETTINGS_PROTOCOL, 1, message_use::text},
    {MSG_SETTINGS_ALLOW_ALL, 0, message_use::text},
    {MSG_SETTINGS_ALLOW_NONE, 0, message_use::text},
    {MSG_SETTINGS_ALLOW_ENTRY, 2, message_use::text},
    {MSG_SETTINGS_SERVER_ENTRY, 2, message_use::text},
    {MSG_SETTINGS_STREAM_BIND, 0, message_use::text},
    {MSG_SETTINGS_AUDIT_FILE, 1, message_use::text},
    {MSG_SETTINGS_AUDIT_LEVEL, 1, message_use::text},
    {MSG_AUDIT_LEVEL_BASE, 0, message_use::piece},
    {MSG_AUDIT_LEVEL_OFF, 0, message_use::piece},
    {MSG_AUDIT_LEVEL_REJECTED, 0, message_use::piece},
    {MSG_AUDIT_LEVEL_ACCEPTED, 0, message_use::piece},
    {MSG_AUDIT_LEVEL_ALL, 0, message_use::piece},
    {MSG_AUDIT_WAITING_CAP, 5, message_use::text},
    {MSG_AUDIT_HANDOFF_CAP, 5, message_use::text},
    {MSG_VERSION_MISMATCH, 3, message_use::message},
    {MSG_STOP_SENT, 0, message_use::piece},
    {MSG_STOP_NOT_SENT, 0, message_use::piece},
    {MSG_ENDPOINT_STOPPING, 0, message_use::piece},
    {MSG_USAGE, 0, message_use::piece},
    {MSG_KW_SECOND_PATH, 0, message_use::word},
    {MSG_INI_PATH_SET, 3, message_use::text},
    {MSG_KW_SERVER, 0, message_use::word},
    {MSG_KW_SERVER_2, 0, message_use::word},
    {MSG_KW_LOG_OPTION, 0, message_use::word},
    {MSG_WORD_LOG_NORMAL, 0, message_use::word},
    {MSG_WORD_LOG_EXTENDED, 0, message_use::word},
    {MSG_KW_END2END, 0, message_use::word},
    {MSG_WORD_GROUP_A, 0, message_use::word},
    {MSG_WORD_GROUP_B, 0, message_use::word},
    {MSG_WORD_ALL_FLAGS, 0, message_use::word},
    {MSG_WORD_FLAG_C, 0, message_use::word},
    {MSG_WORD_FLAG_B, 0, message_use::word},
    {MSG_WORD_FLAG_A, 0, message_use::word},
    {MSG_WORD_FLAG_D, 0, message_use::word},
    {MSG_WORD_FLAG_E, 0, message_use::word},
    {MSG_KW_LIMIT, 0, message_use::word},
    {MSG_WORD_LIMIT_CONSOLE, 0, message_use::word},
    {MSG_WORD_LIMIT_TOTAL, 0, message_use::word},
    {MSG_WORD_LIMIT_3, 0, message_use::word},
    {MSG_WORD_LIMIT_4, 0, message_use::word},
    {MSG_KW_CHOICE, 0, message_use::word},
    {MSG_WORD_CHOICE_2, 0, message_use::word},
    {MSG_WORD_CHOICE_4, 0, message_use::word},
    {MSG_KW_RESERVED, 0, message_use::word},
    {MSG_KW_STREAM_BIND_MODE, 0, message_use::word},
    {MSG_KW_CLKSYNC_FLAG, 0, message_use::word},
    {MSG_KW_TEST_COMM_FLAG, 0, message_use::word},
    {MSG_KW_SPARE_FLAG_1, 0, message_use::word},
    {MSG_KW_SPARE_FLAG_2, 0, message_use::word},
    {MSG_KW_CLKSYNC_JITTER_LOW, 0, message_use::word},
    {MSG_KW_CLKSYNC_JITTER_HIGH, 0, message_use::word},
    {MSG_KW_ENCRYPTION, 0, message_use::word},
    {MSG_ASSERT_HOOK, 1, message_use::text},
    {MSG_BANNER, 4, message_use::text},
    {MSG_BANNER_BUILD, 1, message_use::piece},
    {MSG_LOCATION_CONSOLE, 0, message_use::piece},
    {MSG_LOCATION_CLIENT, 0, message_use::piece},
    {MSG_LOCATION_SERVER, 0, message_use::piece},
    {MSG_LOCATION_MASTER, 0, message_use::piece},
    {MSG_BUILD_TYPE_ENDPOINT, 0, message_use::piece},
    {MSG_STACK_MULTICAST_YES, 0, message_use::text},
    {MSG_STACK_MULTICAST_NO, 0, message_use::text},
    {MSG_STACK_NODELAY_YES, 0, message_use::text},
    {MSG_STACK_NODELAY_NO, 0, message_use::text},
    {MSG_STACK_QOS_YES, 0, message_use::text},
    {MSG_STACK_QOS_NO, 0, message_use::text},
    {MSG_STACK_EXTENDED_NO, 0, message_use::text},
    {MSG_CONTACT_LINE, 6, message_use::piece},
    {MSG_AUDIT_NO_PROTOCOL, 0, message_use::piece},
    {MSG_CFG_LARGEST_BUFFER, 0, message_use::text},
    {MSG_CFG_UDP_DATAGRAM, 0, message_use::text},
    {MSG_CFG_RTP_DATAGRAM, 0, message_use::text},
    {MSG_CFG_MEMORY, 0, message_use::text},
    {MSG_CFG_KIB_FORMAT, 1, message_use::piece},
    {MSG_CFG_MIB_FORMAT, 1, message_use::piece},
    {MSG_CFG_OS_MAJOR, 0, message_use::text},
    {MSG_CFG_OS_MINOR, 0, message_use::text},
    {MSG_CFG_OS_BUILD, 0, message_use::text},
    {MSG_CFG_OS_SERVICE_PACK, 0, message_use::text},
    {MSG_CFG_STACK_NAME, 0, message_use::text},
    {MSG_CFG_STACK_VERSION, 0, message_use::text},
    {MSG_CFG_STACK_API_VERSION, 0, message_use::text},
    {MSG_CFG_PAYLOAD_DISK_THRESHOLD, 0, message_use::text},
    {MSG_CFG_PAYLOAD_MEMORY_LIMIT, 0, message_use::text},
    {MSG_CFG_PAYLOAD_DISK_AVAILABLE, 0, message_use::text},
    {MSG_CFG_ENCRYPTION, 0, message_use::text},
    {MSG_CFG_ENCRYPTION_ON, 0, message_use::piece},
    {MSG_CFG_ENCRYPTION_OFF, 0, message_use::piece},
    {MSG_STACK_NAME_BASE, 0, message_use::piece},
    {MSG_STACK_NAME_MICROSOFT, 0, message_use::piece},
    {MSG_STACK_NAME_SUPERTCP, 0, message_use::piece},
    {MSG_STACK_NAME_REFLECTION, 0, message_use::piece},
    {MSG_STACK_NAME_NETMANAGE, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 0, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 3, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 4, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 5, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 6, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 7, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 8, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 9, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 10, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 11, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 12, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 13, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 14, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 15, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 16, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 17, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 18, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 19, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 20, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 21, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 22, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 23, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 24, 0, message_use::piece},
    {MSG_DATA_FILE_NAME_BASE + 25, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 0, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 1, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 2, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 3, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 4, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 5, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 6, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 7, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 8, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 9, 0, message_use::piece},
    {MSG_PROTOCOL_NAME_BASE + 10, 0, message_use::piece},
};
// added by comm
inline constexpr u32 MSG_RESOLVE_FAILED = 144;            // name resolution: temporary or no data
inline constexpr u32 MSG_RESOLVE_UNEXPECTED = 153;        // name resolution: unexpected error
inline constexpr u32 MSG_SOCKET_CALL = 154;               // advanced "%d %s": error, call name
inline constexpr u32 MSG_PROTOCOL_NOT_SUPPORTED = 178;    // protocol not supported
inline constexpr u32 MSG_SOCKET_STARTUP = 184;            // "%d": socket library start-up failed
inline constexpr u32 MSG_NETWORK_DOWN = 203;              // "%m"
inline constexpr u32 MSG_TRANSFER_TOO_LONG = 205;         // "%lu %m %lu"
inline constexpr u32 MSG_NO_BUFFERS = 210;                // "%m"
inline constexpr u32 MSG_DATAGRAM_TOO_LONG = 220;         // "%lu %m"
inline constexpr u32 MSG_INTERRUPTED = 226;               // "%m"
inline constexpr u32 MSG_PEER_CLOSED = 245;               // "%m"
inline constexpr u32 MSG_PORT_REFUSED = 264;              // "%d" / "%m": access or port in use
inline constexpr u32 MSG_OPERATION_NOT_SUPPORTED = 283;   // "%m"
inline constexpr u32 MSG_QOS_FAILURE = 284;               // "%m"
inline constexpr u32 MSG_MULTICAST_JOIN = 285;            // "%s %s": group, local address
inline constexpr u32 MSG_LOG_SOCKET_TRACEBACK = 310;      // log "%s %s %s %ld %s %s"
inline constexpr u32 MSG_SOCKET_TYPE_NOT_SUPPORTED = 356; // "%m"
inline constexpr u32 MSG_STOP_REQUESTED = 2354;           // a wait was cancelled
inline constexpr u32 MSG_PROBE_MULTICAST_YES = 2968;
inline constexpr u32 MSG_PROBE_MULTICAST_NO = 2969;
inline constexpr u32 MSG_PROBE_NODELAY_YES = 2972;
inline constexpr u32 MSG_PROBE_NODELAY_NO = 2973;
inline constexpr u32 MSG_PROBE_QOS_YES = 2974;
inline constexpr u32 MSG_PROBE_QOS_NO = 2975;
inline constexpr u32 MSG_PROBE_DONE = 2977;
