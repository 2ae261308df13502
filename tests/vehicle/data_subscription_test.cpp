/*
 * Walks telemetry packages through their life: a topic list is prepared, the package is started,
 * the aircraft's reply accepts or refuses it, pushes fill its buffer, and a removal or the
 * destructor unbinds its topics. The tests play the aircraft by calling the static callbacks
 * directly; add and remove replies take the package as user data, while pushes take the
 * subscription. Bindings live in the global TopicDataBase, which getValue() depends on, so a test
 * starts clean only because destroying the previous subscription cleared them. Refusals are
 * checked through return values, reply codes and captured log lines.
 */
#include "vehicle/data_subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vehicle/log_capture.h"
#include "vehicle/services_env.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using namespace KRO::ULKA::Telemetry;
using vehicle_test::Bytes;
using vehicle_test::value;
using vehicle_test::container;

namespace {

// Needs an exact match of both tag and message on the same line; a message that merely contains
// the text does not count.
bool hasLine(const std::vector<ulka_test::LogLine> &lines, const std::string &tag, const std::string &message) {
    for (const auto &l : lines) {
        if (l.tag == tag && l.message == message) {
            return true;
        }
    }
    return false;
}

// Ignores the tag, and serves to show that a message was logged exactly once and not merely at
// some point.
size_t countLines(const std::vector<ulka_test::LogLine> &lines, const std::string &message) {
    size_t n = 0;
    for (const auto &l : lines) {
        n += l.message == message ? 1 : 0;
    }
    return n;
}

class DataSubscriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vehicle_test::registerLinuxTables();
        // There is no vehicle behind it, so nothing is really sent and replies must be supplied
        // through the callbacks.
        sub = std::make_unique<DataSubscription>(nullptr);
    }

    // Prepares, "starts" (no link: the send is refused) and accepts a package as the
    // aircraft's success reply would.
    void runPackage(int id, std::vector<TopicName> topics, bool timeStamp, uint16_t freq) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // would carry on with an unprepared package.
        ASSERT_TRUE(sub->initPackageFromTopicList(id, static_cast<int>(topics.size()), topics.data(), timeStamp, freq));
        sub->startPackage(id);
        // Must follow startPackage(), as a reply would. The single zero byte means success, and
        // the package itself is the user data, not the subscription.
        DataSubscription::addPackageCallback(nullptr, container(0x0B, 0x01, {0x00}), sub->getPackage(id));
        ASSERT_TRUE(sub->getPackage(id)->isOccupied());
    }

    // As the flight controller's push arrives: its data length takes in the first two bytes
    // of the frame's CRC32 behind the data.
    static Bytes push(uint8_t id, const Bytes &data) {
        // A push is the package id, the data and two trailing bytes, so 17 bytes of data make a
        // frame of 20.
        Bytes out(1 + data.size());
        out[0] = id;
        std::copy(data.begin(), data.end(), out.begin() + 1);
        out.push_back(0xC1);
        out.push_back(0xC2);
        return out;
    }

    std::unique_ptr<DataSubscription> sub;
};

TEST_F(DataSubscriptionTest, PackageOfQuaternionGpsAndFlightStatusSerializesAsTheAircraftExpects) {
    TopicName topics[] = {TOPIC_QUATERNION, TOPIC_GPS_FUSED, TOPIC_STATUS_FLIGHT};
    ASSERT_TRUE(sub->initPackageFromTopicList(0, 3, topics, true, 50));

    SubscriptionPackage *pkg = sub->getPackage(0);
    // 8 bytes of time stamp, 16 of quaternion, 22 of fused GPS and 1 of flight status give 47. The
    // time stamp comes first, so the topics start at 8, 24 and 46.
    EXPECT_EQ(47u, pkg->getBufferSize());
    EXPECT_EQ(8u, pkg->getOffsetList()[0]);
    EXPECT_EQ(24u, pkg->getOffsetList()[1]);
    EXPECT_EQ(46u, pkg->getOffsetList()[2]);

    uint8_t buffer[SubscriptionPackage::MAX_SERIALIZED_SIZE];
    const size_t n = pkg->serializePackageInfo(buffer, sizeof(buffer));
    // The 17 bytes are five of header and four for each of the three topics. The rate of 50 goes
    // low byte first, as 0x32, 0x00, and the header ends with the topic count.
    const Bytes expected = {0x00, 0x32, 0x00, 0x01, 0x03, 0x1F, 0x28, 0x93, 0xA4,
                            0xC7, 0xA8, 0x19, 0x4B, 0x2A, 0xB0, 0xCF, 0x20};
    EXPECT_EQ(expected, Bytes(buffer, buffer + n));
}

