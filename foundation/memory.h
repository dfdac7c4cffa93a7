// The common allocator and the plain pair. The common pair takes the caller's
// source-file identification and line; a zero-size request is an assertion.
#pragma once
#include <cstddef>
#include "foundation/basic_types.h"

void* memory_alloc(std::size_t size, const char* source_id, u32 line);
void memory_free(void* memory);
void* memory_alloc_plain(std::size_t size);
void memory_free_plain(void* memory);
// Sets up the C heap for many threads: a few shared arenas instead of one per
// busy thread. Called once by the common code's start.
void memory_init();
// Gives the free pages of the C heap back to the system. The heap keeps one
// arena per busy thread and keeps what was freed in each, so that after many
// pairs have run and ended most of the process's resident memory is free
// heap; callers that know a burst has ended call this.
void memory_release_unused();
void memory_stub_void();
int memory_stub_zero(int a, int b, int c);
int memory_stub_one();
