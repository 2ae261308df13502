// Health monitoring's push decoding and printing on hand-built pushes, with no aircraft: the
// flight status reads as "on the ground" without a subscription.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "health/internal/hms_err_code_table.h"
#include "health/kro_hms.h"
#include "health/internal/kro_hms_impl.h"
#include "support/cmd_info.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using vehicle_test::LiveStdout;

namespace {

// Raw bytes of a push or a part of one. record() lays out one alarm, push() puts a head before the
// alarms, and deliver() copies the result to the heap and hands it to HMSRecvDataCallBack. The
// tests then read the outcome from the KROHMSImpl's stored packet and from the captured output.
typedef std::vector<uint8_t> Bytes;

// Header for a push of `len` data bytes. The defaults describe a push the callback accepts, so a
// test overrides just the sender, which picks the component number, or the channel, which decides
// whether the push is refused.
T_CmdInfo pushInfo(uint32_t len, uint8_t sender = ULKA_COMMAND_HMSSERVICE_ID, uint32_t channel = USB_ACM_CHANNEL_ID) {
    T_CmdInfo info = ulka_test::DeliveredInfo(0x21, 0x06, len);
    info.packetType = ULKA_COMMAND_PACKET_TYPE_REQUEST;
    info.sender = sender;
    info.receiver = ULKA_COMMAND_ULKA_DEVICE_ID;
    info.channelId = channel;
    info.protoType = PROTOCOL_V1;
    return info;
}

// One alarm as it travels: the id lowest byte first, then sensor index and level, six bytes in
// all. Id 0x16080020 with sensor 3 gives 20 00 08 16 03 00, the bytes spelled out in the "motor
// stall" row.
Bytes record(uint32_t id, uint8_t sensorIndex, uint8_t level = 0) {
    return {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 24), sensorIndex, level};
}

