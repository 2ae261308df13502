/*
 * Checks that the policy file built into the library and the one on disk agree byte for byte, so a
 * change to just one of them fails.
 */
#include "vehicle/internal/policy_file.h"

#include <gtest/gtest.h>

#include "vehicle/services_sim.h"

using namespace KRO::ULKA;

namespace {

TEST(PolicyFile, BuiltInBytesAreTheDataFileUnchanged) {
    const vehicle_test::sim::Bytes disk = vehicle_test::policyFileOnDisk();
    ASSERT_EQ(369u, disk.size());
    static_assert(sizeof(s_ulkaPolicyFileBinaryArray) == 369, "the aircraft expects 369 bytes");
    EXPECT_EQ(disk, vehicle_test::sim::Bytes(s_ulkaPolicyFileBinaryArray, s_ulkaPolicyFileBinaryArray + kPolicyFileSize));
}

}  // namespace
