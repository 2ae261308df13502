// The link core against the simulated aircraft, in real time with the product's own timings.
#include <gtest/gtest.h>

#include "kiv/kiv_entry.h"
#include "link/command.h"
#include "link/linker.h"
#include "link_env.h"
#include "sim/aircraft.h"

using namespace ulka_test;
namespace sim = KRO::ULKA::sim;

namespace {

class SimLink : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHostTables();
        std::string error;
        ASSERT_TRUE(aircraft.start(&error)) << error;
        linker.reset(new KRO::ULKA::Linker(ULKA_COMMAND_PC_DEVICE_ID));
        ASSERT_TRUE(linker->init());
        ASSERT_TRUE(linker->addUartChannel(aircraft.serialPath().c_str(), 921600, FC_UART_CHANNEL_ID));
        ASSERT_TRUE(linker->addUartChannel(aircraft.acmPath().c_str(), 921600, USB_ACM_CHANNEL_ID));
    }
    void TearDown() override {
        linker.reset();
        aircraft.stop();
    }
    E_UlkaStat Version(uint32_t timeOut, uint16_t retries, T_CmdInfo *ack, uint8_t *ackData) {
        T_CmdInfo info = {};
        info.needAck = ULKA_COMMAND_NEED_ACK_FINISH_ACK;
        info.sender = linker->getLocalSenderId();
        info.receiver = ULKA_COMMAND_FC_DEVICE_ID;
        info.cmdSet = 0x00;
        info.cmdId = 0x00;
        info.dataLen = 1;
        const uint8_t zero = 0;
        return linker->sendSync(&info, &zero, ack, ackData, timeOut, retries);
    }
    static bool IsVersion(const sim::Frame &f) { return f.isRequest(sim::Link::Serial, 0x00, 0x00); }

    sim::Aircraft aircraft;
    std::unique_ptr<KRO::ULKA::Linker> linker;
};

}  // namespace

TEST_F(SimLink, VersionRequestIsAnswered) {
    T_CmdInfo ack = {};
    uint8_t data[1024];
    ASSERT_EQ(Version(333, 3, &ack, data), ULKA_STAT_OK);
    EXPECT_EQ(ack.packetType, ULKA_COMMAND_PACKET_TYPE_ACK);
    EXPECT_EQ(ack.channelId, static_cast<uint32_t>(FC_UART_CHANNEL_ID));
    EXPECT_GT(ack.dataLen, 0u);
}

TEST_F(SimLink, ResendsKeepSequenceAndSessionUntilAnswered) {
    sim::Faults faults;
    faults.answerFromTry = 3;
    aircraft.setFaults(sim::cmd::kVersion, faults);
    T_CmdInfo ack = {};
    uint8_t data[1024];
    ASSERT_EQ(Version(200, 3, &ack, data), ULKA_STAT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<sim::Frame> tries = aircraft.waitForCount(IsVersion, 3, std::chrono::milliseconds(100));
    ASSERT_EQ(tries.size(), 3u);
    for (const sim::Frame &f : tries) {
        EXPECT_EQ(f.seq, tries[0].seq);
        EXPECT_EQ(f.session, tries[0].session);
    }
    for (size_t i = 1; i < tries.size(); ++i) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(tries[i].at - tries[i - 1].at).count();
        EXPECT_GE(gap, 200 - 20);  // arrival stamps carry a few ms of jitter
        EXPECT_LE(gap, 200 + 60);
    }
}

TEST_F(SimLink, SilentFlightControllerIsUsableOnceItAnswersAgain) {
    aircraft.setSilent(true);
    T_CmdInfo ack = {};
    uint8_t data[1024];
    // More lost acknowledgements than the flight-controller link has sessions.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Version(25, 1, &ack, data), ULKA_STAT_ERR_TIMEOUT) << i;
    }
    aircraft.setSilent(false);
    EXPECT_EQ(Version(333, 3, &ack, data), ULKA_STAT_OK);
}

TEST_F(SimLink, DuplicatedAcknowledgementCompletesOnce) {
    sim::Faults faults;
    faults.duplicateAck = true;
    aircraft.setFaults(sim::cmd::kVersion, faults);
    struct Count {
        std::atomic<int> calls{0};
        std::atomic<int> ok{0};
    };
    static Count count;
    T_CmdInfo info = {};
    info.needAck = ULKA_COMMAND_NEED_ACK_FINISH_ACK;
    info.sender = 42;
    info.receiver = 3;
    info.dataLen = 1;
    const uint8_t zero = 0;
    linker->sendAsync(
        &info, &zero,
        [](const T_CmdInfo *, const uint8_t *, void *, E_UlkaStat stat) {
            count.calls++;
            count.ok += stat == ULKA_STAT_OK;
        },
        nullptr, 300, 2);
    ASSERT_TRUE(WaitFor([] { return count.calls.load() == 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(count.calls.load(), 1);
    EXPECT_EQ(count.ok.load(), 1);
}

TEST_F(SimLink, AnswerWithAnotherSequenceIsNotTaken) {
    sim::Faults faults;
    faults.wrongSequence = true;
    aircraft.setFaults(sim::cmd::kVersion, faults);
    T_CmdInfo ack = {};
    uint8_t data[1024];
    EXPECT_EQ(Version(100, 1, &ack, data), ULKA_STAT_ERR_TIMEOUT);
    aircraft.clearFaults();
    EXPECT_EQ(Version(333, 3, &ack, data), ULKA_STAT_OK);
}

TEST(KivStack, StackStartsWithoutBulkLinkAndStops) {
    RegisterHostTables();
    UlkaCommand_RegKivStack(kiv_ulka_init, kiv_ulka_deinit);
    // No USB bulk channel: the link layer keeps trying to connect, the start-up still succeeds.
    EXPECT_EQ(UlkaCommand_CreateKivTask(), ULKA_STAT_OK);
    EXPECT_EQ(UlkaCommand_DestroyKivTask(), ULKA_STAT_OK);
    // Stopping a stopped stack succeeds too.
    EXPECT_EQ(kiv_ulka_deinit(), 0);
}
