/*
 * Checks that HardwareSync sorts time and satellite pushes into stores and hands each stored value
 * out once. One fixture builds the module without a vehicle and calls writeData directly, so
 * decoding is tested apart from the link. The other hangs it on a simulated aircraft, where a push
 * has to travel over the link and through a bound slot before it reaches the same stores. In both,
 * a getter returns true when something new has arrived and clears that mark, so a test must keep
 * what a successful call gave it.
 */
#include "vehicle/hardware_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "vehicle/log_capture.h"
#include "vehicle/services_env.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using vehicle_test::Bytes;
using vehicle_test::value;
using vehicle_test::container;
namespace sim = KRO::ULKA::sim;

namespace {

// A text push as the flight controller sends it: the sentence, then 4 bytes outside it.
RecvContainer textPush(uint8_t cmdId, const std::string &text) {
    // The expected sentences in the tests stop before these four bytes, so a decoder that took the
    // whole payload as text would fail nearly every case here.
    Bytes data(text.begin(), text.end());
    data.insert(data.end(), {0xA1, 0xA2, 0xA3, 0xA4});
    return container(0x04, cmdId, data);
}

class HardwareSyncTest : public ::testing::Test {
protected:
    // The module gets no vehicle, so nothing arrives by itself and each case plays the link's part
    // by calling writeData.
    void SetUp() override {
        vehicle_test::registerLinuxTables();
        hs = std::make_unique<HardwareSync>(nullptr);
    }
    std::unique_ptr<HardwareSync> hs;
};

// The set becomes readable when system 4 arrives, not when four sentences have been counted; the
// next test gets a readable set with systems 1 and 3 missing.
TEST_F(HardwareSyncTest, GngsaSetIsSignalledOnceItsLastSystemArrives) {
    HardwareSync::GNGSAPackage out;
    const char *systems[] = {"1", "2", "3"};
    for (const char *s : systems) {
        // The system number is the last field before the asterisk. The three sentences differ in
        // that digit but share the checksum text *4F, so storing does not depend on a matching
        // checksum.
        hs->writeData(0x03, textPush(0x03, std::string("$GNGSA,A,3,01,02,,,,,,,,,,,1.2,0.8,0.9,") + s + "*4F"));
        EXPECT_FALSE(hs->getGNGSAMsg(out)) << "system " << s;
    }
    hs->writeData(0x03, textPush(0x03, "$GNGSA,A,3,20,21,,,,,,,,,,,1.2,0.8,0.9,4*4C"));
    ASSERT_TRUE(hs->getGNGSAMsg(out));
    EXPECT_EQ("$GNGSA,A,3,01,02,,,,,,,,,,,1.2,0.8,0.9,1*4F", out.Satellite[HardwareSync::GPS].sentence);
    EXPECT_EQ("$GNGSA,A,3,01,02,,,,,,,,,,,1.2,0.8,0.9,2*4F", out.Satellite[HardwareSync::GLONASS].sentence);
    EXPECT_EQ("$GNGSA,A,3,01,02,,,,,,,,,,,1.2,0.8,0.9,3*4F", out.Satellite[HardwareSync::GALILEO].sentence);
    EXPECT_EQ("$GNGSA,A,3,20,21,,,,,,,,,,,1.2,0.8,0.9,4*4C", out.Satellite[HardwareSync::BEIDOU].sentence);
    for (const auto &sat : out.Satellite) {
        // Each entry counts its own sentences. A counter shared by the set would give 1, 2, 3 and
        // 4 here instead of four times 1.
        EXPECT_EQ(1u, sat.seq);
    }
    // Taking the set cleared its signal, so the same four sentences are not handed out twice.
    EXPECT_FALSE(hs->getGNGSAMsg(out));
}

TEST_F(HardwareSyncTest, GngsaOfSystemTwoFillsTheSecondEntryAlone) {
    hs->writeData(0x03, textPush(0x03, "$GNGSA,A,3,65,,,,,,,,,,,,1.0,0.7,0.7,2*33"));
    HardwareSync::GNGSAPackage out;
    EXPECT_FALSE(hs->getGNGSAMsg(out));
    hs->writeData(0x03, textPush(0x03, "$GNGSA,A,3,,,,,,,,,,,,,1.0,0.7,0.7,4*35"));
    ASSERT_TRUE(hs->getGNGSAMsg(out));
    // Sequence number 0 with an empty sentence is how a reader tells that a system sent nothing
    // before the set was signalled.
    EXPECT_EQ(0u, out.Satellite[HardwareSync::GPS].seq);
    EXPECT_EQ("", out.Satellite[HardwareSync::GPS].sentence);
    EXPECT_EQ(1u, out.Satellite[HardwareSync::GLONASS].seq);
    EXPECT_EQ("$GNGSA,A,3,65,,,,,,,,,,,,1.0,0.7,0.7,2*33", out.Satellite[HardwareSync::GLONASS].sentence);
}

TEST_F(HardwareSyncTest, GngsaOfAnUnknownSystemIsNotStored) {
    // 5 and 0 lie just outside the accepted systems 1 to 4, one on each side. Storing either would
    // touch an entry that belongs to another system or lies outside the array.
    hs->writeData(0x03, textPush(0x03, "$GNGSA,A,3,,,,,,,,,,,,,1.0,0.7,0.7,5*35"));
    hs->writeData(0x03, textPush(0x03, "$GNGSA,A,3,,,,,,,,,,,,,1.0,0.7,0.7,0*35"));
    // System 4 is sent to make the set readable; without it the getter returns false and the
    // entries could not be inspected.
    hs->writeData(0x03, textPush(0x03, "$GNGSA,A,3,,,,,,,,,,,,,1.0,0.7,0.7,4*35"));
    HardwareSync::GNGSAPackage out;
    ASSERT_TRUE(hs->getGNGSAMsg(out));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, out.Satellite[i].seq);
    }
}

