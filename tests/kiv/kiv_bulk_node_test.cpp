/*
 * Tests the bulk node's send and receive functions directly against the simulated router. A sent
 * packet goes from send_bulk_data through the USB bulk table to sim.router, which records the size
 * of each transfer and the packets found in it. In the other direction a command reaches the
 * receive ring either from Deliver, on the test's own thread, or from the router through the link
 * core's live-view task, and recv_bulk_data reads it out. The ring tests first call
 * ulka_create_w7w_slave_connection, which sets the ring up; the send tests need only the assemble
 * buffer made in SetUp.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kiv/internal/kiv_bulk_node.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"
#include "link/internal/command.h"
#include "support/cmd_info.h"

using namespace kiv_test;

namespace {

class KivBulkNode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        ASSERT_EQ(init_assemble_buffer(), KIV_RET_SUCCESS);
    }
    // GoogleTest calls this even after a failed SetUp, so both calls may meet a node that was
    // never set up.
    void TearDown() override {
        kiv_bulk_node_release();
        destroy_assemble_buffer();
    }
    // Returns whatever has arrived after at most two seconds, so a missing transfer fails the
    // caller's comparison with the real sizes in the message.
    std::vector<size_t> WaitSizes(size_t n) {
        WaitFor([&] { return sim.router.bulkSizes().size() >= n; }, 2000);
        return sim.router.bulkSizes();
    }
    // Calls the receive handler on the test's thread, so its status comes straight back. len must
    // stay within the 70,000 bytes of data, which leaves room to go past the 61,440 limit.
    static E_UlkaStat Deliver(uint32_t len) {
        static std::vector<uint8_t> data(70000, 0x42);
        T_CmdInfo info = ulka_test::DeliveredInfo(KIV_BULK_CMD_SET, KIV_BULK_CMD_ID, len);
        return kivRecvHandler(UlkaCommand_GetInstance(), &info, data.data(), kiv_stack_current());
    }
    // Destroyed after TearDown, so the node is released while the link core is still up.
    SimKx09 sim;
};

}  // namespace

// A 24-byte header and 76 bytes of payload make 100. The first packet is held; the second takes
// another 4096-byte step, and 2 * 4096 = 8192 bytes leave as one transfer.
TEST_F(KivBulkNode, ShortPacketsWaitAndLeaveTogether) {
    Bytes p = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_DATA, Bytes(76, 1));
    EXPECT_EQ(send_bulk_data(nullptr, p.data(), 100, 0), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sim.router.bulkSizes().empty());
    EXPECT_EQ(send_bulk_data(nullptr, p.data(), 100, 0), 100);
    EXPECT_EQ(WaitSizes(1), std::vector<size_t>({8192}));
    // Both packets came through, each on its own 4096-byte step.
    EXPECT_EQ(sim.router.received().size(), 2u);
    // A flush with nothing held must not produce an empty transfer, so the count stays at one.
    EXPECT_EQ(send_bulk_data(nullptr, nullptr, 0, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim.router.bulkSizes().size(), 1u);
}

// 57,320 + 24 = 57,344 bytes, or 14 steps of 4096. The held 34-byte packet takes one more step,
// which makes exactly the 61,440 a transfer may carry.
TEST_F(KivBulkNode, LargePacketTakesTheHeldOneAlong) {
    Bytes small = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_DATA, Bytes(10, 1));
    Bytes large = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_DATA, Bytes(57320, 2));
    EXPECT_EQ(send_bulk_data(nullptr, small.data(), static_cast<uint16_t>(small.size()), 0), 34);
    EXPECT_EQ(send_bulk_data(nullptr, large.data(), static_cast<uint16_t>(large.size()), 0), 57344);
    EXPECT_EQ(WaitSizes(1), std::vector<size_t>({61440}));
    EXPECT_TRUE(WaitFor([&] { return sim.router.received().size() == 2; }, 1000));
    EXPECT_EQ(sim.router.rejected(), 0u);
}

// A heartbeat is a bare 24-byte header, yet it leaves as a full step.
TEST_F(KivBulkNode, FlushSendsTheHeldPacket) {
    Bytes p = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_HEARTBEAT);
    EXPECT_EQ(send_bulk_data(nullptr, p.data(), 24, 0), 24);
    EXPECT_EQ(send_bulk_data(nullptr, nullptr, 0, 1), 0);
    EXPECT_EQ(WaitSizes(1), std::vector<size_t>({4096}));
}

TEST_F(KivBulkNode, SendsFromTwoThreadsNeverInterleave) {
    Bytes p = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_DATA, Bytes(1000, 3));
    auto sender = [&] {
        for (int i = 0; i < 300; ++i) {
            send_bulk_data(nullptr, p.data(), static_cast<uint16_t>(p.size()), 0);
            if (i % 7 == 0) send_bulk_data(nullptr, nullptr, 0, 1);
        }
    };
    std::thread a(sender), b(sender);
    a.join();
    b.join();
    // The last packet may still be held alone; without this flush the count could stop at 599.
    send_bulk_data(nullptr, nullptr, 0, 1);
    EXPECT_TRUE(WaitFor([&] { return sim.router.received().size() == 600; }, 5000));
    EXPECT_EQ(sim.router.rejected(), 0u);
}

// One byte over the limit is refused, the limit itself is taken. The byte at index 61,439 shows
// that the command arrived to its very end.
TEST_F(KivBulkNode, ReceivedCommandsBeyondTheLimitAreDropped) {
    ASSERT_EQ(ulka_create_w7w_slave_connection(nullptr), KIV_RET_SUCCESS);
    ClearLog();
    EXPECT_EQ(Deliver(61441), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("KIV_ENTRY:recv data is too large"), 1);
    EXPECT_EQ(Deliver(61440), ULKA_STAT_OK);
    std::vector<uint8_t> buf(61440);
    EXPECT_EQ(recv_bulk_data(nullptr, buf.data(), 61440), 61440);
    EXPECT_EQ(buf[61439], 0x42);
}

// Eight deliveries fill every slot because nothing reads. The ninth waits for a free one before
// giving up; the bound of 18 ms leaves a little slack below 20.
TEST_F(KivBulkNode, FullRingDropsTheNinthAfterAbout20Ms) {
    ASSERT_EQ(ulka_create_w7w_slave_connection(nullptr), KIV_RET_SUCCESS);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Deliver(100), ULKA_STAT_OK) << i;
    ClearLog();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Deliver(100), ULKA_STAT_ERR);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 18);
    EXPECT_LT(ms, 2 * 200 + 1000);  // room for a busy machine
    EXPECT_EQ(CountLog("can't get buffer to write data, length 100"), 1);
}

// 5000 bytes read 4096 at a time give 4096, then 904 without waiting for more.
TEST_F(KivBulkNode, SlotIsReadInPiecesThenFreed) {
    ASSERT_EQ(ulka_create_w7w_slave_connection(nullptr), KIV_RET_SUCCESS);
    ASSERT_EQ(Deliver(5000), ULKA_STAT_OK);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(recv_bulk_data(nullptr, buf.data(), 4096), 4096);
    EXPECT_EQ(recv_bulk_data(nullptr, buf.data(), 4096), 904);
    kiv_bulk_state &bulk = kiv_stack_current()->bulk;
    EXPECT_EQ(bulk.s_recvCtx.read_index, 1u);
    EXPECT_EQ(bulk.s_recvCtx.slots[0].full.load(), 0);
    // Nothing more: about 200 ms and 0.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_bulk_data(nullptr, buf.data(), 4096), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
}

TEST_F(KivBulkNode, ReconnectResetsTheRingAndKeepsItsBuffers) {
    ASSERT_EQ(ulka_create_w7w_slave_connection(nullptr), KIV_RET_SUCCESS);
    kiv_bulk_state &bulk = kiv_stack_current()->bulk;
    // Addresses noted before the reconnect tell a reused buffer from a new one. Deliver fills with
    // 0x42, so a zero first byte afterwards means slots 0 and 1 were cleared.
    std::vector<uint8_t *> first;
    for (kiv_bulk_slot &s : bulk.s_recvCtx.slots) first.push_back(s.buffer);
    ASSERT_EQ(Deliver(300), ULKA_STAT_OK);
    ASSERT_EQ(Deliver(300), ULKA_STAT_OK);
    ASSERT_EQ(ulka_create_w7w_slave_connection(nullptr), KIV_RET_SUCCESS);
    EXPECT_EQ(bulk.s_recvCtx.write_index, 0u);
    EXPECT_EQ(bulk.s_recvCtx.read_index, 0u);
    for (size_t i = 0; i < KIV_BULK_SLOT_COUNT; ++i) {
        EXPECT_EQ(bulk.s_recvCtx.slots[i].buffer, first[i]);
        EXPECT_EQ(bulk.s_recvCtx.slots[i].full.load(), 0);
        EXPECT_EQ(bulk.s_recvCtx.slots[i].buffer[0], 0);
    }
}

TEST_F(KivBulkNode, CommandsFromTheRouterReachTheRingUntilRelease) {
    ASSERT_EQ(ulka_create_w7w_slave_connection(nullptr), KIV_RET_SUCCESS);
    sim.router.sendRawBulk(Bytes(4096, 0x11));
    std::vector<uint8_t> buf(4096);
    int32_t n = 0;
    // An empty read takes about 200 ms, so ten tries give the live-view task around two seconds to
    // bring the command.
    for (int i = 0; i < 10 && n == 0; ++i) n = recv_bulk_data(nullptr, buf.data(), 4096);
    EXPECT_EQ(n, 4096);
    EXPECT_EQ(buf[0], 0x11);
    ASSERT_EQ(kiv_bulk_node_release(), KIV_RET_SUCCESS);
    // Unbound: the engine takes the command and nothing is written anywhere.
    sim.router.sendRawBulk(Bytes(4096, 0x22));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (kiv_bulk_slot &s : kiv_stack_current()->bulk.s_recvCtx.slots) EXPECT_EQ(s.buffer, nullptr);
}

TEST_F(KivBulkNode, HardwareCheckSendsTheReadyNotice) {
    EXPECT_EQ(kiv_check_hardware_status(nullptr), KIV_RET_SUCCESS);
    // Checked without waiting: the notice must have reached the aircraft by the time the check
    // returns.
    EXPECT_EQ(sim.readyNotices(), 1u);
    std::optional<KRO::ULKA::sim::Frame> f =
        sim.aircraft.waitFor(KRO::ULKA::sim::requestOf({KRO::ULKA::sim::Link::Acm, 0x49, 0x30}),
                             std::chrono::milliseconds(100));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sender, 202);
    EXPECT_EQ(f->receiver, 7);
    EXPECT_EQ(f->data, Bytes({0}));
    uint32_t bw = 0;
    EXPECT_EQ(bulk_get_link_bandwidth(nullptr, &bw), KIV_RET_SUCCESS);
    EXPECT_EQ(bw, 3000000u);
}

// Without the fixture the host tables are registered but no link is started, so the check finds no
// channel.
TEST(KivBulkNodeNoLink, HardwareCheckFailsWithoutTheLiveViewChannel) {
    RegisterHost();
    ClearLog();
    EXPECT_EQ(kiv_check_hardware_status(nullptr), KIV_RET_FAILED);
    EXPECT_EQ(CountLog("KIV_ENTRY:connection check failed"), 1);
}
