// The entry points of a call-tracking facility that this program does not use;
// each returns at once.
#pragma once

void track_stub_a();
void track_stub_b();
template <class... A>
inline void track_stub_c(const A&...) {}
template <class... A>
inline void track_stub_d(const A&...) {}
void track_stub_e(const void* argument);