TEST_F(HardwareSyncTest, LatestGnrmcIsHandedOutOnceWithItsCount) {
    hs->writeData(0x04, textPush(0x04, "$GNRMC,010101.00,A,first*00"));
    // The second sentence replaces the first before anyone reads. The reader gets the newest text,
    // and its sequence number 2 shows that one was missed, as it counts writes and not reads.
    hs->writeData(0x04, textPush(0x04, "$GNRMC,010102.00,A,second*00"));
    HardwareSync::NMEAData out;
    ASSERT_TRUE(hs->getGNRMCMsg(out));
    EXPECT_EQ("$GNRMC,010102.00,A,second*00", out.sentence);
    EXPECT_EQ(2u, out.seq);
    EXPECT_GT(out.timestamp.tv_sec, 0);
    // The marker text shows that a getter with nothing new leaves the caller's object untouched.
    out.sentence = "kept";
    EXPECT_FALSE(hs->getGNRMCMsg(out));
    EXPECT_EQ("kept", out.sentence);
}

TEST_F(HardwareSyncTest, SentenceIsStoredByItsPrefixWhateverPushCarriedIt) {
    // Push 0x02 carries a $GNRMC sentence here, while the other cases send it as 0x04. The text's
    // own prefix picks the store.
    hs->writeData(0x02, textPush(0x02, "$GNRMC,123519,A,4807.038,N*6A"));
    HardwareSync::NMEAData out;
    ASSERT_TRUE(hs->getGNRMCMsg(out));
    EXPECT_EQ("$GNRMC,123519,A,4807.038,N*6A", out.sentence);

    hs->writeData(0x01, textPush(0x01, "UTC 2026-12-21 05:55:00"));
    ASSERT_TRUE(hs->getUTCTime(out));
    EXPECT_EQ("UTC 2026-12-21 05:55:00", out.sentence);
}

