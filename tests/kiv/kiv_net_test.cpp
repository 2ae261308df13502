/*
 * Drives the net layer by handing it one message at a time and then reading what it left in three
 * queues: the node's link queue, the net layer's own queue and the trans queue. Tests feed it
 * through In, Out and Tick and collect the results with Drain. As no thread reads those queues, a
 * message the net layer posts to itself stays there to be inspected instead of being handled.
 * TearDown counts the pool buffers still in use, so each test that uses the fixture also checks
 * that its packets were given back.
 */
#include <gtest/gtest.h>

#include "kiv/internal/kiv_entry.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"

using namespace kiv_test;

namespace {

// A copy of one drained message; the packet stays empty for messages that carry none. The fixture
// has a method of the same name, so inside it this type must be written ::Out.
struct Out {
    uint32_t type;
    Bytes packet;
    uint16_t length;
};

// The net layer's handling driven message by message, without its threads: one bulk-like node
// (this device 3/0, peer the router 0/1) with its queue read by the test, and a trans queue.
class KivNet : public ::testing::Test {
protected:
    // The stack scope comes first because the kiv calls below take no stack argument and work on
    // the current one. The queues exist before the node is added and before any message is
    // handled.
    void SetUp() override {
        RegisterHost();
        stack = kiv_stack_create();
        scope.reset(new KivStackScope(stack));
        ASSERT_EQ(kiv_init_buffer(), KIV_RET_SUCCESS);
        ASSERT_EQ(kiv_link_layer_node_init(&node, 2, KIV_DEVICE_ROUTER, 1, KIV_DEVICE_ULKA, 0), KIV_RET_SUCCESS);
        Wire::FillOps(&node->ops);
        // The routes decide which devices the node reaches. The tests rely on 0/1, 2/0, 2/1 and
        // 2/2 being reachable and on 1/5, 1/7 and 2/5 not being.
        node->route_table = u2w7w_slv_route_tab;
        node->route_count = KIV_BULK_ROUTE_COUNT;
        stack->net.machine_type = KIV_DEVICE_ULKA;
        stack->net.machine_index = 0;
        kiv_msgq_t q = 0;
        ASSERT_EQ(kiv_osal_msgq_create(KIV_NET_MSGQ_NAME, KIV_NET_MSGQ_SIZE, &stack->net.msgq), KIV_RET_SUCCESS);
        ASSERT_EQ(kiv_osal_msgq_create(KIV_TRANS_MSGQ_NAME, KIV_TRANS_MSGQ_SIZE, &q), KIV_RET_SUCCESS);
        stack->trans.msgq = q;
        ASSERT_EQ(kiv_net_layer_add_link_node(node), KIV_RET_SUCCESS);
        // Id 0 in an incoming message means this device itself, so a node must not be given it.
        ASSERT_NE(node->net_id, 0);
    }
    // The order matters: draining returns queued buffers to the pool and needs the node's queue,
    // so it precedes the node's destruction. The count is taken after that but before the pool
    // goes, and the scope ends before its stack is freed.
    void TearDown() override {
        Drain(node->link_msgq);
        Drain(stack->net.msgq);
        Drain(stack->trans.msgq);
        kiv_net_layer_remove_link_node(node);
        EXPECT_EQ(kiv_link_layer_node_destroy(node), KIV_RET_SUCCESS);
        uint32_t whole = 0, sub = 0;
        kiv_pool_get_in_use(&whole, &sub);
        EXPECT_EQ(whole + sub, 0u);
        kiv_osal_msgq_destroy(stack->net.msgq);
        kiv_osal_msgq_destroy(stack->trans.msgq);
        kiv_deinit_buffer();
        scope.reset();
        kiv_stack_free(stack);
    }
    // A packet arriving on the node (or, with arrival 0, from this device itself).
    void In(const Bytes &p, int arrival = -1, uint16_t length = 0) {
        // At least 24 bytes are reserved even for a shorter packet, so a whole header can be read
        // without leaving the block. The handler takes over the buffer; nothing here gives it
        // back.
        uint8_t *b = kiv_get_buffer(static_cast<uint16_t>(std::max<size_t>(p.size(), 24)), 0);
        ASSERT_NE(b, nullptr);
        memcpy(b, p.data(), p.size());
        kiv_layer_msg msg = {};
        msg.type = KIV_NET_MSG_PACKET_IN;
        msg.data = reinterpret_cast<uintptr_t>(b);
        msg.length = length != 0 ? length : static_cast<uint16_t>(p.size());
        // A negative arrival means the fixture's own node. Other values go in as they are, so 77
        // names a node that was not registered.
        msg.spare[0] = static_cast<uint8_t>(arrival < 0 ? node->net_id : arrival);
        kiv_net_layer_handle_msg(&msg);
    }
    // Ownership of the buffer passes to the handler whether the packet is queued or dropped, which
    // the pool count in TearDown confirms.
    void Out(const Bytes &p) {
        uint8_t *b = kiv_get_buffer(static_cast<uint16_t>(p.size()), 0);
        memcpy(b, p.data(), p.size());
        kiv_layer_msg msg = {};
        msg.type = KIV_NET_MSG_PACKET_OUT;
        msg.data = reinterpret_cast<uintptr_t>(b);
        msg.length = static_cast<uint16_t>(p.size());
        kiv_net_layer_handle_msg(&msg);
    }
    // Stands for one timer period. Tests call it back to back, so five silent periods take no real
    // time.
    void Tick(uint32_t type) {
        kiv_layer_msg msg = {};
        msg.type = type;
        kiv_net_layer_handle_msg(&msg);
    }
    // Messages waiting in a queue, their packets copied out and given back.
    static std::vector<::Out> Drain(kiv_msgq_t q) {
        std::vector<::Out> got;
        for (;;) {
            kiv_layer_msg msg;
            uint32_t size = sizeof(msg);
            // The wait is 0, so an empty queue ends the loop at once.
            if (kiv_osal_msgq_recv(q, &msg, &size, 0) != KIV_RET_SUCCESS) break;
            ::Out o{msg.type, {}, msg.length};
            // Only types 1 and 2 with non-null data are taken to hold a pool buffer. In other
            // messages the data must not be read as a pointer or given back.
            bool packet = (msg.type == 1 || msg.type == 2) && msg.data != 0;
            if (packet) {
                uint8_t *b = reinterpret_cast<uint8_t *>(msg.data);
                // Copied before the buffer is put back, since the pool may hand the same block out
                // again.
                o.packet.assign(b, b + msg.length);
                kiv_put_buffer(b);
            }
            got.push_back(o);
        }
        return got;
    }
    // Puts the node in the state a heartbeat exchange would leave, without queuing any heartbeat
    // packets that a test would then have to drain.
    void Settle(uint16_t version) {
        node->link_version = version;
        node->version_settled = 1;
    }