// The three head bytes are version, global index and a shared byte: its lowest bit is msgEnd and
// the bits above it are msgIndex. The default 0x01 therefore means end 1, index 0.
Bytes push(std::initializer_list<Bytes> records, Bytes head = {0x01, 0x00, 0x01}) {
    Bytes out = head;
    for (const Bytes &r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The push in a block of exactly its size, so a read past it is caught.
E_UlkaStat deliver(KROHMSImpl &impl, const Bytes &data, uint8_t sender = ULKA_COMMAND_HMSSERVICE_ID,
                   uint32_t channel = USB_ACM_CHANNEL_ID) {
    // An empty push still gets one byte, so the callback receives a usable pointer with length 0
    // and has to refuse it by its length.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
    if (!data.empty()) std::memcpy(exact.get(), data.data(), data.size());
    const T_CmdInfo info = pushInfo(static_cast<uint32_t>(data.size()), sender, channel);
    return HMSRecvDataCallBack(nullptr, &info, exact.get(), &impl);
}

// Keeps the STATUS messages that start with "TimeStamp: ", in printed order. Other status output
// is dropped, so an empty result means that no alarm was printed.
std::vector<std::string> alarmLines(const LiveStdout &out) {
    std::vector<std::string> lines;
    for (const std::string &m : out.messages("STATUS"))
        if (m.rfind("TimeStamp: ", 0) == 0) lines.push_back(m);
    return lines;
}

std::string groundLine(uint32_t ts, const std::string &text) { return "TimeStamp: " + std::to_string(ts) + ".Info:" + text; }

class KroHms : public testing::Test {
protected:
    // Alarm texts are looked up in registered tables, so they must be in place before a push is
    // delivered. Tests outside this fixture that need them make the same call themselves.
    void SetUp() override { vehicle_test::registerLinuxTables(); }
};

}  // namespace

TEST_F(KroHms, PushVectorsPrintTheirGroundTexts) {
    struct Case {
        const char *name;
        Bytes data;
        uint8_t sender;
        std::vector<std::string> texts;
    };
    // The sender fills %component_index and the record's own sensor index fills %index. Sender 68
    // is type 4, index 2, hence "Gimbal 2"; sender 100 is type 4, index 3, which has no component
    // and prints 255. An id of 0 or one without a table row prints nothing, yet the push still
    // returns OK.
    const Case cases[] = {
        {"motor stall", {0x01, 0x00, 0x01, 0x20, 0x00, 0x08, 0x16, 0x03, 0x00}, 253,
         {"Motor 3 stalled (0x16080020). Land aircraft immediately"}},
        {"two records in order", push({record(0x16080020, 1), record(0x110B0001, 2)}), 253,
         {"Motor 1 stalled (0x16080020). Land aircraft immediately",
          "Battery 2 overcurrent. Check for heavy payload and reduce excessive motion during flight (0x110B0001)"}},
        {"same alarm, own sensor indexes", push({record(0x16080020, 2), record(0x16080020, 4)}), 253,
         {"Motor 2 stalled (0x16080020). Land aircraft immediately",
          "Motor 4 stalled (0x16080020). Land aircraft immediately"}},
        {"gimbal 2 from sender 68", push({record(0x11000020, 0)}), 68,
         {"Gimbal 2 payload voltage too high (0x11000020)"}},
        {"camera 2 from sender 65", push({record(0x1C000001, 0)}), 65,
         {"Camera 2 overheated (0x1C000001). Wait for temperature to return to normal before use"}},
        {"unrecognised sender", push({record(0x1E000001, 0)}), 100, {"Payload 255 startup error (0x1E000001)"}},
        {"text without placeholders", push({record(0x16070035, 9)}), 253, {"Aircraft Vela-RTK antenna error"}},
        {"upper-case hexadecimal id", push({record(0x1A0100CB, 0)}), 253,
         {"Vision sensor image error (0x1A0100CB). Check whether the sensors are blocked"}},
        {"alarm id 0", push({record(0, 1)}), 253, {}},
        {"unknown alarm id", push({record(0x12345678, 1)}), 253, {}},
        {"head only", {0x01, 0x02, 0x03}, 253, {}},
        {"cut record dropped", [] {
             // One whole record followed by five of the six bytes of another: 3 + 6 + 5 = 14
             // bytes. The 11 after the head hold one whole record, so motor 5 prints and motor 1
             // does not.
             Bytes d = push({record(0x16080021, 5)});
             Bytes cut = record(0x16080020, 1);
             d.insert(d.end(), cut.begin(), cut.begin() + 5);
             return d;
         }(),
         253, {"Motor 5 short circuit (0x16080021). Land aircraft immediately"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KROHMSImpl impl(nullptr);
        LiveStdout out;
        ASSERT_EQ(deliver(impl, c.data, c.sender), ULKA_STAT_OK);
        // The stamp is read back from the stored packet, so the expected lines fix the format
        // without depending on the stamp's value.
        const uint32_t ts = impl.hmsPushPacket.timeStamp;
        std::vector<std::string> expected;
        for (const std::string &t : c.texts) expected.push_back(groundLine(ts, t));
        // Comparing whole lists also catches an extra, missing or reordered line.
        EXPECT_EQ(alarmLines(out), expected);
    }
}

TEST_F(KroHms, StoresTheHeadAndEveryWholeRecord) {
    for (size_t cut = 0; cut < kHmsRecordSize; ++cut) {
        KROHMSImpl impl(nullptr);
        Bytes data = push({record(0x1B090001, 7, 3), record(0xDEADBEEF, 250, 1)}, {0x05, 0x09, 0x0B});
        // Adds 0 to kHmsRecordSize - 1 filler bytes after two whole records. Being short of a
        // third record, they must neither add an entry nor disturb the two before them.
        data.resize(data.size() + cut, 0xEE);
        ASSERT_EQ(deliver(impl, data), ULKA_STAT_OK);
        const HMSPushData &p = impl.hmsPushPacket.hmsPushData;
        EXPECT_EQ(p.msgVersion, 0x05);
        EXPECT_EQ(p.globalIndex, 0x09);
        EXPECT_EQ(p.msgEnd, 1);
        // The head's third byte is 0x0B, binary 1011: the lowest bit gives msgEnd 1 and the
        // remaining 101 gives msgIndex 5.
        EXPECT_EQ(p.msgIndex, 5);
        ASSERT_EQ(p.errList.size(), 2u) << cut << " spare bytes";
        // The unary plus hands the macro a value instead of a reference to the field, and makes a
        // one-byte field print as a number.
        EXPECT_EQ(+p.errList[0].alarmID, 0x1B090001u);
        EXPECT_EQ(+p.errList[0].sensorIndex, 7);
        EXPECT_EQ(+p.errList[0].reportLevel, 3);
        EXPECT_EQ(+p.errList[1].alarmID, 0xDEADBEEFu);
        EXPECT_EQ(+p.errList[1].sensorIndex, 250);
        EXPECT_EQ(+p.errList[1].reportLevel, 1);
    }
}

TEST_F(KroHms, EachPushReplacesTheLastOne) {
    KROHMSImpl impl(nullptr);
    ASSERT_EQ(deliver(impl, push({record(1, 1), record(2, 2), record(3, 3)}), 68), ULKA_STAT_OK);
    ASSERT_EQ(deliver(impl, push({record(4, 4)}), 65), ULKA_STAT_OK);
    ASSERT_EQ(impl.hmsPushPacket.hmsPushData.errList.size(), 1u);
    EXPECT_EQ(+impl.hmsPushPacket.hmsPushData.errList[0].alarmID, 4u);
    EXPECT_EQ(impl.deviceIndex, 2);
    // A bare head is a valid push with no alarms: it empties the list and still updates the
    // component from its sender, here to 255.
    ASSERT_EQ(deliver(impl, {0x00, 0x00, 0x00}, 253), ULKA_STAT_OK);
    EXPECT_TRUE(impl.hmsPushPacket.hmsPushData.errList.empty());
    EXPECT_EQ(impl.deviceIndex, 255);
}

TEST_F(KroHms, PushesWithoutAWholeHeadAreRefusedAndChangeNothing) {
    KROHMSImpl impl(nullptr);
    ASSERT_EQ(deliver(impl, push({record(0x16080020, 3)}), 68), ULKA_STAT_OK);
    const uint32_t ts = impl.hmsPushPacket.timeStamp;
    // Lengths 0, 1 and 2 are all those below the three-byte head.
    for (const Bytes &shortPush : {Bytes{}, Bytes{0x01}, Bytes{0x01, 0x00}}) {
        LiveStdout out;
        EXPECT_EQ(deliver(impl, shortPush, 65), ULKA_STAT_ERR_PARAM) << shortPush.size();
        EXPECT_EQ(out.count("Health push of " + std::to_string(shortPush.size()) + " bytes has no whole head, ignored."), 1u);
        EXPECT_TRUE(alarmLines(out).empty());
        ASSERT_EQ(impl.hmsPushPacket.hmsPushData.errList.size(), 1u);
        EXPECT_EQ(impl.hmsPushPacket.timeStamp, ts);
        EXPECT_EQ(impl.deviceIndex, 2);
    }
}

TEST_F(KroHms, PushesFromOtherLinksAreRefused) {
    for (uint32_t channel : {static_cast<uint32_t>(FC_UART_CHANNEL_ID), static_cast<uint32_t>(USB_BULK_LIVEVIEW_CHANNEL_ID),
                             static_cast<uint32_t>(USB_BULK_ADVANCED_SENSING_CHANNEL_ID), 0u}) {
        KROHMSImpl impl(nullptr);
        LiveStdout out;
        EXPECT_EQ(deliver(impl, push({record(0x16080020, 3)}), 68, channel), ULKA_STAT_ERR_PARAM);
        EXPECT_EQ(out.count("Health push from outside the USB ACM link ignored."), 1u);
        EXPECT_TRUE(alarmLines(out).empty());
        EXPECT_TRUE(impl.hmsPushPacket.hmsPushData.errList.empty());
        // Sender 68 would have set component 2, so 255 shows that the refusal comes before the
        // sender is used.
        EXPECT_EQ(impl.deviceIndex, 255);
    }
}

TEST_F(KroHms, NullDataIsRefusedAndKeepsThePacket) {
    KROHMSImpl impl(nullptr);
    ASSERT_EQ(deliver(impl, push({record(0x16080020, 3)})), ULKA_STAT_OK);
    LiveStdout out;
    // Length 9 is a head plus one record, and the link is the accepted one, which leaves the null
    // pointer as the sole reason for refusal. It returns ULKA_STAT_ERR, not the
    // ULKA_STAT_ERR_PARAM of a short push.
    const T_CmdInfo info = pushInfo(9);
    EXPECT_EQ(HMSRecvDataCallBack(nullptr, &info, nullptr, &impl), ULKA_STAT_ERR);
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{"null Data!"});
    EXPECT_EQ(impl.hmsPushPacket.hmsPushData.errList.size(), 1u);
}

TEST_F(KroHms, LookUpWithoutAPacketReportsIt) {
    KROHMSImpl impl(nullptr);
    LiveStdout out;
    EXPECT_FALSE(MarchErrCodeInfoTbl(&impl, nullptr));
    EXPECT_EQ(out.messages("STATUS"), std::vector<std::string>{"HMS Push Data is nullptr!"});
}

TEST_F(KroHms, EachPushIsHeldBeforeItsAlarmsPrint) {
    KROHMSImpl impl(nullptr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(deliver(impl, push({record(0x16080020, 3)})), ULKA_STAT_OK);
    // The hold blocks the calling thread, as the callback has not returned before it is over. Just
    // the lower bound is checked, so a slow machine cannot fail this.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHmsPushHoldMs));
}

TEST(KroHmsSender, ComponentIndexFollowsTheLowThreeBitsAndTheIndex) {
    struct Case {
        uint8_t sender;
        uint8_t type, index, component;
    };
    // The low three bits are the type and the top three the index; bits 3 and 4 are ignored, so 13
    // (00001101) reads as type 5, index 0, just like 5. For type 1, indexes 0-1, 2-3 and 4-5 give
    // components 1, 2 and 3. For type 4, indexes 0, 2 and 4 do so and the odd ones give 255. Types
    // 0, 2 and 3 give 255.
    const Case cases[] = {
        {1, 1, 0, 1},     {33, 1, 1, 1},    {65, 1, 2, 2},    {97, 1, 3, 2},   {129, 1, 4, 3}, {161, 1, 5, 3},
        {193, 1, 6, 255}, {225, 1, 7, 255}, {5, 5, 0, 1},     {69, 5, 2, 2},   {13, 5, 0, 1},  {253, 5, 7, 255},
        {4, 4, 0, 1},     {36, 4, 1, 255},  {68, 4, 2, 2},    {100, 4, 3, 255}, {132, 4, 4, 3}, {164, 4, 5, 255},
        {228, 4, 7, 255}, {0, 0, 0, 255},   {2, 2, 0, 255},   {3, 3, 0, 255},  {11, 3, 0, 255}, {202, 2, 6, 255},
        {12, 4, 0, 1},    {9, 1, 0, 1},
    };
    KROHMSImpl impl(nullptr);
    for (const Case &c : cases) {
        // Start values that no row expects, so an output left unwritten shows up.
        uint8_t type = 0xAA, index = 0xAA;
        encodeSender(c.sender, type, index);
        EXPECT_EQ(type, c.type) << +c.sender;
        EXPECT_EQ(index, c.index) << +c.sender;
        EXPECT_EQ(impl.getComponentIndex(c.sender), c.component) << +c.sender;
    }
}

TEST(KroHmsText, PlaceholdersAreFilledOnceEach) {
    struct Case {
        const char *text;
        uint32_t id;
        uint8_t sensor, component;
        const char *filled;
    };
    // Each placeholder is replaced at its first occurrence, which leaves the second %index as it
    // is. The id is padded to eight upper-case digits: 0xABCDEF becomes 0x00ABCDEF. Other percent
    // signs are plain text and must survive, so the text may not pass through a printf-style
    // format.
    const Case cases[] = {
        {"Motor %index stalled (%alarmid). Land aircraft immediately", 0x16080020, 3, 255,
         "Motor 3 stalled (0x16080020). Land aircraft immediately"},
        {"Camera %component_index overheated (%alarmid)", 0x1C000001, 0, 3, "Camera 3 overheated (0x1C000001)"},
        {"Gimbal %component_index pan axis endpoint reached", 0x1D050003, 9, 255, "Gimbal 255 pan axis endpoint reached"},
        {"(%alarmid)", 0xABCDEF, 0, 0, "(0x00ABCDEF)"},
        {"(%alarmid)", 0xFFFFFFFF, 0, 0, "(0xFFFFFFFF)"},
        {"%index and %index", 1, 200, 0, "200 and %index"},
        {"No SD card", 0x1C004004, 1, 2, "No SD card"},
        {"100% sure %d %s %n", 1, 1, 1, "100% sure %d %s %n"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        replaceHMSIdentifyStr(text, c.id, c.sensor, c.component);
        EXPECT_EQ(text, c.filled);
    }
    std::string s = "abc";
    // Without a match replaceStr returns false and leaves the string alone, which the final
    // comparison confirms as well.
    EXPECT_FALSE(replaceStr(s, "x", "y"));
    EXPECT_TRUE(replaceStr(s, "b", "%s"));
    EXPECT_EQ(s, "a%sc");
}

TEST(KroHmsText, TheTableRowKeepsItsPlaceholdersAfterPrinting) {
    vehicle_test::registerLinuxTables();
    KROHMSImpl impl(nullptr);
    ASSERT_EQ(deliver(impl, push({record(0x16080020, 3)})), ULKA_STAT_OK);
    // The table is shared by all pushes, so filling must work on a copy of the row's text. Written
    // in place, "Motor 3" would stay in the row and be printed for every later motor.
    for (const HMSErrCodeInfo &row : hmsErrCodeInfoTbl) {
        if (row.alarmId == 0x16080020) {
            EXPECT_STREQ(row.groundAlarmInfo, "Motor %index stalled (%alarmid). Land aircraft immediately");
        }
    }
}

TEST(KroHmsVersion, IsHms101) {
    vehicle_test::registerLinuxTables();
    KROHMS hms(nullptr);
    EXPECT_EQ(hms.getHMSVersion(), "HMS1.0.1");
    EXPECT_EQ(KROHMSImpl(nullptr).getHMSVersion(), "HMS1.0.1");
}

TEST(KroHmsBeforeAnyPush, ReadsAnEmptyPacketAndNoComponent) {
    vehicle_test::registerLinuxTables();
    KROHMS hms(nullptr);
    const HMSPushPacket p = hms.getHMSPushPacket();
    EXPECT_TRUE(p.hmsPushData.errList.empty());
    EXPECT_EQ(p.timeStamp, 0u);
    EXPECT_EQ(p.hmsPushData.msgVersion, 0);
    // 255 stands for no component, the same value an unrecognised sender gives.
    EXPECT_EQ(hms.getDeviceIndex(), 255);
    // Without a link there is nothing to subscribe to or listen on.
    EXPECT_FALSE(hms.enableListeningHmsData(true));
    LiveStdout out;
    EXPECT_FALSE(hms.subscribeHMSInf(true, 1000));
    EXPECT_EQ(out.count("Subscribe/Unsubscribe all flight data failed!"), 1u);
}
