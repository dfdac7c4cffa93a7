// File specifications: the name of a file as one text with its folder part.
#pragma once
#include "foundation/tvntypes.h"

inline constexpr u32 FILESPEC_FILESPEC_SIZE = 601;

struct filespec_desc {
    char* filespec;  // owned, FILESPEC_FILESPEC_SIZE + 1 bytes
    u8 path_only;
    u8 filename_only;
    u8 temporary;
};

filespec_desc* filespec_create();
void filespec_destroy(filespec_desc* spec);
const char* filespec_get(const filespec_desc* spec);
void filespec_set(filespec_desc* spec, const char* text);
