// Stand-in for the operating-system information word until the identity
// module provides it; nothing on this platform stores a value there.
#include "foundation/gcommon.h"
u32 opsys_get_type() { return 0; }
