// Two stacks in one process joined by the in-memory wire: this device (3, 0) and a router
// (0, 1), each with its own pool, flow controller, link node and net layer.
#include <gtest/gtest.h>

#include <thread>

#include "kiv/internal/kiv_entry.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"

using namespace kiv_test;

namespace {

// The router needs one route, to the ULKA device. The count passed to Bring must match this array.
const kiv_route_entry kRouterRoutes[] = {{0, KIV_DEVICE_ULKA, 0}};

// One end of the link. The node's owner points at the end member, so a Side must stay in place
// until its net layer has stopped. The queue handle is kept here as well because Stop clears the
// stack's copy before draining the queue.
struct Side {
    kiv_stack *stack = nullptr;
    kiv_link_node *node = nullptr;
    Wire::End end;
    kiv_msgq_t trans = 0;
};

class KivStacks : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHost();
        // The wires are crossed: what this side sends on toRouter is what the router reads, and
        // the reverse for toUlka.
        Bring(ulka, KIV_DEVICE_ULKA, 0, KIV_DEVICE_ROUTER, 1, u2w7w_slv_route_tab, KIV_BULK_ROUTE_COUNT, &toRouter,
              &toUlka);
        Bring(router, KIV_DEVICE_ROUTER, 1, KIV_DEVICE_ULKA, 0, kRouterRoutes, 1, &toUlka, &toRouter);
    }
    void TearDown() override {
        Stop(ulka);
        Stop(router);
    }
    // Builds one side with its own stack current, so that the pool, net layer and queue all belong
    // to that stack. Connecting comes last, once the node has its ops, routes and owner and the
    // transport queue is in place; without that queue, a post to the transport layer returns
    // KIV_RET_NOT_READY.
    void Bring(Side &side, uint32_t type, uint8_t index, uint32_t peerType, uint8_t peerIndex,
               const kiv_route_entry *routes, uint8_t count, Wire *out, Wire *in) {
        side.stack = kiv_stack_create();
        KivStackScope scope(side.stack);
        ASSERT_EQ(kiv_link_layer_node_init(&side.node, 2, peerType, peerIndex, type, index), KIV_RET_SUCCESS);
        Wire::FillOps(&side.node->ops);
        side.node->route_table = routes;
        side.node->route_count = count;
        side.end.out = out;
        side.end.in = in;
        side.node->owner = &side.end;
        ASSERT_EQ(kiv_init_buffer(), KIV_RET_SUCCESS);
        ASSERT_EQ(kiv_net_layer_init(type, index), KIV_RET_SUCCESS);
        ASSERT_EQ(kiv_osal_msgq_create(KIV_TRANS_MSGQ_NAME, 65536, &side.trans), KIV_RET_SUCCESS);
        side.stack->trans.msgq = side.trans;
        ASSERT_EQ(kiv_link_layer_connect(side.node), KIV_RET_SUCCESS);
    }
    // Tears a side down in an order that lets it check for leaks. The net tasks stop first, so
    // nothing new arrives while the queue is drained. A side without a stack is skipped, which
    // also makes a second call harmless.
    void Stop(Side &side) {
        if (side.stack == nullptr) return;
        {
            KivStackScope scope(side.stack);
            EXPECT_EQ(kiv_net_layer_stop_task(), KIV_RET_SUCCESS);
            kiv_net_layer_release_resource();
            side.stack->trans.msgq = 0;
            for (;;) {
                kiv_layer_msg msg;
                uint32_t size = sizeof(msg);
                if (kiv_osal_msgq_recv(side.trans, &msg, &size, 0) != KIV_RET_SUCCESS) break;
                // A packet still in the queue holds a pool buffer. Without giving it back, the
                // check below would count it as leaked.
                if (msg.type == KIV_TRANS_MSG_PACKET_IN) kiv_put_buffer(reinterpret_cast<uint8_t *>(msg.data));
            }
            kiv_osal_msgq_destroy(side.trans);
            uint32_t whole = 0, sub = 0;
            kiv_pool_get_in_use(&whole, &sub);
            // This has to come before kiv_deinit_buffer, while the pool can still be asked. It
            // runs after every test of the fixture.
            EXPECT_EQ(whole + sub, 0u);
            kiv_deinit_buffer();
        }
        kiv_stack_free(side.stack);
        side.stack = nullptr;
    }
    static bool Settled(const Side &s) { return s.node->version_settled.load() == 1; }
    // A packet handed to a stack's net layer as the layers above it do.
    static void Send(Side &side, uint8_t dstType, uint8_t dstIndex, uint16_t type, const Bytes &payload) {
        KivStackScope scope(side.stack);
        Bytes p = MakePacket(KIV_VERSION_CURRENT, 0, 0, dstType, dstIndex, type, payload, false);
        // The buffer comes from the sending side's pool. After a successful post it belongs to the
        // net layer, so it is not put back here.
        uint8_t *b = kiv_get_buffer(static_cast<uint16_t>(p.size()), 0);
        ASSERT_NE(b, nullptr);
        memcpy(b, p.data(), p.size());
        ASSERT_EQ(kiv_send_packet_to_net_layer(b, static_cast<uint16_t>(p.size()), 0), KIV_RET_SUCCESS);
    }
    // Collects up to n packets and returns early once it has them. Each receive waits at most 50
    // ms so that the deadline is checked often. The bytes are copied before the buffer goes back,
    // and the scope makes it go back to the receiving side's pool.
    static std::vector<Bytes> Received(Side &side, size_t n, int ms) {
        KivStackScope scope(side.stack);
        std::vector<Bytes> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            kiv_layer_msg msg;
            uint32_t size = sizeof(msg);
            if (kiv_osal_msgq_recv(side.trans, &msg, &size, 50) != KIV_RET_SUCCESS) continue;
            if (msg.type != KIV_TRANS_MSG_PACKET_IN) continue;
            uint8_t *b = reinterpret_cast<uint8_t *>(msg.data);
            got.emplace_back(b, b + msg.length);
            kiv_put_buffer(b);
        }
        return got;
    }

    Wire toRouter{11}, toUlka{12};
    Side ulka, router;
};

}  // namespace

