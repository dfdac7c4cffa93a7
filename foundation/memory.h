// The common allocator and the plain pair. The common pair takes the caller's
// source-file identification and line; a zero-size request is an assertion.
#pragma once
#include <cstddef>
#include "foundation/basic_types.h"

void* memory_alloc(std::size_t size, const char* source_id, u32 line);
void memory_free(void* memory);
void* memory_alloc_plain(std::size_t size);
void memory_free_plain(void* memory);
void memory_stub_void();
int memory_stub_zero(int a, int b, int c);
int memory_stub_one();