TEST_F(HardwareSyncTest, UnknownTextsAndShortTextPushesChangeNothing) {
    // The last case has 10 payload bytes but an entry length of 25, which means 25 - 16 = 9 bytes
    // arrived. Less the 4 trailing bytes, 5 remain, "$GNRM", one short of the prefix. In the
    // three-byte case the subtraction of the trailer would go below zero, so the length must be
    // checked before it.
    struct Case {
        const char *what;
        RecvContainer frame;
    } cases[] = {
        {"unknown prefix", textPush(0x04, "$GPGGA,123519,4807.038,N*47")},
        {"short of a prefix", textPush(0x04, "$GNR")},
        {"UT only", textPush(0x05, "UT")},
        {"trailer only", container(0x04, 0x04, {0xA1, 0xA2, 0xA3, 0xA4})},
        {"shorter than the trailer", container(0x04, 0x04, {'$', 'G', 'N'})},
        {"empty", container(0x04, 0x04, {})},
        // The entry length says fewer bytes arrived than the prefix needs.
        {"prefix cut by the length", container(0x04, 0x04, Bytes{'$', 'G', 'N', 'R', 'M', 'C', 1, 2, 3, 4}, 16 + 9)},
    };
    // The three getters are asked after each push, so a wrongly stored text is reported under the
    // case that caused it.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        hs->writeData(c.frame.recvInfo.cmd_id, c.frame);
        HardwareSync::NMEAData out;
        EXPECT_FALSE(hs->getGNRMCMsg(out));
        EXPECT_FALSE(hs->getUTCTime(out));
        HardwareSync::GNGSAPackage set;
        EXPECT_FALSE(hs->getGNGSAMsg(set));
    }
}

TEST_F(HardwareSyncTest, SentenceLongerThanTheContainerKeepsWhatArrived) {
    // The text is 7 + 320 = 327 bytes, and the entry length below, 327 + 4 + 16 = 347, announces
    // it in full. The expected sentence ends at 300, so the copy must be bounded by what the
    // container holds as well as by the announced length.
    std::string text = "$GNRMC," + std::string(320, 'x');
    Bytes data(text.begin(), text.end());
    hs->writeData(0x04, container(0x04, 0x04, data, static_cast<int>(data.size()) + 4 + 16));
    HardwareSync::NMEAData out;
    ASSERT_TRUE(hs->getGNRMCMsg(out));
    EXPECT_EQ(text.substr(0, 300), out.sentence);
}

TEST_F(HardwareSyncTest, TimeReferenceAndPulseSourceAreHandedOutOnce) {
    Bytes time;
    // The record is three little-endian 32-bit values, 12 bytes in all. The time of day is written
    // as decimal digits, so 05:55:00 becomes 55500 with its leading zero gone.
    vehicle_test::putLe32(time, 123456789);
    vehicle_test::putLe32(time, 261221);
    vehicle_test::putLe32(time, 55500);
    hs->writeData(0x06, container(0x04, 0x06, time));
    ACK::FCTimeInUTC t{};
    ASSERT_TRUE(hs->getFCTimeInUTCRef(t));
    EXPECT_EQ(123456789u, value(t.fc_timestamp_us));
    EXPECT_EQ(261221u, value(t.utc_yymmdd));
    EXPECT_EQ(55500u, value(t.utc_hhmmss));
    EXPECT_FALSE(hs->getFCTimeInUTCRef(t));

    hs->writeData(0x07, container(0x04, 0x07, {HardwareSync::RTK}));
    // Starting from a different source makes the later comparison prove that the getter wrote the
    // value.
    HardwareSync::PPSSource src = HardwareSync::INTERNAL_GPS;
    ASSERT_TRUE(hs->getPPSSource(src));
    EXPECT_EQ(HardwareSync::RTK, src);
    EXPECT_FALSE(hs->getPPSSource(src));
}

TEST_F(HardwareSyncTest, ShortRecordPushesAreDropped) {
    // Eleven bytes are one short of the 12-byte time record. The pulse source needs one byte, so
    // its short form is an empty payload.
    Bytes eleven(11, 0x01);
    hs->writeData(0x06, container(0x04, 0x06, eleven));
    ACK::FCTimeInUTC t{};
    EXPECT_FALSE(hs->getFCTimeInUTCRef(t));
    hs->writeData(0x07, container(0x04, 0x07, {}));
    HardwareSync::PPSSource src;
    EXPECT_FALSE(hs->getPPSSource(src));
}

