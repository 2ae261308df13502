/*
 * Tests the calls that post messages to the transport and net layers, with no layer task running
 * to take them. Each post finds its queue through the current stack, so the fixture makes a
 * private stack current and every test decides which queues exist. That lets the tests see a
 * missing queue, a readable message and a full queue in turn. The last test pins constants and the
 * zero state of a channel context.
 */
#include <gtest/gtest.h>

#include "kiv/internal/kiv_pool.h"
#include "kiv/kiv_queue.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"

using namespace kiv_test;

namespace {

class KivQueue : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHost();
        stack = kiv_stack_create();
        scope.reset(new KivStackScope(stack));
    }
    // A zero handle means that the test created no such queue. The scope has to end before the
    // stack is freed, or the thread would keep a freed stack as its current one.
    void TearDown() override {
        if (stack->net.msgq != 0) kiv_osal_msgq_destroy(stack->net.msgq);
        if (stack->trans.msgq.load() != 0) kiv_osal_msgq_destroy(stack->trans.msgq.load());
        scope.reset();
        kiv_stack_free(stack);
    }
    kiv_stack *stack = nullptr;
    std::unique_ptr<KivStackScope> scope;
};

}  // namespace

TEST_F(KivQueue, PostsToAMissingQueueAreNotReady) {
    uint8_t packet[24] = {};
    kiv_congestion_info info = {};
    kiv_layer_msg msg = {};
    msg.type = 17;
    EXPECT_EQ(kiv_send_packet_to_trans_layer(packet, 24), KIV_RET_NOT_READY);
    EXPECT_EQ(kiv_send_congestion_msg_to_trans_layer(&info), KIV_RET_NOT_READY);
    EXPECT_EQ(send_msg_to_trans_layer(&msg, sizeof(msg)), KIV_RET_NOT_READY);
    EXPECT_EQ(notify_link_disconnect_to_trans_layer(), KIV_RET_NOT_READY);
    // Bad arguments are reported ahead of the missing queue: a null message or a zero size gives
    // KIV_RET_PARAM_ERR although no queue exists.
    EXPECT_EQ(send_msg_to_trans_layer(nullptr, sizeof(msg)), KIV_RET_PARAM_ERR);
    EXPECT_EQ(send_msg_to_trans_layer(&msg, 0), KIV_RET_PARAM_ERR);
    EXPECT_EQ(kiv_send_packet_to_net_layer(packet, 24, 0), KIV_RET_NOT_READY);
    EXPECT_EQ(stack->counters.packet_gen_count.load(), 0u);
}

TEST_F(KivQueue, OutgoingPacketsAreCountedAsGenerated) {
    ASSERT_EQ(kiv_osal_msgq_create(KIV_NET_MSGQ_NAME, KIV_NET_MSGQ_SIZE, &stack->net.msgq), KIV_RET_SUCCESS);
    uint8_t packet[24] = {};
    EXPECT_EQ(kiv_send_packet_to_net_layer(nullptr, 24, 0), KIV_RET_PARAM_ERR);
    EXPECT_EQ(kiv_send_packet_to_net_layer(packet, 24, 0), KIV_RET_SUCCESS);
    // The last argument picks the direction: 0 posts KIV_NET_MSG_PACKET_OUT and 1 posts
    // KIV_NET_MSG_PACKET_IN. Only the outgoing post raises packet_gen_count, and the refused null
    // packet does not.
    EXPECT_EQ(kiv_send_packet_to_net_layer(packet, 24, 1), KIV_RET_SUCCESS);
    EXPECT_EQ(stack->counters.packet_gen_count.load(), 1u);
    kiv_layer_msg msg;
    uint32_t size = sizeof(msg);
    ASSERT_EQ(kiv_osal_msgq_recv(stack->net.msgq, &msg, &size, 0), KIV_RET_SUCCESS);
    EXPECT_EQ(msg.type, KIV_NET_MSG_PACKET_OUT);
    // The message carries the packet's address and not its bytes, so the packet must stay valid
    // until the receiver is done with it.
    EXPECT_EQ(msg.data, reinterpret_cast<uintptr_t>(packet));
    // The receive call takes the room in msg through size and may write to it, so it is set again
    // before each call.
    size = sizeof(msg);
    ASSERT_EQ(kiv_osal_msgq_recv(stack->net.msgq, &msg, &size, 0), KIV_RET_SUCCESS);
    EXPECT_EQ(msg.type, KIV_NET_MSG_PACKET_IN);
}

TEST_F(KivQueue, FullQueuesGiveUpInsteadOfHoldingTheLayersForEver) {
    kiv_msgq_t q = 0;
    ASSERT_EQ(kiv_osal_msgq_create(KIV_TRANS_MSGQ_NAME, KIV_TRANS_MSGQ_SIZE, &q), KIV_RET_SUCCESS);
    stack->trans.msgq = q;
    ASSERT_EQ(kiv_osal_msgq_create(KIV_NET_MSGQ_NAME, KIV_NET_MSGQ_SIZE, &stack->net.msgq), KIV_RET_SUCCESS);
    uint8_t packet[24] = {};
    // Nobody reads the queue, so posting goes on until a post fails. The limit of 10000 ends the
    // loop should the queue never fill.
    int posted = 0;
    while (kiv_send_packet_to_trans_layer(packet, 24) == KIV_RET_SUCCESS && posted < 10000) ++posted;
    EXPECT_GT(posted, 0);
    int out = 0;
    while (kiv_send_packet_to_net_layer(packet, 24, 0) == KIV_RET_SUCCESS && out < 10000) ++out;
    EXPECT_GT(out, 0);
    // Both full: each post ends after its bounded wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv_send_packet_to_trans_layer(packet, 24), KIV_RET_TIMEOUT);
    EXPECT_EQ(kiv_send_packet_to_net_layer(packet, 24, 0), KIV_RET_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    // Posts that timed out must not count as generated packets, so the counter equals the number
    // of successful outgoing posts.
    EXPECT_EQ(stack->counters.packet_gen_count.load(), static_cast<uint32_t>(out));
}

TEST_F(KivQueue, NewChannelContextLayout) {
    kiv_channel_ctx ctx = {};
    // A zeroed context must already be idle, which holds only while KIV_CHL_STATE_IDLE is 0.
    EXPECT_EQ(ctx.state, KIV_CHL_STATE_IDLE);
    EXPECT_EQ(KIV_CHANNEL_MAGIC, 0xFFBB5577u);
    // Adding a state or result ahead of these would shift their numbers and fail here.
    EXPECT_EQ(static_cast<uint32_t>(KIV_CHL_STATE_DISCONNECTED), 11u);
    EXPECT_EQ(static_cast<uint32_t>(KIV_TRANS_RESULT_CLOSE_FAILED), 15u);
}
