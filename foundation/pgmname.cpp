// Default ports by protocol number.
#include "foundation/pgmname.h"
#include "foundation/myassert.h"

// Gives the default port of a protocol number as static decimal text; protocol 0 leaves an
// assertion record before it yields nullptr, as unlisted numbers do.
static const char SRC_ID[] = "pgmname.cpp r1";

const char* pgmname_get_port_text(u8 protocol) {
    switch (protocol) {
    case 0:
        myassert("ASSERT_FALSE", SRC_ID, __LINE__);
        return nullptr;
    case 2: case 5: case 6: case 7: case 8: case 9:
        return "10115";
    case 3: case 4:
        return "10117";
    default:
        return nullptr;
    }
}

void pgmname_stub() {}