TEST_F(HardwareSyncTest, UnknownPushIdIsLogged) {
    // Capturing starts before the push because the log line is printed inside writeData.
    ulka_test::StdoutCapture capture;
    hs->writeData(0x08, container(0x04, 0x08, {1, 2, 3, 4, 5}));
    const auto lines = ulka_test::parseLogLines(capture.stop());
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ERRORLOG", lines[0].tag);
    EXPECT_EQ("Unable to recognize this cmd ID", lines[0].message);
}

TEST_F(HardwareSyncTest, EverySentenceWrittenIsTakenAtMostOnceUnderConcurrency) {
    // A writer on one thread, a reader on another: every sequence number the reader sees is
    // new, and the last one stored is never lost.
    constexpr int kWrites = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Counting starts at 1 so that the number in the text equals the sequence number the store
        // gives that write.
        for (int i = 1; i <= kWrites; ++i) {
            hs->writeData(0x04, textPush(0x04, "$GNRMC," + std::to_string(i)));
        }
        done = true;
    });
    uint32_t lastSeq = 0;
    int taken = 0;
    HardwareSync::NMEAData out;
    while (!done) {
        if (hs->getGNRMCMsg(out)) {
            // Gaps are allowed, since the writer may replace a sentence before it is read; a
            // repeat or a step back is not.
            ASSERT_GT(out.seq, lastSeq);
            // Text and number must come from the same write. A getter that copied them without
            // holding off the writer could pair one sentence with the next one's number.
            ASSERT_EQ("$GNRMC," + std::to_string(out.seq), out.sentence);
            lastSeq = out.seq;
            ++taken;
        }
    }
    writer.join();
    // The last write may land after the loop's final failed read but before done is seen, so one
    // more read is needed once the writer has been joined.
    if (hs->getGNRMCMsg(out)) {
        lastSeq = out.seq;
        ++taken;
    }
    EXPECT_EQ(static_cast<uint32_t>(kWrites), lastSeq);
    EXPECT_GE(taken, 1);
}


// On the simulated aircraft: the vehicle owns the HardwareSync, as its start-up would create it.
class HardwareSyncOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sv.start());
        // The legacy linker has to exist before the module is built, because the constructor binds
        // the sentence pushes through it.
        ASSERT_TRUE(sv.vehicle->initLegacyLinker());
        sv.vehicle->hardSync = new HardwareSync(sv.vehicle.get());
        hs = sv.vehicle->hardSync;
    }

    // The flight controller's text push: the sentence and two bytes; the link adds two more.
    void pushText(uint8_t cmdId, const std::string &text) {
        Bytes data(text.begin(), text.end());
        data.insert(data.end(), {0x0D, 0x0A});
        ASSERT_TRUE(sv.aircraft.sendSdk(0x04, cmdId, data));
    }

    bool gnrmcArrives(HardwareSync::NMEAData &out) {
        // The successful poll is also the one that takes the sentence, so out is already filled
        // and a further call would find nothing.
        return vehicle_test::waitUntil([&] { return hs->getGNRMCMsg(out); }, std::chrono::milliseconds(1000));
    }

    vehicle_test::SimVehicle sv;
    HardwareSync *hs = nullptr;
};

TEST_F(HardwareSyncOnSim, SentencePushesAreStoredFromConstruction) {
    pushText(0x04, "$GNRMC,055500.00,A,2230.0000,N,11354.0000,E*55");
    HardwareSync::NMEAData out;
    ASSERT_TRUE(gnrmcArrives(out));
    EXPECT_EQ("$GNRMC,055500.00,A,2230.0000,N,11354.0000,E*55", out.sentence);
}

TEST_F(HardwareSyncOnSim, NullSubscriptionKeepsTheEarlierBindingAndUnsubscribeEndsIt) {
    // A null callback is not a way to unsubscribe here: the constructor's binding stays, and the
    // next sentence still arrives.
    hs->subscribeNMEAMsgs(nullptr, nullptr);
    pushText(0x04, "$GNRMC,1*00");
    HardwareSync::NMEAData out;
    ASSERT_TRUE(gnrmcArrives(out));

    hs->unsubscribeNMEAMsgs();
    pushText(0x04, "$GNRMC,2*00");
    // An absence cannot be polled for, so the test gives the push ample time to arrive before it
    // looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(hs->getGNRMCMsg(out));
}

