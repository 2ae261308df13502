#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kiv/internal/kiv_flow.h"
#include "kiv/internal/kiv_link.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"

using namespace kiv_test;

namespace {

// For an event the node's threads bring about: a loaded machine can starve a thread for seconds.
constexpr int kEventWaitMs = 30000;

// A node on a stack of its own, its far end played by the test: the node sends on `out` and
// reads from `in`. Its threads stay parked until the test connects it.
class KivLink : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHost();
        stack = kiv_stack_create();
        scope.reset(new KivStackScope(stack));
        ASSERT_EQ(kiv_init_buffer(), KIV_RET_SUCCESS);
        ASSERT_EQ(kiv_link_layer_node_init(&node, 2, KIV_DEVICE_ROUTER, 1, KIV_DEVICE_ULKA, 0), KIV_RET_SUCCESS);
        Wire::FillOps(&node->ops);
        end.out = &out;
        end.in = &in;
        node->owner = &end;
    }
    void TearDown() override {
        if (node != nullptr) {
            EXPECT_EQ(kiv_link_layer_node_destroy(node), KIV_RET_SUCCESS);
        }
        uint32_t whole = 0, sub = 0;
        kiv_pool_get_in_use(&whole, &sub);
        EXPECT_EQ(whole + sub, 0u);
        kiv_deinit_buffer();
        scope.reset();
        kiv_stack_free(stack);
    }
    static Bytes Padded(Bytes p) {
        if (p.size() < 4096) p.resize(4096, 0);
        return p;
    }
    // Registrations of the node the net queue received since the last look.
    int registrations() {
        int n = 0;
        for (;;) {
            kiv_layer_msg msg;
            uint32_t size = sizeof(msg);
            if (kiv_osal_msgq_recv(stack->net.msgq, &msg, &size, 0) != KIV_RET_SUCCESS) break;
            n += msg.type == KIV_NET_MSG_ADD_LINK_NODE;
        }
        return n;
    }
    // What the bucket holds, read under the lock its thread refills it with.
    uint32_t Tokens() {
        EXPECT_EQ(kiv_osal_mutex_lock(node->flow_ctrl.state_mutex), KIV_RET_SUCCESS);
        uint32_t tokens = node->flow_ctrl.tokens;
        EXPECT_EQ(kiv_osal_mutex_unlock(node->flow_ctrl.state_mutex), KIV_RET_SUCCESS);
        return tokens;
    }
    // One refill and drain of the controller, as its thread makes them.
    void RefillAndDrain() {
        ASSERT_EQ(kiv_osal_mutex_lock(node->flow_ctrl.state_mutex), KIV_RET_SUCCESS);
        EXPECT_EQ(kiv_flow_ctrl_flush_token(&node->flow_ctrl), KIV_RET_SUCCESS);
        EXPECT_EQ(kiv_flow_ctrl_clear_buffer(&node->flow_ctrl), KIV_RET_SUCCESS);
        ASSERT_EQ(kiv_osal_mutex_unlock(node->flow_ctrl.state_mutex), KIV_RET_SUCCESS);
    }
    int32_t Recv(std::vector<uint8_t> &buf) {
        return kiv_link_layer_recv(node, buf.data(), static_cast<uint16_t>(buf.size()));
    }

    kiv_stack *stack = nullptr;
    std::unique_ptr<KivStackScope> scope;
    kiv_link_node *node = nullptr;
    Wire out{1}, in{2};
    Wire::End end;
};

}  // namespace

