/*
 * Pins two return codes to fixed numbers, so renumbering fails here.
 */
#include <gtest/gtest.h>
#include "foundation/return_codes.h"
TEST(ReturnCodes, ProtocolValuesAreFixed) {
    EXPECT_EQ(TVN_RC_PROTOCOL_ERROR, 14);
    EXPECT_EQ(TVN_RC_TIMEOUT, 24);
}
