// The lower stack of a KX09 start-up against the simulated aircraft, in real time.
#include <gtest/gtest.h>

#include <thread>

#include "kiv/internal/kiv_entry.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/kiv_env.h"
#include "link/internal/command.h"

using namespace kiv_test;
namespace sim = KRO::ULKA::sim;

namespace {

class KivEntry : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(s.start(&error)) << error;
        UlkaCommand_RegKivStack(kiv_ulka_init, kiv_ulka_deinit);
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(UlkaCommand_DestroyKivTask(), ULKA_STAT_OK);
        }
        // A queue the net layer posted to goes only once its threads have stopped.
        kiv_stack_default()->trans.msgq = 0;
        if (transQueue != 0) {
            kiv_osal_msgq_destroy(transQueue);
        }
        EXPECT_EQ(kiv_stack_default()->pool_left_at_stop.load(), 0u);
    }
    void Start() {
        ASSERT_EQ(UlkaCommand_CreateKivTask(), ULKA_STAT_OK);
        started = true;
    }
    static kiv_link_node *Node() { return kiv_stack_default()->entry_node.load(); }
    bool WaitSettled(int ms) {
        return WaitFor([] { return Node() != nullptr && Node()->version_settled.load() == 1; }, ms);
    }
    SimKx09 s;
    bool started = false;
    kiv_msgq_t transQueue = 0;
};

}  // namespace

TEST_F(KivEntry, Kx09StartUpSettlesTheVersionWithTheRouter) {
    auto t0 = std::chrono::steady_clock::now();
    Start();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    ASSERT_TRUE(WaitSettled(4000));
    EXPECT_EQ(Node()->link_version.load(), KIV_VERSION_CURRENT);
    EXPECT_EQ(s.readyNotices(), 1u);
    EXPECT_EQ(kiv_net_layer_check_connect_status(), KIV_RET_SUCCESS);
    EXPECT_EQ(s.router.settledVersion(), KIV_VERSION_CURRENT);
    // The first request is unsettled; the router's answer is the derived header.
    std::vector<sim::kiv::Packet> got = s.router.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].type, KIV_PKT_HEARTBEAT);
    EXPECT_EQ(got[0].version, KIV_VERSION_UNSETTLED);
    std::vector<Bytes> answers = s.router.sentBulk();
    ASSERT_FALSE(answers.empty());
    ASSERT_EQ(answers[0].size(), 4096u);
    Bytes head(answers[0].begin(), answers[0].begin() + 24);
    EXPECT_EQ(sim::hex(head), sim::hex(sim::fromHex("02 10 FF 00 00 01 FF 00 03 00 00 00 00 00 81 00 00 00 53 6A 00 00 00 00")));
}

TEST_F(KivEntry, HeartbeatsEverySecondOnceSettled) {
    const auto start = std::chrono::steady_clock::now();
    Start();
    ASSERT_TRUE(WaitSettled(4000));
    ASSERT_TRUE(s.router.waitFor([](const std::vector<sim::kiv::Packet> &p) { return p.size() >= 5; },
                                 std::chrono::milliseconds(20000)));
    std::vector<std::chrono::steady_clock::time_point> t = s.router.heartbeatTimes();
    ASSERT_GE(t.size(), 5u);
    // A late router stamps two beats close together, but none arrives before it was due.
    for (size_t i = 1; i < t.size(); ++i) {
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - start).count();
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count();
        EXPECT_GE(since, 850 * (long)i) << i;
        EXPECT_LE(gap, 2 * 1250 + 1000) << i;  // room for a busy machine
    }
    std::vector<sim::kiv::Packet> got = s.router.received();
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].version, KIV_VERSION_CURRENT) << i;
    EXPECT_EQ(s.router.rejected(), 0u);
}

