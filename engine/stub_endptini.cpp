// Stand-in for the settings accessor that the script pre-scan reads, until the
// settings module lands: the script option is off.
#include "foundation/tvntypes.h"

u8 endptini_get_script_option() { return 0; }