TEST_F(KivLink, LongPacketIsReadInTwoPiecesAndChecked) {
    Bytes payload(10000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes good = MakePacket(KIV_VERSION_CURRENT, 0, 1, 3, 0, KIV_PKT_DATA, payload);
    Bytes bad = good;
    bad[5000] ^= 0x01;
    in.pushTransfer(good);
    in.pushTransfer(bad);
    std::vector<uint8_t> buf(57344);
    EXPECT_EQ(Recv(buf), 10024);
    EXPECT_EQ(memcmp(buf.data(), good.data(), good.size()), 0);
    EXPECT_EQ(node->bytes_received.load(), 10024u);
    ClearLog();
    EXPECT_EQ(Recv(buf), KIV_RET_CRC_ERR);
    EXPECT_EQ(CountLog("KIV_LINK:calc crc"), 1);
    EXPECT_EQ(node->bytes_received.load(), 10024u);
}

TEST_F(KivLink, LegacyPacketIsTakenAfterOneRead) {
    in.pushTransfer(Padded(MakePacket(KIV_VERSION_LEGACY, 0, 1, 3, 0, KIV_PKT_DATA, Bytes(76, 9))));
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(Recv(buf), 100);
    Bytes crcSet = MakePacket(KIV_VERSION_LEGACY, 0, 1, 3, 0, KIV_PKT_DATA, Bytes(76, 9));
    kiv_pkt_put16(crcSet.data(), KIV_PKT_OFF_CRC, 0x1234);
    in.pushTransfer(Padded(crcSet));
    EXPECT_EQ(Recv(buf), KIV_RET_CRC_ERR);
}

TEST_F(KivLink, HostileHeadersAreRefusedBeforeAnythingIsRead) {
    struct Case {
        const char *name;
        uint16_t version;
        uint32_t payloadLen;
        size_t transferLen;
    };
    const Case cases[] = {
        {"payload beyond the transfer", KIV_VERSION_CURRENT, 20000, 4096},
        {"beyond the largest packet", KIV_VERSION_CURRENT, 57321, 61440},
        {"total below 24 in 16 bits", KIV_VERSION_CURRENT, 65520, 61440},
        {"high bits set", KIV_VERSION_CURRENT, 0x00100010, 4096},
        {"legacy beyond a sub-block", KIV_VERSION_LEGACY, 5000, 8192},
        {"unsettled beyond a sub-block", KIV_VERSION_UNSETTLED, 5000, 8192},
        {"unknown version", 0x0000, 0, 4096},
        {"zero header", 0x0000, 0, 4096},
        {"short transfer", KIV_VERSION_CURRENT, 0, 10},
        {"transfer ends inside the header", KIV_VERSION_CURRENT, 100, 30},
        {"transfer ends inside the payload", KIV_VERSION_CURRENT, 100, 60},
    };
    std::vector<uint8_t> buf(57344);
    for (const Case &c : cases) {
        Bytes p = MakePacket(c.version, 0, 1, 3, 0, KIV_PKT_DATA);
        if (std::string(c.name) == "zero header") {
            std::fill(p.begin(), p.end(), 0);
        }
        kiv_pkt_put32(p.data(), KIV_PKT_OFF_PAYLOAD_LEN, c.payloadLen);
        p.resize(c.transferLen, 0xAB);
        in.pushTransfer(p);
        EXPECT_LT(Recv(buf), 0) << c.name;
        // Whatever stayed of the transfer is not taken for the next packet.
        in.pushTransfer(Padded(MakePacket(KIV_VERSION_CURRENT, 0, 1, 3, 0, KIV_PKT_DATA, Bytes(3, 1))));
        int32_t r = 0;
        for (int i = 0; i < 20 && r <= 0; ++i) r = Recv(buf);
        EXPECT_EQ(r, 27) << c.name;
    }
    EXPECT_EQ(node->bytes_received.load(), 27u * (sizeof(cases) / sizeof(cases[0])));
}

TEST_F(KivLink, OutgoingPacketsAreStampedForTheLink) {
    struct Case {
        const char *name;
        uint16_t linkVersion;
        uint16_t packetVersion;
        uint8_t srcType;
        uint16_t wantVersion;
        bool wantCrc;
    };
    const Case cases[] = {
        {"own packet, current link", KIV_VERSION_CURRENT, KIV_VERSION_CURRENT, 3, KIV_VERSION_CURRENT, true},
        {"lowered to a legacy link", KIV_VERSION_LEGACY, KIV_VERSION_CURRENT, 3, KIV_VERSION_LEGACY, false},
        {"unsettled heartbeat", KIV_VERSION_CURRENT, KIV_VERSION_UNSETTLED, 3, KIV_VERSION_UNSETTLED, false},
        {"unsettled on a legacy link", KIV_VERSION_LEGACY, KIV_VERSION_UNSETTLED, 3, KIV_VERSION_UNSETTLED, false},
    };
    for (const Case &c : cases) {
        node->link_version = c.linkVersion;
        Bytes p = MakePacket(c.packetVersion, c.srcType, 0, 0, 1, KIV_PKT_HEARTBEAT, {}, false);
        kiv_pkt_put16(p.data(), KIV_PKT_OFF_CRC, 0x7777);
        EXPECT_EQ(kiv_link_layer_send(node, p.data(), 24, 1), 24) << c.name;
        EXPECT_EQ(kiv_pkt_get16(p.data(), KIV_PKT_OFF_VERSION), c.wantVersion) << c.name;
        uint16_t crc = kiv_pkt_get16(p.data(), KIV_PKT_OFF_CRC);
        if (c.wantCrc) {
            EXPECT_EQ(crc, calucate_crc16(p.data(), 24)) << c.name;
        } else {
            EXPECT_EQ(crc, 0) << c.name;
        }
    }
    // A packet routed through this device keeps the CRC it came with.
    node->link_version = KIV_VERSION_CURRENT;
    Bytes through = MakePacket(KIV_VERSION_CURRENT, 2, 0, 0, 1, KIV_PKT_HEARTBEAT, {}, false);
    kiv_pkt_put16(through.data(), KIV_PKT_OFF_CRC, 0x7777);
    kiv_link_layer_send(node, through.data(), 24, 1);
    EXPECT_EQ(kiv_pkt_get16(through.data(), KIV_PKT_OFF_CRC), 0x7777);
    EXPECT_EQ(out.transfers(), 5u);
}

TEST_F(KivLink, ControlPacketsPassAZeroLimitAndDataWaits) {
    // The controller's thread fills the bucket at the default limit; a new limit is applied at
    // its next refill, so the test waits for each of those refills rather than for a time.
    ASSERT_TRUE(WaitFor([&] { return Tokens() > 0; }, kEventWaitMs));
    ASSERT_EQ(kiv_flow_ctrl_set_bandwidth_limit(&node->flow_ctrl, 0), KIV_RET_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Tokens() == 0; }, kEventWaitMs));
    Bytes data = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_DATA, Bytes(100, 1));
    EXPECT_EQ(kiv_link_layer_send(node, data.data(), static_cast<uint16_t>(data.size()), 0), 124);
    Bytes ack = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_HEARTBEAT_ACK);
    EXPECT_EQ(kiv_link_layer_send(node, ack.data(), 24, 0), 24);
    Bytes dataAck = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_DATA_ACK);
    EXPECT_EQ(kiv_link_layer_send(node, dataAck.data(), 24, 0), 24);
    // Refills at the zero limit, however few the thread managed meanwhile, release nothing.
    for (int i = 0; i < 3; ++i) RefillAndDrain();
    std::vector<Bytes> sent = out.sent();
    ASSERT_EQ(sent.size(), 1u);  // the two control packets, batched; the data still waits
    EXPECT_EQ(sent[0].size(), 8192u);
    EXPECT_EQ(kiv_pkt_get16(sent[0].data(), KIV_PKT_OFF_TYPE), KIV_PKT_HEARTBEAT_ACK);
    EXPECT_EQ(kiv_pkt_get16(sent[0].data() + 4096, KIV_PKT_OFF_TYPE), KIV_PKT_DATA_ACK);
    // Waiting is not losing: with tokens again the data leaves whole, after the controls.
    ASSERT_EQ(kiv_flow_ctrl_set_bandwidth_limit(&node->flow_ctrl, 1048576u), KIV_RET_SUCCESS);
    RefillAndDrain();
    EXPECT_EQ(kiv_link_layer_send(node, nullptr, 0, 1), 0);
    sent = out.sent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].size(), 4096u);
    EXPECT_EQ(memcmp(sent[1].data(), data.data(), data.size()), 0);
}

