/*
 * Feeds hand-built broadcast frames to the decoder and compares the resulting records with the
 * bytes that went in. A frame is a little-endian flag word followed by the fields whose bits are
 * set, in bit order, so a field's position depends on the sizes of the fields present before it.
 * Three layouts with different field sizes are covered, both through the unpack methods and
 * through the static callback, which receives the decoder as user data. Further tests cover rate
 * clamping, default rates, the mapping of older records and the logging of frequency replies.
 */
#include "vehicle/data_broadcast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vehicle/log_capture.h"
#include "vehicle/services_env.h"
#include "vehicle/vehicle_fixture.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;
using namespace KRO::ULKA::Telemetry;
using vehicle_test::Bytes;
using vehicle_test::value;
using vehicle_test::container;

namespace {

template <typename T>
Bytes bytesOf(const T &record) {
    // Copies the record's memory as it lies, padding included, so comparing it with frame bytes
    // works only for records packed exactly as they are on the wire.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(p, p + sizeof(T));
}

// A broadcast with every byte after the flag word distinct (mod 256) from its neighbours.
Bytes broadcast(uint16_t flags, size_t bodyLen, uint8_t seed = 1) {
    Bytes out;
    vehicle_test::putLe16(out, flags);
    // With seed 1 the body runs 1, 8, 15 and so on. Because 7 is odd, a value comes back only
    // after 256 bytes, so a field read at a slightly wrong offset shows up.
    for (size_t i = 0; i < bodyLen; ++i) {
        out.push_back(static_cast<uint8_t>(seed + i * 7));
    }
    return out;
}

// There is no bounds check: from + n must not exceed the size of b.
Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// Field sizes by flag bit, as each layout defines them.
const std::vector<size_t> kCurrentSizes = {15, 16, 12, 13, 12, 50, 68, 44, 6, 12, 13, 4, 13, 2, 1};
// The index is the flag bit, and one bit can mean different fields: bit 6 is 6 bytes long here, 32
// on KX02 and 68 in the current layout. Flag words therefore cannot be carried from one layout to
// another.
const std::vector<size_t> kKX04Sizes = {9, 16, 12, 13, 12, 25, 6, 12, 13, 1, 1, 2};
const std::vector<size_t> kKX02Sizes = {9, 16, 12, 13, 12, 25, 32, 44, 6, 12, 13, 1, 1, 2};

size_t total(const std::vector<size_t> &sizes) {
    // Starts at 2 for the flag word, so the result is a frame length and not a body length.
    size_t n = 2;
    for (size_t s : sizes) {
        n += s;
    }
    return n;
}

class DataBroadcastTest : public ::testing::Test {
protected:
    void SetUp() override {
        vehicle_test::registerLinuxTables();
        // Without a vehicle the callback decodes by the current layout, and requests have no link
        // to go out on.
        bc = std::make_unique<DataBroadcast>(nullptr);
    }

    // The callback is static, so it reaches the decoder only through the last argument.
    void feed(const Bytes &data) { DataBroadcast::unpackCallback(nullptr, container(0x02, 0x00, data), bc.get()); }

