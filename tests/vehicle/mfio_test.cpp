/*
 * Runs MFIO against a simulated aircraft and compares both the bytes it sends and the results it
 * returns. A test scripts the aircraft's answer for a command key, or removes it, then makes the
 * call and inspects the recorded request frames. Calls with a timeout return the acknowledgement
 * directly, while the others report through a callback, so those tests poll for its effect. Two
 * tests need no aircraft and call the record encoders and the default read callback directly.
 */
#include "vehicle/mfio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "vehicle/services_env.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using vehicle_test::Bytes;
using vehicle_test::value;
using vehicle_test::container;
using vehicle_test::SimVehicle;
namespace sim = KRO::ULKA::sim;

namespace {

const sim::CommandKey kInit{sim::Link::Serial, 0x09, 0x02};
const sim::CommandKey kSet{sim::Link::Serial, 0x09, 0x03};
const sim::CommandKey kGet{sim::Link::Serial, 0x09, 0x04};

class MFIOOnSim : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but not TearDown, which can then delete mfio
    // because it starts as a null pointer.
    void SetUp() override {
        ASSERT_TRUE(sv.start());
        ASSERT_TRUE(sv.vehicle->initLegacyLinker());
        mfio = new MFIO(sv.vehicle.get());
    }
    // Deletes the MFIO while sv, and with it the vehicle it was given, still exists.
    void TearDown() override { delete mfio; }

    // Waits up to two seconds for the request. If none came, it returns an empty frame, so the
    // caller's comparison fails instead of front() being called on an empty list.
    sim::Frame onlyRequest(const sim::CommandKey &key) {
        auto frames = sv.aircraft.waitForCount(sim::requestOf(key), 1, std::chrono::milliseconds(2000));
        EXPECT_EQ(1u, frames.size());
        return frames.empty() ? sim::Frame{} : frames.front();
    }

    SimVehicle sv;
    MFIO *mfio = nullptr;
};

TEST(MFIORecords, RecordsAreWrittenLittleEndian) {
    struct Case {
        MFIO::InitData init;
        Bytes wire;
    } cases[] = {
        {{3, MFIO::MODE_PWM_OUT, 1500, 50}, {0x03, 0x00, 0xDC, 0x05, 0x00, 0x00, 0x32, 0x00}},
        {{7, MFIO::MODE_ADC, 0x01020304, 0xA0B0}, {0x07, 0x04, 0x04, 0x03, 0x02, 0x01, 0xB0, 0xA0}},
    };
    for (const Case &c : cases) {
        uint8_t out[8];
        MFIO::encodeInitData(c.init, out);
        // In the first case 1500 is 0x05DC and takes four bytes, DC 05 00 00, while 50 is 0x32 and
        // takes two, 32 00.
        EXPECT_EQ(c.wire, Bytes(out, out + 8));
    }
    uint8_t set[5];
    MFIO::encodeSetData({2, 0xDEADBEEF}, set);
    EXPECT_EQ((Bytes{0x02, 0xEF, 0xBE, 0xAD, 0xDE}), Bytes(set, set + 5));
}

TEST_F(MFIOOnSim, ConfigOfChannelThreeAsPwmSendsItsInitRecord) {
    sv.aircraft.setAnswerData(kInit, {0x00});
    const ACK::ErrorCode ack = mfio->config(MFIO::MODE_PWM_OUT, MFIO::CHANNEL_3, 1500, 50, 1);
    EXPECT_EQ(0u, value(ack.data));
    EXPECT_EQ(0x09, ack.info.cmd_set);
    EXPECT_EQ((Bytes{0x03, 0x00, 0xDC, 0x05, 0x00, 0x00, 0x32, 0x00}), onlyRequest(kInit).data);
}

TEST_F(MFIOOnSim, RefusedConfigReturnsTheAircraftsCode) {
    sv.aircraft.setAnswerData(kInit, {ErrorCode::MFIOACK::init::PORT_MODE_ERROR});
    const ACK::ErrorCode ack = mfio->config(MFIO::MODE_ADC, MFIO::CHANNEL_0, 0, 0, 1);
    EXPECT_EQ(ErrorCode::MFIOACK::init::PORT_MODE_ERROR, value(ack.data));
}