TEST_F(KivLink, SendThreadFlushesALonePacketAndBatchesABurst) {
    // While the test holds the gate the send thread cannot hand a packet to the wire, so two
    // posts make one burst however long the test is descheduled between them.
    static std::mutex gate;
    static int32_t (*wireSend)(kiv_link_node *, const uint8_t *, uint16_t, uint8_t) = nullptr;
    wireSend = node->ops.send;
    node->ops.send = [](kiv_link_node *n, const uint8_t *data, uint16_t length, uint8_t flush) {
        std::lock_guard<std::mutex> pass(gate);
        return wireSend(n, data, length, flush);
    };
    ASSERT_EQ(kiv_link_layer_node_start(node), KIV_RET_SUCCESS);
    auto post = [&](uint16_t type) {
        uint8_t *b = kiv_get_buffer(24, 0);
        Bytes p = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, type);
        memcpy(b, p.data(), 24);
        kiv_layer_msg msg = {};
        msg.type = KIV_LINK_MSG_PACKET_OUT;
        msg.data = reinterpret_cast<uintptr_t>(b);
        msg.length = 24;
        return kiv_osal_msgq_send(node->link_msgq, &msg, sizeof(msg), 0);
    };
    auto outCount = [] { return kiv_stack_current()->counters.packet_out_count.load(); };
    ASSERT_EQ(post(KIV_PKT_HEARTBEAT), KIV_RET_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return out.transfers() == 1; }, kEventWaitMs));
    EXPECT_EQ(out.sent()[0].size(), 4096u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the loop waits idle again
    {
        std::lock_guard<std::mutex> hold(gate);
        ASSERT_EQ(post(KIV_PKT_HEARTBEAT_ACK), KIV_RET_SUCCESS);
        ASSERT_EQ(post(KIV_PKT_HEARTBEAT_ACK), KIV_RET_SUCCESS);
    }
    ASSERT_TRUE(WaitFor([&] { return out.transfers() >= 2 && outCount() >= 3; }, kEventWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Bytes> sent = out.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].size(), 8192u);
    EXPECT_EQ(outCount(), 3u);
}

