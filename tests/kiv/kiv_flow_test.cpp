#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/internal/kiv_flow.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"

using namespace kiv_test;

namespace {

std::mutex g_mu;
std::vector<std::pair<uint16_t, uint8_t>> g_calls;  // length and first byte of each piece

int32_t Record(const uint8_t *data, uint16_t length, uint16_t *sent) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.emplace_back(length, data[0]);
    *sent = length;
    return 0;
}

std::vector<std::pair<uint16_t, uint8_t>> Calls() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_calls;
}

// A controller on a stack of its own whose refills the test steps itself.
class KivFlow : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHost();
        g_calls.clear();
        stack = kiv_stack_create();
        ASSERT_NE(stack, nullptr);
        scope.reset(new KivStackScope(stack));
        stack->flow.manual_steps = 1;
        ASSERT_EQ(kiv_flow_ctrl_handler_init(&fc, Config(1048576)), KIV_RET_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(kiv_flow_ctrl_handler_deinit(&fc), KIV_RET_SUCCESS);
        scope.reset();
        kiv_stack_free(stack);
    }
    static kiv_flow_ctrl_config Config(uint32_t limit) {
        return {10.0f, 1.2f, limit, 1048576u, Record, 65000};
    }
    static std::vector<uint8_t> Packet(size_t n, uint8_t tag) { return std::vector<uint8_t>(n, tag); }
    int32_t Send(const std::vector<uint8_t> &p) { return kiv_flow_ctrl_send_data(&fc, p.data(), p.size()); }
    uint32_t Held() const { return fc.ring.write_index - fc.ring.read_index; }

    kiv_stack *stack = nullptr;
    std::unique_ptr<KivStackScope> scope;
    kiv_flow_controller fc;
};

}  // namespace

TEST_F(KivFlow, PacketWithoutTokensWaitsForTheFirstRefill) {
    ASSERT_EQ(Send(Packet(24, 1)), KIV_RET_SUCCESS);
    EXPECT_EQ(Held(), 28u);
    EXPECT_EQ(fc.busy, 1);
    EXPECT_TRUE(Calls().empty());
    kiv_flow_ctrl_thread_pass();
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].first, 24);
    EXPECT_EQ(Held(), 0u);
    EXPECT_EQ(fc.busy, 0);
}

TEST_F(KivFlow, NothingOvertakesQueuedData) {
    fc.tokens = 60000;
    ASSERT_EQ(Send(Packet(57344, 1)), KIV_RET_SUCCESS);
    EXPECT_EQ(fc.tokens, 2656u);
    ASSERT_EQ(Send(Packet(57344, 2)), KIV_RET_SUCCESS);
    EXPECT_EQ(fc.busy, 1);
    // Tokens would cover it, but the queued packet is first.
    ASSERT_EQ(Send(Packet(24, 3)), KIV_RET_SUCCESS);
    ASSERT_EQ(Calls().size(), 1u);
    kiv_flow_ctrl_thread_pass();
    std::vector<std::pair<uint16_t, uint8_t>> calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], std::make_pair(uint16_t(57344), uint8_t(2)));
    EXPECT_EQ(calls[2], std::make_pair(uint16_t(24), uint8_t(3)));
    // With the ring empty again, a packet with tokens goes at once.
    ASSERT_EQ(Send(Packet(24, 4)), KIV_RET_SUCCESS);
    EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(KivFlow, RingHoldsEighteenLargePackets) {
    ASSERT_EQ(kiv_flow_ctrl_set_bandwidth_limit(&fc, 0), KIV_RET_SUCCESS);
    for (int i = 0; i < 18; ++i) ASSERT_EQ(Send(Packet(57344, 1)), KIV_RET_SUCCESS) << i;
    EXPECT_EQ(Held(), 18u * 57348u);
    EXPECT_EQ(Send(Packet(57344, 1)), KIV_RET_FAILED);
    // A limit of 0 releases nothing.
    for (int i = 0; i < 5; ++i) kiv_flow_ctrl_thread_pass();
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(fc.tokens, 0u);
}

TEST_F(KivFlow, BucketFillsToItsBurstAndNoMore) {
    struct Case {
        uint32_t limit;
        uint32_t perTick;
        uint32_t cap;
    };
    const Case cases[] = {{1048576, 104857, 125829}, {3000000, 300000, 360000}};
    for (const Case &c : cases) {
        ASSERT_EQ(kiv_flow_ctrl_set_bandwidth_limit(&fc, c.limit), KIV_RET_SUCCESS);
        fc.tokens = 0;
        kiv_flow_ctrl_thread_pass();
        EXPECT_EQ(fc.tokens, c.perTick) << c.limit;
        for (int i = 0; i < 10; ++i) kiv_flow_ctrl_thread_pass();  // an idle second
        EXPECT_EQ(fc.tokens, c.cap) << c.limit;
    }
}