TEST_F(KivStacks, SettleAndCarryPacketsBothWays) {
    ASSERT_TRUE(WaitFor([&] { return Settled(ulka) && Settled(router); }, 4000));
    EXPECT_EQ(ulka.node->link_version.load(), KIV_VERSION_CURRENT);
    EXPECT_EQ(router.node->link_version.load(), KIV_VERSION_CURRENT);
    Bytes payload(20000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    Send(ulka, KIV_DEVICE_ROUTER, 1, KIV_PKT_DATA, payload);
    std::vector<Bytes> got = Received(router, 1, 2000);
    ASSERT_EQ(got.size(), 1u);
    // 20000 payload bytes plus the 24-byte header.
    ASSERT_EQ(got[0].size(), 20024u);
    EXPECT_EQ(memcmp(got[0].data() + 24, payload.data(), payload.size()), 0);
    // Send is told only the destination, yet the header that arrives must name the sending device.
    EXPECT_EQ(got[0][KIV_PKT_OFF_SRC_TYPE], KIV_DEVICE_ULKA);
    Send(router, KIV_DEVICE_ULKA, 0, KIV_PKT_CONNECT_RELIABLE, {});
    got = Received(ulka, 1, 2000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(kiv_pkt_get16(got[0].data(), KIV_PKT_OFF_TYPE), KIV_PKT_CONNECT_RELIABLE);
}

TEST_F(KivStacks, LossyWireStillSettlesAndLosesNoBuffer) {
    WireFaults faults;
    faults.drop = 0.3;
    faults.duplicate = 0.2;
    faults.reorder = 0.2;
    faults.corrupt = 0.2;
    faults.rewriteLength = 0.2;
    faults.delay = std::chrono::milliseconds(5);
    toRouter.setFaults(faults);
    toUlka.setFaults(faults);
    ASSERT_TRUE(WaitFor([&] { return Settled(ulka) && Settled(router); }, 15000));
    // Payloads run from 0 to 199 * 97 = 19303 bytes. With the 24-byte header, packets up to i = 41
    // (4001 bytes) fit a sub-block and those from i = 42 (4098 bytes) need a whole block. Even
    // with all 200 held at once they take 158 whole and 3 split blocks of the 180.
    for (int i = 0; i < 200; ++i) Send(ulka, KIV_DEVICE_ROUTER, 1, KIV_PKT_DATA, Bytes(static_cast<size_t>(i) * 97, 1));
    std::vector<Bytes> got = Received(router, 200, 3000);
    // The wire loses packets, so only a modest share has to arrive. What does arrive must have a
    // valid header whose total length matches the bytes received. Whether buffers were lost is
    // checked in Stop.
    EXPECT_GT(got.size(), 20u);
    for (const Bytes &p : got) {
        uint32_t total = 0;
        EXPECT_EQ(kiv_packet_check_header(p.data(), static_cast<uint32_t>(p.size()), 57344, &total), KIV_RET_SUCCESS);
        EXPECT_EQ(total, p.size());
    }
}
