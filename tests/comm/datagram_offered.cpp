// The communications tests drive datagram connections directly, so the
// datagram set is offered for the whole test program.
#include <gtest/gtest.h>
#include "comm/datagram.h"

namespace {
struct OfferDatagrams : ::testing::Environment {
    void SetUp() override { datagram_set_offered(true); }
};
const ::testing::Environment* const g_offer = ::testing::AddGlobalTestEnvironment(new OfferDatagrams);
}  // namespace