    kiv_stack *stack = nullptr;
    // Keeps the stack current from SetUp to TearDown. It is a pointer because the stack does not
    // exist when the fixture is constructed.
    std::unique_ptr<KivStackScope> scope;
    kiv_link_node *node = nullptr;
};

}  // namespace

TEST_F(KivNet, HeartbeatRequestSettlesAndIsAnsweredWithAWholeHeader) {
    struct Case {
        const char *name;
        uint16_t version;
        bool crc;
        uint16_t settled;
    };
    const Case cases[] = {
        {"unsettled peer", KIV_VERSION_UNSETTLED, false, KIV_VERSION_CURRENT},
        {"legacy without crc", KIV_VERSION_LEGACY, false, KIV_VERSION_LEGACY},
        {"current with crc", KIV_VERSION_CURRENT, true, KIV_VERSION_CURRENT},
    };
    for (const Case &c : cases) {
        // Without this reset the first case's settlement would stick, as the last step of the test
        // shows, and the later cases would test nothing.
        node->version_settled = 0;
        node->link_version = KIV_VERSION_CURRENT;
        // A request carrying a payload is still answered by the header alone.
        Bytes req = MakePacket(c.version, 0, 1, 3, 0, KIV_PKT_HEARTBEAT, Bytes(76, 5), c.crc);
        In(req);
        EXPECT_EQ(node->link_version.load(), c.settled) << c.name;
        EXPECT_EQ(node->version_settled.load(), 1) << c.name;
        std::vector<::Out> out = Drain(node->link_msgq);
        ASSERT_EQ(out.size(), 1u) << c.name;
        // The request is 24 + 76 = 100 bytes long and the answer only 24, so the payload is not
        // echoed.
        EXPECT_EQ(out[0].length, 24) << c.name;
        kiv_packet_header h;
        kiv_packet_header_read(out[0].packet.data(), &h);
        EXPECT_EQ(h.type, KIV_PKT_HEARTBEAT_ACK);
        EXPECT_EQ(h.version, c.settled);
        // Source and destination are swapped: a request from 0/1 to 3/0 is answered from 3/0 to
        // 0/1.
        EXPECT_EQ(h.src_device_type, 3);
        EXPECT_EQ(h.src_device_index, 0);
        EXPECT_EQ(h.dst_device_type, 0);
        EXPECT_EQ(h.dst_device_index, 1);
        EXPECT_EQ(h.payload_len, 0u);
        EXPECT_EQ(h.src_pad, 0x00FF);
    }
    // Settled: a later request does not change it.
    In(MakePacket(KIV_VERSION_LEGACY, 0, 1, 3, 0, KIV_PKT_HEARTBEAT, {}, false));
    EXPECT_EQ(node->link_version.load(), KIV_VERSION_CURRENT);
}