TEST_F(HardwareSyncOnSim, OtherPushesFeedTheirStoresOnceBound) {
    Bytes time;
    vehicle_test::putLe32(time, 42);
    vehicle_test::putLe32(time, 261221);
    vehicle_test::putLe32(time, 55500);
    ASSERT_TRUE(sv.aircraft.sendSdk(0x04, 0x06, time));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ACK::FCTimeInUTC t{};
    EXPECT_FALSE(hs->getFCTimeInUTCRef(t));  // not bound by the constructor

    hs->subscribeFCTimeInUTCRef(HardwareSync::pollNemaDatacallback, nullptr);
    hs->subscribePPSSource(HardwareSync::pollNemaDatacallback, nullptr);
    hs->subscribeUTCTime(HardwareSync::pollNemaDatacallback, nullptr);
    // The record is sent again because the first one came while the slot was unbound and was not
    // kept for later.
    ASSERT_TRUE(sv.aircraft.sendSdk(0x04, 0x06, time));
    ASSERT_TRUE(sv.aircraft.sendSdk(0x04, 0x07, {HardwareSync::EXTERNAL_GPS}));
    pushText(0x05, "UTC,2026-12-21T05:55:00");
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return hs->getFCTimeInUTCRef(t); }, std::chrono::milliseconds(1000)));
    EXPECT_EQ(42u, value(t.fc_timestamp_us));
    HardwareSync::PPSSource src = HardwareSync::INTERNAL_GPS;
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return hs->getPPSSource(src); }, std::chrono::milliseconds(1000)));
    EXPECT_EQ(HardwareSync::EXTERNAL_GPS, src);
    HardwareSync::NMEAData utc;
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return hs->getUTCTime(utc); }, std::chrono::milliseconds(1000)));
    EXPECT_EQ("UTC,2026-12-21T05:55:00", utc.sentence);
}

TEST_F(HardwareSyncOnSim, SyncFrequencyGoesOutWithoutAcknowledgement) {
    hs->setSyncFreq(10, 0x0102);
    const auto frames = sv.aircraft.waitForCount(sim::requestOf({sim::Link::Serial, 0x04, 0x00}), 1,
                                                 std::chrono::milliseconds(2000));
    ASSERT_EQ(1u, frames.size());
    // The frequency goes out as a 32-bit and the tag as a 16-bit little-endian value: 10 gives 0A
    // 00 00 00 and 0x0102 gives 02 01.
    EXPECT_EQ((Bytes{0x0A, 0x00, 0x00, 0x00, 0x02, 0x01}), frames[0].data);
    EXPECT_EQ(0, frames[0].session);
}

void countPush(Vehicle *, RecvContainer, UserData userData) { ++*static_cast<std::atomic<int> *>(userData); }

TEST_F(HardwareSyncOnSim, PushesAfterTheModuleIsGoneReachNothing) {
    std::atomic<int> sourceCalls{0}, utcCalls{0};
    hs->subscribePPSSource(countPush, &sourceCalls);
    hs->subscribeUTCTime(countPush, &utcCalls);
    ASSERT_TRUE(sv.aircraft.sendSdk(0x04, 0x07, {HardwareSync::EXTERNAL_GPS}));
    pushText(0x05, "UTC,2026-12-21T05:55:00");
    // Both callbacks must be seen working first; otherwise counts that stay unchanged after the
    // deletion would prove nothing.
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return sourceCalls == 1 && utcCalls == 1; },
                                         std::chrono::milliseconds(1000)));

    delete sv.vehicle->hardSync;
    // The vehicle owns this pointer, so it is cleared to keep the vehicle's own teardown from
    // deleting the module again. The fixture's hs still holds the old address and must not be used
    // from here on.
    sv.vehicle->hardSync = nullptr;
    pushText(0x04, "$GNRMC,3*00");
    pushText(0x05, "UTC,2026-12-21T05:55:01");
    ASSERT_TRUE(sv.aircraft.sendSdk(0x04, 0x07, {HardwareSync::RTK}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, sourceCalls.load());
    EXPECT_EQ(1, utcCalls.load());
}

}  // namespace
