// Program identity and process globals: versions, product kind, identity text and
// protocol signatures, program arguments, program directory, default ports.
#pragma once
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

// The program directory, without a trailing '/'.
const char* execname_get_directory();
void product_set(u32 kind);
u32 product_get();
