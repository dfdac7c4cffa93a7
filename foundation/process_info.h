// Program identity and process globals: versions, build type, product kind,
// identity text and protocol signatures, program arguments, program directory,
// the operating-system information words, and the once-per-process start-up of
// the common library. The values themselves are in foundation/identity.h.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/default_ports.h"
#include "foundation/return_codes.h"

inline constexpr u32 PRODUCT_UNINITIALIZED = 0;
inline constexpr u32 PRODUCT_ENDPOINT = 2;  // selects the endpoint's message catalog

// 6, 30 and "078"; build_text points at static text.
void process_info_get_version(u32* major, u32* minor, const char** build_text);
u8 process_info_get_build_type();

void process_info_set_product(u32 kind);
// Asserts that the kind was set.
u32 process_info_get_product();

const char* process_info_get_identity_text();
// Reads exactly IDENTITY_COMPARE_LENGTH (32) bytes; 0 when they equal the first 32
// bytes of the identity text.
int process_info_compare_identity(const void* bytes);
// 4 bytes; an index above 3 gives signature 3.
const u8* process_info_get_signature(u32 index);

// Stores the program arguments (not copied: the vector must outlive its use).
void process_info_set_args(u32 argc, char** argv);
u32 process_info_get_argc();
char** process_info_get_argv();

// The program directory, without a trailing '/' (platform/program_dir.h).
const char* process_info_get_program_dir();

// No source on this platform: all read 0. process_info_get_os_type marks them as queried.
u32 process_info_get_os_type();
u32 process_info_get_os_word_2();
u8 process_info_get_os_byte_1();
u8 process_info_get_os_byte_2();
u8 process_info_get_os_byte_3();

// Once per process: the process-wide named mutex, then the global random
// generator. A second call returns TVN_RC_OKAY and makes nothing.
[[nodiscard]] tvn_rc process_info_init();
// Ends the payload-file cache (through the hook its owner registered) and clears
// the once word.
void process_info_term();
// The payload-file cache lives above the foundation, so its end is registered here.
void process_info_set_cache_term(void (*hook)());