// An answer that still says unsettled settles the link on the legacy version, whereas a request
// saying the same settles it on the current one.
TEST_F(KivNet, HeartbeatAnswerSettlesTheVersion) {
    In(MakePacket(KIV_VERSION_UNSETTLED, 0, 1, 3, 0, KIV_PKT_HEARTBEAT_ACK));
    EXPECT_EQ(node->link_version.load(), KIV_VERSION_LEGACY);
    node->version_settled = 0;
    In(MakePacket(KIV_VERSION_CURRENT, 0, 1, 3, 0, KIV_PKT_HEARTBEAT_ACK));
    EXPECT_EQ(node->link_version.load(), KIV_VERSION_CURRENT);
    // An answer must not be answered in turn, or two ends would keep each other busy for ever.
    EXPECT_TRUE(Drain(node->link_msgq).empty());
    EXPECT_EQ(node->heartbeat_seen.load(), 1);
}

TEST_F(KivNet, ForgedSourcesAreNotAnswered) {
    struct Case {
        const char *name;
        uint8_t srcType, srcIndex;
        int arrival;
    };
    const Case cases[] = {
        {"this device as source", 3, 0, -1},
        {"a device no node reaches", 2, 5, -1},
        {"a routed source on an unknown node", 0, 1, 77},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that a 0 below shows that the packet did not count as a sign
        // of life. The settled flag is still 0 from SetUp.
        node->heartbeat_seen = 0;
        In(MakePacket(KIV_VERSION_UNSETTLED, c.srcType, c.srcIndex, 3, 0, KIV_PKT_HEARTBEAT), c.arrival);
        EXPECT_TRUE(Drain(node->link_msgq).empty()) << c.name;
        EXPECT_EQ(node->version_settled.load(), 0) << c.name;
        EXPECT_EQ(node->heartbeat_seen.load(), 0) << c.name;
        // Nor does an unroutable packet from it draw a reset, nor does its data reach a channel.
        In(MakePacket(KIV_VERSION_CURRENT, c.srcType, c.srcIndex, 2, 7, KIV_PKT_CONNECT), c.arrival);
        EXPECT_TRUE(Drain(stack->net.msgq).empty()) << c.name;
        In(MakePacket(KIV_VERSION_CURRENT, c.srcType, c.srcIndex, 3, 0, KIV_PKT_DATA), c.arrival);
        EXPECT_TRUE(Drain(stack->trans.msgq).empty()) << c.name;
    }
}