TEST_F(KivEntry, SilentRouterIsReconnectedWithANewReadyNotice) {
    Start();
    ASSERT_TRUE(WaitSettled(20000));
    ClearLog();
    s.router.setSilent(true);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([] { return CountLog("KIV_NET:heart beat connect failed!") == 1; }, 30000));
    auto lost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(lost, 4000);
    EXPECT_LE(lost, 2 * 7000 + 1000);  // room for a busy machine
    s.router.setSilent(false);
    ASSERT_TRUE(WaitFor([&] { return s.readyNotices() == 2; }, 30000));
    ASSERT_TRUE(WaitSettled(20000));
    EXPECT_EQ(Node()->link_version.load(), KIV_VERSION_CURRENT);
    EXPECT_EQ(kiv_net_layer_check_connect_status(), KIV_RET_SUCCESS);
}

TEST_F(KivEntry, CongestionRecordsEvery100Ms) {
    Start();
    ASSERT_TRUE(WaitSettled(20000));
    kiv_stack *stack = kiv_stack_default();
    // The test takes the trans layer's place at its queue.
    kiv_trans_layer_stop_task();
    kiv_trans_layer_release_resource();
    ASSERT_EQ(kiv_osal_msgq_create(KIV_TRANS_MSGQ_NAME, KIV_TRANS_MSGQ_SIZE, &transQueue), KIV_RET_SUCCESS);
    kiv_msgq_t q = transQueue;
    stack->trans.msgq = q;
    kiv_net_layer_update_trans_layer_ready_state(1);
    // Let the congestion thread leave its one-second wait, then count for two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    uint32_t drained = 0;
    kiv_layer_msg msg;
    uint32_t size = sizeof(msg);
    while (kiv_osal_msgq_recv(q, &msg, &size, 0) == KIV_RET_SUCCESS) ++drained;
    // Two seconds at least, and on until 17 records came: a busy machine delays them. However
    // long it takes, no more than one a tick (and the two that may be on their way) comes.
    std::vector<std::chrono::steady_clock::time_point> at;
    const auto from = std::chrono::steady_clock::now();
    const auto end = from + std::chrono::milliseconds(2000);
    const auto deadline = from + std::chrono::milliseconds(20000);
    auto now = from;
    while ((now < end || at.size() < 17) && now < deadline) {
        size = sizeof(msg);
        if (kiv_osal_msgq_recv(q, &msg, &size, 100) == KIV_RET_SUCCESS) {
            EXPECT_EQ(msg.type, KIV_TRANS_MSG_CONGESTION);
            at.push_back(std::chrono::steady_clock::now());
        }
        now = std::chrono::steady_clock::now();
    }
    kiv_net_layer_update_trans_layer_ready_state(0);
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
    EXPECT_GE(at.size(), 17u);
    EXPECT_LE(at.size(), static_cast<size_t>(window / 100 + 2)) << window << " ms";
    kiv_flow_ctrl_state st = {};
    ASSERT_EQ(kiv_flow_ctrl_get_state(&Node()->flow_ctrl, &st), KIV_RET_SUCCESS);
    // No reliable channel: the bulk link's 3,000,000 times 1.25, less the little that came in.
    EXPECT_GT(st.bandwidth_limit, 3700000u);
    EXPECT_LE(st.bandwidth_limit, 3750000u);
}

TEST_F(KivEntry, StartedAndStoppedRepeatedlyGivesEveryBufferBack) {
    for (int i = 0; i < 3; ++i) {
        Start();
        ASSERT_TRUE(WaitSettled(4000)) << i;
        s.router.unsettle();
        ASSERT_EQ(UlkaCommand_DestroyKivTask(), ULKA_STAT_OK);
        started = false;
        EXPECT_EQ(kiv_stack_default()->pool_left_at_stop.load(), 0u) << i;
        EXPECT_EQ(kiv_stack_default()->pool.load(), nullptr);
        EXPECT_EQ(kiv_stack_default()->bulk.assemble_buf.buffer, nullptr);
    }
}