TEST_F(KivLink, DestroyWaitsForEveryThread) {
    ASSERT_EQ(kiv_link_layer_node_start(node), KIV_RET_SUCCESS);
    ClearLog();
    EXPECT_EQ(kiv_link_layer_node_destroy(node), KIV_RET_SUCCESS);
    node = nullptr;
    EXPECT_EQ(kiv_stack_current()->link_node.load(), nullptr);
    EXPECT_EQ(kiv_stack_current()->flow.task, 0u);
}

TEST(KivLinkRouter, RouterNodeHasNoFlowController) {
    RegisterHost();
    kiv_stack *stack = kiv_stack_create();
    {
        KivStackScope scope(stack);
        kiv_link_node *node = nullptr;
        ASSERT_EQ(kiv_link_layer_node_init(&node, 2, KIV_DEVICE_ULKA, 0, KIV_DEVICE_ROUTER, 1), KIV_RET_SUCCESS);
        EXPECT_EQ(node->has_flow_ctrl, 0);
        EXPECT_EQ(stack->link_node.load(), nullptr);
        EXPECT_EQ(node->link_version.load(), KIV_VERSION_CURRENT);
        EXPECT_EQ(node->version_settled.load(), 0);
        EXPECT_EQ(kiv_link_layer_node_destroy(node), KIV_RET_SUCCESS);
    }
    kiv_stack_free(stack);
}