TEST_F(KivNet, UnroutablePacketsDrawAResetOnlyWhenItCannotLoop) {
    struct Case {
        const char *name;
        uint16_t type;
        bool reset;
    };
    const Case cases[] = {
        {"connect", KIV_PKT_CONNECT_RELIABLE, true},
        {"close", KIV_PKT_CLOSE, true},
        {"reset", KIV_PKT_RESET, false},
        {"heartbeat", KIV_PKT_HEARTBEAT, false},
        {"data", KIV_PKT_DATA, false},
        {"data ack", KIV_PKT_DATA_ACK, false},
    };
    for (const Case &c : cases) {
        // The source 2/1 has a route and the destination 1/5 has none, so the outcome depends on
        // the packet type alone.
        Bytes p = MakePacket(KIV_VERSION_CURRENT, 2, 1, 1, 5, c.type);
        // A recognisable source channel: it must come back as the destination channel of the
        // reset, which is how the sender finds the channel concerned.
        kiv_pkt_put16(p.data(), KIV_PKT_OFF_SRC_CHANNEL, 0x1234);
        In(p);
        // The reset goes into the net layer's own queue as an outgoing packet, not straight to the
        // link, so it is routed in a later step like other traffic.
        std::vector<::Out> q = Drain(stack->net.msgq);
        ASSERT_EQ(q.size(), c.reset ? 1u : 0u) << c.name;
        if (c.reset) {
            EXPECT_EQ(q[0].type, KIV_NET_MSG_PACKET_OUT);
            kiv_packet_header h;
            kiv_packet_header_read(q[0].packet.data(), &h);
            EXPECT_EQ(h.type, KIV_PKT_RESET);
            EXPECT_EQ(h.dst_device_type, 2);
            EXPECT_EQ(h.dst_device_index, 1);
            EXPECT_EQ(h.dst_channel, 0x1234);
            // No channel of this device took part, so the source channel is 0xFFFF.
            EXPECT_EQ(h.src_channel, 0xFFFF);
        }
    }
}

TEST_F(KivNet, PacketsForThisDeviceGoToTheTransLayer) {
    In(MakePacket(KIV_VERSION_CURRENT, 2, 0, 3, 0, KIV_PKT_DATA, Bytes(10, 1)));
    std::vector<::Out> q = Drain(stack->trans.msgq);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, KIV_TRANS_MSG_PACKET_IN);
    // The packet is passed on whole: 24 header bytes plus 10 of payload.
    EXPECT_EQ(q[0].length, 34);
    EXPECT_EQ(node->heartbeat_seen.load(), 1);  // a payload device behind the node is a sign of life
}

TEST_F(KivNet, OutgoingPacketsWaitForSettlement) {
    ClearLog();
    // The source 9/9 is deliberately wrong; the net layer replaces it with this device's own
    // address, as the checks on the next packet show.
    Out(MakePacket(KIV_VERSION_CURRENT, 9, 9, 0, 1, KIV_PKT_DATA));
    EXPECT_TRUE(Drain(node->link_msgq).empty());
    EXPECT_EQ(CountLog("KIV_NET:link node is not ready! target device: 3 0 0 1"), 1);
    Settle(KIV_VERSION_CURRENT);
    Out(MakePacket(KIV_VERSION_CURRENT, 9, 9, 2, 2, KIV_PKT_DATA));
    std::vector<::Out> q = Drain(node->link_msgq);
    // Exactly one packet is queued: the one sent before settlement was dropped, not kept for
    // later.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].packet[KIV_PKT_OFF_SRC_TYPE], 3);
    EXPECT_EQ(q[0].packet[KIV_PKT_OFF_SRC_INDEX], 0);
    // No route leads to 1/7, so this is dropped although the node is settled.
    Out(MakePacket(KIV_VERSION_CURRENT, 3, 0, 1, 7, KIV_PKT_DATA));
    EXPECT_TRUE(Drain(node->link_msgq).empty());
    // A reset for this device loops back as an incoming packet.
    Bytes rst = MakePacket(KIV_VERSION_CURRENT, 3, 0, 3, 0, KIV_PKT_RESET);
    kiv_pkt_put16(rst.data(), KIV_PKT_OFF_DST_CHANNEL, 42);
    Out(rst);
    std::vector<::Out> self = Drain(stack->net.msgq);
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].type, KIV_NET_MSG_PACKET_IN);
    EXPECT_EQ(kiv_pkt_get16(self[0].packet.data(), KIV_PKT_OFF_DST_CHANNEL), 42);
}