    std::unique_ptr<DataBroadcast> bc;
};

TEST_F(DataBroadcastTest, EveryFlagSetMakesEachLayoutItsFullLength) {
    EXPECT_EQ(283u, total(kCurrentSizes));
    EXPECT_EQ(124u, total(kKX04Sizes));
    EXPECT_EQ(200u, total(kKX02Sizes));

    struct Case {
        const char *layout;
        void (DataBroadcast::*unpack)(const RecvContainer &);
        uint16_t flags;
        size_t length;
        size_t lastSize;
        std::function<Bytes(DataBroadcast &)> last;  // the record of the last field
    } cases[] = {
        {"current", &DataBroadcast::unpackData, 0x7FFF, 283, 1,
         [](DataBroadcast &b) { return bytesOf(b.getCompassData()); }},
        {"KX04", &DataBroadcast::unpackKX04Data, 0x0FFF, 124, 2,
         [](DataBroadcast &b) { return bytesOf(b.getSDKInfo()); }},
        {"KX02", &DataBroadcast::unpackOldKX02Data, 0x3FFF, 200, 2,
         [](DataBroadcast &b) { return bytesOf(b.getSDKInfo()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        // A fresh decoder for each layout means the earlier value of the last field is all zeros,
        // which the check on the short frame relies on.
        DataBroadcast b(nullptr);
        // One byte short: the last field is not whole, so it keeps its earlier value.
        const Bytes shorter = broadcast(c.flags, c.length - 3, 11);
        (b.*c.unpack)(container(0x02, 0x00, shorter));
        EXPECT_EQ(Bytes(c.lastSize, 0), c.last(b));

        // The length includes the two flag bytes that broadcast() adds itself, so 283 needs a body
        // of 281. The 3 subtracted above therefore leaves the frame one byte short.
        const Bytes full = broadcast(c.flags, c.length - 2);
        (b.*c.unpack)(container(0x02, 0x00, full));
        // The last field ends the frame, so it starts at length - lastSize: 283 - 1 = 282 for the
        // current layout and 124 - 2 = 122 for KX04.
        EXPECT_EQ(slice(full, c.length - c.lastSize, c.lastSize), c.last(b));
        EXPECT_EQ(c.flags, b.getPassFlag());
    }
}

TEST_F(DataBroadcastTest, CurrentLayoutFillsEveryRecordInFlagOrder) {
    const Bytes data = broadcast(0x7FFF, 281);
    feed(data);
    size_t at = 2;
    // Returns the next n bytes and moves the cursor on, so the checks below must stay in wire
    // order; swapping two of them would shift the offsets that follow.
    auto next = [&](size_t n) {
        Bytes b = slice(data, at, n);
        at += n;
        return b;
    };
    // One flag bit may fill two records. The 15 bytes of bit 0 split into 8 and 7, the 13 of bit 3
    // into 12 and 1, and the 50 of bit 5 into 25 and 25.
    EXPECT_EQ(next(8), bytesOf(bc->getTimeStamp()));
    EXPECT_EQ(next(7), bytesOf(bc->getSyncStamp()));
    EXPECT_EQ(next(16), bytesOf(bc->getQuaternion()));
    EXPECT_EQ(next(12), bytesOf(bc->getAcceleration()));
    EXPECT_EQ(next(12), bytesOf(bc->getVelocity()));
    EXPECT_EQ(next(1), bytesOf(bc->getVelocityInfo()));
    EXPECT_EQ(next(12), bytesOf(bc->getAngularRate()));
    EXPECT_EQ(next(25), bytesOf(bc->getGlobalPosition()));
    EXPECT_EQ(next(25), bytesOf(bc->getRelativePosition()));
    EXPECT_EQ(next(68), bytesOf(bc->getGPSInfo()));
    EXPECT_EQ(next(44), bytesOf(bc->getRTKInfo()));
    EXPECT_EQ(next(6), bytesOf(bc->getMag()));
    EXPECT_EQ(next(12), bytesOf(bc->getRC()));
    EXPECT_EQ(next(13), bytesOf(bc->getGimbal()));
    EXPECT_EQ(next(4), bytesOf(bc->getStatus()));
    EXPECT_EQ(next(13), bytesOf(bc->getBatteryInfo()));
    EXPECT_EQ(next(2), bytesOf(bc->getSDKInfo()));
    EXPECT_EQ(next(1), bytesOf(bc->getCompassData()));
    // Ending exactly at the frame length shows that the records above account for the whole body
    // with no gap.
    EXPECT_EQ(283u, at);
}

TEST_F(DataBroadcastTest, QuaternionAndPositionFillOnlyTheirRecords) {
    // Fills the records from another seed first, so that a record wrongly touched by the second
    // frame would change visibly.
    feed(broadcast(0x7FFF, 281, 100));
    const Bytes before = bytesOf(bc->getRC());
    const Bytes timeBefore = bytesOf(bc->getTimeStamp());

    const Bytes data = broadcast(0x0022, 66, 3);
    // 0x0022 sets bits 1 and 5: 2 + 16 + 50 = 68 bytes, with the quaternion at 2, the global
    // position at 18 and the relative position at 43.
    ASSERT_EQ(68u, data.size());
    feed(data);
    EXPECT_EQ(slice(data, 2, 16), bytesOf(bc->getQuaternion()));
    EXPECT_EQ(slice(data, 18, 25), bytesOf(bc->getGlobalPosition()));
    EXPECT_EQ(slice(data, 43, 25), bytesOf(bc->getRelativePosition()));
    EXPECT_EQ(before, bytesOf(bc->getRC()));
    EXPECT_EQ(timeBefore, bytesOf(bc->getTimeStamp()));
    EXPECT_EQ(0x0022, bc->getPassFlag());
}

TEST_F(DataBroadcastTest, KX04LayoutReadsPositionWithoutTheRelativeRecord) {
    // The body is sized for the current layout. KX04 takes only 25 bytes for bit 5, so the last 25
    // stay unread and the relative position stays zero.
    const Bytes data = broadcast(0x0022, 66, 3);
    bc->unpackKX04Data(container(0x02, 0x00, data));
    EXPECT_EQ(slice(data, 2, 16), bytesOf(bc->getQuaternion()));
    EXPECT_EQ(slice(data, 18, 25), bytesOf(bc->getGlobalPosition()));
    EXPECT_EQ(Bytes(25, 0), bytesOf(bc->getRelativePosition()));
}

TEST_F(DataBroadcastTest, TimeFieldIsFifteenBytesNowAndNineOnTheOlderLayouts) {
    struct Case {
        const char *layout;
        void (DataBroadcast::*unpack)(const RecvContainer &);
        size_t timeSize;
    } cases[] = {
        {"current", &DataBroadcast::unpackData, 15},
        {"KX04", &DataBroadcast::unpackKX04Data, 9},
        {"KX02", &DataBroadcast::unpackOldKX02Data, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        DataBroadcast b(nullptr);
        // Bits 0 and 1 put the quaternion straight after the time field, so its start reveals the
        // time field's size: offset 17 with 15 bytes, 11 with 9.
        const Bytes data = broadcast(0x0003, c.timeSize + 16);
        (b.*c.unpack)(container(0x02, 0x00, data));
        EXPECT_EQ(slice(data, 2 + c.timeSize, 16), bytesOf(b.getQuaternion()));
    }
}

TEST_F(DataBroadcastTest, FlagBitsALayoutDoesNotUseAreIgnored) {
    // Bit 15 lies above the 15 fields of the current layout. It consumes no data, yet
    // getPassFlag() still returns the word as received.
    const Bytes data = broadcast(0x8002, 16);
    feed(data);
    EXPECT_EQ(slice(data, 2, 16), bytesOf(bc->getQuaternion()));
    EXPECT_EQ(0x8002, bc->getPassFlag());

    DataBroadcast kx04(nullptr);
    // KX04 has 12 fields, so bits 12 to 15 are the unused ones here.
    const Bytes older = broadcast(0xF002, 16);
    kx04.unpackKX04Data(container(0x02, 0x00, older));
    EXPECT_EQ(slice(older, 2, 16), bytesOf(kx04.getQuaternion()));
}

TEST_F(DataBroadcastTest, ShortBroadcastsUpdateOnlyWholeFieldsAndNeverReadPastTheData) {
    feed(broadcast(0x7FFF, 281, 50));
    const Bytes q0 = bytesOf(bc->getQuaternion());
    const Bytes gp0 = bytesOf(bc->getGlobalPosition());
    const uint16_t flag0 = bc->getPassFlag();

    struct Case {
        const char *what;
        Bytes data;
        // Passed to container() as the claimed length. The 33 used below covers 16 bytes of
        // overhead and 17 of data, which is the flag word and 15 of the quaternion's 16 bytes.
        int entryLen;
        bool quaternion;
        bool position;
        // The flag expected afterwards. It changes as soon as both flag bytes arrive, even if no
        // field is whole; with fewer bytes the previous word stays.
        uint16_t flag;
    } cases[] = {
        {"no flag word", Bytes{0x22}, -1, false, false, flag0},
        {"empty", Bytes{}, -1, false, false, flag0},
        {"flag word only", broadcast(0x0022, 0), -1, false, false, 0x0022},
        {"quaternion but half the position", broadcast(0x0022, 16 + 12), -1, true, false, 0x0022},
        // The entry length says less arrived than the container was given.
        {"entry length cuts the quaternion", broadcast(0x0022, 66), 16 + 2 + 15, false, false, 0x0022},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DataBroadcast::unpackCallback(nullptr, container(0x02, 0x00, c.data, c.entryLen), bc.get());
        if (c.quaternion) {
            EXPECT_EQ(slice(c.data, 2, 16), bytesOf(bc->getQuaternion()));
        } else {
            EXPECT_EQ(q0, bytesOf(bc->getQuaternion()));
        }
        EXPECT_EQ(gp0, bytesOf(bc->getGlobalPosition()));
        EXPECT_EQ(c.flag, bc->getPassFlag());
        // Back to the reference state.
        feed(broadcast(0x7FFF, 281, 50));
    }
}

TEST_F(DataBroadcastTest, UserCallbackRunsOnceAfterTheRecordsAreUpdated) {
    // The lambda captures nothing, so the call count, the decoder and the copied record travel
    // through the user data pointer.
    struct Seen {
        int calls = 0;
        DataBroadcast *bc = nullptr;
        Bytes q;
    } seen;
    seen.bc = bc.get();
    bc->setUserBroadcastCallback(
        [](Vehicle *, RecvContainer, UserData u) {
            Seen *s = static_cast<Seen *>(u);
            ++s->calls;
            // Reads the record from inside the callback; if the callback ran before decoding, this
            // copy would not match the frame.
            s->q = bytesOf(s->bc->getQuaternion());
        },
        &seen);
    const Bytes data = broadcast(0x0002, 16);
    feed(data);
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(slice(data, 2, 16), seen.q);
}

TEST_F(DataBroadcastTest, RateCodesAboveSevenBecomeHold) {
    // Codes 0 to 7 pass unchanged, while 8, 255, 9 and 100 become 5. The caller's array is
    // modified in place.
    uint8_t freq[16] = {0, 7, 8, 255, 1, 2, 3, 4, 5, 6, 9, 100, 0, 0, 0, 0};
    bc->setBroadcastFreq(freq);  // no link: nothing is sent, the request is clamped all the same
    const uint8_t expected[16] = {0, 7, 5, 5, 1, 2, 3, 4, 5, 6, 5, 5, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(expected, expected + 16), Bytes(freq, freq + 16));

    // Puts the excessive codes in the first and last slots, so a clamp that missed either end of
    // the 16 would fail.
    uint8_t blocking[16] = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200};
    const ACK::ErrorCode ack = bc->setBroadcastFreq(blocking, 1);
    EXPECT_EQ(5, blocking[0]);
    EXPECT_EQ(5, blocking[15]);
    EXPECT_NE(0u, value(ack.data));  // no link to send on
}

TEST_F(DataBroadcastTest, DefaultRatesFollowTheLayout) {
    uint8_t freq[16];
    // The filler makes a slot that was not written stand out. Only the first 15 are compared, one
    // for each field of the current layout.
    std::memset(freq, 0xAA, sizeof(freq));
    bc->setVersionDefaults(freq);
    const uint8_t current[15] = {3, 3, 3, 3, 3, 3, 0, 0, 0, 3, 3, 2, 1, 1, 1};
    EXPECT_EQ(Bytes(current, current + 15), Bytes(freq, freq + 15));

    Vehicle kx04(nullptr);
    std::strcpy(kx04.versionData.hwVersion, "KX04");
    kx04.versionData.fwVersion = Version::FW(3, 1, 10, 0);
    DataBroadcast older(&kx04);
    // This buffer starts at zero, so the four zeros past the 12 KX04 fields hold whether or not
    // they are written.
    uint8_t kx04Freq[16] = {};
    older.setVersionDefaults(kx04Freq);
    const uint8_t expected[16] = {1, 2, 3, 4, 3, 2, 1, 2, 3, 4, 3, 2, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(expected, expected + 16), Bytes(kx04Freq, kx04Freq + 16));
}

TEST_F(DataBroadcastTest, OlderAircraftGettersMapTheLegacyRecords) {
    Vehicle kx02(nullptr);
    std::strcpy(kx02.versionData.hwVersion, "RQ781V3");
    kx02.versionData.fwVersion = Version::FW(3, 2, 15, 62);
    ASSERT_TRUE(kx02.isLegacyKX02());
    DataBroadcast b(&kx02);

    // time (9), velocity (13), GPS (32), status (1), battery (1)
    Bytes data;
    // 0x1849 sets bits 0, 3, 6, 11 and 12, which in the KX02 sizes give 9 + 13 + 32 + 1 + 1 = 56
    // bytes after the flag word. The pushes below must keep that order.
    vehicle_test::putLe16(data, 0x1849);
    vehicle_test::putLe32(data, 1234);   // time
    vehicle_test::putLe32(data, 5678);   // nanoTime
    data.push_back(1);                    // syncFlag
    vehicle_test::putF32(data, 1.0f);
    vehicle_test::putF32(data, 2.0f);
    vehicle_test::putF32(data, 3.0f);
    // Health takes bit 0, sensor bits 1 to 4 and reserve bits 5 to 7: 0x01 | 0x0A | 0xC0 = 0xCB.
    data.push_back(0x01 | (0x5 << 1) | (0x6 << 5));  // health 1, sensor 5, reserve 6
    Bytes gps = broadcast(0, 32, 9);
    // Skips the two flag bytes that broadcast() put in front, since the frame already has its own.
    data.insert(data.end(), gps.begin() + 2, gps.end());
    data.push_back(2);   // legacy status: in air
    data.push_back(77);  // legacy battery percentage
    DataBroadcast::unpackCallback(&kx02, container(0x02, 0x00, data), &b);

    const TimeStamp t = b.getTimeStamp();
    EXPECT_EQ(1234u, value(t.time_ms));
    EXPECT_EQ(5678u, value(t.time_ns));
    const SyncStamp s = b.getSyncStamp();
    // The older time field carries no such counter or tag, so both read as zero; only the sync
    // flag is taken over.
    EXPECT_EQ(0u, value(s.time_2p5ms));
    EXPECT_EQ(0, value(s.tag));
    EXPECT_EQ(1, s.flag);
    const Vector3f v = b.getVelocity();
    EXPECT_EQ(2.0f, value(v.y));
    const VelocityInfo vi = b.getVelocityInfo();
    EXPECT_EQ(1, vi.health);
    EXPECT_EQ(6, vi.reserve);
    const Status st = b.getStatus();
    // The single status byte becomes the flight state, and the parts it has no data for read as
    // zero.
    EXPECT_EQ(2, st.flight);
    EXPECT_EQ(0, st.mode);
    EXPECT_EQ(0, st.gear);
    EXPECT_EQ(0, st.error);
    const Battery bat = b.getBatteryInfo();
    EXPECT_EQ(77, bat.percentage);
    EXPECT_EQ(0u, value(bat.capacity));
    const GPSInfo g = b.getGPSInfo();
    // The older GPS record is 32 bytes against 68 in the current layout, so only the leading 32
    // are compared.
    EXPECT_EQ(slice(gps, 2, 32), Bytes(reinterpret_cast<const uint8_t *>(&g), reinterpret_cast<const uint8_t *>(&g) + 32));
}

TEST_F(DataBroadcastTest, FrequencyReplyIsReportedOnFailureAsWellAsSuccess) {
    struct Case {
        const char *what;
        Bytes reply;
    } cases[] = {
        {"success", {0x00, 0x00}},
        {"refused", {0x01, 0xFF}},
        {"long reply", {0x00, 0x00, 0x00}},  // more than a code: read as no response
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ulka_test::StdoutCapture capture;
        DataBroadcast::setFrequencyCallback(nullptr, container(0x00, 0x10, c.reply), nullptr);
        const auto lines = ulka_test::parseLogLines(capture.stop());
        bool named = false;
        // Searches all captured lines, so the test does not depend on where the name is printed.
        for (const auto &l : lines) {
            named = named || l.message == "setFrequencyCallback";
        }
        EXPECT_TRUE(named);
        EXPECT_GE(lines.size(), 2u);  // the name and the code's text
    }
}

}  // namespace
