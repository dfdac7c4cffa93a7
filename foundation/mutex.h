// Locks: mutex_desc is a recursive in-process lock; the process-wide named mutex
// guards the few small counters and texts that many threads share.
#pragma once
#include "foundation/tvnrc.h"

struct mutex_desc;

mutex_desc* mutex_create();
void mutex_destroy(mutex_desc* mutex);
void mutex_lock(mutex_desc* mutex);
void mutex_unlock(mutex_desc* mutex);

tvn_rc global_mutex_create();
void global_mutex_lock();
void global_mutex_unlock();