TEST_F(MFIOOnSim, SetValueSendsChannelAndValue) {
    sv.aircraft.setAnswerData(kSet, {0x00});
    const ACK::ErrorCode ack = mfio->setValue(MFIO::CHANNEL_5, 1800, 1);
    EXPECT_EQ(0u, value(ack.data));
    // The channel comes first, then 1800, which is 0x0708, as four bytes with the low one first.
    EXPECT_EQ((Bytes{0x05, 0x08, 0x07, 0x00, 0x00}), onlyRequest(kSet).data);
}

TEST_F(MFIOOnSim, BlockingReadReturnsTheValue) {
    sv.aircraft.setAnswerData(kGet, {0x00, 0x10, 0x27, 0x00, 0x00});
    const ACK::MFIOGet got = mfio->getValue(MFIO::CHANNEL_4, 1);
    EXPECT_EQ(0u, value(got.ack.data));
    EXPECT_EQ(10000u, value(got.value));
    // The request is the channel followed by three zero bytes.
    EXPECT_EQ((Bytes{0x04, 0x00, 0x00, 0x00}), onlyRequest(kGet).data);
}

TEST_F(MFIOOnSim, ReadWithTimeoutOneWaits333MillisecondsPerTry) {
    // With no answer scripted the aircraft stays silent, so the call uses up its tries.
    sv.aircraft.removeAnswer(kGet);
    const auto start = sim::Clock::now();
    const ACK::MFIOGet got = mfio->getValue(MFIO::CHANNEL_1, 1);
    EXPECT_EQ(ErrorCode::CommonACK::NO_RESPONSE_ERROR, value(got.ack.data));
    EXPECT_EQ(0u, value(got.value));
    const auto frames = sv.requests(kGet);
    ASSERT_EQ(4u, frames.size());  // the try and three retries
    // A late reader stamps tries close together, but none arrives before it was due.
    for (size_t i = 1; i < frames.size(); ++i) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(frames[i].at - start);
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(frames[i].at - frames[i - 1].at);
        // Measured from the start of the call with a little slack: the third retry is due after 3
        // * 333 = 999 ms and must not arrive before 960.
        EXPECT_GE(since.count(), 320 * (long)i);
        EXPECT_LE(gap.count(), 2 * 450 + 1000);  // room for a busy machine
        EXPECT_EQ(frames[0].seq, frames[i].seq);  // resent, not new requests
    }
}

TEST_F(MFIOOnSim, DefaultReadCallbackLogsResultAndValue) {
    sv.aircraft.setAnswerData(kGet, {0x00, 0x4D, 0x00, 0x00, 0x00});
    vehicle_test::LiveStdout out;
    mfio->getValue(MFIO::CHANNEL_2);
    // This overload returns no value, so the test waits for the callback's output; 0x4D in the
    // answer is 77.
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return out.text().find(" value: 77") != std::string::npos; },
                                         std::chrono::milliseconds(3000)));
    EXPECT_NE(std::string::npos, out.text().find(" status: 0"));
}

TEST_F(MFIOOnSim, UserCallbackGetsTheReplyInsteadOfTheDefault) {
    sv.aircraft.setAnswerData(kSet, {ErrorCode::MFIOACK::set::CHANNEL_ERROR});
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<int> code{-1};
    } seen;
    mfio->setValue(
        MFIO::CHANNEL_6, 1,
        [](Vehicle *, RecvContainer c, UserData u) {
            Seen *s = static_cast<Seen *>(u);
            // Stored before the counter goes up, so a test that sees one call also sees its code.
            s->code = c.recvData.raw_ack_array[0];
            ++s->calls;
        },
        &seen);
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return seen.calls.load() == 1; }, std::chrono::milliseconds(3000)));
    EXPECT_EQ(ErrorCode::MFIOACK::set::CHANNEL_ERROR, seen.code.load());
    // Leaves time for an unwanted second call while seen, which the callback writes to, is still
    // alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, seen.calls.load());
}

TEST(MFIOCallbacks, ReadCallbackOfAShortReplyLogsValueZero) {
    vehicle_test::registerLinuxTables();
    vehicle_test::LiveStdout out;
    // The reply ends after its status byte, so the four value bytes are missing and must be logged
    // as 0.
    MFIO::getValueCallback(nullptr, container(0x09, 0x04, {0x01}), nullptr);
    EXPECT_NE(std::string::npos, out.text().find(" status: 1"));
    EXPECT_NE(std::string::npos, out.text().find(" value: 0"));
}

}  // namespace