TEST_F(DataSubscriptionTest, SerializationRefusesABufferTooSmall) {
    TopicName topics[] = {TOPIC_QUATERNION, TOPIC_GPS_FUSED};
    ASSERT_TRUE(sub->initPackageFromTopicList(1, 2, topics, false, 10));
    // Two topics need 5 + 2 * 4 = 13 bytes. One byte less, or a null buffer, gives a length of 0;
    // an exact fit is accepted.
    uint8_t buffer[13];
    EXPECT_EQ(0u, sub->getPackage(1)->serializePackageInfo(buffer, 12));
    EXPECT_EQ(0u, sub->getPackage(1)->serializePackageInfo(nullptr, 13));
    EXPECT_EQ(13u, sub->getPackage(1)->serializePackageInfo(buffer, sizeof(buffer)));
}

TEST_F(DataSubscriptionTest, PayloadLimitIs250BytesWithOrWithoutTheTimeStamp) {
    // 80 + 44 + 55 + 36 + 22 + 13 = 250
    TopicName topics[] = {TOPIC_ESC_DATA, TOPIC_RC_FULL_RAW_DATA, TOPIC_HARD_SYNC,
                          TOPIC_GPS_DETAILS, TOPIC_GPS_FUSED, TOPIC_VELOCITY};
    struct Case {
        bool timeStamp;
        bool accepted;
        const char *error;
    } cases[] = {
        {false, true, nullptr},
        {true, false, "Too many topics, data payload of the first 5 topic is already 258"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeStamp);
        ulka_test::StdoutCapture capture;
        // Both cases prepare package 2. That works because a list that was prepared but never
        // accepted does not occupy the package. The time stamp counts toward the limit, so the
        // second case reaches 8 + 250 = 258 and is refused.
        EXPECT_EQ(c.accepted, sub->initPackageFromTopicList(2, 6, topics, c.timeStamp, 5));
        const auto lines = ulka_test::parseLogLines(capture.stop());
        if (c.error != nullptr) {
            EXPECT_TRUE(hasLine(lines, "ERRORLOG", c.error));
        } else {
            EXPECT_EQ(250u, sub->getPackage(2)->getBufferSize());
        }
    }
}

TEST_F(DataSubscriptionTest, RateUpToATopicsMaximumIsAccepted) {
    // The rate message carries the DEBUG tag, so debug output has to be on. The logger is shared
    // by the whole process, which is why it is switched off again at the end.
    Singleton<Log>::instance().enableDebugLogging();
    TopicName topics[] = {TOPIC_QUATERNION, TOPIC_ALTITUDE_OF_HOMEPOINT};
    struct Case {
        int count;
        uint16_t freq;
        bool accepted;
    } cases[] = {{1, 200, true}, {1, 201, false}, {2, 1, true}, {2, 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.freq);
        ulka_test::StdoutCapture capture;
        EXPECT_EQ(c.accepted, sub->initPackageFromTopicList(3, c.count, topics, false, c.freq));
        const auto lines = ulka_test::parseLogLines(capture.stop());
        if (!c.accepted) {
            // The slowest topic sets the limit: the quaternion alone allows 200, but adding the
            // altitude of the home point brings the whole package down to 1.
            const int max = c.count == 1 ? 200 : 1;
            EXPECT_TRUE(hasLine(lines, "DEBUG",
                                "Requesting Frequency " + std::to_string(c.freq) + ", Max Frequency " +
                                    std::to_string(max)));
        }
    }
    Singleton<Log>::instance().disableDebugLogging();
}

