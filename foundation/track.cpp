// Call tracking: nothing to track (see track.h).
#include "foundation/track.h"

void track_stub_a() {}
void track_stub_b() {}
void track_stub_e(const void*) {}