TEST_F(KivNet, FifthSilentTickAsksForAReconnection) {
    for (int i = 1; i <= 4; ++i) {
        Tick(KIV_NET_MSG_HEARTBEAT_TICK);
        EXPECT_TRUE(Drain(stack->net.msgq).empty()) << i;
    }
    // Cleared just before the fifth tick, so the failure line counted below can only come from
    // that tick.
    ClearLog();
    Tick(KIV_NET_MSG_HEARTBEAT_TICK);
    EXPECT_EQ(CountLog("KIV_NET:heart beat connect failed!"), 1);
    std::vector<::Out> q = Drain(stack->net.msgq);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, KIV_NET_MSG_RECONNECT_LINK_NODE);
    // The trans layer is told of the lost link in the same tick that asks for the reconnection.
    std::vector<::Out> t = Drain(stack->trans.msgq);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].type, KIV_TRANS_MSG_LINK_DISCONNECT);
    // Every tick sent a request, unsettled.
    std::vector<::Out> reqs = Drain(node->link_msgq);
    ASSERT_EQ(reqs.size(), 5u);
    for (const ::Out &r : reqs) {
        EXPECT_EQ(r.length, 24);
        EXPECT_EQ(kiv_pkt_get16(r.packet.data(), KIV_PKT_OFF_VERSION), KIV_VERSION_UNSETTLED);
    }
    // Traffic in between resets the count.
    Tick(KIV_NET_MSG_HEARTBEAT_TICK);
    In(MakePacket(KIV_VERSION_CURRENT, 0, 1, 3, 0, KIV_PKT_HEARTBEAT_ACK));
    for (int i = 0; i < 4; ++i) Tick(KIV_NET_MSG_HEARTBEAT_TICK);
    EXPECT_TRUE(Drain(stack->net.msgq).empty());
}

// The rate is ten times the bytes of a tick, against a link of 3,000,000. At 300,000 a tick
// nothing is left, so the limit is 0. At 300,003 the rate is 3,000,030, above the link, and the
// limit is 1,500,000. Without a reliable channel the base is 3,750,000, less a rate of 1,000,000.
TEST_F(KivNet, CongestionLimitFollowsTheReceiveRate) {
    struct Case {
        const char *name;
        uint8_t reliable;
        uint32_t perTick;
        uint32_t limit;
    };
    const Case cases[] = {
        {"rate equal to the link", 1, 300000, 0},
        {"rate above the link", 1, 300003, 1500000},
        {"no reliable channel: 1.25 times the link", 0, 100000, 3750000 - 1000000},
    };
    for (const Case &c : cases) {
        kiv_net_layer_update_trans_type(c.reliable);
        // Thirty equal ticks are enough for the rate to reach the new value exactly, whatever the
        // previous case left behind.
        for (int i = 0; i < 30; ++i) {
            node->bytes_received.fetch_add(c.perTick);
            Tick(KIV_NET_MSG_CONGESTION_TICK);
        }
        kiv_flow_ctrl_state st = {};
        ASSERT_EQ(kiv_flow_ctrl_get_state(&node->flow_ctrl, &st), KIV_RET_SUCCESS);
        EXPECT_EQ(st.bandwidth_limit, c.limit) << c.name;
        EXPECT_EQ(node->receive_rate, c.perTick * 10) << c.name;
    }
    std::vector<::Out> t = Drain(stack->trans.msgq);
    // Three cases of 30 ticks each: one congestion message a tick and nothing else.
    EXPECT_EQ(t.size(), 90u);
    for (const ::Out &m : t) EXPECT_EQ(m.type, KIV_TRANS_MSG_CONGESTION);
}