TEST_F(KivFlow, QueuedLargePacketsLeaveAtTheLimit) {
    // 57,344-byte packets against 100,000 tokens a tick: what the front packet could not use
    // is kept for the next tick, so ten ticks carry 17 packets (974,848 bytes), not 15.
    ASSERT_EQ(kiv_flow_ctrl_set_bandwidth_limit(&fc, 1000000), KIV_RET_SUCCESS);
    for (int i = 0; i < 18; ++i) ASSERT_EQ(Send(Packet(57344, (uint8_t)i)), KIV_RET_SUCCESS) << i;
    ASSERT_TRUE(Calls().empty());
    for (int i = 0; i < 10; ++i) {
        kiv_flow_ctrl_thread_pass();
        // Never more than the ticks so far have paid for.
        EXPECT_LE(Calls().size() * 57344u, (size_t)(i + 1) * 100000u) << i;
    }
    ASSERT_EQ(Calls().size(), 17u);
    for (size_t i = 0; i < Calls().size(); ++i) EXPECT_EQ(Calls()[i].second, (uint8_t)i);
    // Once the ring is empty the bucket holds its burst again, and no more.
    for (int i = 0; i < 12; ++i) kiv_flow_ctrl_thread_pass();
    EXPECT_EQ(Held(), 0u);
    EXPECT_EQ(fc.tokens, 120000u);
}

TEST_F(KivFlow, BlockLargerThanTheBucketStillLeaves) {
    // 100,000 bytes a second: idle, the bucket never holds more than 12,000 tokens; with the
    // block waiting it keeps what comes in until the block is paid for.
    ASSERT_EQ(kiv_flow_ctrl_set_bandwidth_limit(&fc, 100000), KIV_RET_SUCCESS);
    ASSERT_EQ(Send(Packet(57344, 9)), KIV_RET_SUCCESS);
    int passes = 0;
    while (Calls().empty() && passes < 20) {
        kiv_flow_ctrl_thread_pass();
        ++passes;
    }
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].first, 57344);
    EXPECT_EQ(passes, 6);  // 6 x 10,000 tokens: no more than the limit allows
    EXPECT_EQ(Held(), 0u);
    EXPECT_EQ(fc.tokens, 60000u - 57344u);
}

TEST_F(KivFlow, StateReportsTheLastPeriodsRates) {
    fc.tokens = 10000;
    ASSERT_EQ(Send(Packet(1000, 1)), KIV_RET_SUCCESS);
    ASSERT_EQ(Send(Packet(20000, 2)), KIV_RET_SUCCESS);  // queued
    kiv_flow_ctrl_state before = {};
    ASSERT_EQ(kiv_flow_ctrl_get_state(&fc, &before), KIV_RET_SUCCESS);
    EXPECT_EQ(before.busy, 1);
    EXPECT_EQ(before.bandwidth_limit, 1048576u);
    kiv_flow_ctrl_thread_pass();
    kiv_flow_ctrl_state after = {};
    ASSERT_EQ(kiv_flow_ctrl_get_state(&fc, &after), KIV_RET_SUCCESS);
    EXPECT_EQ(after.offered_rate, 210000u);
    EXPECT_EQ(after.sent_rate, 210000u);
    EXPECT_EQ(after.busy, 0);
    EXPECT_EQ(kiv_flow_ctrl_get_state(&fc, nullptr), KIV_RET_PARAM_ERR);
}

TEST_F(KivFlow, SecondControllerFindsNoSlot) {
    kiv_flow_controller other;
    EXPECT_EQ(kiv_flow_ctrl_handler_init(&other, Config(1000)), KIV_RET_FAILED);
    EXPECT_EQ(other.state_mutex, 0u);
    EXPECT_EQ(kiv_flow_ctrl_send_data(&other, reinterpret_cast<const uint8_t *>("x"), 1), KIV_RET_PARAM_ERR);
}

TEST(KivFlowThread, ReleasesOnItsOwnAndStopsCooperatively) {
    RegisterHost();
    kiv_stack *stack = kiv_stack_create();
    {
        KivStackScope scope(stack);
        g_calls.clear();
        kiv_flow_controller fc;
        ASSERT_EQ(kiv_flow_ctrl_handler_init(&fc, {10.0f, 1.2f, 1048576u, 1048576u, Record, 65000}),
                  KIV_RET_SUCCESS);
        std::vector<uint8_t> p(24, 5);
        ASSERT_EQ(kiv_flow_ctrl_send_data(&fc, p.data(), p.size()), KIV_RET_SUCCESS);
        EXPECT_TRUE(WaitFor([] { return !Calls().empty(); }, 1000));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(kiv_flow_ctrl_handler_deinit(&fc), KIV_RET_SUCCESS);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(stack->flow.task, 0u);
    }
    kiv_stack_free(stack);
}
