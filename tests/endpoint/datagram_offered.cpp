// The endpoint offers the datagram protocols at start-up; the handlers tested
// here meet datagram connections as they do in a running endpoint.
#include <gtest/gtest.h>

#include "comm/datagram.h"

namespace {
struct OfferDatagrams : ::testing::Environment {
    void SetUp() override { datagram_set_offered(true); }
};
const ::testing::Environment* const g_offer = ::testing::AddGlobalTestEnvironment(new OfferDatagrams);
}  // namespace
