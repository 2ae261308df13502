/*
 * Tests battery requests and battery pushes at two levels. The BatteryOnSim tests run a KROBattery
 * against a simulated aircraft: they set or remove an answer, make the call, then look at the
 * recorded request frames and the decoded record, or send a push and watch the stored record. The
 * BatteryHandler tests skip the link and call the static receive callback with a KROBatteryImpl as
 * its user data.
 */
#include "vehicle/battery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "link/internal/command.h"
#include "vehicle/services_env.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using vehicle_test::Bytes;
using vehicle_test::value;
using vehicle_test::SimVehicle;
namespace sim = KRO::ULKA::sim;

namespace {

// Used both to choose the simulated answer and to pick the matching frames out of the recorded
// requests.
const sim::CommandKey kDynamicInfo{sim::Link::Acm, 0x0D, 0x02};

// Compares records as they lie in memory, which covers bit fields and reserved bytes too. It is
// meaningful only for trivially copyable records without padding.
template <typename T>
Bytes bytesOf(const T &record) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(p, p + sizeof(T));
}

// Neighbouring bytes differ, so a copy that starts at the wrong place or stops early is visible.
// Values wrap after 255.
Bytes counting(size_t n, uint8_t from) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(from + i));
    }
    return b;
}

class BatteryOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed start is fatal here, so the test body does not run with an unusable vehicle.
        ASSERT_TRUE(sv.start());
        battery = std::make_unique<KROBattery>(sv.vehicle.get());
    }
    // The module was given a raw pointer to the vehicle, so it is destroyed while sv still holds
    // that vehicle.
    void TearDown() override { battery.reset(); }

    SimVehicle sv;
    std::unique_ptr<KROBattery> battery;
};

TEST_F(BatteryOnSim, SecondSmartBatteryIsAskedOverAcmWithFourBytes) {
    Bytes reply = {0x00, 0x02};
    vehicle_test::putLe32(reply, 25000);      // currentVoltage, mV
    vehicle_test::putLe32(reply, 0xFFFFF830); // currentElectric, -2000 mA
    vehicle_test::putLe32(reply, 5000);       // fullCapacity
    vehicle_test::putLe32(reply, 4200);       // remainedCapacity
    vehicle_test::putLe16(reply, 253);        // batteryTemperature
    reply.push_back(6);                        // cellCount
    reply.push_back(84);                       // batteryCapacityPercent
    reply.insert(reply.end(), 8, 0);           // batteryState
    reply.insert(reply.end(), {0, 0, 95});     // reserve1, reserve2, SOP
    // 2 + 4 * 4 + 2 + 2 + 8 + 3 = 33. This checks the hand-built reply itself before anything is
    // concluded from it.
    ASSERT_EQ(33u, reply.size());
    sv.aircraft.setAnswerData(kDynamicInfo, reply);

    SmartBatteryDynamicInfo info{};
    ASSERT_TRUE(battery->getSingleBatteryDynamicInfo(KROBattery::SECOND_SMART_BATTERY, info));
    const auto frames = sv.requests(kDynamicInfo);
    ASSERT_EQ(1u, frames.size());
    // The first byte is the battery number, 2 here and 1 in the next test; the receiver changes
    // with it, 43 against 11.
    EXPECT_EQ((Bytes{0x02, 0x00, 0x01, 0x01}), frames[0].data);
    EXPECT_EQ(43, frames[0].receiver);
    EXPECT_EQ(42, frames[0].sender);
    EXPECT_EQ(1, frames[0].needAck);

    EXPECT_EQ(2, info.batteryIndex);
    EXPECT_EQ(25000, value(info.currentVoltage));
    EXPECT_EQ(-2000, value(info.currentElectric));
    EXPECT_EQ(5000u, value(info.fullCapacity));
    EXPECT_EQ(4200u, value(info.remainedCapacity));
    EXPECT_EQ(253, value(info.batteryTemperature));
    EXPECT_EQ(6, info.cellCount);
    EXPECT_EQ(84, info.batteryCapacityPercent);
    EXPECT_EQ(95, info.SOP);
}

