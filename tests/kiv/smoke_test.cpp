/*
 * Sends a million patterned bytes over one reliable channel between two stacks, compares what
 * arrives, and checks that both stacks' buffer use returns to the level noted before connecting.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "kiv/kiv_pair.h"

using namespace kiv_pair;

TEST(KivSmoke, ReliableMegabyteCrossesCleanWire) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    uint32_t baseA = StackPair::baseline(pair.a()), baseB = StackPair::baseline(pair.b());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 7, &ch), 0);
    auto data = Pattern(1000000, 3);
    std::vector<uint8_t> got(data.size());
    std::atomic<int32_t> r{0};
    // Reads while the main thread writes, as a reliable write needs the far end's answers.
    std::thread reader([&] { r = kiv_read_channel(ch.server, got.data(), (uint32_t)got.size()); });
    EXPECT_EQ(kiv_write_channel(ch.client, data.data(), (uint32_t)data.size()), (int32_t)data.size());
    reader.join();
    EXPECT_EQ(r.load(), (int32_t)data.size());
    EXPECT_TRUE(got == data);
    Teardown(pair, &ch);
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB));
}