TEST_F(DataSubscriptionTest, OutOfRangeIdsCountsAndTopicsAreRefused) {
    TopicName ok[] = {TOPIC_QUATERNION};
    TopicName bad[] = {static_cast<TopicName>(47)};
    // Numbers that are no TopicName at all, as a careless caller's array may hold them.
    TopicName negative[1];
    TopicName huge[1];
    const int minusOne = -1;
    const int large = 1000;
    // Copying the raw bytes puts the number into the array without casting a value outside the
    // enum's range. It needs TopicName to be as large as an int.
    std::memcpy(static_cast<void *>(negative), &minusOne, sizeof(minusOne));
    std::memcpy(static_cast<void *>(huge), &large, sizeof(large));
    // The topic is one byte long, so 48 of them stay far below the 250-byte limit and the refusal
    // must come from the count.
    std::vector<TopicName> many(48, TOPIC_STATUS_FLIGHT);
    struct Case {
        const char *what;
        int id;
        int count;
        TopicName *topics;
    } cases[] = {
        {"id -1", -1, 1, ok},          {"id 7", 7, 1, ok},          {"48 topics", 0, 48, many.data()},
        {"negative count", 0, -1, ok}, {"topic 47", 0, 1, bad},     {"topic -1", 0, 1, negative}, {"topic 1000", 0, 1, huge},
        {"no list", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(sub->initPackageFromTopicList(c.id, c.count, c.topics, false, 1));
    }
    // Ids outside 0 to 6 give a null pointer, so a caller with an unchecked id must test the
    // result before using it.
    EXPECT_EQ(nullptr, sub->getPackage(7));
    EXPECT_EQ(nullptr, sub->getPackage(-1));
    // Nothing was prepared by the refused lists.
    EXPECT_EQ(0, sub->getPackage(0)->getInfo().numberOfTopics);
}

TEST_F(DataSubscriptionTest, OccupiedPackageRefusesANewTopicList) {
    runPackage(0, {TOPIC_QUATERNION}, false, 10);
    TopicName topics[] = {TOPIC_STATUS_FLIGHT};
    ulka_test::StdoutCapture capture;
    // The list itself is valid; only the occupied state causes the refusal. The package has to be
    // removed before it can take other topics.
    EXPECT_FALSE(sub->initPackageFromTopicList(0, 1, topics, false, 10));
    EXPECT_TRUE(hasLine(ulka_test::parseLogLines(capture.stop()), "ERRORLOG", "package [0] is being occupied."));
}

TEST_F(DataSubscriptionTest, BlockingStartOfOccupiedPackageAnswersMultipleSubscribeWithoutSending) {
    runPackage(4, {TOPIC_QUATERNION}, false, 10);
    ulka_test::StdoutCapture capture;
    // The timeout argument selects the blocking form, which here returns an answer made up
    // locally: command set 0x0B with the code the aircraft would use for a double subscription.
    const ACK::ErrorCode ack = sub->startPackage(4, 1);
    const auto lines = ulka_test::parseLogLines(capture.stop());
    EXPECT_EQ(0x0B, ack.info.cmd_set);
    EXPECT_EQ(ErrorCode::SubscribeACK::MULTIPLE_SUBSCRIBE, value(ack.data));
    EXPECT_TRUE(hasLine(lines, "ERRORLOG",
                        "Cannot start package [4] which is being occupied. Call removePackage first."));
}

TEST_F(DataSubscriptionTest, AcceptedPackageBindsItsTopicsAndPushesFillThem) {
    runPackage(0, {TOPIC_QUATERNION, TOPIC_GPS_FUSED, TOPIC_STATUS_FLIGHT}, true, 50);
    for (TopicName t : {TOPIC_QUATERNION, TOPIC_GPS_FUSED, TOPIC_STATUS_FLIGHT}) {
        // Acceptance writes the package id and rate into the global table, and this is what
        // connects a topic to the package that delivers it.
        EXPECT_EQ(0, TopicDataBase[t].pkgID);
        EXPECT_EQ(50, TopicDataBase[t].freq);
    }

    // The time stamp belongs to no topic. Its filler would appear in the quaternion if decoding
    // ignored the 8-byte offset.
    Bytes data = vehicle_test::repeat(0xEE, 8);  // time stamp
    for (float f : {0.5f, -0.5f, 0.25f, 1.0f}) {
        vehicle_test::putF32(data, f);
    }
    vehicle_test::putF64(data, 1.5);
    vehicle_test::putF64(data, -0.75);
    vehicle_test::putF32(data, 42.0f);
    vehicle_test::putLe16(data, 11);
    data.push_back(VehicleStatus::IN_AIR);
    // Guards the hand-built data: a size other than the package's 47 bytes would make the checks
    // below meaningless.
    ASSERT_EQ(47u, data.size());
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(0, data)), sub.get());

    const Quaternion q = sub->getValue<TOPIC_QUATERNION>();
    EXPECT_EQ(0.5f, value(q.q0));
    EXPECT_EQ(-0.5f, value(q.q1));
    EXPECT_EQ(0.25f, value(q.q2));
    EXPECT_EQ(1.0f, value(q.q3));
    const GPSFused gps = sub->getValue<TOPIC_GPS_FUSED>();
    EXPECT_EQ(1.5, value(gps.longitude));
    EXPECT_EQ(-0.75, value(gps.latitude));
    EXPECT_EQ(42.0f, value(gps.altitude));
    EXPECT_EQ(11, value(gps.visibleSatelliteNumber));
    EXPECT_EQ(VehicleStatus::IN_AIR, sub->getValue<TOPIC_STATUS_FLIGHT>());
}