TEST_F(BatteryOnSim, ProgramsOwnSenderIdDoesNotChangeTheBatteryRequest) {
    // The changed id must not show up in the request: the frame is still expected from sender 42.
    sv.linker.setSenderId(202);
    sv.aircraft.setAnswerData(kDynamicInfo, Bytes(33, 1));
    SmartBatteryDynamicInfo info{};
    ASSERT_TRUE(battery->getSingleBatteryDynamicInfo(KROBattery::FIRST_SMART_BATTERY, info));
    const auto frames = sv.requests(kDynamicInfo);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(42, frames[0].sender);
    EXPECT_EQ(11, frames[0].receiver);
    EXPECT_EQ((Bytes{0x01, 0x00, 0x01, 0x01}), frames[0].data);
}

TEST_F(BatteryOnSim, ShortReplyLeavesTheMissingFieldsZero) {
    sv.aircraft.setAnswerData(kDynamicInfo, counting(10, 1));
    SmartBatteryDynamicInfo info;
    // Filling the record with 0xAB first proves that the call itself writes the zeros. With a
    // ten-byte reply the result must be 1 to 10 followed by 23 zero bytes; an untouched tail would
    // still read 0xAB.
    std::memset(static_cast<void *>(&info), 0xAB, sizeof(info));
    ASSERT_TRUE(battery->getSingleBatteryDynamicInfo(KROBattery::FIRST_SMART_BATTERY, info));
    Bytes expected = counting(10, 1);
    expected.resize(33, 0);
    EXPECT_EQ(expected, bytesOf(info));
}

// Of the 200 reply bytes just the first 33, values 7 to 39, may reach the record, and the call
// still succeeds.
TEST_F(BatteryOnSim, LongReplyIsCutToTheRecord) {
    sv.aircraft.setAnswerData(kDynamicInfo, counting(200, 7));
    SmartBatteryDynamicInfo info{};
    ASSERT_TRUE(battery->getSingleBatteryDynamicInfo(KROBattery::FIRST_SMART_BATTERY, info));
    EXPECT_EQ(counting(33, 7), bytesOf(info));
}

TEST_F(BatteryOnSim, IndexOutsideTheTwoBatteriesSendsNothing) {
    vehicle_test::LiveStdout out;
    SmartBatteryDynamicInfo info{};
    // The values next to the valid range 1 to 2 on both sides, and the largest byte value.
    for (int index : {0, 3, 255}) {
        EXPECT_FALSE(battery->getSingleBatteryDynamicInfo(static_cast<KROBattery::RequestSmartBatteryIndex>(index), info));
    }
    // Gives a wrongly sent request time to arrive; without the wait an empty list would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sv.requests(kDynamicInfo).empty());
    EXPECT_EQ(3u, out.count("the battery index is overrange.Please recheck!"));
}

TEST_F(BatteryOnSim, UnansweredRequestReportsTheBattery) {
    sv.aircraft.removeAnswer(kDynamicInfo);
    vehicle_test::LiveStdout out;
    SmartBatteryDynamicInfo info{};
    EXPECT_FALSE(battery->getSingleBatteryDynamicInfo(KROBattery::SECOND_SMART_BATTERY, info));
    EXPECT_EQ(1u, out.count("Get 2 battery dynamic data fail!Please check the battery!"));
    EXPECT_EQ(3u, sv.requests(kDynamicInfo).size());  // the try and two retries
}

TEST_F(BatteryOnSim, SubscribedPushesFillTheRecordAndUnsubscribedOnesDoNot) {
    ASSERT_TRUE(battery->subscribeBatteryWholeInfo(true));
    Bytes push;
    vehicle_test::putLe16(push, 1200);  // remainFlyTime
    vehicle_test::putLe16(push, 300);   // goHomeNeedTime
    vehicle_test::putLe16(push, 60);    // landNeedTime
    vehicle_test::putLe16(push, 25);    // goHomeNeedCapacity
    vehicle_test::putLe16(push, 8);     // landNeedCapacity
    vehicle_test::putF32(push, 1500.0f);
    vehicle_test::putF32(push, 0.5f);
    vehicle_test::putLe32(push, 1u << 27);  // low-voltage alarm
    push.insert(push.end(), {1, 30});
    vehicle_test::putLe16(push, 23800);
    // The second byte is 0x94: its low seven bits hold the alarm threshold 20 and its top bit the
    // enable flag, which are checked separately below.
    push.insert(push.end(), {66, 0x80 | 20, 10, 0});
    ASSERT_EQ(30u, push.size());
    ASSERT_TRUE(sv.aircraft.sendSdk(0x03, 0x51, push));

    BatteryWholeInfo info{};
    // The push is handled asynchronously, so the record is polled until the pushed flight time of
    // 1200 shows up. The record starts zeroed, so that value cannot be left over.
    ASSERT_TRUE(vehicle_test::waitUntil(
        [&] {
            battery->getBatteryWholeInfo(info);
            return info.remainFlyTime == 1200;
        },
        std::chrono::milliseconds(2000)));
    EXPECT_EQ(push, bytesOf(info));
    EXPECT_EQ(1u, info.batteryState.LowVoltageAlarm);
    EXPECT_EQ(20u, info.lowBatteryAlarmThreshold);
    EXPECT_EQ(1u, info.lowBatteryAlarmEnable);
    EXPECT_EQ(23800, value(info.voltage));

    ASSERT_TRUE(battery->subscribeBatteryWholeInfo(false));
    Bytes later(30, 0x11);
    ASSERT_TRUE(sv.aircraft.sendSdk(0x03, 0x51, later));
    // The absence of a change cannot be polled for, so the test waits, then expects the record of
    // the first push and no 0x11 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    battery->getBatteryWholeInfo(info);
    EXPECT_EQ(push, bytesOf(info));
}