TEST_F(KivNet, ByteCountsThatWrapKeepTheRate) {
    kiv_net_layer_update_trans_type(1);
    // This start is 1,048,576 below 2^32, so the sixth step of 200,000 passes the wrap.
    node->bytes_received = 0xFFF00000u;
    Tick(KIV_NET_MSG_CONGESTION_TICK);  // the first difference is the whole count
    for (int i = 0; i < 30; ++i) {
        node->bytes_received.fetch_add(200000);  // wraps past 2^32 on the way
        Tick(KIV_NET_MSG_CONGESTION_TICK);
    }
    // Shows that the count really wrapped; otherwise the test would prove nothing about it.
    EXPECT_LT(node->bytes_received.load(), 0xFFF00000u);
    EXPECT_EQ(node->receive_rate, 2000000u);
    kiv_flow_ctrl_state st = {};
    ASSERT_EQ(kiv_flow_ctrl_get_state(&node->flow_ctrl, &st), KIV_RET_SUCCESS);
    // The link's 3,000,000 less the 2,000,000 being received.
    EXPECT_EQ(st.bandwidth_limit, 1000000u);
}

TEST_F(KivNet, LegacyCongestionHoldsForTenTicks) {
    Settle(KIV_VERSION_LEGACY);
    // Expects one message for the tick, then reads the record from the stack's own congestion
    // state through pack and unpack, because Drain does not keep the raw message. Without a
    // message it returns zeros.
    auto record = [&] {
        std::vector<::Out> t = Drain(stack->trans.msgq);
        EXPECT_EQ(t.size(), 1u);
        kiv_congestion_info info = {};
        if (!t.empty()) {
            kiv_layer_msg msg;
            kiv_congestion_msg_pack(&stack->net.congestion, &msg);
            kiv_congestion_msg_unpack(&msg, &info);
        }
        return info;
    };
    node->bytes_sent.fetch_add(240000);  // exactly 0.8 of 300,000 bytes a tick
    Tick(KIV_NET_MSG_CONGESTION_TICK);
    EXPECT_EQ(record().busy, 0);
    // One byte more than the share that was still accepted: the limit itself does not count as
    // busy.
    node->bytes_sent.fetch_add(240001);
    Tick(KIV_NET_MSG_CONGESTION_TICK);
    kiv_congestion_info on = record();
    EXPECT_EQ(on.busy, 1);
    EXPECT_EQ(on.onset, 1);
    EXPECT_EQ(on.hold, 15);
    // Nothing is sent in these ticks, so only the hold keeps busy set: for ten more ticks, and off
    // at the eleventh. Onset marks just the first busy tick.
    for (int i = 1; i <= 11; ++i) {
        Tick(KIV_NET_MSG_CONGESTION_TICK);
        kiv_congestion_info c = record();
        EXPECT_EQ(c.onset, 0);
        EXPECT_EQ(c.busy, i <= 10 ? 1 : 0) << i;
    }
}

TEST_F(KivNet, RouterRoleSendsNoHeartbeats) {
    kiv_link_node router = {};
    router.local_device_type = KIV_DEVICE_ROUTER;
    router.peer_device_type = KIV_DEVICE_ULKA;
    EXPECT_EQ(check_link_node_role(&router), 1);
    router.peer_device_type = KIV_DEVICE_ROUTER;
    router.peer_device_index = 0;
    EXPECT_EQ(check_link_node_role(&router), 0);
    // The fixture's node, a device facing a router, gets 0; the tick test shows that such a node
    // does send requests.
    EXPECT_EQ(check_link_node_role(node), 0);
    // Success here does not mean that a version is settled: nothing has settled the node in this
    // test.
    EXPECT_EQ(kiv_net_layer_check_connect_status(), KIV_RET_SUCCESS);
}