TEST_F(DataSubscriptionTest, PushesThatDoNotFitThePackageAreDroppedOrCut) {
    runPackage(1, {TOPIC_STATUS_FLIGHT, TOPIC_HOME_POINT_INFO}, false, 10);
    // One status byte and two doubles make the 17 bytes this package needs. ON_GROUND serves as
    // the reference value that a dropped push must leave in place.
    Bytes good{VehicleStatus::ON_GROUND};
    vehicle_test::putF64(good, 0.1);
    vehicle_test::putF64(good, 0.2);
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(1, good)), sub.get());
    ASSERT_EQ(VehicleStatus::ON_GROUND, sub->getValue<TOPIC_STATUS_FLIGHT>());

    struct Case {
        const char *what;
        Bytes frame;
        int entryLen;
        // True if the push should replace the status with IN_AIR, false if the reference value
        // must survive.
        bool stored;
    } cases[] = {
        // One byte short of the package: nothing of it is taken.
        {"short by one", push(1, Bytes{VehicleStatus::IN_AIR, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7}), -1,
         false},
        // The two CRC bytes the length counts never stand in for missing data.
        {"short by two", push(1, Bytes{VehicleStatus::IN_AIR, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6}), -1, false},
        {"data without its CRC bytes", Bytes{1, VehicleStatus::IN_AIR, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8},
         -1, false},
        {"id only", Bytes{1}, -1, false},
        {"empty", Bytes{}, -1, false},
        // An entry length below its base says there is no data at all.
        {"entry length 3", push(1, Bytes(17, VehicleStatus::IN_AIR)), 3, false},
        // Longer pushes are cut to the package; the trailing bytes are ignored.
        {"long", push(1, Bytes(250, VehicleStatus::IN_AIR)), -1, true},
        // The container keeps 300 bytes of a longer frame; the package is still whole in it.
        {"longer than the container", push(1, Bytes(17, VehicleStatus::IN_AIR)), 1024 + 16, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, c.frame, c.entryLen),
                                         sub.get());
        EXPECT_EQ(c.stored ? VehicleStatus::IN_AIR : VehicleStatus::ON_GROUND, sub->getValue<TOPIC_STATUS_FLIGHT>());
        // Restores ON_GROUND after each case; otherwise one stored push would affect the cases
        // after it.
        DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(1, good)), sub.get());
    }
}

