// Program identity and process globals: versions, build type, product kind,
// identity text and protocol signatures, program arguments, program directory,
// the operating-system information words, and the once-per-process start-up of
// the common library. The values themselves are in foundation/identity.h.
#pragma once
#include "foundation/pgmname.h"
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

inline constexpr u32 PRODUCT_UNINITIALIZED = 0;
inline constexpr u32 PRODUCT_ENDPOINT = 2;  // selects the endpoint's message catalog

// 6, 30 and "078"; build_text points at static text.
void gcommon_get_version(u32* major, u32* minor, const char** build_text);
u8 buildexe_get_build_type();

void product_set(u32 kind);
// Asserts that the kind was set.
u32 product_get();

const char* identity_get_text();
// Reads exactly IDENTITY_COMPARE_LENGTH (32) bytes; 0 when they equal the first 32
// bytes of the identity text.
int identity_compare(const void* bytes);
// 4 bytes; an index above 3 gives signature 3.
const u8* identity_get_signature(u32 index);

// Stores the program arguments (not copied: the vector must outlive its use).
void args_set(u32 argc, char** argv);
u32 args_get_argc();
char** args_get_argv();

// The program directory, without a trailing '/' (platform/progdir.h).
const char* execname_get_directory();

// No source on this platform: all read 0. opsys_get_type marks them as queried.
u32 opsys_get_type();
u32 opsys_get_word_2();
u8 opsys_get_byte_1();
u8 opsys_get_byte_2();
u8 opsys_get_byte_3();

// Once per process: the process-wide named mutex, then the global random
// generator. A second call returns TVN_RC_OKAY and makes nothing.
tvn_rc gcommon_init();
// Ends the payload-file cache (through the hook its owner registered) and clears
// the once word.
void gcommon_term();
// The payload-file cache lives above the foundation, so its end is registered here.
void gcommon_set_cache_term(void (*hook)());

// Stores a function's address into a slot that callers then call through.
template <class F>
inline int util_assign_function(F* function, F** slot) {
    *slot = function;
    return 0;
}
// added by comm: default ports and the process-wide listening sockets.
struct comm_desc;
struct status_desc;
// Protocol 2 (5, 6): the port text, and the process-wide TCP (UDP) listening
// socket lent to the connection, which then never closes it.
const char* pgmname_get_default_port(u8 protocol, comm_desc* comm);
// Opens the process-wide listening socket of protocol 2 or 5 on first use.
tvn_rc pgmname_resolve_port(u8 protocol, status_desc* status);
void pgmname_set_tcp_socket(int socket);
int pgmname_get_tcp_socket();
int pgmname_get_udp_socket();
// The foundation opens and lends those sockets through the communications
// layer, which registers its functions here at start-up.
struct pgmname_comm_hooks {
    tvn_rc (*open_listener)(u16 port, int* handle, status_desc* status, u8 protocol);
    void (*lend_socket)(comm_desc* comm, int socket);
    tvn_bool (*probe)();
};
void pgmname_register_comm(const pgmname_comm_hooks* hooks);
// Tests: closes the process-wide sockets and forgets them.
void pgmname_reset_sockets();
