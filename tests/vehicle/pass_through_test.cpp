/*
 * Checks the pass-through of raw data between the vehicle and the mobile and payload devices,
 * mostly on a simulated aircraft. Outgoing tests send one block over the size limit and one
 * exactly at it, then look at the frames the aircraft received. Incoming tests have the aircraft
 * push data and watch a user callback through a shared counter, also after the device objects are
 * destroyed. The last test calls the default callbacks directly and reads their log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "link/log.h"
#include "vehicle/services_env.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/mobile_device.h"
#include "vehicle/payload_device.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using vehicle_test::Bytes;
using vehicle_test::container;
using vehicle_test::SimVehicle;
namespace sim = KRO::ULKA::sim;

namespace {

const sim::CommandKey kToMobile{sim::Link::Serial, 0x00, 0xFE};
const sim::CommandKey kToPayload{sim::Link::Serial, 0x00, 0xFB};

// Each byte equals its index up to 255, so a shifted or shortened block does not compare equal.
Bytes counting(size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(i));
    }
    return b;
}

// Atomic because the test polls these while the callback may be running on another thread. The
// initial -1 is a value no received byte can have.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> firstByte{-1};
};

void countCall(Vehicle *, RecvContainer c, UserData u) {
    Seen *s = static_cast<Seen *>(u);
    // Written before the counter, so that a test which sees the call also sees its byte.
    s->firstByte = c.recvData.raw_ack_array[0];
    ++s->calls;
}

class PassThroughOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sv.start());
        ASSERT_TRUE(sv.vehicle->initLegacyLinker());
    }
    SimVehicle sv;
};

TEST_F(PassThroughOnSim, MobileDataUpToHundredBytesIsSentUnchanged) {
    MobileDevice mobile(sv.vehicle.get());
    Bytes data = counting(101);
    vehicle_test::LiveStdout out;
    // The oversized block goes first: if it were sent, it would be the first frame and the count
    // below would be two.
    mobile.sendDataToTOVA(data.data(), 101);
    mobile.sendDataToTOVA(data.data(), 100);
    const auto frames = sv.aircraft.waitForCount(sim::requestOf(kToMobile), 1, std::chrono::milliseconds(2000));
    // The wait above ends at the first frame; this pause gives a second one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(1u, sv.requests(kToMobile).size());
    EXPECT_EQ(counting(100), frames[0].data);
    EXPECT_EQ(0, frames[0].session);  // no acknowledgement asked
    EXPECT_EQ(1u, out.count("Too much data to send"));
}

TEST_F(PassThroughOnSim, PayloadDataUpTo255BytesIsSentUnchanged) {
    PayloadDevice payload(sv.vehicle.get());
    Bytes data = counting(256);
    vehicle_test::LiveStdout out;
    payload.sendDataToBREM(data.data(), 256);
    // Same order as for the mobile device, with the limit at 255: 256 bytes must only produce the
    // log line.
    payload.sendDataToBREM(data.data(), 255);
    const auto frames = sv.aircraft.waitForCount(sim::requestOf(kToPayload), 1, std::chrono::milliseconds(2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(1u, sv.requests(kToPayload).size());
    EXPECT_EQ(counting(255), frames[0].data);
    EXPECT_EQ(1u, out.count("Too much data to send"));
}

TEST_F(PassThroughOnSim, MobilePushesReachTheUserCallbackOnceSet) {
    MobileDevice mobile(sv.vehicle.get());
    Seen seen;
    vehicle_test::LiveStdout out;
    ASSERT_TRUE(mobile.setFromTOVACallback(countCall, &seen));
    ASSERT_TRUE(sv.aircraft.sendSdk(0x02, 0x02, {0x5A, 1, 2, 3}));
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return seen.calls.load() == 1; }, std::chrono::milliseconds(2000)));
    EXPECT_EQ(0x5A, seen.firstByte.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, seen.calls.load());
    // The user callback replaces the default one, so the default's length line must be absent.
    for (const std::string &m : out.messages("STATUS")) {
        EXPECT_EQ(std::string::npos, m.find("The len of received mobile device data"));  // no default line
    }
}

TEST_F(PassThroughOnSim, PayloadPushesReachTheUserCallbackOnceSet) {
    PayloadDevice payload(sv.vehicle.get());
    Seen seen;
    ASSERT_TRUE(payload.setFromBREMCallback(countCall, &seen));
    ASSERT_TRUE(sv.aircraft.sendSdk(0x02, 0x06, {0xA5, 9}));
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return seen.calls.load() == 1; }, std::chrono::milliseconds(2000)));
    EXPECT_EQ(0xA5, seen.firstByte.load());
}

TEST_F(PassThroughOnSim, PushesAfterTheDevicesAreGoneReachNobody) {
    // Declared outside the block so that the pointer given to both callbacks stays valid if one is
    // called after all.
    Seen seen;
    {
        MobileDevice mobile(sv.vehicle.get());
        PayloadDevice payload(sv.vehicle.get());
        mobile.setFromTOVACallback(countCall, &seen);
        payload.setFromBREMCallback(countCall, &seen);
    }
    ASSERT_TRUE(sv.aircraft.sendSdk(0x02, 0x02, {1}));
    ASSERT_TRUE(sv.aircraft.sendSdk(0x02, 0x06, {2}));
    // There is no event to wait for when nothing should happen, so the full time is spent before
    // the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, seen.calls.load());
}

TEST(PassThroughDefaults, DefaultCallbacksLogTheEntryLengthOfShortPushesOnly) {
    vehicle_test::registerLinuxTables();
    // The payload callback logs under DEBUG, so its line is expected only with debug logging on.
    // The Log is shared by the whole process, which is why it is switched off again below.
    Singleton<Log>::instance().enableDebugLogging();
    vehicle_test::LiveStdout out;
    MobileDevice::getDataFromTOVACallback(nullptr, container(0x02, 0x02, counting(20)), nullptr);
    MobileDevice::getDataFromTOVACallback(nullptr, container(0x02, 0x02, counting(100)), nullptr);
    MobileDevice::getDataFromTOVACallback(nullptr, container(0x02, 0x02, counting(101)), nullptr);
    PayloadDevice::getDataFromBREMCallback(nullptr, container(0x02, 0x06, counting(20)), nullptr);
    PayloadDevice::getDataFromBREMCallback(nullptr, container(0x02, 0x06, counting(101)), nullptr);
    Singleton<Log>::instance().disableDebugLogging();

    // The logged figure is the entry length, 16 more than the data: 20 gives 36 and 100 gives 116.
    // The push of 101 bytes leaves no line.
    EXPECT_EQ((std::vector<std::string>{"The len of received mobile device data: 36",
                                        "The len of received mobile device data: 116"}),
              out.messages("STATUS"));
    EXPECT_EQ((std::vector<std::string>{"The len of received payload device data: 36"}), out.messages("DEBUG"));
}

}  // namespace