TEST_F(DataSubscriptionTest, PushWithPackageIdAboveSixIsLoggedAndChangesNothing) {
    // Package 6 has the highest valid id, so 7 tests the first value past the range and 255 the
    // largest that one byte can hold.
    runPackage(6, {TOPIC_STATUS_FLIGHT}, false, 10);
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(6, {VehicleStatus::ON_GROUND})), sub.get());
    for (uint8_t id : {7, 8, 255}) {
        // The cast makes the trace show the id as a number and not as a character.
        SCOPED_TRACE(static_cast<int>(id));
        ulka_test::StdoutCapture capture;
        DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(id, {VehicleStatus::IN_AIR})),
                                         sub.get());
        EXPECT_TRUE(hasLine(ulka_test::parseLogLines(capture.stop()), "ERRORLOG",
                            "Unexpected package id " + std::to_string(id) + " received."));
        EXPECT_EQ(VehicleStatus::ON_GROUND, sub->getValue<TOPIC_STATUS_FLIGHT>());
    }
}

TEST_F(DataSubscriptionTest, PushForAPackageNeverStartedMarksItLeftOverAndLogsOnce) {
    Singleton<Log>::instance().enableDebugLogging();
    ulka_test::StdoutCapture capture;
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(3, Bytes(20, 1))), sub.get());
    // Repeats the same push: the first one marks the package as left over, and the second must
    // then stay silent.
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(3, Bytes(20, 1))), sub.get());
    const auto lines = ulka_test::parseLogLines(capture.stop());
    // Switched off before the checks, so that the shared logger is back to normal whatever their
    // outcome.
    Singleton<Log>::instance().disableDebugLogging();

    EXPECT_TRUE(sub->getPackage(3)->hasLeftOverData());
    // A neighbouring package shows that the mark is kept per package and not for the subscription
    // as a whole.
    EXPECT_FALSE(sub->getPackage(2)->hasLeftOverData());
    EXPECT_EQ(1u, countLines(lines, "Detected telemetry data in package 3 before subscribing to it."));
    EXPECT_EQ(1u, countLines(lines, "This was due to unclean quit of the program without restarting the drone."));
}

TEST_F(DataSubscriptionTest, UnboundTopicReadsAllOnesAndLogsItsNumber) {
    ulka_test::StdoutCapture capture;
    const uint8_t status = sub->getValue<TOPIC_STATUS_FLIGHT>();
    const Quaternion q = sub->getValue<TOPIC_QUATERNION>();
    const auto lines = ulka_test::parseLogLines(capture.stop());

    // With no memory bound, the value is filled with 0xFF bytes, so a one-byte status reads as
    // 255. A caller must not take that for a real state.
    EXPECT_EQ(255, status);
    const Bytes ones(sizeof(q), 0xFF);
    // Compared as bytes because floats made of all ones are NaN, and NaN is not equal even to
    // itself.
    EXPECT_EQ(ones, Bytes(reinterpret_cast<const uint8_t *>(&q), reinterpret_cast<const uint8_t *>(&q) + sizeof(q)));
    EXPECT_TRUE(hasLine(lines, "ERRORLOG", "Topic 0x1A value memory not initialized, return default"));
    EXPECT_TRUE(hasLine(lines, "ERRORLOG", "Topic 0x0 value memory not initialized, return default"));
}

