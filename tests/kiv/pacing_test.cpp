// The writer's pacing by the peer's flow-control count and the congestion flags, with the
// sleeps recorded instead of slept.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "kiv/internal/kiv_trans.h"
#include "kiv/kiv_env.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

namespace {

// Guards g_sleeps: the recorder and TakeSleeps both hold it, so a sleep asked for on another
// thread cannot corrupt the list.
std::mutex g_sleepMutex;
std::vector<uint32_t> g_sleeps;

// Returns at once with success, so the paced writer carries on as if the delay had passed.
E_UlkaStat RecordSleep(uint32_t ms) {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    g_sleeps.push_back(ms);
    return ULKA_STAT_OK;
}

void UseRecordedSleeps() {
    // Static because its address is registered and must outlive this call. Only the sleep is
    // replaced; the other handlers stay the platform's.
    static T_UlkaOsalHandler osal = *UlkaLinux_Tables().osal;
    osal.TaskSleepMs = RecordSleep;
    ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
}

// The swap leaves the list empty, so a call whose result is ignored serves to discard earlier
// sleeps.
std::vector<uint32_t> TakeSleeps() {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    std::vector<uint32_t> out;
    out.swap(g_sleeps);
    return out;
}

// A bare context, never created or bound. Zeroing it first starts the pacing step, sum and count
// at 0, so each new Channel has no pacing history.
struct Channel {
    kiv_channel_ctx ctx;
    Channel(uint16_t version, uint32_t peerCount, uint8_t local, uint8_t peer) {
        memset(&ctx, 0, sizeof(ctx));
        ctx.version = version;
        ctx.peer_flow_count = peerCount;
        ctx.local_congestion = local;
        ctx.peer_congestion = peer;
    }
};

TEST(Pacing, CurrentVersionByPeerCountAndFlags) {
    UseRecordedSleeps();
    struct Case {
        uint32_t peerCount;
        uint8_t local, peer;
        int32_t result;
        std::vector<uint32_t> sleeps;
    };
    // A peer count of 501 is over the limit and sleeps 501 + 1000 = 1501 ms; 500 is not. Local
    // congestion alone answers busy without a sleep, while a congested peer raises the step to 1
    // and sleeps 10 + 1 = 11 ms.
    const std::vector<Case> cases = {
        {501, 0, 0, KIV_RET_BUSY, {1501}},
        {500, 0, 0, 0, {}},  // step stays at 0: no sleep
        {500, 1, 0, KIV_RET_BUSY, {}},
        {0, 0, 1, KIV_RET_BUSY, {11}},
    };
    for (const auto &c : cases) {
        Channel ch(KIV_VERSION_CURRENT, c.peerCount, c.local, c.peer);
        TakeSleeps();
        EXPECT_EQ(kiv_write_flow_ctrl_process(&ch.ctx), c.result) << c.peerCount;
        EXPECT_EQ(TakeSleeps(), c.sleeps) << c.peerCount;
    }
}

TEST(Pacing, CongestedPeerGrowsTheDelayThenFreezesItsMean) {
    UseRecordedSleeps();
    Channel ch(KIV_VERSION_CURRENT, 0, 0, 1);
    TakeSleeps();
    for (int i = 0; i < 3; i++) kiv_write_flow_ctrl_process(&ch.ctx);
    EXPECT_EQ(TakeSleeps(), (std::vector<uint32_t>{11, 12, 13}));
    // With these 98 calls the steps add up to 1 + 2 + ... + 101 = 5151.
    for (int i = 3; i < 101; i++) kiv_write_flow_ctrl_process(&ch.ctx);
    EXPECT_EQ(ch.ctx.pacing_count, 101);
    EXPECT_EQ(ch.ctx.pacing_sum, 5151);
    TakeSleeps();
    // The count stays at 101 from here. The mean is 5151 / 101 = 51; the sleep is 41 ms while the
    // peer is congested and 51 ms once its flag clears.
    EXPECT_EQ(kiv_write_flow_ctrl_process(&ch.ctx), KIV_RET_BUSY);
    ch.ctx.peer_congestion = 0;
    EXPECT_EQ(kiv_write_flow_ctrl_process(&ch.ctx), 0);
    EXPECT_EQ(TakeSleeps(), (std::vector<uint32_t>{41, 51}));
    EXPECT_EQ(ch.ctx.pacing_count, 101);
}

TEST(Pacing, UncongestedPeerShrinksTheDelayByOne) {
    UseRecordedSleeps();
    Channel ch(KIV_VERSION_CURRENT, 0, 0, 1);
    for (int i = 0; i < 3; i++) kiv_write_flow_ctrl_process(&ch.ctx);
    ch.ctx.peer_congestion = 0;
    TakeSleeps();
    // The step stands at 3 and drops before each sleep: 2, 1, then 0 twice, which sleeps not at
    // all.
    for (int i = 0; i < 4; i++) kiv_write_flow_ctrl_process(&ch.ctx);
    EXPECT_EQ(TakeSleeps(), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(ch.ctx.pacing_step, 0);
}

TEST(Pacing, LegacyVersionSleepsByPeerCount) {
    kiv_test::RegisterHost();
    // Registered after the host's setup, so nothing set up there can replace the recorder.
    UseRecordedSleeps();
    struct Case {
        uint32_t peerCount;
        uint8_t local;
        std::vector<uint32_t> sleeps;
    };
    // A count above 25 adds a 1000 ms sleep in front; the local flag then picks 20 ms over 5. The
    // peer's flag is set in every case, yet the result stays 0.
    const std::vector<Case> cases = {
        {26, 0, {1000, 5}},
        {26, 1, {1000, 20}},
        {2047, 0, {1000, 5}},
        {25, 0, {5}},
        {25, 1, {20}},
        {10, 0, {5}},
    };
    for (const auto &c : cases) {
        Channel ch(KIV_VERSION_LEGACY, c.peerCount, c.local, 1);
        TakeSleeps();
        kiv_test::ClearLog();
        EXPECT_EQ(kiv_write_flow_ctrl_process(&ch.ctx), 0);
        EXPECT_EQ(TakeSleeps(), c.sleeps) << c.peerCount;
        // Never as long as the reader waits before giving the message up.
        EXPECT_EQ(kiv_test::CountLog("recv channel congestion, need sleep 1000 ms"), c.peerCount > 25 ? 1 : 0);
    }
}

}  // namespace
