// Program identity and process globals: versions, product kind, identity text and
// protocol signatures, program arguments, program directory, default ports.
#pragma once
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

// The program directory, without a trailing '/'.
const char* execname_get_directory();
void product_set(u32 kind);
u32 product_get();

// The identity text shared with the console and written into program files;
// readers compare the first IDENTITY_COMPARE_SIZE bytes.
inline constexpr u32 IDENTITY_COMPARE_SIZE = 32;
const char* identity_get_text();
// 0 when the 32 bytes equal the first 32 bytes of the identity text.
int identity_compare(const char* text);
// The 4-byte protocol signature of index 0 to 3; a larger index gives signature 3.
const u8* identity_get_signature(u32 index);
