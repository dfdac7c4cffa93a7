// The common allocator and the plain pair. The common pair takes the caller's
// source-file identification and line; a zero-size request is an assertion.
#pragma once
#include <cstddef>
#include "foundation/tvntypes.h"

void* mem_alloc(std::size_t size, const char* source_id, u32 line);
void mem_free(void* memory);
void* mem_alloc_plain(std::size_t size);
void mem_free_plain(void* memory);
void mem_stub_void();
int mem_stub_zero(int a, int b, int c);
int mem_stub_one();
