/*
 * A device id holds its type in the low five bits and its index above: 100 = 3 * 32 + 4.
 */
#include <gtest/gtest.h>

#include "link/ulka_types.h"

TEST(Types, DeviceIdSplitsTypeAndIndex) {
    struct Case { uint8_t id, type, index; };
    for (const Case &c : {Case{100, 4, 3}, Case{253, 29, 7}, Case{43, 11, 1}, Case{68, 4, 2}}) {
        EXPECT_EQ(UlkaDeviceType(c.id), c.type) << int(c.id);
        EXPECT_EQ(UlkaDeviceIndex(c.id), c.index) << int(c.id);
    }
}