// The handlers the link core would run for a push of {0x03, 0x51}.
size_t batteryHandlersRegistered() {
    T_CmdHandle *engine = UlkaCommand_GetInstance();
    size_t n = 0;
    for (uint16_t t = 0; t < engine->recvCmdHandleListCount; ++t) {
        const T_RecvCmdHandle &table = engine->recvCmdHandleList[t];
        // The same set and id under another protocol would not receive an SDK push, so those
        // tables are left out of the count.
        if (table.protoType != PROTOCOL_SDK) continue;
        for (uint16_t i = 0; i < table.cmdCount; ++i) {
            const T_RecvCmdItem &item = table.cmdList[i];
            n += item.cmdSet == 0x03 && item.cmdId == 0x51 && item.pFunc != nullptr ? 1 : 0;
        }
    }
    return n;
}

TEST_F(BatteryOnSim, PushesAfterTheModuleIsGoneReachNothing) {
    ASSERT_TRUE(battery->subscribeBatteryWholeInfo(true));
    EXPECT_EQ(1u, batteryHandlersRegistered());
    // Destroys the module while the simulated link keeps running, without unsubscribing first.
    battery.reset();
    // The module has no user callback to count: what tells is that no handler is left that a
    // push could reach, which holds in a build without AddressSanitizer too.
    EXPECT_EQ(0u, batteryHandlersRegistered());
    ASSERT_TRUE(sv.aircraft.sendSdk(0x03, 0x51, Bytes(30, 0x22)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(BatteryHandler, PushesAreCopiedUpToTheRecordAndNoFurther) {
    vehicle_test::registerLinuxTables();
    Vehicle vehicle(nullptr);
    struct Case {
        const char *what;
        size_t len;
    } cases[] = {{"short", 10}, {"whole", 30}, {"long", 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each length, so bytes stored by an earlier case cannot hide a short
        // copy.
        KROBatteryImpl impl(&vehicle);
        const Bytes data = counting(c.len, 1);
        T_CmdInfo info{};
        info.dataLen = static_cast<uint32_t>(c.len);
        EXPECT_EQ(ULKA_STAT_OK, KROBattery::batteryRecvDataCallBack(nullptr, &info, data.data(), &impl));
        BatteryWholeInfoImpl got;
        impl.getBatteryWholeInfo(got);
        // Ten bytes give 1 to 10 and twenty zeros, while 200 bytes give just 1 to 30.
        Bytes expected = counting(std::min<size_t>(c.len, 30), 1);
        expected.resize(30, 0);
        EXPECT_EQ(expected, bytesOf(got));
    }
}

TEST(BatteryHandler, PushWithoutDataIsRefused) {
    vehicle_test::registerLinuxTables();
    Vehicle vehicle(nullptr);
    KROBatteryImpl impl(&vehicle);
    T_CmdInfo info{};
    vehicle_test::LiveStdout out;
    // A null data pointer must lead to an error return and one log line, not to a copy.
    EXPECT_EQ(ULKA_STAT_ERR, KROBattery::batteryRecvDataCallBack(nullptr, &info, nullptr, &impl));
    EXPECT_EQ(1u, out.count("null Data!"));
}

}  // namespace