TEST_F(DataSubscriptionTest, RemovedPackageUnbindsItsTopics) {
    runPackage(2, {TOPIC_STATUS_FLIGHT, TOPIC_QUATERNION}, false, 10);
    // The 17 bytes cover the status and the 16-byte quaternion. Reading back 1 proves the topic
    // was bound, so the 255 after removal is a real change.
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(2, Bytes(17, 1))), sub.get());
    ASSERT_EQ(1, sub->getValue<TOPIC_STATUS_FLIGHT>());

    ulka_test::StdoutCapture capture;
    DataSubscription::removePackageCallback(nullptr, container(0x0B, 0x03, {0x00}), sub->getPackage(2));
    const auto lines = ulka_test::parseLogLines(capture.stop());
    EXPECT_TRUE(hasLine(lines, "STATUS", "Remove package 2 successful."));

    for (TopicName t : {TOPIC_STATUS_FLIGHT, TOPIC_QUATERNION}) {
        EXPECT_EQ(0, TopicDataBase[t].freq);
        EXPECT_EQ(255, TopicDataBase[t].pkgID);
        // The table points into the package's buffer. It must be cleared along with the buffer, or
        // a later getValue() would read released memory.
        EXPECT_EQ(nullptr, TopicDataBase[t].latest);
    }
    EXPECT_FALSE(sub->getPackage(2)->isOccupied());
    EXPECT_EQ(nullptr, sub->getPackage(2)->getDataBuffer());
    EXPECT_EQ(255, sub->getValue<TOPIC_STATUS_FLIGHT>());
}

TEST_F(DataSubscriptionTest, FailedRemovalLeavesThePackageBound) {
    runPackage(2, {TOPIC_STATUS_FLIGHT}, false, 10);
    // A reply other than zero means the aircraft did not confirm the removal, so the package stays
    // occupied and its topics stay bound.
    DataSubscription::removePackageCallback(nullptr, container(0x0B, 0x03, {ErrorCode::SubscribeACK::PACKAGE_DOES_NOT_EXIST}),
                                            sub->getPackage(2));
    EXPECT_TRUE(sub->getPackage(2)->isOccupied());
    EXPECT_EQ(2, TopicDataBase[TOPIC_STATUS_FLIGHT].pkgID);
}

TEST_F(DataSubscriptionTest, RemovingAPackageKeepsTopicsThatAnotherPackageTookOver) {
    runPackage(0, {TOPIC_STATUS_FLIGHT}, false, 10);
    // The later package takes over the status topic, so the table entry now says 1 although
    // package 0 still lists the topic.
    runPackage(1, {TOPIC_STATUS_FLIGHT, TOPIC_QUATERNION}, false, 10);
    DataSubscription::removePackageCallback(nullptr, container(0x0B, 0x03, {0x00}), sub->getPackage(0));
    // Removal may clear only entries that still carry the removed package's own id. Clearing the
    // whole topic list of package 0 would cut off package 1, and the push below would no longer be
    // readable.
    EXPECT_EQ(1, TopicDataBase[TOPIC_STATUS_FLIGHT].pkgID);
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(1, Bytes(17, 2))), sub.get());
    EXPECT_EQ(2, sub->getValue<TOPIC_STATUS_FLIGHT>());
}

TEST_F(DataSubscriptionTest, RefusedAddLeavesThePackageUnboundAndReady) {
    TopicName topics[] = {TOPIC_STATUS_FLIGHT};
    ASSERT_TRUE(sub->initPackageFromTopicList(5, 1, topics, false, 10));
    sub->startPackage(5);
    DataSubscription::addPackageCallback(nullptr, container(0x0B, 0x01, {ErrorCode::SubscribeACK::ILLEGAL_FREQUENCY}),
                                         sub->getPackage(5));
    // Only a success reply occupies a package, so after a refusal it can be prepared and started
    // again.
    EXPECT_FALSE(sub->getPackage(5)->isOccupied());
    // The buffer stays in place after the refusal, so a package that has a buffer is not
    // necessarily an accepted one.
    EXPECT_NE(nullptr, sub->getPackage(5)->getDataBuffer());
    EXPECT_EQ(255, TopicDataBase[TOPIC_STATUS_FLIGHT].pkgID);
}