TEST_F(KivLink, ReconnectionGoesOnWhenTheShutdownMessageFindsNoRoom) {
    ASSERT_EQ(kiv_osal_msgq_create(KIV_NET_MSGQ_NAME, KIV_NET_MSGQ_SIZE, &stack->net.msgq), KIV_RET_SUCCESS);
    ASSERT_EQ(kiv_link_layer_connect(node), KIV_RET_SUCCESS);
    int seen = 0;
    ASSERT_TRUE(WaitFor([&] { return (seen += registrations()) == 1; }, 2000));
    // The send thread ends, so nothing empties the link queue any more; then fill it.
    node->send_thread_state = KIV_STATE_STOP_ASKED;
    node->send_loop_state = KIV_STATE_STOP_ASKED;
    ASSERT_TRUE(WaitFor([&] { return node->send_thread_state.load() == KIV_STATE_STOPPED; }, 2000));
    kiv_layer_msg filler = {};
    filler.type = 77;
    while (kiv_osal_msgq_send(node->link_msgq, &filler, sizeof(filler), 0) == KIV_RET_SUCCESS) {
    }
    ClearLog();
    EXPECT_EQ(kiv_link_layer_reconnect(node), KIV_RET_TIMEOUT);
    EXPECT_EQ(CountLog("send msg to send msgq faild"), 1);
    // The reconnect thread was woken all the same and registers the node again.
    EXPECT_TRUE(WaitFor([&] { return (seen += registrations()) == 2; }, 3000));
    // The node's threads post to the queue: it goes only after them.
    EXPECT_EQ(kiv_link_layer_node_destroy(node), KIV_RET_SUCCESS);
    node = nullptr;
    kiv_osal_msgq_destroy(stack->net.msgq);
    stack->net.msgq = 0;
}

// A link lost while the send loop was already stopping: the loop ended on its state before the
// shutdown message reached the queue. The message must not end the next session's loop, or the
// node comes back deaf on its sending side (it answers no heartbeat and the peer reconnects for
// ever).
TEST_F(KivLink, AShutdownThatArrivesAfterItsLoopStoppedLeavesTheNextSessionSending) {
    ASSERT_EQ(kiv_osal_msgq_create(KIV_NET_MSGQ_NAME, KIV_NET_MSGQ_SIZE, &stack->net.msgq), KIV_RET_SUCCESS);
    auto post = [&] {
        uint8_t *b = kiv_get_buffer(24, 0);
        Bytes p = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_HEARTBEAT_ACK);
        memcpy(b, p.data(), 24);
        kiv_layer_msg msg = {};
        msg.type = KIV_LINK_MSG_PACKET_OUT;
        msg.data = reinterpret_cast<uintptr_t>(b);
        msg.length = 24;
        return kiv_osal_msgq_send(node->link_msgq, &msg, sizeof(msg), 0);
    };
    ASSERT_EQ(kiv_link_layer_connect(node), KIV_RET_SUCCESS);
    int seen = 0;
    ASSERT_TRUE(WaitFor([&] { return (seen += registrations()) == 1; }, 5000));
    ASSERT_EQ(post(), KIV_RET_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return out.transfers() == 1; }, 5000));
    // The loop sees its state first and stops with an empty queue; the shutdown comes after.
    node->send_loop_state = KIV_STATE_STOP_ASKED;
    ASSERT_TRUE(WaitFor([&] { return node->send_loop_state.load() == KIV_STATE_STOPPED; }, 5000));
    ASSERT_EQ(kiv_link_layer_reconnect(node), KIV_RET_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return (seen += registrations()) == 2; }, 5000));
    // The new session sends, and goes on sending.
    ASSERT_EQ(post(), KIV_RET_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return out.transfers() == 2; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(node->send_loop_state.load(), KIV_STATE_RUN);
    ASSERT_EQ(post(), KIV_RET_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return out.transfers() == 3; }, 5000));
    EXPECT_EQ(kiv_link_layer_node_destroy(node), KIV_RET_SUCCESS);
    node = nullptr;
    kiv_osal_msgq_destroy(stack->net.msgq);
    stack->net.msgq = 0;
}