TEST_F(DataSubscriptionTest, NewTopicListOnAStartedBufferNeverOverrunsIt) {
    // A refused add keeps the buffer; a longer list prepared afterwards must not make pushes
    // write past it.
    TopicName small[] = {TOPIC_STATUS_FLIGHT};
    ASSERT_TRUE(sub->initPackageFromTopicList(5, 1, small, false, 10));
    // The package is started while it holds a single one-byte topic, before the longer list
    // replaces that one.
    sub->startPackage(5);
    // These topics need 80 + 44 = 124 bytes, and the push below carries 200, so both the package
    // size and the buffer behind it matter when copying.
    TopicName large[] = {TOPIC_ESC_DATA, TOPIC_RC_FULL_RAW_DATA};
    ASSERT_TRUE(sub->initPackageFromTopicList(5, 2, large, false, 10));
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(5, Bytes(200, 9))), sub.get());
    // The push is stored although no reply has accepted the package; having been started is
    // enough.
    EXPECT_EQ(9, sub->getPackage(5)->getDataBuffer()[0]);
}

TEST_F(DataSubscriptionTest, UserCallbackRunsAfterEveryPushExactlyOnce) {
    struct Seen {
        int calls = 0;
        uint8_t firstByte = 0;
        uint8_t storedStatus = 0;
        DataSubscription *sub = nullptr;
    } seen;
    seen.sub = sub.get();
    runPackage(0, {TOPIC_STATUS_FLIGHT}, false, 10);
    sub->registerUserPackageUnpackCallback(
        0,
        [](Vehicle *, RecvContainer c, UserData u) {
            Seen *s = static_cast<Seen *>(u);
            ++s->calls;
            // The callback receives the frame as it arrived, so the first byte is the package id
            // and the data begins after it.
            s->firstByte = c.recvData.raw_ack_array[0];
            // Reads the topic back from inside the callback, which shows whether the new value was
            // already in place when the call was made.
            s->storedStatus = s->sub->getValue<TOPIC_STATUS_FLIGHT>();
        },
        &seen);
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(0, {VehicleStatus::IN_AIR})), sub.get());
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(0, seen.firstByte);
    EXPECT_EQ(VehicleStatus::IN_AIR, seen.storedStatus);  // the value is stored before the call
    // A second push must add exactly one more call, which shows that the registration lasts beyond
    // its first use.
    DataSubscription::decodeCallback(nullptr, container(0x02, 0x05, push(0, {VehicleStatus::ON_GROUND})), sub.get());
    EXPECT_EQ(2, seen.calls);
}

TEST_F(DataSubscriptionTest, DestroyingTheSubscriptionUnbindsEveryTopic) {
    runPackage(0, {TOPIC_STATUS_FLIGHT, TOPIC_GPS_FUSED}, false, 10);
    // A second package, this one with a time stamp, makes sure that destruction goes through the
    // packages and does not stop at the first.
    runPackage(3, {TOPIC_QUATERNION}, true, 10);
    sub.reset();
    for (TopicName t : {TOPIC_STATUS_FLIGHT, TOPIC_GPS_FUSED, TOPIC_QUATERNION}) {
        // The table outlives the subscription, so a pointer left here would lead into a buffer
        // that is gone.
        EXPECT_EQ(nullptr, TopicDataBase[t].latest);
        EXPECT_EQ(255, TopicDataBase[t].pkgID);
        EXPECT_EQ(0, TopicDataBase[t].freq);
    }
}

}  // namespace
